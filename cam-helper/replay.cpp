// The replay commands: "play", "attach", "status", "pause", "speed", "seek" and "stop". Each
// runs under the Helper's mu; "attach" and "seek" take the Playback's mu inside it, and the
// Player's mu is taken last, inside the Player's own operations.

#include <algorithm>

#include "cam-helper/helper.hpp"
#include "common/json.hpp"

namespace varnok::cam {

static_assert(kLoginVersion == kProtocolVersion);

namespace {

constexpr char kTrue[] = "true";

bool validSessionID(std::string_view id) {
  return id.size() == 32 &&
         id.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

} // namespace

Result<std::string> Helper::replay(const Request& req) {
  const std::string& c = req.Command;
  const auto found = players.find(req.Client);
  Playback* current = found == players.end() ? nullptr : found->second.get();

  if (c == "play") {
    if (!validSessionID(req.ID)) return fail(kInvalidRecording);
    auto listed = loadSessions(root);
    if (!listed) return fail(listed.error());
    const auto s = std::find_if(listed->begin(), listed->end(),
                                [&](const Session& x) { return x.ID == req.ID; });
    if (s == listed->end() || s->Open) return fail(kRecordingUnavailable);
    auto record = openRecord(recordingPath(root, s->ID));
    if (!record) return fail(record.error());
    // The replay then ends at the session's duration.
    record->Duration = std::max(record->Duration, s->Duration);
    auto playback = Playback::open(s->ID, std::move(*record));
    if (!playback) return fail(playback.error());
    const int port = (*playback)->port();
    if (current) current->close();
    auto& slot = players[req.Client];
    slot = std::move(*playback); // the old replay's tasks end here
    slot->start();
    return json::ObjectWriter().field("gamePort", port).raw("session", sessionJSON(*s)).finish();
  }

  if (c == "attach") {
    if (!current || req.Key.size() != 4) return fail(kInvalidReplayKey);
    if (auto r = current->attach({req.Key[0], req.Key[1], req.Key[2], req.Key[3]}); !r)
      return fail(r.error());
    return std::string(kTrue);
  }

  if (c == "stop") {
    if (current) {
      current->close();
      players.erase(found);
    }
    if (auto r = prune(root, replayKeepSets()); !r) return fail(r.error());
    return std::string(kTrue);
  }

  if (!current) return fail(kNoReplay);
  Player& player = current->player();
  if (c == "status") return statusJSON(player.status());
  if (c == "pause") {
    player.pause(req.Paused);
    return statusJSON(player.status());
  }
  if (c == "speed") {
    if (auto r = player.setSpeed(req.Speed); !r) return fail(r.error());
    return std::string(kTrue);
  }
  // "seek": whole seconds within the recording.
  if (req.Seconds < 0 || req.Seconds > player.duration() / 1000) return fail(kSecondOutside);
  if (auto r = current->seek(req.Seconds * 1000); !r) return fail(r.error());
  return std::string(kTrue);
}

} // namespace varnok::cam
