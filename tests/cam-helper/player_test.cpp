// The replay clock and the packet output, with a hand-stepped clock and a connection that keeps
// what is written to it.

#include "cam-helper/player.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "tests/support/fixtures.hpp"

namespace varnok::cam {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Only a broken player makes a test wait this long.
constexpr auto kBound = 30s;

Bytes block(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

// Published XTEA vectors, given as big-endian words; on the wire each word is little-endian.
struct Vector {
  XteaKey key;
  std::uint32_t plain[2];
  std::uint32_t cipher[2];
};

Bytes wordsLE(const std::uint32_t (&w)[2]) {
  Bytes out;
  for (auto v : w)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

TEST(Xtea, KnownVectors) {
  const XteaKey k{0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F};
  const XteaKey zero{};
  const Vector vectors[] = {
      {k, {0x41424344, 0x45464748}, {0x497DF3D0, 0x72612CB5}},
      {k, {0x41414141, 0x41414141}, {0xE78F2D13, 0x744341D8}},
      {k, {0x5A5B6E27, 0x8948D77F}, {0x41414141, 0x41414141}},
      {zero, {0x41424344, 0x45464748}, {0xA0390589, 0xF8B8EFA5}},
      {zero, {0x41414141, 0x41414141}, {0xED23375A, 0x821A8C2D}},
      {zero, {0x70E1225D, 0x6E4E7655}, {0x41414141, 0x41414141}},
  };
  for (const auto& v : vectors) {
    Bytes data = wordsLE(v.plain);
    xteaEncrypt(data, v.key);
    EXPECT_EQ(data, wordsLE(v.cipher)) << std::hex << v.plain[0];
  }
}

TEST(Xtea, BlocksAreEncipheredOnTheirOwn) {
  const XteaKey k{1, 2, 3, 4};
  Bytes one = block({1, 2, 3, 4, 5, 6, 7, 8});
  Bytes two = one;
  two.insert(two.end(), one.begin(), one.end());
  xteaEncrypt(one, k);
  xteaEncrypt(two, k);
  EXPECT_EQ(Bytes(two.begin(), two.begin() + 8), one);
  EXPECT_EQ(Bytes(two.begin() + 8, two.end()), one);
}

TEST(Packet, Framing) {
  const XteaKey k{0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
  struct Case {
    std::size_t payload, block;
  } cases[] = {{1, 8}, {6, 8}, {7, 16}, {14, 16}, {15, 24}, {24'590, 24'592}};
  for (const auto& c : cases) {
    Bytes payload(c.payload);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
    const Bytes packet = encrypt(payload, k);
    ASSERT_EQ(packet.size(), 2 + c.block) << c.payload;
    EXPECT_EQ(packet[0] | packet[1] << 8, static_cast<int>(c.block));
    // The block before encryption: the length, the payload, zeros.
    Bytes plain(c.block, 0);
    plain[0] = static_cast<std::uint8_t>(c.payload);
    plain[1] = static_cast<std::uint8_t>(c.payload >> 8);
    std::copy(payload.begin(), payload.end(), plain.begin() + 2);
    xteaEncrypt(plain, k);
    EXPECT_EQ(Bytes(packet.begin() + 2, packet.end()), plain) << c.payload;
  }
}

TEST(Status, KeysInOrder) {
  Status s{1500, 6000, 0.5, true, false, true, false};
  EXPECT_EQ(statusJSON(s), R"({"position":1500,"duration":6000,"speed":0.5,"paused":true,)"
                           R"("finished":false,"connected":true,"seeking":false})");
  s.Speed = 2;
  EXPECT_NE(statusJSON(s).find(R"("speed":2,)"), std::string::npos);
}

// A clock that moves only when the test says so.
class StepClock {
public:
  Player::Clock::time_point now() const {
    return Player::Clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void step(std::chrono::milliseconds d) { ns_ += std::chrono::nanoseconds(d).count(); }

private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

const XteaKey kKey{11, 22, 33, 44};
Bytes packetOf(std::initializer_list<std::uint8_t> payload) {
  return encrypt(Bytes(payload), kKey);
}

// Keeps every packet written, keep-alives apart from frames; fails writes once closed.
class Recorder final : public GameConnection {
public:
  Result<> write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds) override {
    std::lock_guard hold(mu_);
    if (closed_) return fail("closed");
    // Several packets may come in one write; each is its length and that many bytes.
    while (!bytes.empty()) {
      EXPECT_GE(bytes.size(), 2u);
      const std::size_t n = std::min(bytes.size(), std::size_t{2} + (bytes[0] | bytes[1] << 8));
      Bytes packet(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      if (packet == packetOf({kKeepAlive}))
        ++keepAlives_;
      else
        frames_.push_back(std::move(packet));
    }
    cv_.notify_all();
    return {};
  }
  void startDrain() override { drained = true; }
  void close() override {
    std::lock_guard hold(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits until n frames were written, then returns them all.
  std::vector<Bytes> waitFor(std::size_t n) {
    std::unique_lock hold(mu_);
    EXPECT_TRUE(cv_.wait_for(hold, kBound, [&] { return frames_.size() >= n; }))
        << "only " << frames_.size() << " of " << n << " frames";
    return frames_;
  }
  bool waitKeepAlives(int n) {
    std::unique_lock hold(mu_);
    return cv_.wait_for(hold, kBound, [&] { return keepAlives_ >= n; });
  }
  bool waitClosed() {
    std::unique_lock hold(mu_);
    return cv_.wait_for(hold, kBound, [&] { return closed_; });
  }
  std::size_t frames() {
    std::lock_guard hold(mu_);
    return frames_.size();
  }
  int keepAlives() {
    std::lock_guard hold(mu_);
    return keepAlives_;
  }
  std::atomic<bool> drained{false};

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> frames_;
  int keepAlives_ = 0;
  bool closed_ = false;
};

class PlayerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Game frames at 0, 1 s and 5 s; the recording lasts 10 s.
    auto rec =
        openRecord(dir.write("r.rec", "< 0 aa\n> 500 ee\n< 1000 bb\n< 5000 cc\n> 10000 dd\n"));
    ASSERT_TRUE(rec) << rec.error().text();
    player.emplace(std::move(*rec), [this] { return clock.now(); });
  }
  void TearDown() override {
    if (player) player->close();
    if (streaming.joinable()) streaming.join();
  }
  std::shared_ptr<Recorder> connect() {
    auto conn = std::make_shared<Recorder>();
    streaming = std::thread([this, conn] { player->stream(conn, kKey); });
    return conn;
  }
  // Waits for the stream to have caught up, after which the clock runs.
  void waitCaughtUp() {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (player->status().Seeking) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "still catching up";
      std::this_thread::yield();
    }
  }
  std::int64_t position() { return player->status().Position; }

  TempDir dir;
  StepClock clock;
  std::optional<Player> player;
  std::thread streaming;
};

TEST_F(PlayerTest, ClockRunsOnlyWhileConnected) {
  Status s = player->status();
  EXPECT_EQ(s.Duration, 10'000);
  EXPECT_TRUE(s.Seeking);
  EXPECT_FALSE(s.Connected);
  clock.step(5s);
  EXPECT_EQ(position(), 0);

  auto conn = connect();
  EXPECT_EQ(conn->waitFor(1)[0], packetOf({0xaa}));
  waitCaughtUp();
  EXPECT_TRUE(conn->drained);
  EXPECT_TRUE(player->status().Connected);
  clock.step(999ms);
  EXPECT_EQ(position(), 999);
  EXPECT_EQ(conn->frames(), 1u); // the frame at 1 s is not due yet
  clock.step(1ms);
  EXPECT_EQ(conn->waitFor(2)[1], packetOf({0xbb}));

  // Speed applies from the change on; the time before counts at the old speed.
  clock.step(500ms);
  ASSERT_TRUE(player->setSpeed(2));
  clock.step(500ms);
  EXPECT_EQ(position(), 2500);
  auto bad = player->setSpeed(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kInvalidSpeed);
  EXPECT_EQ(player->status().Speed, 2);

  player->pause(true);
  clock.step(3s);
  EXPECT_EQ(position(), 2500);
  player->pause(false);
  ASSERT_TRUE(player->setSpeed(4));
  clock.step(1s);
  EXPECT_EQ(position(), 6500);
  EXPECT_EQ(conn->waitFor(3)[2], packetOf({0xcc}));

  // The end: the clock stops at the duration exactly, the connection stays.
  clock.step(10s);
  s = player->status();
  EXPECT_EQ(s.Position, 10'000);
  EXPECT_TRUE(s.Paused);
  EXPECT_TRUE(s.Finished);
  EXPECT_TRUE(s.Connected);
  player->pause(false);
  clock.step(1s);
  s = player->status();
  EXPECT_EQ(s.Position, 10'000);
  EXPECT_TRUE(s.Paused);
  EXPECT_TRUE(s.Finished);

  // A seek leaves the end but not the pause, and drops the connection.
  auto outside = player->seek(10'001);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), kSecondOutside);
  EXPECT_FALSE(player->seek(-1));
  ASSERT_TRUE(player->seek(4000));
  EXPECT_TRUE(conn->waitClosed());
  s = player->status();
  EXPECT_EQ(s.Position, 4000);
  EXPECT_TRUE(s.Paused);
  EXPECT_FALSE(s.Finished);
  EXPECT_TRUE(s.Seeking);
  streaming.join();
  EXPECT_FALSE(player->status().Connected);
}

TEST_F(PlayerTest, PausedReplayCatchesUpThenKeepsAlive) {
  ASSERT_TRUE(player->seek(5000));
  player->pause(true);
  auto conn = connect();
  const auto sent = conn->waitFor(3);
  EXPECT_EQ(sent[0], packetOf({0xaa}));
  EXPECT_EQ(sent[1], packetOf({0xbb}));
  EXPECT_EQ(sent[2], packetOf({0xcc}));
  waitCaughtUp();
  clock.step(2s);
  EXPECT_EQ(conn->keepAlives(), 0); // not more than 2 s yet
  clock.step(1ms);
  EXPECT_TRUE(conn->waitKeepAlives(1));
  clock.step(2001ms);
  EXPECT_TRUE(conn->waitKeepAlives(2));
  EXPECT_EQ(conn->frames(), 3u);
  EXPECT_EQ(position(), 5000);
}

TEST_F(PlayerTest, NewerConnectionTakesOver) {
  auto first = connect();
  first->waitFor(1);
  auto second = std::make_shared<Recorder>();
  std::thread other([this, second] { player->stream(second, kKey); });
  EXPECT_TRUE(first->waitClosed());
  EXPECT_EQ(second->waitFor(1)[0], packetOf({0xaa})); // caught up again from the start
  streaming.join();
  EXPECT_TRUE(player->status().Connected);
  player->close();
  EXPECT_TRUE(second->waitClosed());
  other.join();
  EXPECT_FALSE(player->status().Connected);
}

TEST_F(PlayerTest, FailedWriteEndsTheStream) {
  auto conn = connect();
  conn->waitFor(1);
  waitCaughtUp();
  conn->close(); // the engine went away; the next write fails
  clock.step(1s);
  streaming.join();
  const Status s = player->status();
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.Position, 1000); // where it stood
}

} // namespace
} // namespace varnok::cam
