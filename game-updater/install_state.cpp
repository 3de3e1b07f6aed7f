#include "game-updater/install_state.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <thread>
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

namespace {

// Entries up to this size are inflated whole (libdeflate, faster); larger ones are streamed so
// that no more than a copy buffer is held.
constexpr std::uint64_t kWholeEntryLimit = 4 << 20;

// The first failure of one entry whose name and size already matched: opening it (its error
// unchanged), then its content.
std::optional<Error> checkEntry(ZipReader& zip, const ZipEntry& e, const File& f,
                                std::vector<std::uint8_t>& buf) {
  auto reader = zip.openEntry(e);
  if (!reader) return reader.error();
  const Error bad("invalid archive file " + e.name);
  const std::int64_t size = f.Size;
  if (e.size <= kWholeEntryLimit) {
    auto data = zip.readAll(e, e.size);
    if (!data || static_cast<std::int64_t>(data->size()) != size || hash(*data) != f.SHA256)
      return bad;
    return std::nullopt;
  }
  // Read at most size + 1 bytes: an entry that yields more than it declares is wrong.
  std::int64_t got = 0;
  Sha256 h;
  while (got <= size) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), size + 1 - got));
    auto n = reader->read(std::span(buf.data(), want));
    if (!n) return bad;
    if (*n == 0) break;
    h.update(std::span(buf.data(), *n));
    got += static_cast<std::int64_t>(*n);
  }
  if (got != size || h.hexDigest() != f.SHA256) return bad;
  return std::nullopt;
}

} // namespace

Result<> validateArchive(const fs::path& archive, const Manifest& m) {
  auto zip = ZipReader::open(archive);
  if (!zip) return std::unexpected(zip.error());
  const auto& entries = zip->entries();
  if (entries.size() != m.Files.size()) return fail(kArchiveCountMismatch);

  // Names and sizes first, in the archive's order: entries are only read up to the first
  // that fails here.
  std::set<std::string_view> seen;
  std::vector<const File*> files;
  std::size_t checkable = entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    auto it = m.Files.find(e.name);
    if (it == m.Files.end() || seen.contains(e.name) ||
        static_cast<std::int64_t>(e.size) != it->second.Size) {
      checkable = i;
      break;
    }
    seen.insert(e.name);
    files.push_back(&it->second);
  }

  // Contents on two threads, each with its own reader of the file. The result is the first
  // failure in the archive's order, as if the entries had been read one after another.
  std::vector<std::optional<Error>> failures(checkable);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> firstFailure{checkable};
  auto work = [&](ZipReader& z) {
    std::vector<std::uint8_t> buf(256 * 1024);
    for (std::size_t i = next++; i < checkable && i < firstFailure; i = next++) {
      if (auto err = checkEntry(z, entries[i], *files[i], buf)) {
        failures[i] = std::move(*err);
        std::size_t cur = firstFailure;
        while (i < cur && !firstFailure.compare_exchange_weak(cur, i)) {
        }
      }
    }
  };
  std::optional<ZipReader> second;
  if (checkable > 1) {
    if (auto z = ZipReader::open(archive)) second.emplace(std::move(*z));
  }
  {
    std::jthread helper;
    if (second) helper = std::jthread([&] { work(*second); });
    work(*zip);
  }
  for (std::size_t i = 0; i < checkable; ++i)
    if (failures[i]) return fail(*failures[i]);
  if (checkable < entries.size()) return fail(kArchiveInvalidEntry);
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
