/*
 * Replaces the executables that old shortcuts start with the bootstrap program listed in the
 * installed, signed manifest. verifiedHelper confirms that the running program is exactly that
 * bootstrap, first by size and then by SHA-256, and returns its bytes together with the manifest
 * entry. migrate writes only those bytes. It refuses when the engine program is missing, then
 * holds the migration lock, backs up each executable whose content differs under that content's
 * digest, overwrites it with retries, and logs one line once every name is handled.
 */
#include "game-updater/migrate.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/install_state.hpp"
#include "game-updater/launcher_log.hpp"
#include "game-updater/layout.hpp"
#include "game-updater/platform.hpp"

namespace varnok {

namespace fs = std::filesystem;

Result<Engine::HelperImage> Engine::verifiedHelper() const {
  auto manifest = installedManifest();
  if (!manifest) return fail(manifest.error());
  auto entry = manifest->Files.find(kBootstrapKey);
  if (entry == manifest->Files.end()) return fail(kBootstrapUnlisted);
  auto self = executablePath();
  if (!self) return fail(self.error());
  // A size that differs settles it without reading or hashing the program.
  std::error_code ec;
  const auto size = fs::file_size(*self, ec);
  if (ec) return fail(pathError("stat", *self, ec));
  if (size != static_cast<std::uintmax_t>(entry->second.Size)) return fail(kBootstrapMismatch);
  // The read is capped at the listed size, and the length is checked again afterwards because the
  // file may change between the stat and the read.
  auto bytes = readFile(*self, entry->second.Size);
  if (!bytes) return fail(bytes.error());
  if (static_cast<std::int64_t>(bytes->size()) != entry->second.Size ||
      hash(*bytes) != entry->second.SHA256)
    return fail(kBootstrapMismatch);
  return HelperImage{std::move(*bytes), entry->second};
}

Result<> Engine::migrate() const {
  auto helper = verifiedHelper();
  if (!helper) return fail(helper.error());
  // Without an installed engine the new launcher would have nothing to start: refuse before
  // anything is locked or written.
  const fs::path engineProgram = layout::at(Root, layout::kEngineDir) / layout::kEngineProgram;
  std::error_code ec;
  (void)fs::status(engineProgram, ec);
  if (ec) return fail(pathError("stat", engineProgram, ec));

  // The guard lives until migrate returns, so another process taking the same lock waits until
  // every executable here has been written.
  auto held = lock(layout::lockName(Root, layout::kMigrationLock));
  if (!held) return fail(held.error());
  const fs::path backups = layout::at(Root, layout::kLauncherBackups);
  fs::create_directories(backups, ec);
  if (ec) return fail(pathError("mkdir", backups, ec));
  fs::permissions(backups, fs::perms::owner_all, fs::perm_options::replace, ec);

  for (const char* name : kRootExecutables) {
    const fs::path target = Root / name;
    auto content = readFile(target, kExecutableLimit);
    if (!content) {
      // A file that cannot be read within the 512 MiB limit is skipped. The exception is the
      // game's own name, which counts as empty content, so it is always written and never backed
      // up.
      if (std::string_view(name) != "Varnokia.exe") continue;
      content = std::string(); // the game's own name is always created
    }
    const std::string digest = hash(*content);
    // A file that already is the bootstrap stays untouched, so running migrate a second time
    // writes nothing.
    if (digest == helper->file.SHA256) continue;
    if (!content->empty())
      if (auto r = atomicWrite(backups / (digest + ".exe"), *content); !r) return fail(r.error());
    Result<> written;
    // There are at most 40 tries, each failure followed by a 300 ms pause, about 12 s in all. A
    // final failure ends migrate with the names before it already replaced.
    for (int attempt = 1; attempt <= kReplaceAttempts; ++attempt) {
      written = atomicWrite(target, helper->bytes);
      if (written) break;
      // An old launcher or client that is still shutting down keeps its file locked.
      std::this_thread::sleep_for(kReplacePause);
    }
    if (!written) return fail(written.error());
  }
  // Reached only after every name in kRootExecutables was skipped, already current, or rewritten.
  appendLog(Root, kMigratedLine);
  return {};
}

} // namespace varnok
