#pragma once
// Where things live under the installation root. Relative paths use "/"; `at` joins them
// onto the root with the platform's separator.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace varnok::layout {

inline constexpr const char kChannelFile[] = "channel.txt";
inline constexpr const char kEngineDir[] = "engine";
inline constexpr const char kEngineProgram[] = "otclient_gl.exe";
inline constexpr const char kPackagedEnvelope[] = "engine/release.json";
inline constexpr const char kPackagedArchive[] = "engine/data.zip";
inline constexpr const char kArchiveName[] = "data.zip";
inline constexpr const char kUpdatesDir[] = "updates";
inline constexpr const char kCurrentState[] = "updates/current.json";
inline constexpr const char kReleasesDir[] = "updates/releases";
inline constexpr const char kObjectsDir[] = "updates/objects";
inline constexpr const char kBootstrapDir[] = "updates/bootstrap";
inline constexpr const char kLauncherLog[] = "updates/launcher.log";
inline constexpr const char kLauncherBackups[] = "updates/launcher-backups";
inline constexpr const char kDiagnosticsDir[] = "updates/diagnostics";
inline constexpr const char kStagingPrefix[] = ".install-";
inline constexpr const char kDamagedInfix[] = ".damaged-";
inline constexpr const char kPendingPrefix[] = ".pending-";

// Lock names: never created as files, each only names a cross-process lock.
inline constexpr const char kUpdateLock[] = "updates/update.lock";
inline constexpr const char kMigrationLock[] = "updates/bootstrap-migration.lock";
inline constexpr const char kQueueLock[] = "updates/diagnostics/queue.lock";
inline constexpr const char kUploadLock[] = "updates/diagnostics/upload.lock";

inline std::filesystem::path at(const std::filesystem::path& root, std::string_view rel) {
  std::filesystem::path p = root;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (end > start) p /= pathFromUtf8(rel.substr(start, end - start));
    start = end + 1;
  }
  return p;
}

// The text that names a lock: the joined path as written, UTF-8.
inline std::string lockName(const std::filesystem::path& root, std::string_view rel) {
  return pathString(at(root, rel));
}

} // namespace varnok::layout
