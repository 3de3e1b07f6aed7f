// The update run: one crash-safe update transaction for the installation (Engine::update).
//
// Order of effects: lock, stale staging removal, cache pruning, the manifest, the base release
// and the no-change shortcut, every file obtained in name order and checked, the new archive
// built in a private staging directory and checked, then two atomic moves: the release
// directory into place, and updates/current.json.

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <system_error>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/zip.hpp"
#include "game-updater/archive_builder.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/install_state.hpp"
#include "game-updater/launcher_log.hpp"
#include "game-updater/layout.hpp"
#include "game-updater/platform.hpp"

namespace varnok {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kManifestLimit = 8'388'608;
// What the archive pipeline may hold at once (content and compressed data): two and a half
// times the largest file and some room, less what the rest of the run needs beside it; small
// releases get at least the minimum.
constexpr std::int64_t kArchiveRoom = 40 << 20;
constexpr std::int64_t kMinArchiveBudget = 64 << 20;

void say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Removes the staging directory with everything in it when the run returns.
struct StagingGuard {
  fs::path dir;
  ~StagingGuard() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void removeStaleStaging(const fs::path& releases) {
  std::error_code ec;
  for (fs::directory_iterator it(releases, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->path().filename().string().starts_with(layout::kStagingPrefix) &&
        it->symlink_status(e2).type() == fs::file_type::directory)
      fs::remove_all(it->path(), e2);
  }
}

Result<fs::path> createStaging(const fs::path& releases) {
  for (;;) {
    fs::path dir = releases / (std::string(layout::kStagingPrefix) +
                               std::to_string(randomUint64() % 1'000'000'000'000ULL));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      return dir;
    }
    if (ec) return fail(pathError("mkdir", dir, ec));
    // The name was taken: a staging directory is never reused, so pick another.
  }
}

std::string nanosSinceEpoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Puts the verified staging directory in place as the release directory of the version.
Result<> installRelease(const fs::path& staging, const fs::path& release, const Manifest& m) {
  std::error_code ec;
  const fs::file_status st = fs::status(release, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    fs::rename(staging, release, ec);
    if (ec) return fail(pathError("rename", staging, ec));
    return {};
  }
  // A run that stopped after its move left an intact release: keep it.
  if (validateArchive(release / layout::kArchiveName, m)) return {};
  fs::path damaged = release;
  damaged += std::string(layout::kDamagedInfix) + nanosSinceEpoch();
  fs::rename(release, damaged, ec);
  if (ec) return fail(pathError("rename", release, ec));
  fs::rename(staging, release, ec);
  if (ec) {
    std::error_code back;
    fs::rename(damaged, release, back);
    return fail(pathError("rename", staging, ec));
  }
  return {};
}

} // namespace

Result<fs::path> Engine::update() const {
  const ::varnok::Context c = ctx();
  auto report = [&](const char* phase, int percent) {
    if (!Report) return;
    Progress p;
    p.Phase = phase;
    p.Percent = percent;
    Report(p);
  };

  // 1-4: the releases directory, the lock, stale staging, the cache.
  const fs::path releases = layout::at(Root, layout::kReleasesDir);
  std::error_code ec;
  fs::create_directories(releases, ec);
  if (ec) return fail(pathError("mkdir", releases, ec));
  auto held = lock(layout::lockName(Root, layout::kUpdateLock));
  if (!held) return fail(held.error());
  removeStaleStaging(releases);
  pruneDownloadCache();

  // 5-11: the signed manifest.
  appendLog(Root, "update_start channel=" + Channel);
  say("Checking Varnokia updates...");
  report("checking", 0);
  auto body = fetchProgress("/downloads/updates/" + Channel + ".json", kManifestLimit);
  if (!body) return fail(body.error());
  auto env = parseEnvelope(*body);
  if (!env) return fail(env.error());
  auto remote = verify(env->Payload, env->Signature, Key, Channel);
  if (!remote) return fail(remote.error());
  appendLog(Root, "manifest_verified version=" + remote->Version);

  // 12-13: the base release, and nothing to do when it is current and intact.
  auto base = loadBase();
  if (!base) return fail(wrap("installed client", base.error()));
  const fs::path packaged = layout::at(Root, layout::kPackagedArchive);
  bool force = false;
  if (base->manifest.Version != remote->Version) {
    if (auto penv = readEnvelope(layout::at(Root, layout::kPackagedEnvelope))) {
      if (auto pm = verify(penv->Payload, penv->Signature, Key, Channel);
          pm && pm->Version == remote->Version) {
        base->manifest = std::move(*pm);
        base->archive = packaged;
        appendLog(Root, "using_packaged_release version=" + remote->Version);
        force = true;
      }
    }
  }
  if (base->archive == packaged && fs::exists(layout::at(Root, layout::kCurrentState), ec))
    force = true;
  if (base->manifest.Version == remote->Version && !force) {
    report("verifying", 30);
    if (validateArchive(base->archive, *remote)) return base->archive.parent_path();
  }

  // 14: the base index; an archive that does not open leaves it empty.
  std::optional<ZipReader> baseZip;
  std::map<std::string, ZipEntry> index;
  if (auto z = ZipReader::open(base->archive)) {
    baseZip.emplace(std::move(*z));
    for (const ZipEntry& e : baseZip->entries()) index.insert_or_assign(e.name, e);
  }

  // 15: staging directory and the new archive. The builder goes before the staging
  // directory, which is removed on every way out.
  auto stagingDir = createStaging(releases);
  if (!stagingDir) return fail(stagingDir.error());
  StagingGuard staging{*stagingDir};
  const fs::path newArchive = staging.dir / layout::kArchiveName;
  std::int64_t total = 0;
  std::int64_t largest = 0;
  for (const auto& [name, f] : remote->Files) {
    total += f.Size;
    largest = std::max(largest, f.Size);
  }
  auto builder = ArchiveBuilder::create(
      newArchive, std::max(largest * 5 / 2 + kArchiveRoom, kMinArchiveBudget));
  if (!builder) return fail(builder.error());

  // 16-17: every file, in ascending byte order of the names (the map's order).
  std::int64_t done = 0;
  for (const auto& [name, f] : remote->Files) {
    if (auto r = c.check(); !r) return fail(r.error());
    appendLog(Root, "file_check name=" + name);
    fileProgress("verifying-file", name, done, total);
    // An unchanged file's entry will be as large as in the base archive (same content, same
    // writer); anything else is assumed not to compress.
    std::int64_t expected = f.Size;
    if (auto e = index.find(name);
        e != index.end() && e->second.size == static_cast<std::uint64_t>(f.Size))
      expected =
          static_cast<std::int64_t>(std::min<std::uint64_t>(e->second.compressedSize, f.Size));
    if (auto r = (*builder)->reserve(f.Size, expected); !r) return fail(r.error());

    Bytes candidate;
    if (auto e = index.find(name); e != index.end()) {
      const std::uint64_t size = e->second.size;
      bool useful = size <= static_cast<std::uint64_t>(kMaxFileSize) &&
                    size == static_cast<std::uint64_t>(f.Size);
      for (const Delta& d : f.Deltas)
        useful = useful || size == static_cast<std::uint64_t>(d.BaseSize);
      if (useful && size <= static_cast<std::uint64_t>(kMaxFileSize))
        if (auto bytes = baseZip->readAll(e->second, size)) candidate = std::move(*bytes);
    }
    ArchiveBuilder::Content content;
    if (static_cast<std::int64_t>(candidate.size()) == f.Size && hash(candidate) == f.SHA256) {
      content = std::move(candidate);
    } else {
      say(("Downloading " + name).c_str());
      auto got = updatedFile(name, f, asText(candidate), done, total);
      if (!got) return fail(wrap("download " + name, got.error()));
      candidate = Bytes();
      if (static_cast<std::int64_t>(got->size()) != f.Size || hash(*got) != f.SHA256)
        return fail("verification failed: " + name);
      content = std::move(*got);
    }
    fileProgress("installing", name, done + f.Size, total);
    if (auto r = (*builder)->add(name, std::move(content)); !r) return fail(r.error());
    fileProgress("downloading", name, done + f.Size, total);
    done += f.Size;
  }

  // 18: complete and check the archive, put it in place, record the state.
  if (auto r = c.check(); !r) return fail(r.error());
  if (auto r = (*builder)->finish(); !r) return fail(r.error());
  report("verifying", 90);
  if (auto r = validateArchive(newArchive, *remote); !r) return fail(r.error());
  if (auto r = c.check(); !r) return fail(r.error());
  const fs::path release = releases / pathFromUtf8(remote->Version);
  if (auto r = installRelease(staging.dir, release, *remote); !r) return fail(r.error());
  // Streamed: a whole archive of up to 1 GiB does not fit a 32-bit address space.
  auto archiveHash = hashFile(release / layout::kArchiveName);
  if (!archiveHash) return fail(archiveHash.error());
  const std::string state = stateJSON(State{remote->Version, *archiveHash, *env});
  if (auto r = c.check(); !r) return fail(r.error());
  if (auto r = atomicWrite(layout::at(Root, layout::kCurrentState), state); !r)
    return fail(r.error());
  appendLog(Root, "update_complete version=" + remote->Version);
  say("Client is up to date.");
  return release;
}

} // namespace varnok
