// The update screen of the built-in client pack, run by the stand-in engine against a scripted
// bridge on the loopback address: what it shows for each answer, what it sends, and how it ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/zip.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"

namespace varnok::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAreArray;

using Script = std::vector<json>;

// The path segment of the bridge's address; handle answers only targets beginning with "/" +
// kToken + "/".
constexpr char kToken[] = "00112233445566778899aabbccddeeff";
// The text expected when the bridge stops giving usable answers.
constexpr char kStopped[] = "The updater stopped responding. Please reopen Varnokia.";
// The text expected when no acceptable bridge address is given.
constexpr char kLauncherOnly[] = "Please open Varnokia using its launcher.";

// A stand-in for game-updater's update bridge: status answers from a script (the last one repeats),
// and configurable answers to POST open and retry.
class ScriptedBridge {
public:
  explicit ScriptedBridge(std::vector<json> statuses) : statuses_(std::move(statuses)) {}

  using StatusAnswer = std::function<Reply(int)>;

  // The answer to the nth status poll from the script, for a test's own answer to build on.
  StatusAnswer scripted() const {
    // Poll n gets statuses_[n], and once n passes the end it gets the last entry: with three
    // entries, polls 2, 3, 4 and on all get entry 2. The lambda captures this, so it must not
    // outlive the bridge.
    return [this](int n) {
      const json& s = statuses_[std::min<std::size_t>(n, statuses_.size() - 1)];
      return Reply{200, {{"Content-Type", "application/json"}}, s.dump() + "\n"};
    };
  }
  // The server's thread reads the answers under the lock, so they are set under it too.
  void setStatus(StatusAnswer a) {
    std::lock_guard lock(mu_);
    status_ = std::move(a);
  }
  void setOpen(Reply r) {
    std::lock_guard lock(mu_);
    open_ = std::move(r);
  }
  void setRetry(Reply r) {
    std::lock_guard lock(mu_);
    retry_ = std::move(r);
  }

  // The default answer to both POST open and POST retry.
  static Reply ok() {
    return Reply{200, {{"Content-Type", "application/json"}}, "{\"ok\":true}\n"};
  }

  std::string address() const { return server_.origin() + "/" + kToken; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Keeps only POSTs to exactly "/" + kToken + "/" + endpoint, in the order the server recorded
  // them.
  std::vector<RecordedRequest> posts(const std::string& endpoint) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
      if (r.method == "POST" && r.target == std::string("/") + kToken + "/" + endpoint)
        out.push_back(r);
    return out;
  }
  // Called after runs whose answers stall, once the engine process has ended.
  void release() { server_.release(); }

private:
  // Runs on the server's thread under mu_. polls_ advances only for GET status, so open and retry
  // posts do not shift the script. Any other method or target, including /ready, gets 404.
  Reply handle(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    std::string prefix = std::string("/") + kToken + "/";
    if (r.target == prefix + "status" && r.method == "GET") return status_(polls_++);
    if (r.target == prefix + "open" && r.method == "POST") return open_;
    if (r.target == prefix + "retry" && r.method == "POST") return retry_;
    return Reply::text(404, "404 page not found\n");
  }

  std::vector<json> statuses_;
  std::mutex mu_;
  // Defaults to the script, and setStatus replaces it for tests that build their own answers.
  StatusAnswer status_ = scripted();
  Reply open_ = ok();
  Reply retry_ = ok();
  int polls_ = 0;
  // Declared last, so it is constructed after mu_ and every answer that handle reads, and
  // destroyed before them.
  HttpServer server_{[this](const RecordedRequest& r) { return handle(r); }};
};

// One run of the engine: its exit status, its stderr and the trace events in file order.
struct Screen {
  int status = -1;
  std::string stderrText;
  std::vector<json> events;

  // Every event of the given "ev" kind, in trace order.
  std::vector<json> all(const std::string& ev) const {
    std::vector<json> out;
    for (const auto& e : events)
      if (e["ev"] == ev) out.push_back(e);
    return out;
  }
  // The widgets after each answer to a status poll, in order.
  std::vector<json> afterPolls() const {
    std::vector<json> out;
    for (const auto& e : all("state")) {
      std::string after = e["after"];
      // Matches the labels that finishTransfers gives snapshots, "response N GET <url>", when the
      // URL ends in "/status", so open and retry answers are left out.
      if (after.find(" GET ") != std::string::npos && after.ends_with("/status"))
        out.push_back(e["widgets"]);
    }
    return out;
  }
  // The widgets of the first snapshot whose label starts with prefix, or null when there is none:
  // "response 2 POST" is the answer to the second request when that request was a POST.
  json after(const std::string& prefix) const {
    for (const auto& e : all("state"))
      if (e["after"].get<std::string>().starts_with(prefix)) return e["widgets"];
    return nullptr;
  }
  // last and exit need at least one event of their kind, because back() on an empty vector is
  // undefined.
  json last() const { return all("state").back()["widgets"]; }
  json exit() const { return all("exit").back(); }
  std::vector<json> requests() const { return all("request"); }
  // The texts of log events at level "error", such as a failed Lua callback's traceback.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : all("log"))
      if (e["level"] == "error") out.push_back(e["text"]);
    return out;
  }
};

class UpdateScreen : public ::testing::Test {
protected:
  // The engine loads data.zip from its working directory, so each test gets the built pack copied
  // into its own temporary directory.
  void SetUp() override { fs::copy_file(VARNOK_CLIENT_PACK_ZIP, dir_ / "data.zip"); }

  // Runs the screen to its end; the stand-in's watchdog bounds every run.
  Screen run(std::optional<std::string> address, const std::string& actions,
             std::vector<std::string> env = {}) {
    fs::path trace = dir_ / "trace.jsonl";
    // Trace appends, so a file left by an earlier run in this test would mix its events into this
    // one.
    fs::remove(trace);
    env.push_back("STANDIN_TRACE=" + trace.string());
    env.push_back("STANDIN_ACTIONS=" + actions);
    env.push_back("STANDIN_HOME=" + (dir_ / "home").string());
    // Below the test's own limits, so a run that never ends exits with status 3 instead of
    // hanging.
    env.push_back("STANDIN_TIMEOUT_MS=30000");
    // With no address the variable is left unset, which differs from the empty string that one
    // case passes.
    if (address) env.push_back("VARNOK_UPDATE_BRIDGE=" + *address);
    auto r = varnok::test::run(program("stand-in-engine"), {}, RunOptions{env, dir_.path()});
    Screen s;
    s.status = r.status;
    s.stderrText = r.err;
    std::ifstream in(trace);
    // Each trace line is one JSON object, and a line that does not parse throws and fails the
    // test.
    for (std::string line; std::getline(in, line);) s.events.push_back(json::parse(line));
    return s;
  }

  // Every run: a clean end with nothing pending, and no resource the pack lacks.
  static void expectCleanExit(const Screen& s) {
    // A clean run ends through app_exit with status 0, no timer or request left pending, and no
    // error logged.
    EXPECT_EQ(s.status, 0) << s.stderrText;
    ASSERT_FALSE(s.all("exit").empty());
    EXPECT_EQ(s.exit()["why"], "app_exit");
    EXPECT_EQ(s.exit()["timers"], 0);
    EXPECT_EQ(s.exit()["requests"], 0);
    EXPECT_THAT(s.errors(), ::testing::IsEmpty());
  }

  TempDir dir_;
};

// A status answer with only a phase and a percent.
json progress(std::string phase, int percent) { return {{"phase", phase}, {"percent", percent}}; }

// ---- phases --------------------------------------------------------------------------------

struct PhaseCase {
  json answer;
  std::string status;
  std::string percent;
};

TEST_F(UpdateScreen, ShowsEachPhaseWithItsLabelFileAndFigures) {
  // Each case is one scripted answer, the status text the screen should show for it and the
  // percent text. Sizes are expected in MB to one decimal: 260000 / 12345678 shows "0.3 / 12.3
  // MB". Zero totals, a missing or negative total, or an empty file leave out the file or figures
  // as listed. Percent is expected clamped to 0..100 (150 gives "100%", -5 gives "0%"), to be 0
  // when missing and read from a string "55". An unknown phase falls back to the checking label.
  const std::vector<PhaseCase> cases = {
      {progress("checking", 0), "Checking for updates", "0%"},
      {progress("verifying", 30), "Verifying your update", "30%"},
      {{{"phase", "verifying-file"},
        {"percent", 12},
        {"file", "data/things/sprites.dat"},
        {"bytes", 1500000},
        {"total", 3000000}},
       "Checking installed content - sprites.dat (1.5 / 3.0 MB)",
       "12%"},
      {{{"phase", "downloading"},
        {"percent", 1},
        {"file", "data/maps/world.otbm"},
        {"bytes", 260000},
        {"total", 12345678}},
       "Downloading new content - world.otbm (0.3 / 12.3 MB)",
       "1%"},
      {{{"phase", "downloading-patch"},
        {"percent", 5},
        {"file", "data/things/1098/Sprites.spr"},
        {"bytes", 0},
        {"total", 0}},
       "Downloading changed sprites - Sprites.spr",
       "5%"},
      {{{"phase", "patching"}, {"percent", 40}, {"file", "data/a/b/c.spr"}, {"bytes", 77}},
       "Applying sprite changes - c.spr",
       "40%"},
      {{{"phase", "installing"}, {"percent", 85}, {"file", "init.lua"}, {"total", 2000000}},
       "Installing your update - init.lua (0.0 / 2.0 MB)",
       "85%"},
      {{{"phase", "installing"}, {"percent", 50}, {"file", ""}, {"total", -5}},
       "Installing your update",
       "50%"},
      {progress("verifying", 90), "Verifying your update", "90%"},
      {progress("reticulating", 40), "Checking for updates", "40%"},
      {progress("opening", 150), "Opening Varnokia", "100%"},
      {progress("checking", -5), "Checking for updates", "0%"},
      {{{"phase", "checking"}}, "Checking for updates", "0%"},
      {{{"phase", "checking"}, {"percent", "55"}}, "Checking for updates", "55%"},
      {progress("complete", 100), "Your adventure awaits", "100%"},
  };
  std::vector<json> script;
  for (const auto& c : cases) script.push_back(c.answer);
  // The answers come in case order, and the final "complete" ends the screen, so afterPolls should
  // give one snapshot per case.
  ScriptedBridge bridge(script);

  Screen s = run(bridge.address(), "");

  expectCleanExit(s);
  auto polls = s.afterPolls();
  ASSERT_EQ(polls.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].answer.dump());
    EXPECT_EQ(polls[i]["status"]["text"], cases[i].status);
    EXPECT_EQ(polls[i]["percent"]["text"], cases[i].percent);
    // The bar's value, dumped and suffixed with "%", must equal the percent text, so both show the
    // same clamped integer.
    EXPECT_EQ(polls[i]["progress"]["value"].dump() + "%", cases[i].percent);
    EXPECT_EQ(polls[i]["heading"]["text"], "Preparing your adventure");
  }
  // "complete" ends the screen: no poll after it, no open asked.
  EXPECT_EQ(bridge.requests().size(), cases.size());
  EXPECT_TRUE(bridge.posts("open").empty());
}

TEST_F(UpdateScreen, PollsFirstAfter100MsThenEvery150MsThroughTheLibraryTimeOut) {
  ScriptedBridge bridge(
      Script{progress("checking", 0), progress("checking", 0), progress("complete", 100)});

  Screen s = run(bridge.address(), "");

  expectCleanExit(s);
  // Each poll is scheduled by the timer before it; each request carries a 5 s time-out timer.
  std::vector<int> pollDelays, timeouts;
  // Holds the ms of the latest timer that is not a 5000 ms request time-out, so at each request it
  // gives the delay that scheduled that poll.
  int lastTimer = 0;
  for (const auto& e : s.events) {
    if (e["ev"] == "timer") {
      if (e["ms"] == 5000)
        timeouts.push_back(e["n"]);
      else
        lastTimer = e["ms"];
    }
    if (e["ev"] == "request") pollDelays.push_back(lastTimer);
  }
  EXPECT_THAT(pollDelays, ElementsAreArray({100, 150, 150}));
  // Three polls, each with its own 5000 ms time-out timer.
  EXPECT_EQ(timeouts.size(), 3u);
  for (const auto& r : bridge.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, std::string("/") + kToken + "/status");
    EXPECT_EQ(r.header("Host"), bridge.address().substr(7, bridge.address().find('/', 7) - 7));
  }
}

// ---- opening the game ------------------------------------------------------------------------

TEST_F(UpdateScreen, ReadyAsksToOpenExactlyOnceThenExitsOnComplete) {
  // Three "ready" answers in a row should still post open only once.
  ScriptedBridge bridge(Script{progress("ready", 100), progress("ready", 100),
                               progress("ready", 100), progress("opening", 100),
                               progress("complete", 100)});

  Screen s = run(bridge.address(), "");

  expectCleanExit(s);
  auto opens = bridge.posts("open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].body, "{}");
  EXPECT_EQ(opens[0].header("Content-Type"), "application/json");
  auto polls = s.afterPolls();
  // All five answers are handled, and the screen exits only after "complete".
  ASSERT_EQ(polls.size(), 5u);
  EXPECT_EQ(polls[0]["status"]["text"], "Everything is ready");
  EXPECT_EQ(polls[3]["status"]["text"], "Opening Varnokia");
  EXPECT_EQ(polls[4]["status"]["text"], "Your adventure awaits");
}

TEST_F(UpdateScreen, AFailedOpenShowsTheFailureButPollingGoesOn) {
  ScriptedBridge bridge(Script{progress("ready", 100)});
  // Every poll answers "ready", so the one open is refused with 409.
  bridge.setOpen(Reply::text(409, "Update not ready\n"));

  // Nothing in the script ends the screen, so close is pressed once six polls have been answered.
  Screen s = run(bridge.address(), "close@poll6");

  expectCleanExit(s);
  EXPECT_EQ(bridge.posts("open").size(), 1u);
  // Request 1 is the first poll and request 2 the open post, so this is the screen right after the
  // refusal.
  json failed = s.after("response 2 POST");
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["heading"]["text"], "Unable to update");
  EXPECT_EQ(failed["status"]["text"], "Varnokia could not open. Please try again.");
  EXPECT_EQ(failed["retry"]["visible"], true);
  // With the retry button visible the close button is expected at margin 136, against 18 when
  // retry is hidden.
  EXPECT_EQ(failed["close"]["margin-right"], 136);
  // Later answers keep updating the status text.
  auto polls = s.afterPolls();
  ASSERT_GE(polls.size(), 6u);
  // The poll after the refusal brings back the "ready" text, since every scripted answer is
  // "ready".
  EXPECT_EQ(polls.back()["status"]["text"], "Everything is ready");
}

// ---- failures --------------------------------------------------------------------------------

struct ErrorCase {
  json answer;
  std::string shown;
};

TEST_F(UpdateScreen, ErrorPhaseShowsTheFailureStateAndStopsPolling) {
  const std::vector<ErrorCase> cases = {
      {{{"phase", "error"},
        {"percent", 0},
        {"message", "We could not verify the update. Please try again."}},
       "We could not verify the update. Please try again."},
      {progress("error", 0), "Check your connection and try again."},
      {{{"phase", "error"}, {"percent", 0}, {"message", ""}},
       "Check your connection and try again."},
  };
  // Each case gets its own bridge and run. After the error nothing is scheduled or in flight, so
  // escape@idle comes only then and ends the run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    ScriptedBridge bridge(Script{progress("downloading", 20), c.answer});

    Screen s = run(bridge.address(), "escape@idle");

    expectCleanExit(s);
    // The second request is the error answer, so polling must stop there.
    EXPECT_EQ(bridge.requests().size(), 2u); // nothing after the error
    json w = s.afterPolls().at(1);
    EXPECT_EQ(w["heading"]["text"], "Unable to update");
    EXPECT_EQ(w["status"]["text"], c.shown);
    EXPECT_EQ(w["retry"]["visible"], true);
    EXPECT_EQ(w["progress"]["visible"], false);
    EXPECT_EQ(w["percent"]["visible"], false);
    EXPECT_EQ(w["close"]["margin-right"], 136);
  }
}

TEST_F(UpdateScreen, RetryPostsThenPollsAtOnceAndRestoresTheScreen) {
  ScriptedBridge bridge(
      Script{progress("error", 0), progress("checking", 0), progress("complete", 100)});

  // The first answer is an error, which leaves the screen idle, so the retry press comes right
  // after it.
  Screen s = run(bridge.address(), "retry@idle");

  expectCleanExit(s);
  auto retries = bridge.posts("retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].body, "{}");
  json pressed = s.after("press retry");
  EXPECT_EQ(pressed["heading"]["text"], "Preparing your adventure");
  EXPECT_EQ(pressed["retry"]["visible"], false);
  EXPECT_EQ(pressed["progress"]["visible"], true);
  EXPECT_EQ(pressed["percent"]["visible"], true);
  EXPECT_EQ(pressed["close"]["margin-right"], 18);
  // The poll follows the retry's answer directly, without waiting for a timer.
  auto it = std::find_if(s.events.begin(), s.events.end(),
                         [](const json& e) { return e["ev"] == "response" && e["n"] == 2; });
  ASSERT_NE(it, s.events.end());
  auto next = std::find_if(it, s.events.end(), [](const json& e) {
    // The 5000 ms time-out timers are left out, so only a poll timer could come before the next
    // request.
    return e["ev"] == "request" || (e["ev"] == "timer" && e["ms"] != 5000);
  });
  ASSERT_NE(next, s.events.end());
  EXPECT_EQ((*next)["ev"], "request");
  EXPECT_TRUE((*next)["url"].get<std::string>().ends_with("/status"));
  // Three polls: the error, "checking" after the retry, and "complete".
  EXPECT_EQ(s.afterPolls().size(), 3u);
}

TEST_F(UpdateScreen, ARefusedRetryShowsItsOwnFailure) {
  ScriptedBridge bridge(Script{progress("error", 0)});
  bridge.setRetry(Reply::text(409, "Update already running\n"));

  // Escape comes only once the refused retry has been answered and the screen is idle again.
  Screen s = run(bridge.address(), "retry@idle,escape@idle");

  expectCleanExit(s);
  EXPECT_EQ(bridge.posts("retry").size(), 1u);
  json w = s.after("response 2 POST");
  EXPECT_EQ(w["status"]["text"], "The update could not restart. Please reopen Varnokia.");
  EXPECT_EQ(w["retry"]["visible"], true);
  // One poll and the refused retry: no poll follows the refusal.
  EXPECT_EQ(bridge.requests().size(), 2u); // no poll after the refusal
}

struct SilentCase {
  const char* name;
  std::function<Reply(int)> secondAnswer;
};

// Each case gives a good first answer and then a second that fails in its own way: an HTTP 500, a
// JSON array, cut-off JSON, a dropped connection, or no answer until the 5000 ms time-out fires.
// Every case must end in the stopped state.
TEST_F(UpdateScreen, ABridgeThatStopsAnsweringEndsPolling) {
  const std::vector<SilentCase> cases = {
      {"plain-text error", [](int) { return Reply::text(500, "Internal error\n"); }},
      {"array",
       [](int) {
         return Reply{200, {}, "[1,2]"};
       }},
      {"not JSON",
       [](int) {
         return Reply{200, {}, "{\"phase\": "};
       }},
      {"dropped",
       [](int) {
         Reply r = ScriptedBridge::ok();
         r.closeAfter = 0;
         r.declaredLength = 40;
         return r;
       }},
      {"silent past the 5 s time-out",
       [](int) {
         Reply r;
         r.stallBeforeHeaders = true;
         return r;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBridge bridge(Script{progress("downloading", 10)});
    auto first = bridge.scripted();
    // Poll 0 comes from the script and later polls from the case. c is captured by reference,
    // which holds because run returns before the loop moves on.
    bridge.setStatus([&](int n) { return n == 0 ? first(n) : c.secondAnswer(n); });

    Screen s = run(bridge.address(), "escape@idle");
    bridge.release();

    expectCleanExit(s);
    // The escape comes once the screen waits for the person: after the failure.
    json w = s.after("press Escape");
    EXPECT_EQ(w["heading"]["text"], "Unable to update");
    EXPECT_EQ(w["status"]["text"], kStopped);
    EXPECT_EQ(w["retry"]["visible"], true);
    // The first poll and the failed second: polling ends after one bad answer.
    EXPECT_EQ(s.requests().size(), 2u);
  }
}

TEST_F(UpdateScreen, WithoutALoopbackAddressItAsksForTheLauncherAndSendsNothing) {
  ScriptedBridge bridge(Script{progress("checking", 0)});
  std::string hostPort = bridge.address().substr(7, bridge.address().find('/', 7) - 7);
  std::string port = hostPort.substr(hostPort.find(':') + 1);
  // Each address must be refused: unset, empty, a host name, a non-loopback address, https, no
  // port, no token, a path beyond the token, a token that is not hex, and leading whitespace.
  const std::vector<std::optional<std::string>> addresses = {
      std::nullopt,
      "",
      "http://localhost:" + port + "/" + kToken,
      "http://192.0.2.1:" + port + "/" + kToken,
      "https://127.0.0.1:" + port + "/" + kToken,
      "http://127.0.0.1/" + std::string(kToken),
      "http://127.0.0.1:" + port + "/",
      "http://127.0.0.1:" + port + "/" + kToken + "/status",
      "http://127.0.0.1:" + port + "/not-hex",
      " http://127.0.0.1:" + port + "/" + kToken,
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address.value_or("(unset)"));
    Screen s = run(address, "close@idle");

    expectCleanExit(s);
    EXPECT_TRUE(s.requests().empty());
    json w = s.after("init");
    EXPECT_EQ(w["heading"]["text"], "Unable to update");
    EXPECT_EQ(w["status"]["text"], kLauncherOnly);
    EXPECT_EQ(w["retry"]["visible"], false);
    EXPECT_EQ(w["close"]["margin-right"], 18);
  }
  // Across all ten runs the bridge must have received nothing.
  EXPECT_TRUE(bridge.requests().empty());
}

// ---- leaving -------------------------------------------------------------------------------

TEST_F(UpdateScreen, CloseAndEscapeExitWithNothingLeftBehind) {
  struct Case {
    std::string actions;
    const char* pending; // what the exit has to drop: "timer-cancel" or "cancel"
  };
  // After the first answer the next poll is scheduled; on the third request the bridge is
  // silent, so that request is in flight.
  const std::vector<Case> cases = {
      {"close@poll1", "timer-cancel"},
      {"escape@poll1", "timer-cancel"},
      {"close@sent3", "cancel"},
      {"escape@sent3", "cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actions);
    ScriptedBridge bridge(Script{progress("downloading", 10)});
    auto first = bridge.scripted();
    // Polls 0 and 1 come from the script and every later poll stalls, so the third request never
    // gets an answer.
    bridge.setStatus([&](int n) {
      if (n < 2) return first(n);
      Reply r;
      r.stallBeforeHeaders = true;
      return r;
    });

    Screen s = run(bridge.address(), c.actions);
    bridge.release();

    expectCleanExit(s);
    EXPECT_FALSE(s.all(c.pending).empty());
    auto presses = s.all("press");
    // One press, and it reached a handler.
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0]["ignored"], false);
  }
}

TEST_F(UpdateScreen, AHiddenRetryButtonCannotBePressed) {
  ScriptedBridge bridge(Script{progress("checking", 0), progress("complete", 100)});

  // After the first "checking" answer the retry button is hidden, so the press is traced as
  // ignored and no retry is posted.
  Screen s = run(bridge.address(), "retry@poll1");

  expectCleanExit(s);
  auto presses = s.all("press");
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0]["ignored"], true);
  EXPECT_TRUE(bridge.posts("retry").empty());
}

// ---- window and settings ---------------------------------------------------------------------

TEST_F(UpdateScreen, WindowFollowsItsOwnSettings) {
  struct Case {
    std::string settings; // config.otml of the screen's application; empty: none
    std::string display;
    json size, pos;
    bool maximized;
  };
  // The expected windows: the 1024x600 default centred on 1920x1080 sits at (448, 240). On 800x600
  // the negative centring offset becomes (0, 0). The saved position -50 becomes 0. A 640x480
  // setting is raised to the 800x600 minimum and centred at (560, 240), keeping "maximized".
  const std::vector<Case> cases = {
      {"", "1920x1080", {1024, 600}, {448, 240}, false},
      {"", "800x600", {1024, 600}, {0, 0}, false},
      {"window-size: 1280 720\nwindow-pos: -50 30\n", "1920x1080", {1280, 720}, {0, 30}, false},
      {"window-size: 640 480\nwindow-maximized: true\n", "1920x1080", {800, 600}, {560, 240}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    fs::path config = dir_ / "home" / "varnokia_launcher" / "config.otml";
    // Each case starts with no saved settings, since every run writes its own config.otml.
    fs::remove_all(dir_ / "home");
    if (!c.settings.empty()) dir_.write("home/varnokia_launcher/config.otml", c.settings);

    Screen s = run(std::nullopt, "escape@idle", {"STANDIN_DISPLAY=" + c.display});

    expectCleanExit(s);
    json window = json::object();
    // Each op keeps its last traced value.
    for (const auto& e : s.all("window")) window[e["op"].get<std::string>()] = e["value"];
    EXPECT_EQ(window["title"], "Varnokia");
    EXPECT_EQ(window["icon"], "/images/clienticon");
    EXPECT_EQ(window["min-size"], json({800, 600}));
    EXPECT_EQ(window["size"], c.size);
    EXPECT_EQ(window["pos"], c.pos);
    EXPECT_EQ(window.contains("maximized"), c.maximized);
    auto apps = s.all("app");
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0]["name"], "varnokia_launcher");
    EXPECT_EQ(apps[0]["version"], 501600);
    // The screen keeps its settings apart from the game's.
    EXPECT_THAT(readAll(config), ::testing::HasSubstr("window-size: "));
  }
}

// ---- the game's side -------------------------------------------------------------------------

TEST(StandInGame, ReportsReadyToTheBridge) {
  // handle answers /ready with 404, yet the run exits 0, because the game's status comes from
  // STANDIN_EXIT_STATUS (default 0), not from the answer.
  ScriptedBridge bridge(Script{progress("opening", 100)});
  TempDir dir;
  fs::path trace = dir / "trace.jsonl";

  auto r = run(program("stand-in-engine"), {},
               RunOptions{std::vector<std::string>{"VARNOK_READY_BRIDGE=" + bridge.address(),
                                                   "STANDIN_TRACE=" + trace.string()},
                          dir.path()});

  EXPECT_EQ(r.status, 0) << r.err;
  auto readies = bridge.posts("ready");
  ASSERT_EQ(readies.size(), 1u);
  EXPECT_EQ(readies[0].body, "{}");
  EXPECT_THAT(readAll(trace), ::testing::HasSubstr("\"mode\":\"game\""));
}

// ---- the pack itself -------------------------------------------------------------------------

TEST(ClientPack, IsDeterministicAndDeflated) {
  TempDir dir;
  const std::string python = VARNOK_PACK_PYTHON;
  const fs::path tools = fs::path(VARNOK_PACK_SOURCE_DIR) / "tools";
  // The loop variable named run hides the function, so the calls inside spell out
  // varnok::test::run.
  for (const char* run : {"a", "b"}) {
    fs::path assets = dir / run;
    for (auto [script, out] :
         {std::pair{"make_fonts.py", assets / "fonts"}, std::pair{"make_images.py", assets}}) {
      auto r = varnok::test::run(python, {(tools / script).string(), out.string()});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    auto r =
        varnok::test::run(python, {(tools / "make_pack.py").string(), VARNOK_PACK_SOURCE_DIR,
                                   assets.string(), (dir / (std::string(run) + ".zip")).string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string a = readAll(dir / "a.zip");
  // Two builds from the same sources must be byte-identical to each other and to the pack the
  // other tests use.
  EXPECT_EQ(a, readAll(dir / "b.zip"));
  EXPECT_EQ(a, readAll(VARNOK_CLIENT_PACK_ZIP));

  auto zip = ZipReader::open(VARNOK_CLIENT_PACK_ZIP);
  ASSERT_TRUE(zip) << zip.error().text();
  std::vector<std::string> names;
  for (const auto& e : zip->entries()) {
    EXPECT_EQ(e.method, kZipDeflate) << e.name;
    names.push_back(e.name);
  }
  // Entry names must be in sorted order, and every entry must be deflated.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* required :
       {"init.lua", "bootstrap/updater.otui", "modules/corelib/corelib.otmod",
        "modules/client_styles/styles.otmod", "modules/client_background/background.otmod",
        "data/fonts/sans-bold-16px.otfont", "data/fonts/sans-bold-16px.png",
        "data/fonts/verdana-11px-rounded.otfont", "data/fonts/verdana-11px-rounded.png",
        "data/images/clienticon.png", "data/cursors/cursors.otml"})
    EXPECT_THAT(names, ::testing::Contains(std::string(required)));
}

} // namespace
} // namespace varnok::test
