#pragma once
// One running replay: its game port on 127.0.0.1, the engine's connections to it (login packet,
// key handed over by "attach"), and the player that streams the recording to the newest one.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cam-helper/player.hpp"
#include "cam-helper/record.hpp"
#include "common/error.hpp"

namespace varnok::cam {

// The replay commands' own messages.
inline constexpr char kInvalidRecording[] = "invalid recording";
inline constexpr char kRecordingUnavailable[] = "recording unavailable or still open";
inline constexpr char kNoReplay[] = "no replay";
inline constexpr char kInvalidReplayKey[] = "invalid local replay key";
inline constexpr char kKeyAlreadySupplied[] = "replay key already supplied";

inline constexpr std::size_t kLoginBody = 133;
inline constexpr std::uint8_t kLoginKind = 0x0A;
inline constexpr int kLoginVersion = 792; // the protocol version a login packet must carry
inline constexpr std::chrono::seconds kLoginLimit{10};
inline constexpr std::chrono::seconds kKeyLimit{10};

// Hands one key from "attach" to one game connection; holds at most one.
class KeyQueue {
public:
  // Never waits; false when a key is already waiting.
  bool offer(const XteaKey& key);
  // Waits up to `limit` for a key; none when the time ran out or the queue was closed.
  std::optional<XteaKey> take(std::chrono::milliseconds limit);
  // Wakes every waiter for good.
  void close();

private:
  std::mutex mu;
  std::condition_variable cv;
  std::optional<XteaKey> key;
  bool closed = false;
};

class Playback {
public:
  // Opens the game port on 127.0.0.1 at a port the system chooses; nothing is accepted before
  // start(). On failure the recording is closed.
  static Result<std::unique_ptr<Playback>> open(std::string sessionID, Record record);
  // Closes, then waits for the replay's tasks to end.
  ~Playback();
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // Starts the accept loop.
  void start();
  const std::string& sessionID() const { return sessionID_; }
  std::uint16_t port() const { return port_; }
  Player& player() { return player_; }

  // "attach": offers the key to the current queue; fails with kKeyAlreadySupplied.
  Result<> attach(const XteaKey& key);
  // "seek": moves the player and replaces the attach queue by an empty one.
  Result<> seek(std::int64_t ms);
  // Closes the game port, the game connection and the recording. Takes no lock of the Playback.
  void close();

  struct Net; // the sockets and the thread that runs them
  class Conn; // a game connection on Net's thread

private:
  Playback(std::string sessionID, Record record, std::unique_ptr<Net> net);
  void accept();
  void game(std::shared_ptr<Conn> conn);

  const std::string sessionID_;
  std::uint16_t port_ = 0;
  Player player_;
  std::unique_ptr<Net> net;
  std::mutex mu; // guards attach
  std::shared_ptr<KeyQueue> attach_;
};

} // namespace varnok::cam
