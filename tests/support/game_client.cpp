/*
 * Test-side game connection: GameClient owns a private Net holding an io_context, a socket to a
 * loopback port and the received bytes not yet handed out as packets. next() cuts whole packets,
 * each framed by a 2-byte little-endian length, from that buffer, and calls fill() for more bytes
 * only when no whole packet is buffered. fill() runs one read until the deadline and marks the
 * connection ended when the read fails for any reason but cancellation. openPacket() checks and
 * deciphers one such packet with XTEA, apart from the client, and login() and next() use the
 * socket that connect() opened.
 */
#include "tests/support/game_client.hpp"

#include "common/asio.hpp"

namespace varnok::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Reads four bytes as a little-endian word: bytes 01 02 03 04 give 0x04030201.
std::uint32_t loadLE(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Inverse of loadLE: the lowest byte is written first.
void storeLE(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The textbook XTEA decipher, 32 cycles.
void xteaDecrypt(std::span<std::uint8_t> data, const GameKey& key) {
  constexpr std::uint32_t kDelta = 0x9E3779B9;
  // Deciphers each whole 8-byte block in place; a tail shorter than 8 bytes would be left as is,
  // though openPacket only passes multiples of 8.
  for (std::size_t at = 0; at + 8 <= data.size(); at += 8) {
    // sum starts where 32 enciphering rounds leave it and steps back once per round.
    std::uint32_t v0 = loadLE(&data[at]), v1 = loadLE(&data[at + 4]), sum = kDelta * 32;
    for (int i = 0; i < 32; ++i) {
      v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
      sum -= kDelta;
      v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    }
    storeLE(&data[at], v0);
    storeLE(&data[at + 4], v1);
  }
}

} // namespace

std::optional<Bytes> openPacket(std::span<const std::uint8_t> packet, const GameKey& key) {
  if (packet.size() < 2) return std::nullopt;
  const std::size_t m = packet[0] | std::size_t{packet[1]} << 8;
  // The packet must hold exactly m more bytes, and m must be a nonzero multiple of 8, so the whole
  // block is deciphered and block[0] and block[1] exist.
  if (packet.size() != 2 + m || m == 0 || m % 8 != 0) return std::nullopt;
  Bytes block(packet.begin() + 2, packet.end());
  xteaDecrypt(block, key);
  const std::size_t n = block[0] | std::size_t{block[1]} << 8;
  // The block is the smallest multiple of 8 that holds the length and the payload.
  if ((n + 2 + 7) / 8 * 8 != m) return std::nullopt;
  // All padding after the payload must be zero: with n = 5 and m = 8, only block[7] is checked.
  for (std::size_t i = 2 + n; i < m; ++i)
    if (block[i] != 0) return std::nullopt;
  return Bytes(block.begin() + 2, block.begin() + 2 + static_cast<std::ptrdiff_t>(n));
}

struct GameClient::Net {
  asio::io_context io;
  tcp::socket sock{io};
  Bytes buffered; // received and not yet handed out
  // Set by fill when a read fails for any reason but cancellation; next reports Closed only once
  // nothing whole is left buffered.
  bool ended = false;
};

GameClient::GameClient() : net_(std::make_unique<Net>()) {}
GameClient::~GameClient() = default;

bool GameClient::connect(std::uint16_t port) {
  boost::system::error_code ec;
  net_->sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

bool GameClient::login(int length, std::uint8_t kind, int version) {
  // A 2-byte length, then 133 body bytes of 0x55 filler; the length is written as given, not from
  // the real size, so a test can declare a wrong one.
  Bytes p(2 + 133, 0x55);
  p[0] = static_cast<std::uint8_t>(length);
  p[1] = static_cast<std::uint8_t>(length >> 8);
  p[2] = kind;
  // Version goes little-endian at body offsets 3 and 4; offsets 1 and 2 keep the filler.
  p[5] = static_cast<std::uint8_t>(version);
  p[6] = static_cast<std::uint8_t>(version >> 8);
  boost::system::error_code ec;
  asio::write(net_->sock, asio::buffer(p), ec);
  return !ec;
}

GameClient::Got GameClient::next(Bytes& packet, Clock::time_point deadline) {
  Bytes& in = net_->buffered;
  for (;;) {
    if (in.size() >= 2) {
      const std::size_t whole = 2 + (in[0] | std::size_t{in[1]} << 8);
      if (in.size() >= whole) {
        // The packet handed out keeps its length prefix, which openPacket expects.
        packet.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(whole));
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(whole));
        return Got::Packet;
      }
    }
    if (net_->ended) return Got::Closed;
    if (!fill(deadline)) return Got::TimedOut;
  }
}

bool GameClient::fill(Clock::time_point deadline) {
  std::uint8_t into[64 * 1024];
  bool done = false;
  boost::system::error_code ec;
  std::size_t n = 0;
  // The handler only copies into locals; it runs inside run_until or run below, on this thread, so
  // the captured references stay valid.
  net_->sock.async_read_some(asio::buffer(into), [&](boost::system::error_code e, std::size_t got) {
    done = true;
    ec = e;
    n = got;
  });
  // Needed because the previous run left the io_context stopped.
  net_->io.restart();
  net_->io.run_until(deadline);
  if (!done) {
    // Cancelled reads still report what they received before the cancellation.
    net_->sock.cancel();
    net_->io.restart();
    // run waits for the cancelled handler, so no pending read still refers to into, done or ec on
    // return.
    net_->io.run();
  }
  net_->buffered.insert(net_->buffered.end(), into, into + n);
  if (ec && ec != asio::error::operation_aborted) net_->ended = true;
  // Only a cancelled read, the deadline having passed, gives false; end of stream gives true with
  // ended set, so next returns Closed.
  return ec != asio::error::operation_aborted;
}

} // namespace varnok::test
