#pragma once
// The session store: the records directory seen as recorded play sessions, each a metadata
// file "<id>.json" beside its recording "<id>.rec". Saving, listing, the retention rule,
// finishing a session and closing the sessions a crashed run left open.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace varnok::cam {

struct Session {
  std::string ID; // 32 lower-case hex digits; the stem of both file names
  std::string Character;
  std::string World;
  std::string Host;
  std::int32_t Version = 0;
  std::optional<std::vector<std::int32_t>> Features; // null when absent
  std::int64_t Started = 0;                          // Unix milliseconds, wall clock
  std::int64_t Duration = 0;                         // milliseconds; 0 while open
  bool Open = false;
  bool Confirmed = false;
  bool Interrupted = false;
  std::int64_t Bytes = 0; // the recording's size
};

// Compact JSON with the keys in field order.
std::string sessionJSON(const Session& s);
// Decodes a JSON object into the session by the lenient rules (keys without regard to letter
// case, the later of two wins, unknown keys ignored, null leaves a field as it is).
Result<> decodeSession(const json::Value& v, Session& s);

using KeepSet = std::set<std::string>;

inline constexpr std::size_t kKeepFinished = 6; // newest confirmed or interrupted sessions
inline constexpr std::size_t kKeepPerOwner = 2; // the same, per host, world and character

std::filesystem::path metadataPath(const std::filesystem::path& root, std::string_view id);
std::filesystem::path recordingPath(const std::filesystem::path& root, std::string_view id);

// Unix milliseconds of the wall clock.
std::int64_t nowMillis();

// Writes "<id>.json" whole (through "<id>.json.tmp"); on failure the old file stays as it was.
Result<> saveSession(const std::filesystem::path& root, const Session& s);

// Every session whose metadata parses and names its own file and whose recording is a regular
// file, with Bytes set to the recording's current size; newest first (larger Started, then
// larger ID).
Result<std::vector<Session>> loadSessions(const std::filesystem::path& root);

// The ids the retention rule keeps of a list sorted as loadSessions returns it: every open
// session, the kKeepFinished newest confirmed or interrupted ones, and each owner's
// kKeepPerOwner newest of those.
KeepSet retained(const std::vector<Session>& sessions);

// Removes every listed session that neither the retention rule nor a keep set keeps: its
// recording, then its metadata. The first removal that fails ends the pruning.
Result<> prune(const std::filesystem::path& root, const std::vector<KeepSet>& keep);

// Closes a session (in place): its duration from the clock or its recording, whichever is
// longer, then saves and prunes. A recording that does not open leaves the session
// interrupted, and that error is returned.
Result<> finishSession(const std::filesystem::path& root, Session& s, bool interrupted,
                       const std::vector<KeepSet>& keep);

// Closes, as interrupted, every session that a run which did not end in order left open: the
// recording is cut back to its last complete line and its duration taken from it. Then prunes.
Result<> recoverSessions(const std::filesystem::path& root);

} // namespace varnok::cam
