#include "game-updater/install_state.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/crypto.hpp"
#include "common/file_platform.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/zip.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/layout.hpp"
#include "game-updater/platform.hpp"

namespace varnok {

namespace fs = std::filesystem;

namespace {
constexpr std::int64_t kStateFileLimit = 64 * 1024 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
} // namespace

std::string stateJSON(const State& s) {
  return json::ObjectWriter()
      .field("version", s.Version)
      .field("archiveSha256", s.ArchiveSHA256)
      .raw("envelope", envelopeJSON(s.Envelope))
      .finish();
}

Result<State> parseState(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  State s;
  json::Binder b("State");
  b.field("version", s.Version)
      .field("archiveSha256", s.ArchiveSHA256)
      .custom("envelope", [&s](const json::Value& e) -> Result<> {
        auto env = decodeEnvelope(e);
        if (!env) return std::unexpected(env.error());
        s.Envelope = *env;
        return {};
      });
  if (auto r = b.decode(*v); !r) return std::unexpected(r.error());
  return s;
}

Result<> atomicWrite(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  fs::path tmp;
  std::FILE* raw = nullptr;
  // A fresh random name; another writer holding the same name is practically impossible,
  // but a collision is simply retried.
  for (int attempt = 0; attempt < 10 && !raw; ++attempt) {
    tmp = dir / (std::string(layout::kPendingPrefix) +
                 std::to_string(static_cast<std::uint32_t>(randomUint64())));
    errno = 0;
    raw = platform::createExclusive(tmp);
    if (!raw && errno != EEXIST) return std::unexpected(pathError("open", tmp, lastErrno()));
  }
  if (!raw)
    return std::unexpected(pathError("open", tmp, std::make_error_code(std::errc::file_exists)));

  // The temporary name is removed by name at the end on every path; after a successful
  // move it no longer exists.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } cleanup{tmp};

  std::optional<Error> err;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), raw) != bytes.size())
    err = pathError("write", tmp, lastErrno());
  if (!err && platform::syncFile(raw) != 0) err = pathError("sync", tmp, lastErrno());
  errno = 0;
  if (std::fclose(raw) != 0 && !err) err = pathError("close", tmp, lastErrno());
  if (err) return std::unexpected(*err);
  return replaceFile(tmp, path);
}

Result<> validateArchive(const fs::path& archive, const Manifest& m) {
  auto zip = ZipReader::open(archive);
  if (!zip) return std::unexpected(zip.error());
  const auto& entries = zip->entries();
  if (entries.size() != m.Files.size()) return fail(kArchiveCountMismatch);
  std::set<std::string_view> seen;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    auto it = m.Files.find(e.name);
    if (it == m.Files.end() || seen.contains(e.name) ||
        static_cast<std::int64_t>(e.size) != it->second.Size)
      return fail(kArchiveInvalidEntry);
    seen.insert(e.name);
    auto reader = zip->openEntry(e);
    if (!reader) return std::unexpected(reader.error());
    // Read at most size + 1 bytes: an entry that yields more than it declares is wrong.
    const std::int64_t size = it->second.Size;
    std::int64_t got = 0;
    Sha256 h;
    bool bad = false;
    while (got <= size) {
      auto want = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), size + 1 - got));
      auto n = reader->read(std::span(buf.data(), want));
      if (!n) {
        bad = true;
        break;
      }
      if (*n == 0) break;
      h.update(std::span(buf.data(), *n));
      got += static_cast<std::int64_t>(*n);
    }
    if (bad || got != size || h.hexDigest() != it->second.SHA256)
      return fail("invalid archive file " + e.name);
  }
  return {};
}

Result<Engine::Base> Engine::loadBase() const {
  // The installed release, when its state file, signature, version and archive all agree.
  if (auto text = readFile(layout::at(Root, layout::kCurrentState), kStateFileLimit)) {
    if (auto st = parseState(*text)) {
      auto m = verify(st->Envelope.Payload, st->Envelope.Signature, Key, Channel);
      if (m && m->Version == st->Version) {
        fs::path archive = layout::at(Root, layout::kReleasesDir) / pathFromUtf8(m->Version) /
                           layout::kArchiveName;
        // Streamed: a whole archive of up to 1 GiB does not fit a 32-bit address space.
        if (auto h = hashFile(archive); h && *h == st->ArchiveSHA256)
          return Base{archive, std::move(*m)};
      }
    }
  }
  // Otherwise the packaged release that the installer put into engine/.
  auto env = readEnvelope(layout::at(Root, layout::kPackagedEnvelope));
  if (!env) return std::unexpected(env.error());
  auto m = verify(env->Payload, env->Signature, Key, Channel);
  if (!m) return std::unexpected(m.error());
  return Base{layout::at(Root, layout::kPackagedArchive), std::move(*m)};
}

Result<Manifest> Engine::installedManifest() const {
  if (auto text = readFile(layout::at(Root, layout::kCurrentState), kStateFileLimit)) {
    if (auto st = parseState(*text)) {
      auto m = verify(st->Envelope.Payload, st->Envelope.Signature, Key, Channel);
      if (m && m->Version == st->Version) return std::move(*m);
    }
  }
  auto env = readEnvelope(layout::at(Root, layout::kPackagedEnvelope));
  if (!env) return std::unexpected(env.error());
  return verify(env->Payload, env->Signature, Key, Channel);
}

} // namespace varnok
