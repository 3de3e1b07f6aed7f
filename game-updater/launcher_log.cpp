#include "game-updater/launcher_log.hpp"

#include <re2/re2.h>

#include <fstream>
#include <mutex>
#include <system_error>

#include "common/encoding.hpp"
#include "common/file_platform.hpp"

namespace varnok {
namespace fs = std::filesystem;

namespace {

// Serialises appends (and rotation) within this process; other processes append to the same
// file without a lock, which is why each line goes out in a single append-mode write.
std::mutex logMutex;

struct Redactor {
  static RE2::Options options() {
    // Latin-1 makes every byte one character, so a value holding bytes that are not valid
    // UTF-8 is still matched, and redacted, as a whole.
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }
  const RE2 credentials{
      R"re((?im)((?:password|passwd|account(?:name)?|authorization|cookie|token|secret))re"
      R"re(\s*[=:]\s*)(?:"[^"]*"|'[^']*'|[^\s,;]+))re",
      options()};
  const RE2 profiles{
      R"re((?i)([A-Z]:[/\\](?:Users|Documents and Settings)[/\\]|/(?:Users|home)/)[^/\\\s]+)re",
      options()};
  const RE2 bridge{R"re(http://127\.0\.0\.1:\d+/[a-f0-9]{32})re", options()};
};

const Redactor& redactor() {
  static const Redactor r;
  return r;
}

// Compiled while the program is still single-threaded rather than on the first log line.
[[maybe_unused]] const Redactor& compiledAtStart = redactor();

std::string_view lastBytes(std::string_view s, std::size_t n) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// Creates dir and any missing parents, each restricted to its owner. The mode is set after
// creation because std::filesystem cannot pass it to the creating call.
bool makePrivateDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !makePrivateDirs(parent)) return false;
  if (fs::create_directory(dir, ec))
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return fs::is_directory(dir, ec);
}

} // namespace

std::string redactLog(std::string_view text) {
  const Redactor& r = redactor();
  std::string s(lastBytes(text, kRedactWindow));
  RE2::GlobalReplace(&s, r.credentials, R"(\1[redacted])");
  RE2::GlobalReplace(&s, r.profiles, R"(\1[user])");
  RE2::GlobalReplace(&s, r.bridge, "http://127.0.0.1/[redacted]");
  if (s.size() > kRedactWindow) s.erase(0, s.size() - kRedactWindow);
  return s;
}

void appendLog(const fs::path& root, std::string_view text) {
  try {
    std::lock_guard hold(logMutex);
    const fs::path dir = root / "updates";
    if (!makePrivateDirs(dir)) return;

    const fs::path log = dir / "launcher.log";
    fs::path previous = log;
    previous += ".1";
    std::error_code ec;
    const auto size = fs::file_size(log, ec);
    if (!ec && size > kLogRotateSize) {
      fs::remove(previous, ec);
      fs::rename(log, previous, ec);
    }

    std::string line = rfc3339Now();
    line += ' ';
    line += redactLog(text);
    line += '\n';
    // One append-mode write per line, so lines of concurrent processes never interleave.
    platform::appendToFile(log, line);
  } catch (...) {
    // Logging never fails towards the caller; the line is lost.
  }
}

std::string logTail(const fs::path& path) {
  try {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(st)) return {};
    const auto size = fs::file_size(path, ec);
    if (ec) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return {};
    if (size > kLogTailSize) {
      in.seekg(static_cast<std::streamoff>(size - kLogTailSize), std::ios::beg);
      in.clear(); // a failed seek leaves reading at the current position
    }
    std::string data(kLogTailSize, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return redactLog(data);
  } catch (...) {
    return {};
  }
}

} // namespace varnok
