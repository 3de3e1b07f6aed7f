#pragma once
// The engine's side of a replay's game connection, for tests: connects to the game port, sends
// the login packet, reads whole packets with a deadline and opens them with the XTEA key.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/encoding.hpp"

namespace varnok::test {

using GameKey = std::array<std::uint32_t, 4>;

// The payload of one packet (2 bytes of block length, then the XTEA-enciphered block of the
// payload length, the payload and zero padding), deciphered here independently of the program
// under test; nothing when the packet is not exactly that form.
std::optional<Bytes> openPacket(std::span<const std::uint8_t> packet, const GameKey& key);

class GameClient {
public:
  using Clock = std::chrono::steady_clock;
  enum class Got { Packet, Closed, TimedOut };

  GameClient();
  ~GameClient();
  GameClient(const GameClient&) = delete;
  GameClient& operator=(const GameClient&) = delete;

  bool connect(std::uint16_t port);
  // The login packet: declared body length, first body byte and protocol version.
  bool login(int length = 133, std::uint8_t kind = 0x0A, int version = 792);
  // The next whole packet, unless the connection ends or the deadline passes first. After a
  // time-out the connection is still usable.
  Got next(Bytes& packet, Clock::time_point deadline);
  // Reads until the helper closes the connection, handing each packet to `each`; false when
  // the deadline passed first.
  template <class Each> bool drain(Each each, Clock::time_point deadline) {
    Bytes p;
    for (;;) switch (next(p, deadline)) {
      case Got::Packet: each(p); break;
      case Got::Closed: return true;
      case Got::TimedOut: return false;
      }
  }

private:
  // Receives what has arrived, waiting until the deadline; false when it passed first.
  bool fill(Clock::time_point deadline);
  struct Net;
  std::unique_ptr<Net> net_;
};

} // namespace varnok::test
