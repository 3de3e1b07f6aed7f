#pragma once
// What every fuzz target shares: the process's own scratch directory, file helpers, a check
// that turns a broken invariant into a crash libFuzzer records, the request format of the
// HTTP targets and the development signing key.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/http_server.hpp"

namespace varnok::fuzz {

namespace fs = std::filesystem;

// A broken invariant: libFuzzer saves the input that got here as a crash.
[[noreturn]] inline void violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant violated: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}
#define FUZZ_CHECK(cond)                                                                           \
  do {                                                                                             \
    if (!(cond)) ::varnok::fuzz::violated(#cond, __FILE__, __LINE__);                              \
  } while (0)

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A directory of this process's own under the system's temporary directory (fuzz/run points
// TMPDIR into the build tree), removed with everything in it at a normal exit. Every file a
// target writes lies below it.
class ScratchDir {
public:
  ScratchDir() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) violated("no temporary directory", __FILE__, __LINE__);
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
      fs::path p = base / ("varnok-fuzz-" + std::to_string(randomUint64()));
      if (fs::create_directory(p, ec) && !ec) path_ = std::move(p);
    }
    if (path_.empty()) violated("cannot create a scratch directory", __FILE__, __LINE__);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

inline const fs::path& scratch() {
  static const ScratchDir dir;
  return dir.path();
}

// Writes (replacing) a file below the scratch directory, creating its parent directories.
inline fs::path writeFile(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) violated("cannot write a scratch file", __FILE__, __LINE__);
  return path;
}

// An empty directory at path: whatever an earlier input left there is removed.
inline fs::path freshDir(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  fs::create_directories(path, ec);
  if (ec) violated("cannot create a scratch directory", __FILE__, __LINE__);
  return path;
}

// Splits at every occurrence of the separator (an empty text gives one empty part).
inline std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

// The HTTP targets take a sequence of requests, each written as
//   METHOD SP TARGET LF *(NAME ":" [SP] VALUE LF) LF BODY
// with kRequestSeparator between two requests. A request without a blank line has no body;
// one without even a request line is skipped.
inline constexpr std::string_view kRequestSeparator = "\n--next--\n";
inline constexpr std::size_t kMaxRequests = 16;

inline std::optional<http::Request> parseRequest(std::string_view raw) {
  http::Request req;
  const auto lineEnd = raw.find('\n');
  const std::string_view line = raw.substr(0, lineEnd);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  req.method = std::string(line.substr(0, space));
  req.target = std::string(line.substr(space + 1));
  req.remote = "127.0.0.1:40000";
  if (lineEnd == std::string_view::npos) return req;
  std::string_view rest = raw.substr(lineEnd + 1);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (header.empty()) {
      req.body = std::string(rest);
      break;
    }
    const auto colon = header.find(':');
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : header.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    req.headers.add(std::string(header.substr(0, colon)), std::string(value));
  }
  return req;
}

inline std::vector<http::Request> parseRequests(std::string_view input) {
  std::vector<http::Request> out;
  for (std::string_view raw : split(input, kRequestSeparator)) {
    if (out.size() == kMaxRequests) break;
    if (auto r = parseRequest(raw)) out.push_back(std::move(*r));
  }
  return out;
}

// The body of a text response.
inline const std::string& bodyText(const http::Response& r) {
  const auto* s = std::get_if<std::string>(&r.body);
  if (!s) violated("a handler answered with a file", __FILE__, __LINE__);
  return *s;
}

// The development key pair (tests/support/keys/dev-update.key, whose public half is the
// build's default update key), for targets that sign what they verify.
inline const PrivateSeed& devSeed() {
  static const PrivateSeed seed = [] {
    std::ifstream in(VARNOK_FUZZ_KEY_FILE, std::ios::binary);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    auto bytes = base64Decode(line);
    if (!bytes || bytes->size() != 32) violated("unreadable development key", __FILE__, __LINE__);
    PrivateSeed s{};
    std::copy(bytes->begin(), bytes->end(), s.begin());
    return s;
  }();
  return seed;
}

inline const PublicKey& devKey() {
  static const PublicKey key = [] {
    auto k = ed25519PublicKey(devSeed());
    if (!k) violated("no public key for the development key", __FILE__, __LINE__);
    return *k;
  }();
  return key;
}

inline std::string signature(std::string_view message) {
  auto sig = ed25519Sign(devSeed(), asBytes(message));
  if (!sig) violated("signing failed", __FILE__, __LINE__);
  return base64Encode(*sig);
}

} // namespace varnok::fuzz
