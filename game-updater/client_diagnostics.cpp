/*
 * Gathers the game client's error logs, crash dumps and error event files into the diagnostic
 * queue. Engine::collectDiagnostics first settles the profile directory, either the one given,
 * which is then remembered in the queue directory, or the remembered one. It also reads the
 * character and build from the profile. It then scans release and bootstrap subdirectories, the
 * engine directory, the root and the profile, queuing an error report for a log tail with an error
 * marker and a crash report for each accepted minidump. Last, it queues each event JSON file in
 * the profile, deleting the file once queued.
 */
#include "game-updater/client_diagnostics.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "game-updater/diagnostics_queue.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/install_state.hpp"
#include "game-updater/launcher_log.hpp"
#include "game-updater/layout.hpp"

namespace varnok {

namespace fs = std::filesystem;

namespace {

// Per search directory, the launcher log is read only when the main log gives an empty tail.
constexpr const char kClientLog[] = "varnokia.log";
constexpr const char kClientLauncherLog[] = "varnokia_launcher.log";
constexpr const char* kDumpNames[] = {"exception.dmp", "exception2.dmp"};
constexpr std::uint64_t kFullMemoryFlag = 0x2;

// Little-endian 32-bit read; bytes 03 00 00 00 give 3. Callers keep at+4 within d, which
// minidumpAccepted's 32-byte minimum guarantees.
std::uint32_t le32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(d[at + k]);
  return v;
}

// What the client says about itself in its profile: the last character and its build.
struct ClientContext {
  std::string Character;
  std::string Build;
};

// A file of the client's own, decoded as one JSON object into the given fields.
bool decodeClientFile(const fs::path& path, std::int64_t limit, json::Binder& binder) {
  // False when the file cannot be read, exceeds limit, is not JSON, or does not decode into the
  // binder.
  auto text = safeFile(path, limit);
  if (!text) return false;
  auto doc = json::parse(*text);
  return doc && binder.decode(*doc).has_value();
}

ClientContext readContext(const fs::path& profile) {
  ClientContext c;
  json::Binder b("context");
  b.field("Character", c.Character).field("Build", c.Build);
  // Any failure yields an empty context, discarding fields that were partly bound.
  if (!decodeClientFile(profile / "diagnostics" / "context.json", kContextLimit, b)) return {};
  return c;
}

std::string cut(std::string s, std::size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// The modification time of a file as RFC 3339 UTC, when its status can be read.
std::optional<std::string> modified(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return rfc3339(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(t)));
}

// The names of a directory's entries that pass `keep`, in byte order; nothing when the
// directory cannot be listed.
template <class Keep> std::vector<fs::path> listed(const fs::path& dir, Keep keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Any listing error, even after some entries, discards the whole result.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (keep(*it)) out.push_back(it->path());
  if (ec) return {};
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return pathString(a.filename()) < pathString(b.filename());
  });
  return out;
}

// Symlinks and dot-named entries are skipped.
bool isPlainDirectory(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !e.is_symlink(ec) &&
         !pathString(e.path().filename()).starts_with(".");
}

// A release directory's name, usable as the version of a dump found in it.
bool releaseName(std::string_view s) {
  // 1 to 80 characters, limited to ASCII letters, digits, '.', '_' and '-'.
  if (s.empty() || s.size() > 80) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// The profile directory for this run: the one given, when it is a real directory (and then
// remembered), else the one remembered by an earlier run.
std::optional<fs::path> resolveProfile(const Engine& engine, const std::string& profile) {
  const fs::path queueDir = layout::at(engine.Root, layout::kDiagnosticsDir);
  if (profile.empty()) {
    // The remembered path is returned unchecked here; collectDiagnostics checks that it is a
    // directory before searching it.
    auto text = safeFile(queueDir / "profile.txt", kProfileFileLimit);
    if (!text) return std::nullopt;
    return pathFromUtf8(*text);
  }
  const fs::path dir = pathFromUtf8(profile);
  std::error_code ec;
  const auto st = fs::symlink_status(dir, ec);
  // symlink_status makes a symlink to a directory fail this test.
  if (ec || st.type() != fs::file_type::directory) return std::nullopt;
  fs::create_directories(queueDir, ec);
  if (!ec) fs::permissions(queueDir, fs::perms::owner_all, fs::perm_options::replace, ec);
  (void)atomicWrite(queueDir / "profile.txt", profile);
  return dir;
}

} // namespace

bool minidumpAccepted(std::string_view d) {
  // 32 bytes covers every header field read below (offsets 8, 12 and 24).
  if (d.size() < 32 || d.size() > static_cast<std::size_t>(kDumpLimit)) return false;
  if (d.substr(0, 4) != "MDMP") return false;
  const std::uint64_t streams = le32(d, 8);
  if (streams < 1 || streams > 999) return false;
  // Stream count times 12 bytes past the directory offset; 3 streams at offset 32 end at 68, which
  // must not exceed the size. 64-bit arithmetic keeps this from wrapping.
  const std::uint64_t directoryEnd = std::uint64_t{le32(d, 12)} + 12 * streams;
  if (directoryEnd > d.size()) return false;
  return (le32(d, 24) & kFullMemoryFlag) == 0;
}

void Engine::collectDiagnostics(const std::string& profileArg) const {
  const std::optional<fs::path> profile = resolveProfile(*this, profileArg);
  const ClientContext context = profile ? readContext(*profile) : ClientContext{};

  // Search order: release subdirectories, bootstrap subdirectories, the engine directory, the
  // root, then the profile.
  std::vector<fs::path> searchDirs =
      listed(layout::at(Root, layout::kReleasesDir), isPlainDirectory);
  for (auto& d : listed(layout::at(Root, layout::kBootstrapDir), isPlainDirectory))
    searchDirs.push_back(std::move(d));
  searchDirs.push_back(layout::at(Root, layout::kEngineDir));
  searchDirs.push_back(Root);
  if (profile) {
    std::error_code ec;
    // Checked again because a remembered profile was never tested for being a directory.
    if (fs::symlink_status(*profile, ec).type() == fs::file_type::directory)
      searchDirs.push_back(*profile);
  }

  // Every client report carries the profile's character and its build cut to kBuildCut bytes.
  auto clientReport = [&](std::string_view kind) {
    Diagnostic d = newDiagnostic(*this, kind);
    d.Character = context.Character;
    d.Build = cut(context.Build, kBuildCut);
    return d;
  };

  for (const fs::path& dir : searchDirs) {
    std::string tail = logTail(dir / kClientLog);
    if (tail.empty()) tail = logTail(dir / kClientLauncherLog);

    if (tail.find("ERROR:") != std::string::npos || tail.find("FATAL") != std::string::npos) {
      Diagnostic d = clientReport("client-error");
      d.Log = tail;
      if (auto t = modified(dir / kClientLog)) d.Time = *t;
      // Keyed by version and the error's fingerprint, so the same error under another version
      // gives another key.
      const std::string fingerprint = "log:" + d.Version + ":" + errorFingerprint(tail);
      (void)queueDiagnostic(*this, std::move(d), fingerprint);
    }

    for (const char* name : kDumpNames) {
      const fs::path file = dir / name;
      auto dump = safeFile(file, kDumpLimit);
      if (!dump || !minidumpAccepted(*dump)) continue;
      Diagnostic d = clientReport("client-crash");
      d.Dump = base64Encode(asBytes(*dump));
      d.Log = tail;
      if (auto t = modified(file)) d.Time = *t;
      const std::string dirName = pathString(dir.filename());
      // A dump found directly in a release directory takes that directory's name as its version.
      if (pathString(dir.parent_path().filename()) == "releases" && releaseName(dirName))
        d.Version = dirName;
      const std::string fingerprint = "dump:" + hash(*dump);
      // Frees the raw dump so only the base64 copy stays in memory while queuing.
      dump = std::string(); // the report holds the encoded copy
      if (auto r = queueDiagnostic(*this, std::move(d), fingerprint); !r)
        appendLog(Root, "diagnostic_queue_error " + r.error().message);
    }
  }

  if (!profile) return;
  auto events = listed(*profile / "diagnostics" / "events", [](const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_regular_file(ec) && !e.is_symlink(ec) &&
           pathString(e.path().filename()).ends_with(".json");
  });
  for (const fs::path& file : events) {
    std::string log, build, time, character;
    json::Binder b("event");
    b.field("Log", log).field("Build", build).field("Time", time).field("Character", character);
    if (!decodeClientFile(file, kEventLimit, b)) continue;
    Diagnostic d = newDiagnostic(*this, "client-error");
    d.Log = std::move(log);
    d.Character = std::move(character);
    d.Build = cut(std::move(build), kBuildCut);
    if (isRfc3339(time)) d.Time = time;
    const std::string fingerprint = "client:" + d.Version + ":" + errorFingerprint(d.Log);
    // The event file is removed only once queued, so a failed one is read again on the next run.
    if (queueDiagnostic(*this, std::move(d), fingerprint)) {
      std::error_code ec;
      fs::remove(file, ec);
    }
  }
}

} // namespace varnok
