// The commands of the local CAM protocol: dispatch and the session commands.

#include <set>
#include <string_view>

#include "cam-helper/helper.hpp"
#include "common/json.hpp"

namespace varnok::cam {

namespace fs = std::filesystem;

namespace {

// The body returned by commands that succeed with nothing to report.
constexpr std::string_view kTrue = "true";

// Every replay command goes to `replay()`. The set is built once, on first use.
bool isReplayCommand(std::string_view c) {
  static const std::set<std::string_view> names = {"play",  "attach", "status", "pause",
                                                   "speed", "seek",   "stop"};
  return names.contains(c);
}

} // namespace

// Holding `mu` for the whole dispatch serialises every command against the shared sessions,
// players and activity time. Names are tested in turn, and anything unmatched fails with
// `kUnknownCommand`.
Result<std::string> Helper::command(const Request& req) {
  std::lock_guard hold(mu);
  // Any authenticated request counts as activity, even one the helper cannot run.
  last = std::chrono::steady_clock::now();
  const std::string& c = req.Command;
  if (c == "ping") return std::string(kTrue);
  if (c == "list") return list();
  if (c == "begin") return begin(req);
  if (c == "confirm") return confirm(req);
  if (c == "finish") return finish(req);
  if (isReplayCommand(c)) return replay(req);
  return fail(kUnknownCommand);
}

// Gathers the session of every current player into one set, which `finish` hands to
// `finishSession`.
std::vector<KeepSet> Helper::replayKeepSets() const {
  KeepSet playing;
  for (const auto& [client, playback] : players) playing.insert(playback->sessionID());
  return {std::move(playing)};
}

// The comma goes before every element but the first, detected by `out` still being just "["; no
// sessions gives "[]".
Result<std::string> Helper::list() {
  auto listed = loadSessions(root);
  if (!listed) return fail(listed.error());
  std::string out = "[";
  for (const auto& s : *listed) {
    if (out.size() > 1) out += ',';
    out += sessionJSON(s);
  }
  out += ']';
  return out;
}

// Only a non-empty character name within `kMaxCharacter`, a host within `kMaxHost` and exactly
// `kProtocolVersion` are accepted. ID, start time and the open flag come from here, not from the
// request. The session is saved before it enters the map, so a failed save leaves no open session
// behind.
Result<std::string> Helper::begin(const Request& req) {
  const cam::Session& given = req.Session;
  if (given.Character.empty() || given.Character.size() > kMaxCharacter ||
      given.Host.size() > kMaxHost || given.Version != kProtocolVersion)
    return fail(kInvalidSession);
  cam::Session s;
  s.ID = randomID();
  s.Character = given.Character;
  s.World = given.World;
  s.Host = given.Host;
  s.Version = given.Version;
  s.Features = given.Features;
  s.Started = nowMillis();
  s.Open = true;
  if (auto r = saveSession(root, s); !r) return fail(r.error());
  const std::string id = s.ID;
  sessions.emplace(id, std::move(s));
  // The engine creates and writes the recording itself.
  return json::ObjectWriter()
      .field("id", id)
      .field("path", pathString(recordingPath(root, id)))
      .finish();
}

// An unknown ID still answers true here, unlike in `finish`.
Result<std::string> Helper::confirm(const Request& req) {
  auto it = sessions.find(req.ID);
  if (it == sessions.end()) return std::string(kTrue);
  it->second.Confirmed = true;
  if (auto r = saveSession(root, it->second); !r) return fail(r.error());
  return std::string(kTrue);
}

// The session leaves the map before anything else, so it is no longer open even if finishing
// fails. An unconfirmed session loses its recording and metadata, with removal errors ignored.
Result<std::string> Helper::finish(const Request& req) {
  auto it = sessions.find(req.ID);
  if (it == sessions.end()) return fail(kUnknownOpenSession);
  cam::Session s = std::move(it->second);
  sessions.erase(it);
  const fs::path rec = recordingPath(root, s.ID);
  const fs::path metadata = metadataPath(root, s.ID);
  std::error_code ec;
  if (!s.Confirmed) {
    fs::remove(rec, ec);
    fs::remove(metadata, ec);
    return std::string(kTrue);
  }
  auto finished = finishSession(root, s, false, replayKeepSets());
  if (finished) return std::string(kTrue);
  // A confirmed session that recorded nothing leaves nothing behind.
  const auto st = fs::status(rec, ec);
  const bool missing = st.type() == fs::file_type::not_found;
  // Checking `!ec` keeps a failed size query from being taken for an empty file.
  if (missing || (fs::is_regular_file(st) && fs::file_size(rec, ec) == 0 && !ec)) {
    fs::remove(metadata, ec);
    fs::remove(rec, ec);
    return std::string(kTrue);
  }
  return fail(finished.error());
}

} // namespace varnok::cam
