#pragma once
// The replay clock and the game stream of one replay: which frame of the recording is due, when,
// and how it reaches the engine's game connection, XTEA-framed like the game's own packets.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "cam-helper/record.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"

namespace varnok::cam {

inline constexpr char kInvalidSpeed[] = "speed must be 0.5, 1, 2 or 4";
inline constexpr char kSecondOutside[] = "second outside recording";

using XteaKey = std::array<std::uint32_t, 4>;

// XTEA, 32 cycles, on each 8-byte block of data on its own (two little-endian words each).
// data.size() must be a multiple of 8.
void xteaEncrypt(std::span<std::uint8_t> data, const XteaKey& key);

// The packet for one payload: 2 bytes of block length m, then the block of m bytes (the payload
// length in 2 bytes, the payload, zeros up to a multiple of 8) encrypted.
Bytes encrypt(std::span<const std::uint8_t> payload, const XteaKey& key);
// The same packet, appended to `out`.
void appendPacket(Bytes& out, std::span<const std::uint8_t> payload, const XteaKey& key);
// The size of the packet for a payload of n bytes.
constexpr std::size_t packetSize(std::size_t n) { return 2 + (n + 2 + 7) / 8 * 8; }

// The keep-alive packet's payload.
inline constexpr std::uint8_t kKeepAlive = 0x1E;

inline constexpr std::chrono::seconds kWriteLimit{10};
inline constexpr std::chrono::seconds kKeepAliveEvery{2};
inline constexpr std::chrono::milliseconds kStreamCheck{5};
inline constexpr std::chrono::milliseconds kPausedCheck{100};
// Frames due at the same check go out together, in writes of about this many bytes.
inline constexpr std::size_t kStreamBatch = 64 * 1024;

// A game connection as the stream uses it. Implementations are safe to close from any thread
// while a write is in progress; the write then fails.
class GameConnection {
public:
  virtual ~GameConnection() = default;
  // Writes all of the bytes, failing when that takes longer than `limit`.
  virtual Result<> write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit) = 0;
  // Reads and drops whatever the engine sends, until reading fails; does not block.
  virtual void startDrain() = 0;
  virtual void close() = 0;
};

// Builds the packet and writes it with its own write deadline.
Result<> send(GameConnection& conn, std::span<const std::uint8_t> payload, const XteaKey& key);

// The replay state that "status" and "pause" return.
struct Status {
  std::int64_t Position = 0; // milliseconds, fraction dropped
  std::int64_t Duration = 0;
  double Speed = 1;
  bool Paused = false;
  bool Finished = false;
  bool Connected = false;
  bool Seeking = false;
};
// Compact JSON with the keys in field order.
std::string statusJSON(const Status& s);

class Player {
public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // Position 0, speed 1, seeking, no connection. `now` is the monotonic clock of the replay
  // (tests step it by hand).
  explicit Player(Record record, Now now = Clock::now);
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  Status status();
  void pause(bool paused);
  Result<> setSpeed(double speed);
  // Moves the clock to ms and drops the connection, which must reconnect and catch up.
  Result<> seek(std::int64_t ms);
  // Drops the connection and releases the recording (once no stream reads it any more).
  void close();
  // Serves one game connection until it fails or is replaced; closes it on the way out.
  void stream(std::shared_ptr<GameConnection> conn, const XteaKey& key);

  std::int64_t duration() const { return duration_; }

private:
  // Brings the clock up to now; mu held.
  void advance(Clock::time_point now);
  Status snapshot() const;
  void dropConnection(); // mu held

  const Now now_;
  const std::int64_t duration_;
  std::mutex mu;
  // Wakes a stream waiting for its next check when a command changes the state.
  std::condition_variable changed;
  // Shared with the streams, so that a frame being read when the player closes is read from a
  // file that is still open; the file closes with the last holder.
  std::shared_ptr<const Record> record;
  double position = 0;
  double speed = 1;
  bool paused = false;
  bool finished = false;
  bool seeking = true;
  Clock::time_point updated{};
  bool hasUpdated = false;
  std::size_t cursor = 0;
  std::shared_ptr<GameConnection> conn;
  XteaKey key{};
  std::uint64_t generation = 0;
};

} // namespace varnok::cam
