// The built cam-helper program, driven as the engine drives it: started on a records
// directory, its port and token read from the bridge file, commands posted over loopback HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cam-helper/helper.hpp"
#include "cam-helper/platform.hpp"
#include "cam-helper/record.hpp"
#include "common/asio.hpp"
#include "common/json.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/file_watch.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/process.hpp"

namespace varnok::cam {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::readAll;
using test::TempDir;

// Only a broken program makes a test wait this long (a first start under wine is slow).
constexpr auto kStartBound = 120s;
// The time one request may take in post before it counts as unanswered.
constexpr auto kAnswerBound = 30s;
// The helper ends between 30 s and 35 s after the last command; this is far beyond that.
constexpr auto kIdleExitBound = 120s;

// Status 0 and empty strings mean no answer came. post records a test failure in that case.
struct Answer {
  int status = 0;
  std::string contentType;
  std::string cacheControl;
  std::string body;
};

// One request on a connection of its own.
Answer post(std::uint16_t port, std::string_view body, std::string_view method = "POST",
            std::string_view target = "/") {
  // The method and target are free here, and a response_parser keeps the status and headers, so
  // tests can check refusals and content types as well as bodies.
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_FALSE(ec) << ec.message();
  bhttp::request<bhttp::string_body> req;
  // method_string accepts any method text, so GET and PUT can be tested as well as POST.
  req.method_string(std::string(method));
  req.target(std::string(target));
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1");
  req.keep_alive(false);
  req.body() = std::string(body);
  req.prepare_payload();
  bhttp::response_parser<bhttp::string_body> parser;
  boost::beast::flat_buffer buf;
  bhttp::async_write(sock, req, [&](auto e, std::size_t) {
    if (e) {
      ec = e;
      return;
    }
    // The read starts only after a successful write. A write error is kept in ec and the read is
    // skipped.
    bhttp::async_read(sock, buf, parser, [&](auto e2, std::size_t) { ec = e2; });
  });
  io.run_for(kAnswerBound);
  Answer a;
  // If kBound passed without both handlers finishing, io is not stopped, and the test gets an
  // empty Answer plus a recorded failure.
  if (!io.stopped() || ec) {
    ADD_FAILURE() << "no answer: " << ec.message();
    return a;
  }
  auto res = parser.release();
  a.status = static_cast<int>(res.result_int());
  // A missing header gives an empty string, which the header checks treat as a mismatch.
  a.contentType = std::string(res[bhttp::field::content_type]);
  a.cacheControl = std::string(res[bhttp::field::cache_control]);
  a.body = res.body();
  return a;
}

std::string jsonString(std::string_view s) { return json::quote(s); }

// Waits for a change in dir after which ready() holds. Under wine a change notification is
// sometimes lost; looking again every second keeps that from costing the whole bound.
bool waitFor(const fs::path& dir, const std::function<bool()>& ready,
             std::chrono::milliseconds bound) {
  // Each waitForChange call waits at most 1 s before checking ready() again. The loop ends when
  // ready() holds or when bound has passed.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!test::waitForChange(dir, ready, 1s))
    if (std::chrono::steady_clock::now() >= end) return false;
  return true;
}

// A helper program on a records directory, killed at the end of the test if still running.
class RunningHelper {
public:
  // The child process starts immediately. root_ is kept only so that ready() knows where to look
  // for the bridge file.
  RunningHelper(const fs::path& workDir, const std::string& rootArg, const fs::path& root)
      : root_(root) {
    test::RunOptions o;
    o.workingDir = workDir;
    process_ = std::make_unique<test::ChildProcess>(
        test::program("cam-helper"),
        std::vector<std::string>{"-root", rootArg, "-bridge", kBridgeName}, o);
  }

  // Waits for a bridge file that is not `stale` and reads it; gives up early when the helper
  // has ended.
  ::testing::AssertionResult ready(const std::string& stale = "") {
    const fs::path bridge = root_ / kBridgeName;
    // A bridge file counts only when it exists, is non-empty and differs from stale. This lets
    // ready() skip a bridge file left over from an earlier run.
    auto fresh = [&] {
      std::error_code ec;
      if (!fs::exists(bridge, ec)) return false;
      const std::string text = readAll(bridge);
      return !text.empty() && text != stale;
    };
    std::optional<int> ended;
    auto settled = [&] {
      if (fresh()) return true;
      // wait(0ms) only checks whether the helper has exited. It keeps ready() from waiting the
      // full start bound for a bridge file that will never come.
      ended = process_->wait(0ms);
      return ended.has_value();
    };
    if (!waitFor(root_, settled, kStartBound))
      return ::testing::AssertionFailure() << "no bridge file within the start bound";
    if (ended) // set only when no fresh bridge file was there
      return ::testing::AssertionFailure()
             << "cam-helper ended with status " << *ended << " before writing its bridge file";
    // The bridge file is read again here, after the wait, and that text is what gets decoded and
    // kept.
    bridgeText = readAll(bridge);
    auto v = json::parse(bridgeText);
    if (!v) return ::testing::AssertionFailure() << "bridge file is not JSON: " << bridgeText;
    json::Binder b("Bridge");
    std::int64_t p = 0;
    // The token is decoded straight into the public member. The port goes through a 64-bit integer
    // first.
    b.field("port", p).field("token", token);
    if (!b.decode(*v)) return ::testing::AssertionFailure() << "bad bridge file: " << bridgeText;
    port = static_cast<std::uint16_t>(p);
    return ::testing::AssertionSuccess();
  }

  // A command with the right token and a client name.
  Answer command(const std::string& fields) {
    // The token is quoted with jsonString. Empty fields give a body holding just the token and
    // client, which is a request with no command.
    return post(port, R"({"token":)" + jsonString(token) + R"(,"client":"engine")" +
                          (fields.empty() ? "" : "," + fields) + "}");
  }

  test::ChildProcess& process() { return *process_; }

  // These stay zero or empty until ready() succeeds. bridgeText keeps the file's exact text for
  // comparisons.
  std::uint16_t port = 0;
  std::string token;
  std::string bridgeText;

private:
  fs::path root_; // exists before the helper starts
  std::unique_ptr<test::ChildProcess> process_;
};

std::string data(std::string_view json) { return R"({"data":)" + std::string(json) + "}\n"; }
std::string error(std::string_view message) { return R"({"error":)" + jsonString(message) + "}\n"; }

class ServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(root);
    // The helper is emplaced only after the records directory exists. It gets the same directory
    // as both a path string and a path.
    helper.emplace(dir.path(), pathString(root), root);
    ASSERT_TRUE(helper->ready());
  }

  Answer command(const std::string& fields) { return helper->command(fields); }
  bool exists(const std::string& name) const { return fs::exists(root / name); }

  TempDir dir;
  fs::path root = dir / "records";
  std::optional<RunningHelper> helper;
};

TEST_F(ServiceTest, BridgeFileNamesPortAndToken) {
  // The bridge file must be compact JSON with exactly these two fields, and the token must be 32
  // lowercase hex characters.
  EXPECT_NE(helper->port, 0);
  EXPECT_EQ(helper->token.size(), 32u);
  EXPECT_EQ(helper->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(helper->bridgeText, R"({"port":)" + std::to_string(helper->port) + R"(,"token":")" +
                                    helper->token + R"("})");
  // No file with the bridge name plus ".tmp" remains once the bridge file is ready.
  EXPECT_FALSE(exists(std::string(kBridgeName) + ".tmp"));
}

// One raw HTTP exchange: the request to send, and the status and body that must come back.
struct Access {
  const char* name;
  std::string method;
  std::string target;
  // The body; "$T" stands for the helper's token.
  std::string body;
  int status;
  std::string answer;
};

class ServiceAccessTest : public ServiceTest, public ::testing::WithParamInterface<Access> {};

TEST_P(ServiceAccessTest, Answers) {
  std::string body = GetParam().body;
  // Every "$T" in the body is replaced with the token, so one case can carry it more than once.
  for (auto at = body.find("$T"); at != std::string::npos; at = body.find("$T"))
    body.replace(at, 2, helper->token);
  const Answer a = post(helper->port, body, GetParam().method, GetParam().target);
  EXPECT_EQ(a.status, GetParam().status);
  EXPECT_EQ(a.body, GetParam().answer);
  // Successful answers are JSON that must not be cached. Refusals are plain text with any
  // parameters.
  if (a.status == 200) {
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.cacheControl, "no-store");
  } else {
    EXPECT_EQ(a.contentType.rfind("text/plain", 0), 0u) << a.contentType;
  }
}

// Left without its closing brace, so cases can append fields. The "Unfinished" case sends it as
// is.
const std::string kPing = R"({"token":"$T","client":"engine","command":"ping")";

// The rules these cases pin down: any path is served; only POST is accepted; the body must be one
// JSON object with correctly typed known fields; null counts as an empty request; the token must
// match exactly, and a later duplicate "token" member decides; the token is checked before the
// client; the client must be 1 to 64 characters; key names match in any case but command names do
// not; and text after the first complete value is ignored.
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceAccessTest,
    ::testing::Values(
        Access{"Ping", "POST", "/", kPing + "}", 200, data("true")},
        Access{"AnyPath", "POST", "/some/where?x=1", kPing + "}", 200, data("true")},
        Access{"Get", "GET", "/", "", 405, "POST required\n"},
        Access{"GetWithValidBody", "GET", "/", kPing + "}", 405, "POST required\n"},
        Access{"Put", "PUT", "/", kPing + "}", 405, "POST required\n"},
        Access{"NotJSON", "POST", "/", "ping", 400, "invalid request\n"},
        Access{"EmptyBody", "POST", "/", "", 400, "invalid request\n"},
        Access{"Unfinished", "POST", "/", kPing, 400, "invalid request\n"},
        Access{"TokenNotString", "POST", "/", R"({"token":5})", 400, "invalid request\n"},
        Access{"SecondsNotInteger", "POST", "/", kPing + R"(,"seconds":1.5})", 400,
               "invalid request\n"},
        Access{"KeyWordNegative", "POST", "/", kPing + R"(,"key":[1,-1]})", 400,
               "invalid request\n"},
        Access{"KeyWordTooLarge", "POST", "/", kPing + R"(,"key":[4294967296]})", 400,
               "invalid request\n"},
        Access{"SessionNotObject", "POST", "/", kPing + R"(,"session":[]})", 400,
               "invalid request\n"},
        Access{"NotAnObject", "POST", "/", "[1]", 400, "invalid request\n"},
        Access{"NullIsAnEmptyRequest", "POST", "/", "null", 401, "unauthorized\n"},
        Access{"NoToken", "POST", "/", R"({"client":"engine","command":"ping"})", 401,
               "unauthorized\n"},
        Access{"EmptyToken", "POST", "/", R"({"token":"","client":"e","command":"ping"})", 401,
               "unauthorized\n"},
        Access{"LongerToken", "POST", "/", R"({"token":"$T0","client":"e","command":"ping"})", 401,
               "unauthorized\n"},
        Access{"ShorterToken", "POST", "/",
               R"({"token":"$T","client":"e","command":"ping","token":"abc"})", 401,
               "unauthorized\n"},
        // Checked before the client, so a bad client with a bad token is unauthorized.
        Access{"BadTokenBadClient", "POST", "/", R"({"token":"x","command":"ping"})", 401,
               "unauthorized\n"},
        Access{"NoClient", "POST", "/", R"({"token":"$T","command":"ping"})", 400,
               "invalid client\n"},
        Access{"EmptyClient", "POST", "/", R"({"token":"$T","client":"","command":"ping"})", 400,
               "invalid client\n"},
        Access{"ClientOf65", "POST", "/",
               R"({"token":"$T","client":")" + std::string(65, 'c') + R"(","command":"ping"})", 400,
               "invalid client\n"},
        Access{"ClientOf64", "POST", "/",
               R"({"token":"$T","client":")" + std::string(64, 'c') + R"(","command":"ping"})", 200,
               data("true")},
        Access{"KeysInOtherCase", "POST", "/", R"({"TOKEN":"$T","Client":"e","COMMAND":"ping"})",
               200, data("true")},
        Access{"BracesInStrings", "POST", "/",
               R"({"client":"}{\"]","token":"$T","command":"ping"})", 200, data("true")},
        Access{"AfterTheValueIsNotRead", "POST", "/", kPing + "} trailing {[", 200, data("true")},
        Access{"CommandInOtherCase", "POST", "/", R"({"token":"$T","client":"e","command":"Ping"})",
               200, error(kUnknownCommand)},
        Access{"NoCommand", "POST", "/", R"({"token":"$T","client":"e"})", 200,
               error(kUnknownCommand)},
        Access{"Play", "POST", "/", R"({"token":"$T","client":"e","command":"play","id":"x"})", 200,
               error(kInvalidRecording)},
        Access{"Stop", "POST", "/", R"({"token":"$T","client":"e","command":"stop"})", 200,
               data("true")}),
    [](const auto& info) { return info.param.name; });

// A request of exactly `size` bytes: a ping padded with an unknown key.
std::string pingOfSize(const std::string& token, std::size_t size) {
  // The pad fills the gap between head and tail. size must be at least their combined length, or
  // the subtraction underflows. The tail is 2 bytes, for example.
  const std::string head =
      R"({"token":)" + jsonString(token) + R"(,"client":"e","command":"ping","pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ServiceTest, BodyLimitEdge) {
  // A body of exactly kMaxRequestBody bytes is accepted. The check below confirms the padding hit
  // that size.
  const auto fits = pingOfSize(helper->token, kMaxRequestBody);
  ASSERT_EQ(fits.size(), kMaxRequestBody);
  EXPECT_EQ(post(helper->port, fits).body, data("true"));
  // What follows a complete value is not read, however long.
  EXPECT_EQ(post(helper->port, fits + std::string(3000, ' ')).body, data("true"));
  // One byte more is refused as an invalid request.
  const Answer over = post(helper->port, pingOfSize(helper->token, kMaxRequestBody + 1));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "invalid request\n");
}

// Builds a session member with an empty world and the given character, host and version.
std::string sessionField(const std::string& character, const std::string& host, int version) {
  return R"("session":{"character":)" + jsonString(character) + R"(,"world":"","host":)" +
         jsonString(host) + R"(,"version":)" + std::to_string(version) + "}";
}

// Taken together, these cases show the character must be 1 to 100 characters and the host at most
// 256, possibly empty. Of the versions tried, only 792 is accepted.
TEST_F(ServiceTest, BeginChecksTheSession) {
  struct Case {
    std::string character, host;
    int version;
    bool ok;
  } cases[] = {
      {"Knight", "", 792, true},
      {std::string(100, 'k'), std::string(256, 'h'), 792, true},
      {"", "h", 792, false},
      {std::string(101, 'k'), "h", 792, false},
      {"Knight", std::string(257, 'h'), 792, false},
      {"Knight", "h", 791, false},
      {"Knight", "h", 0, false},
  };
  for (const auto& c : cases) {
    const Answer a =
        command(R"("command":"begin",)" + sessionField(c.character, c.host, c.version));
    // A refused session still gets HTTP 200; the refusal is in the body.
    EXPECT_EQ(a.status, 200);
    if (c.ok)
      EXPECT_EQ(a.body.rfind(R"({"data":{"id":")", 0), 0u) << a.body;
    else
      EXPECT_EQ(a.body, error(kInvalidSession)) << c.character.size() << " " << c.host.size();
  }
}

// What "begin" hands out, and the session as "list" shows it.
struct Begun {
  // The new session's id, and where its recording must be written.
  std::string id;
  fs::path path;
};

class SessionCommandsTest : public ServiceTest {
protected:
  // Sends id, open, confirmed and bytes along with the session. RecordAndKeepASession shows these
  // are ignored: the session gets a fresh id and starts open and unconfirmed.
  Begun begin() {
    const Answer a =
        command(R"("command":"begin","session":{"character":"Knight","world":"Antica",)"
                R"("host":"game.example","version":792,"features":[3,1],)"
                R"("id":"ignored","open":false,"confirmed":true,"bytes":5}})");
    auto v = json::parse(a.body);
    EXPECT_TRUE(v) << a.body;
    Begun b;
    std::string path;
    json::Binder inner("new session");
    inner.field("id", b.id).field("path", path);
    json::Binder outer("answer");
    // The answer must be {"data":{...}}, with id and path inside data.
    outer.custom("data", [&](const json::Value& d) { return inner.decode(d); });
    EXPECT_TRUE(v && outer.decode(*v)) << a.body;
    // The path comes back as UTF-8 text and is turned into a filesystem path.
    b.path = pathFromUtf8(path);
    return b;
  }
  // Decodes each item of the "list" answer with decodeSession. A data value that is not an array,
  // or an item that does not decode, fails the check.
  std::vector<Session> list() {
    const Answer a = command(R"("command":"list")");
    auto v = json::parse(a.body);
    std::vector<Session> out;
    json::Binder outer("answer");
    outer.custom("data", [&](const json::Value& d) -> Result<> {
      if (d.kind != json::Value::Kind::Array) return fail("not a list");
      for (const auto& item : d.items) {
        Session s;
        if (auto r = decodeSession(item, s); !r) return r;
        out.push_back(s);
      }
      return {};
    });
    EXPECT_TRUE(v && outer.decode(*v)) << a.body;
    return out;
  }
  Answer finish(const std::string& id) {
    return command(R"("command":"finish","id":)" + jsonString(id));
  }
  Answer confirm(const std::string& id) {
    return command(R"("command":"confirm","id":)" + jsonString(id));
  }
};

TEST_F(SessionCommandsTest, EmptyStoreListsAnEmptyList) {
  EXPECT_EQ(command(R"("command":"list")").body, data("[]"));
}

TEST_F(SessionCommandsTest, RecordAndKeepASession) {
  // Taken before "begin", so the session's start time can be checked against it.
  const auto before = nowMillis();
  const Begun b = begin();
  ASSERT_EQ(b.id.size(), 32u);
  EXPECT_EQ(b.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(b.path, root / (b.id + ".rec"));
  EXPECT_FALSE(fs::exists(b.path)); // the engine creates it

  // Listed only once its recording exists; open, with what "begin" was given.
  EXPECT_TRUE(list().empty());
  // Writing the recording is what makes the session show up in "list".
  dir.write("records/" + b.id + ".rec", "< 0 0a0b\n< 250 0c\n> 1200 0d\n");
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].ID, b.id);
  EXPECT_EQ(l[0].Character, "Knight");
  EXPECT_EQ(l[0].World, "Antica");
  EXPECT_EQ(l[0].Features, (std::vector<std::int32_t>{3, 1}));
  EXPECT_TRUE(l[0].Open);
  EXPECT_FALSE(l[0].Confirmed);
  // Bytes is the recording's size: 9 + 9 + 10 = 28 characters across the three lines.
  EXPECT_EQ(l[0].Bytes, 28);
  // Started is in the same milliseconds as nowMillis, so it cannot be earlier than the time taken
  // before "begin".
  EXPECT_GE(l[0].Started, before);

  EXPECT_EQ(confirm(b.id).body, data("true"));
  EXPECT_EQ(finish(b.id).body, data("true"));
  l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_FALSE(l[0].Open);
  EXPECT_TRUE(l[0].Confirmed);
  EXPECT_FALSE(l[0].Interrupted);
  // The duration reaches at least the last line's time, 1200 ms, even though that line was sent by
  // the engine.
  EXPECT_GE(l[0].Duration, 1200);

  // Once finished, the session is no longer open, so finishing it again is refused.
  EXPECT_EQ(finish(b.id).body, error(kUnknownOpenSession));
  EXPECT_EQ(confirm(b.id).body, data("true")); // no longer open: nothing changes
}

// Finishing without a prior "confirm" deletes both the recording and the session file.
TEST_F(SessionCommandsTest, UnconfirmedFinishRemovesBothFiles) {
  const Begun b = begin();
  dir.write("records/" + b.id + ".rec", "< 0 aa\n");
  EXPECT_EQ(finish(b.id).body, data("true"));
  EXPECT_FALSE(exists(b.id + ".rec"));
  EXPECT_FALSE(exists(b.id + ".json"));
}

TEST_F(SessionCommandsTest, ConfirmedWithoutContentLeavesNothing) {
  // Run twice: once with an empty recording, once with none at all.
  for (const char* content : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    const Begun b = begin();
    if (content) dir.write("records/" + b.id + ".rec", content);
    EXPECT_EQ(confirm(b.id).body, data("true"));
    EXPECT_EQ(finish(b.id).body, data("true"));
    EXPECT_FALSE(exists(b.id + ".rec"));
    EXPECT_FALSE(exists(b.id + ".json"));
  }
}

TEST_F(SessionCommandsTest, ConfirmedWithoutGameFramesStaysInterrupted) {
  const Begun b = begin();
  // Only ">" lines, so the recording holds no game frames.
  dir.write("records/" + b.id + ".rec", "> 0 aa\n> 10 bb\n");
  EXPECT_EQ(confirm(b.id).body, data("true"));
  // "finish" reports the missing frames, but the confirmed session is kept, closed and marked
  // interrupted.
  EXPECT_EQ(finish(b.id).body, error(kNoGameFrames));
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_FALSE(l[0].Open);
  EXPECT_TRUE(l[0].Confirmed);
  EXPECT_TRUE(l[0].Interrupted);
}

// For an unknown id, "finish" is refused while "confirm" still answers true.
TEST_F(SessionCommandsTest, UnknownIds) {
  EXPECT_EQ(finish("00000000000000000000000000000000").body, error(kUnknownOpenSession));
  EXPECT_EQ(confirm("00000000000000000000000000000000").body, data("true"));
  EXPECT_TRUE(list().empty());
}

// A second helper on the same directory leaves at once and touches nothing.
TEST_F(ServiceTest, SecondHelperLeavesQuietly) {
  const auto bridge = root / kBridgeName;
  // The write time is recorded so the test can show the second helper did not rewrite the bridge
  // file.
  const auto written = fs::last_write_time(bridge);
  const auto r =
      test::run(test::program("cam-helper"), {"-root", pathString(root), "-bridge", kBridgeName});
  // The second helper exits with status 0 and writes nothing to standard error.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readAll(bridge), helper->bridgeText);
  EXPECT_EQ(fs::last_write_time(bridge), written);
  EXPECT_EQ(command(R"("command":"ping")").body, data("true")); // the first one still serves
}

struct CommandLine {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err; // the start of standard error
};

class CommandLineTest : public ::testing::TestWithParam<CommandLine> {};

// Each case gets its own temporary directory, which the helper must not create.
TEST_P(CommandLineTest, RefusesBadPaths) {
  TempDir dir;
  std::vector<std::string> args;
  for (auto a : GetParam().args) {
    // "$ROOT" becomes a records path that does not exist yet.
    if (a == "$ROOT") a = pathString(dir / "records");
    args.push_back(a);
  }
  const auto r = test::run(test::program("cam-helper"), args);
  EXPECT_EQ(r.status, GetParam().status);
  // Only the start of standard error is compared, so usage text after the message may vary.
  EXPECT_EQ(r.err.substr(0, GetParam().err.size()), GetParam().err) << r.err;
  EXPECT_FALSE(fs::exists(dir / "records")); // nothing made
}

const std::string kInvalidPathsLine = std::string(kInvalidPaths) + "\n";

// Both flags are required. A bridge name that differs only in case, or that includes a directory,
// is refused with status 1. A bad flag gives status 2, and -h prints the usage with status 0.
INSTANTIATE_TEST_SUITE_P(
    Service, CommandLineTest,
    ::testing::Values(
        CommandLine{"Nothing", {}, 1, kInvalidPathsLine},
        CommandLine{"NoBridge", {"-root", "$ROOT"}, 1, kInvalidPathsLine},
        CommandLine{"NoRoot", {"-bridge", "cam-bridge.json"}, 1, kInvalidPathsLine},
        CommandLine{
            "BridgeCase", {"-root", "$ROOT", "-bridge", "CAM-bridge.json"}, 1, kInvalidPathsLine},
        CommandLine{
            "BridgePath", {"-root", "$ROOT", "-bridge", "x/cam-bridge.json"}, 1, kInvalidPathsLine},
        CommandLine{"UnknownFlag",
                    {"-root", "$ROOT", "-bridge", "cam-bridge.json", "-x"},
                    2,
                    "flag provided but not defined: -x\nUsage of cam-helper:"},
        CommandLine{"MissingValue", {"-root"}, 2, "flag needs an argument: -root"},
        CommandLine{"Help",
                    {"-h"},
                    0,
                    "Usage of cam-helper:\n  -bridge string\n    \tbridge filename\n"
                    "  -root string\n    \tprivate records directory\n"}),
    [](const auto& info) { return info.param.name; });

TEST(ServiceStart, FailedRecoveryEndsWithStatusOne) {
  TempDir dir;
  // A directory stands where a session file is expected, so recovery fails. The helper ends with
  // status 1 and writes no bridge file.
  fs::create_directories(dir / "records" / "00000000000000000000000000000001.json");
  const auto r = test::run(test::program("cam-helper"),
                           {"-root", pathString(dir / "records"), "-bridge", kBridgeName});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
  EXPECT_FALSE(fs::exists(dir / "records" / kBridgeName));
}

TEST(ServiceStart, RootThatIsAFileEndsWithStatusTwo) {
  TempDir dir;
  // The root names a regular file rather than a directory, which ends the helper with status 2.
  dir.write("records", "");
  const auto r = test::run(test::program("cam-helper"),
                           {"-root", pathString(dir / "records"), "-bridge", kBridgeName});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err, "");
}

// The whole life of a helper left alone: a relative root, a stale bridge file
// replaced, a session left open recovered, and after 30 s without a command an orderly end.
TEST(ServiceLife, StartsFreshAndEndsWhenIdle) {
  TempDir dir;
  // The root is passed as the relative "a/records", resolved against the helper's working
  // directory.
  const fs::path root = dir / "a" / "records";
  fs::create_directories(root);
  // A leftover bridge file that the new helper must replace.
  const std::string stale = R"({"port":1,"token":"stale"})";
  dir.write("a/records/cam-bridge.json", stale);
  Session open;
  open.ID = "0123456789abcdef0123456789abcdef";
  open.Character = "Knight";
  open.Version = 792;
  open.Open = true;
  open.Confirmed = true;
  ASSERT_TRUE(saveSession(root, open));
  // The recording's second line is unfinished. The 7 bytes expected below equal the length of the
  // complete first line, "< 0 aa\n".
  dir.write("a/records/" + open.ID + ".rec", "< 0 aa\n< 40 b");

  RunningHelper helper(dir.path(), "a/records", root);
  // ready waits for bridge text that differs from the stale file.
  ASSERT_TRUE(helper.ready(stale));
  EXPECT_NE(helper.port, 1);
  EXPECT_EQ(helper.token.size(), 32u);
  // Recovery leaves the open session closed and interrupted, still confirmed.
  const Answer listed = helper.command(R"("command":"list")");
  EXPECT_NE(listed.body.find(R"("open":false,"confirmed":true,"interrupted":true,"bytes":7)"),
            std::string::npos)
      << listed.body;
  // A rejected request does not keep it alive; it ends on its own.
  EXPECT_EQ(post(helper.port, R"({"token":"x"})").status, 401);

  // Waits up to kIdleExitBound, far beyond the idle limit, and requires a clean exit.
  const auto status = helper.process().wait(kIdleExitBound);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(fs::exists(root / kBridgeName));
  // After the helper exits, the records directory can be locked again, so the helper must have
  // released its lock.
  auto lock = lockRoot(root);
  EXPECT_TRUE(lock) << lock.error().text();
}

} // namespace
} // namespace varnok::cam
