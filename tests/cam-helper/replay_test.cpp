// Replays through the built program, as the engine runs them: commands over loopback HTTP, and a
// game connection to the replay's game port that logs in and reads the encrypted frames.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cam-helper/helper.hpp"
#include "cam-helper/playback.hpp"
#include "cam-helper/player.hpp"
#include "common/asio.hpp"
#include "common/json.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/file_watch.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_client.hpp"
#include "tests/support/process.hpp"

namespace varnok::cam {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TempDir;

// Only a broken program makes a test wait this long.
constexpr auto kBound = 60s;
// Frames may come late on a busy machine, never early; this allows for clock granularity only.
constexpr auto kEarly = 50ms;

// A 32-character lowercase hex id. PlayRefusals builds malformed ids from it by dropping its first
// character, or by replacing it with a non-hex letter.
const std::string kID = "0123456789abcdef0123456789abcdef";
// The key that attach() sends as a four-number JSON array. packetOf encrypts with the same key, so
// expected packets match only when the helper encrypts frames with the key it was given.
const XteaKey kKey{0x11111111, 0x22222222, 0x33333333, 0x44444444};
// Game frames at 0 (two), 1.5 s and 3 s; the session lasts 3.5 s.
const std::string kRecording = "< 0 01\n< 0 02\n> 100 ff\n< 1500 03\n< 3000 04\n";
// Agrees with the 3.5 s in the comment above. statusOf always reports it as the total, and a
// finished replay reports it as its position too.
constexpr std::int64_t kDuration = 3500;

// The exact bytes the game client should receive for a one-byte payload. Tests compare whole
// encrypted packets with EXPECT_EQ, which relies on encrypt giving the same bytes for the same
// payload and key each time.
Bytes packetOf(std::uint8_t payload) { return encrypt(Bytes{payload}, kKey); }

// Sends one POST on a fresh loopback connection and returns the response body. It does not throw:
// a failed connect returns text starting "connect:" and a missing answer returns text starting "no
// answer:". Either one then shows up as a mismatching answer in the calling EXPECT_EQ.
std::string post(std::uint16_t port, const std::string& body) {
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return "connect: " + ec.message();
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.keep_alive(false);
  req.body() = body;
  req.prepare_payload();
  bhttp::response<bhttp::string_body> res;
  boost::beast::flat_buffer buf;
  // The read starts only in the write's completion handler, so the response is read after the
  // request is fully sent. A write error skips the read and is kept in ec.
  bhttp::async_write(sock, req, [&](auto e, std::size_t) {
    if (!e)
      bhttp::async_read(sock, buf, res, [&](auto e2, std::size_t) { ec = e2; });
    else
      ec = e;
  });
  // run_for returns early once both handlers have run and the context has no work left, which
  // stops it. If kBound passes first, io is not stopped, and the next line treats that as no
  // answer.
  io.run_for(kBound);
  if (!io.stopped() || ec) return "no answer: " + ec.message();
  return res.body();
}

// The shape of every successful answer: the data value inside an object, then a newline. For
// example, okData("true") gives {"data":true} followed by "\n".
std::string okData(std::string_view json) { return R"({"data":)" + std::string(json) + "}\n"; }
// The message goes through json::quote, so messages containing quotes or backslashes compare the
// same way the helper writes them.
std::string error(std::string_view message) {
  return R"({"error":)" + json::quote(message) + "}\n";
}

// The engine's side of a game connection, with the waits this file's tests make.
class GameClient : public test::GameClient {
public:
  // The defaults are the login the helper accepts. BadLoginTest shows that a length of 132 or 134,
  // a kind of 0x0B or a version of 791 makes it close the connection. EXPECT_TRUE records a
  // failure but lets the test continue.
  void login(int length = 133, std::uint8_t kind = 0x0A, int version = 792) {
    EXPECT_TRUE(test::GameClient::login(length, kind, version));
  }
  // The next whole packet, or none when the connection ended (or nothing came in time).
  std::optional<Bytes> packet() {
    Bytes p;
    // Each call waits until its own kBound deadline. Only Closed sets ended_, so a timeout returns
    // nothing without counting as the helper closing the connection.
    switch (next(p, Clock::now() + kBound)) {
    case Got::Packet: return p;
    case Got::Closed: ended_ = true; return std::nullopt;
    case Got::TimedOut: return std::nullopt;
    }
    // Reached only for a value outside the three cases above.
    return std::nullopt;
  }
  // The next packet that is not a keep-alive.
  std::optional<Bytes> frame() {
    // Skips any number of keep-alives, which it recognizes by comparing with the encrypted
    // keep-alive packet. Returns nothing on close or on a timed-out wait.
    while (auto p = packet())
      if (*p != packetOf(kKeepAlive)) return p;
    return std::nullopt;
  }
  // True when the helper closed the connection (after any packets still on their way).
  bool closedByHelper() {
    // Drains every packet still arriving. The loop ends on close or on a kBound timeout, and only
    // a close makes the result true.
    while (packet()) {
    }
    return ended_;
  }

private:
  // Set once the helper has closed the connection and never reset, so later calls keep reporting
  // the close.
  bool ended_ = false;
};

class ReplayTest : public ::testing::Test {
protected:
  // The order matters. The session is saved before the helper starts, and SetUp waits for the
  // bridge file, so port and token are known before any test body sends a command.
  void SetUp() override {
    fs::create_directories(root);
    // One closed, confirmed session that every test in this file plays.
    addSession(kID, kRecording, kDuration, false);
    test::RunOptions o;
    o.workingDir = dir.path();
    // The helper gets the records directory as a path string and runs with the temporary directory
    // as its working directory.
    helper = std::make_unique<test::ChildProcess>(
        test::program("cam-helper"),
        std::vector<std::string>{"-root", pathString(root), "-bridge", kBridgeName}, o);
    ASSERT_TRUE(readBridge()) << "no bridge file";
  }

  // Saves the session record with saveSession, then writes its recording to records/<id>.rec. That
  // is the same file as root/<id>.rec, because root is dir/"records".
  void addSession(const std::string& id, const std::string& rec, std::int64_t duration, bool open) {
    Session s;
    s.ID = id;
    s.Character = "Knight";
    s.Version = 792;
    s.Started = 1000;
    s.Duration = duration;
    s.Open = open;
    s.Confirmed = true;
    ASSERT_TRUE(saveSession(root, s));
    dir.write("records/" + id + ".rec", rec);
  }

  // Waits for a non-empty bridge file, at most 1 s per change notification and kBound in total,
  // then decodes its port and token. Returns false if the file never appears, is not JSON, or
  // lacks either field.
  bool readBridge() {
    const fs::path bridge = root / kBridgeName;
    const auto end = Clock::now() + kBound;
    auto ready = [&] { return fs::exists(bridge) && !test::readAll(bridge).empty(); };
    while (!test::waitForChange(root, ready, 1s))
      if (Clock::now() >= end) return false;
    auto v = json::parse(test::readAll(bridge));
    std::int64_t p = 0;
    json::Binder b("Bridge");
    b.field("port", p).field("token", token);
    if (!v || !b.decode(*v)) return false;
    port = static_cast<std::uint16_t>(p);
    return true;
  }

  // The caller supplies JSON members without braces, such as "command":"status". They are appended
  // after the token and client members, so every command is authorized and names its client.
  std::string command(const std::string& fields, const std::string& client = "engine") {
    return post(port,
                R"({"token":")" + token + R"(","client":")" + client + R"(",)" + fields + "}");
  }
  // "play" of the test session; the game port.
  std::uint16_t play(const std::string& client = "engine") {
    const std::string a = command(R"("command":"play","id":")" + kID + R"(")", client);
    // The answer must start with this prefix. std::stoi reads the digits after it and stops at the
    // next comma, so {"data":{"gamePort":40123,... gives 40123. Any other answer gives 0.
    const std::string head = R"({"data":{"gamePort":)";
    EXPECT_EQ(a.rfind(head, 0), 0u) << a;
    if (a.rfind(head, 0) != 0) return 0;
    return static_cast<std::uint16_t>(std::stoi(a.substr(head.size())));
  }
  std::string attach(const std::string& client = "engine") {
    // The key is sent as four decimal numbers, the form the "attach" command expects.
    return command(R"("command":"attach","key":[)" + std::to_string(kKey[0]) + "," +
                       std::to_string(kKey[1]) + "," + std::to_string(kKey[2]) + "," +
                       std::to_string(kKey[3]) + "]",
                   client);
  }
  // A connected, logged-in game client with its key supplied.
  std::unique_ptr<GameClient> join(std::uint16_t gamePort, const std::string& client = "engine") {
    // The order is connect, then login, then attach. LoginWithoutKeyIsClosed shows that a login
    // with no key attached is closed after a while.
    auto c = std::make_unique<GameClient>();
    EXPECT_TRUE(c->connect(gamePort));
    c->login();
    EXPECT_EQ(attach(client), okData("true"));
    return c;
  }
  std::string status() { return command(R"("command":"status")"); }

  TempDir dir;
  fs::path root = dir / "records";
  std::unique_ptr<test::ChildProcess> helper;
  std::uint16_t port = 0;
  std::string token;
};

// Arguments follow statusJSON's field order, with the duration always kDuration. statusOf(0, 1,
// false, false, false, true) is the state right after "play": position 0, speed 1, not connected
// and seeking.
std::string statusOf(std::int64_t position, double speed, bool paused, bool finished,
                     bool connected, bool seeking) {
  return okData(statusJSON({position, kDuration, speed, paused, finished, connected, seeking}));
}

TEST_F(ReplayTest, CommandsWithoutReplay) {
  // Before any "play", every command that needs a replay answers kNoReplay. Attach answers
  // kInvalidReplayKey, while stop succeeds with nothing to stop.
  for (const char* c : {"status", "pause", "speed", "seek"})
    EXPECT_EQ(command(R"("command":")" + std::string(c) + R"(")"), error(kNoReplay)) << c;
  EXPECT_EQ(attach(), error(kInvalidReplayKey));
  EXPECT_EQ(command(R"("command":"stop")"), okData("true"));
}

TEST_F(ReplayTest, PlayRefusals) {
  // A second session, still open, with duration 0.
  addSession("fedcba9876543210fedcba9876543210", "< 0 01\n", 0, true);
  // A 31-character id and an id with a non-hex character are refused as invalid. A well-formed
  // unknown id and the open session are refused as unavailable.
  const struct {
    std::string id, answer;
  } cases[] = {
      {kID.substr(1), error(kInvalidRecording)},
      {"g" + kID.substr(1), error(kInvalidRecording)},
      {"00000000000000000000000000000000", error(kRecordingUnavailable)},
      {"fedcba9876543210fedcba9876543210", error(kRecordingUnavailable)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(command(R"("command":"play","id":")" + c.id + R"(")"), c.answer) << c.id;
  // A refused "play" leaves no replay behind.
  EXPECT_EQ(status(), error(kNoReplay));
}

TEST_F(ReplayTest, PlayAnswersAndChecksItsArguments) {
  // The "play" answer carries the session object after the game port.
  const std::string a = command(R"("command":"play","id":")" + kID + R"(")");
  EXPECT_NE(a.find(R"(,"session":{"id":")" + kID + R"(","character":"Knight")"), std::string::npos)
      << a;
  EXPECT_EQ(status(), statusOf(0, 1, false, false, false, true));
  // Only speeds 1 and 2 appear in this file; 3 is refused.
  EXPECT_EQ(command(R"("command":"speed","speed":3)"), error(kInvalidSpeed));
  // The key must have exactly four numbers; three or five are refused.
  EXPECT_EQ(command(R"("command":"attach","key":[1,2,3])"), error(kInvalidReplayKey));
  EXPECT_EQ(command(R"("command":"attach","key":[1,2,3,4,5])"), error(kInvalidReplayKey));
  EXPECT_EQ(attach(), okData("true"));
  // A key supplied before any login has used it cannot be replaced by a second attach.
  EXPECT_EQ(attach(), error(kKeyAlreadySupplied));
  for (const char* s : {"-1", "4"}) // 3.5 s long: second 3 is the last
    EXPECT_EQ(command(R"("command":"seek","seconds":)" + std::string(s)), error(kSecondOutside));
  // 3 is the last allowed second, since 4 lies past the 3.5 s end.
  EXPECT_EQ(command(R"("command":"seek","seconds":3)"), okData("true"));
  EXPECT_EQ(attach(), okData("true")); // the seek dropped the waiting key
  // Another client replays on a port of its own.
  const std::uint16_t other = play("other");
  EXPECT_NE(other, 0);
  EXPECT_EQ(command(R"("command":"stop")", "other"), okData("true"));
  EXPECT_EQ(command(R"("command":"status")", "other"), error(kNoReplay));
}

TEST_F(ReplayTest, PacesAtSpeedOneAndEndsOpen) {
  const std::uint16_t gamePort = play();
  auto game = std::make_unique<GameClient>();
  ASSERT_TRUE(game->connect(gamePort));
  game->login();
  // Timing is measured from just before attach, because playback cannot start before the key is
  // there.
  const auto attached = Clock::now();
  ASSERT_EQ(attach(), okData("true"));
  // Both frames at time 0 come first. The "> 100 ff" line never reaches the game client.
  EXPECT_EQ(game->frame(), packetOf(0x01));
  EXPECT_EQ(game->frame(), packetOf(0x02));
  EXPECT_EQ(game->frame(), packetOf(0x03));
  // The third frame sits at 1.5 s, so it may come no earlier than 1500 ms minus the kEarly
  // allowance.
  EXPECT_GE(Clock::now() - attached, 1500ms - kEarly);
  EXPECT_EQ(game->frame(), packetOf(0x04));
  EXPECT_GE(Clock::now() - attached, 3000ms - kEarly);
  // The end: the connection stays open and keep-alives go on.
  EXPECT_EQ(game->packet(), packetOf(kKeepAlive));
  const auto end = Clock::now() + kBound;
  // Polls until the end state: position kDuration, paused, finished, still connected, not seeking.
  while (status() != statusOf(kDuration, 1, true, true, true, false))
    ASSERT_LT(Clock::now(), end) << status();
  EXPECT_EQ(game->packet(), packetOf(kKeepAlive));
}

TEST_F(ReplayTest, SpeedTwoHalvesTheWaits) {
  const std::uint16_t gamePort = play();
  // At speed 2 every wait is halved: 1500 ms becomes 750 ms and 3000 ms becomes 1500 ms.
  ASSERT_EQ(command(R"("command":"speed","speed":2)"), okData("true"));
  auto game = std::make_unique<GameClient>();
  ASSERT_TRUE(game->connect(gamePort));
  game->login();
  const auto attached = Clock::now();
  ASSERT_EQ(attach(), okData("true"));
  EXPECT_EQ(game->frame(), packetOf(0x01));
  EXPECT_EQ(game->frame(), packetOf(0x02));
  EXPECT_EQ(game->frame(), packetOf(0x03));
  EXPECT_GE(Clock::now() - attached, 750ms - kEarly);
  EXPECT_EQ(game->frame(), packetOf(0x04));
  EXPECT_GE(Clock::now() - attached, 1500ms - kEarly);
}

TEST_F(ReplayTest, PausedReplayKeepsAlive) {
  const std::uint16_t gamePort = play();
  // The pause answer is the new status: paused, not yet connected, still seeking.
  ASSERT_EQ(command(R"("command":"pause","paused":true)"),
            statusOf(0, 1, true, false, false, true));
  auto game = join(gamePort);
  // packet() rather than frame() checks that the two time-0 frames arrive even while paused, with
  // no keep-alive before them.
  EXPECT_EQ(game->packet(), packetOf(0x01));
  EXPECT_EQ(game->packet(), packetOf(0x02));
  // Paused: only keep-alives, and the clock stands.
  EXPECT_EQ(game->packet(), packetOf(kKeepAlive));
  EXPECT_EQ(game->packet(), packetOf(kKeepAlive));
  // Position stays 0 while paused; the client is connected and the seek has finished.
  EXPECT_EQ(status(), statusOf(0, 1, true, false, true, false));
  const auto resumed = Clock::now();
  // Only checks that some answer came; the frame timing below is the real check.
  ASSERT_NE(command(R"("command":"pause","paused":false)"), "");
  EXPECT_EQ(game->frame(), packetOf(0x03));
  // The 1.5 s wait counts from the resume, which shows the replay clock stood still while paused.
  EXPECT_GE(Clock::now() - resumed, 1500ms - kEarly);
}

TEST_F(ReplayTest, SeekReconnectsAndCatchesUp) {
  const std::uint16_t gamePort = play();
  auto first = join(gamePort);
  EXPECT_EQ(first->frame(), packetOf(0x01));
  // A seek closes the current game connection and starts seeking again from the new position.
  ASSERT_EQ(command(R"("command":"seek","seconds":3)"), okData("true"));
  EXPECT_TRUE(first->closedByHelper());
  EXPECT_EQ(status(), statusOf(3000, 1, false, false, false, true));

  auto second = join(gamePort);
  // The new connection first receives every frame up to second 3, including 0x04 at 3000 ms, as
  // catch-up.
  for (std::uint8_t b : {0x01, 0x02, 0x03, 0x04}) EXPECT_EQ(second->frame(), packetOf(b));
  // Then it plays on from second 3 to the end.
  const auto end = Clock::now() + kBound;
  while (status() != statusOf(kDuration, 1, true, true, true, false))
    ASSERT_LT(Clock::now(), end) << status();
}

// The login values passed to GameClient::login. Each case changes one value from the accepted
// default.
struct BadLogin {
  const char* name;
  int length;
  std::uint8_t kind;
  int version;
};

class BadLoginTest : public ReplayTest, public ::testing::WithParamInterface<BadLogin> {};

TEST_P(BadLoginTest, IsClosed) {
  const std::uint16_t gamePort = play();
  // The key is attached before the bad login, to show that a refused login does not use it up.
  ASSERT_EQ(attach(), okData("true"));
  GameClient game;
  ASSERT_TRUE(game.connect(gamePort));
  game.login(GetParam().length, GetParam().kind, GetParam().version);
  EXPECT_TRUE(game.closedByHelper());
  // The key still waits for a proper login.
  EXPECT_EQ(attach(), error(kKeyAlreadySupplied));
  GameClient good;
  ASSERT_TRUE(good.connect(gamePort));
  good.login();
  EXPECT_EQ(good.frame(), packetOf(0x01));
}

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Replay, BadLoginTest,
                         ::testing::Values(BadLogin{"Length132", 132, 0x0A, 792},
                                           BadLogin{"Length134", 134, 0x0A, 792},
                                           BadLogin{"Kind", 0x85, 0x0B, 792},
                                           BadLogin{"Version", 133, 0x0A, 791}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ReplayTest, LoginWithoutKeyIsClosed) {
  const std::uint16_t gamePort = play();
  GameClient game;
  ASSERT_TRUE(game.connect(gamePort));
  game.login();
  EXPECT_TRUE(game.closedByHelper()); // after 10 s without "attach"
  // Once the key-less login has been closed, the replay is back in its post-"play" state.
  EXPECT_EQ(status(), statusOf(0, 1, false, false, false, true));
  EXPECT_EQ(attach(), okData("true")); // nobody took a key
}

TEST_F(ReplayTest, NewerConnectionTakesOver) {
  const std::uint16_t gamePort = play();
  auto first = join(gamePort);
  EXPECT_EQ(first->frame(), packetOf(0x01));
  // A second connection with its own attach closes the first one and plays from the start again.
  auto second = join(gamePort);
  EXPECT_TRUE(first->closedByHelper());
  EXPECT_EQ(second->frame(), packetOf(0x01));
  EXPECT_EQ(second->frame(), packetOf(0x02));
  // The status still reports a connection, now the second one.
  EXPECT_NE(status().find(R"("connected":true)"), std::string::npos);
}

TEST_F(ReplayTest, StopEndsTheReplay) {
  const std::uint16_t gamePort = play();
  auto game = join(gamePort);
  EXPECT_EQ(game->frame(), packetOf(0x01));
  // Stop closes the game connection, removes the replay and stops its port from listening.
  EXPECT_EQ(command(R"("command":"stop")"), okData("true"));
  EXPECT_TRUE(game->closedByHelper());
  EXPECT_EQ(status(), error(kNoReplay));
  GameClient late;
  // The game port no longer accepts connections after stop.
  EXPECT_FALSE(late.connect(gamePort));
  EXPECT_TRUE(fs::exists(root / (kID + ".rec"))); // kept by the retention rule
}

TEST_F(ReplayTest, SecondPlayReplacesTheFirst) {
  const std::uint16_t firstPort = play();
  auto game = join(firstPort);
  EXPECT_EQ(game->frame(), packetOf(0x01));
  // A second "play" from the same client closes the first replay's connection and resets the
  // status.
  const std::uint16_t secondPort = play();
  EXPECT_TRUE(game->closedByHelper());
  EXPECT_EQ(status(), statusOf(0, 1, false, false, false, true));
  auto again = join(secondPort);
  EXPECT_EQ(again->frame(), packetOf(0x01));
}

// Both the command port and a replay's game port take connections to 127.0.0.1 only.
TEST_F(ReplayTest, PortsListenOnlyOn127001) {
  const std::uint16_t gamePort = play();
  // Each port is tried from two loopback addresses.
  for (std::uint16_t p : {port, gamePort}) {
    SCOPED_TRACE(p);
    asio::io_context io;
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
      tcp::socket sock(io);
      boost::system::error_code ec;
      sock.connect(tcp::endpoint(asio::ip::make_address_v4(address), p), ec);
      EXPECT_EQ(!ec, std::string_view(address) == "127.0.0.1") << address << ": " << ec.message();
    }
  }
}

// Two engines replay at once, each on its own port; when the engines fall silent the helper ends
// on its own and closes both replays: their connections end and their ports stop listening.
TEST_F(ReplayTest, ReplaysRunSideBySideAndEndWithTheHelper) {
  const std::uint16_t firstPort = play("engine");
  const std::uint16_t secondPort = play("other");
  // Two clients get two different game ports.
  ASSERT_NE(firstPort, secondPort);
  auto first = join(firstPort, "engine");
  auto second = join(secondPort, "other");
  for (auto* game : {first.get(), second.get()}) {
    EXPECT_EQ(game->frame(), packetOf(0x01));
    EXPECT_EQ(game->frame(), packetOf(0x02));
  }
  // No command from here on: the idle rule ends the helper between 30 s and 35 s later.
  const auto status = helper->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(first->closedByHelper());
  EXPECT_TRUE(second->closedByHelper());
  // After the helper ends, neither game port accepts connections.
  for (std::uint16_t p : {firstPort, secondPort}) EXPECT_FALSE(GameClient().connect(p)) << p;
  // The helper removes its bridge file when it ends, but keeps the recording.
  EXPECT_FALSE(fs::exists(root / kBridgeName));
  EXPECT_TRUE(fs::exists(root / (kID + ".rec")));
}

} // namespace
} // namespace varnok::cam
