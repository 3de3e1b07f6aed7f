/*
 * Exercises UpdateBridge, which answers HTTP requests under a token path and moves an update run
 * and the game launch through named phases. The fixture gives the bridge an Engine rooted in a
 * temporary directory. It also gives it a ScriptedRun as its update function and an open-game
 * callback that records each directory and can be told to fail. call() builds each request and
 * hands it straight to serveHTTP, so no socket is involved. The run completes on the bridge's own
 * thread, so tests wait with awaitStart for a run to begin and with awaitPhase for its result to
 * show.
 */
#include "game-updater/bridge.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixtures.hpp"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Host header must match this, port included. The access table shows that the bare address is
// also accepted, while localhost or another port is refused.
constexpr const char kHost[] = "127.0.0.1:40123";
// First path segment of every endpoint; a request naming any other token gets 403.
constexpr const char kToken[] = "0123456789abcdef0123456789abcdef";

// An update run the test finishes when it likes, with the outcome it likes.
class ScriptedRun {
public:
  // Called by the bridge once per run. It reports one downloading progress first, so status can
  // show a file at 40 percent, then counts the start and blocks until finish() supplies an
  // outcome. Taking and clearing that outcome makes each later run, such as one begun by retry,
  // block again until its own finish().
  Result<fs::path> operator()(const Engine& e) {
    Progress p;
    p.Phase = "downloading";
    p.File = "data/things/sprites.dat";
    p.Percent = 40;
    e.Report(p);
    std::unique_lock l(mu_);
    ++started_;
    cv_.notify_all();
    cv_.wait(l, [&] { return outcome_.has_value(); });
    auto r = *outcome_;
    outcome_.reset();
    return r;
  }
  // If no run is waiting yet, the outcome is kept and the next run to start returns it at once.
  void finish(Result<fs::path> r) {
    std::lock_guard l(mu_);
    outcome_ = std::move(r);
    cv_.notify_all();
  }
  // started_ counts every run since SetUp, so n is cumulative: the third run is awaitStart(3). On
  // the 60-second timeout the fatal assertion returns only from this helper.
  void awaitStart(int n) {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, 60s, [&] { return started_ >= n; }));
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  std::optional<Result<fs::path>> outcome_;
};

class Bridge : public ::testing::Test {
protected:
  // The run lambda forwards to run_, so every run the bridge starts is scripted by the test. The
  // open callback records the directory before openFails_ decides whether it errs.
  void SetUp() override {
    engine_.Root = root_.path();
    engine_.Channel = "stable";
    bridge_ = std::make_unique<UpdateBridge>(engine_, std::string("http://") + kHost + "/" + kToken,
                                             [this](const Engine& e) { return run_(e); });
    bridge_->setOpenGame([this](const fs::path& dir) -> Result<> {
      opened_.push_back(dir);
      if (openFails_) return fail("exec otclient_gl.exe: permission denied");
      return {};
    });
  }
  // Finishing first releases any run still blocked in ScriptedRun before the bridge is destroyed.
  void TearDown() override {
    run_.finish(fail("test over"));
    bridge_.reset();
  }
  // Builds the target as /token/endpoint. The defaults pass the access check, and an empty origin
  // leaves the Origin header out.
  http::Response call(std::string method, std::string endpoint, std::string host = kHost,
                      std::string origin = {}, std::string token = kToken) {
    http::Request r;
    r.method = std::move(method);
    r.target = "/" + token + "/" + endpoint;
    r.headers.add("Host", std::move(host));
    if (!origin.empty()) r.headers.add("Origin", std::move(origin));
    return bridge_->serveHTTP(r);
  }
  static std::string body(const http::Response& r) { return std::get<std::string>(r.body); }
  // Waits until the bridge shows the phase (the update task completes on its own thread).
  void awaitPhase(const std::string& phase) {
    // Busy-waits with yield for up to 60 seconds, then asserts, so a timeout shows the phase
    // actually reached.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (bridge_->progress().Phase != phase && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(bridge_->progress().Phase, phase);
  }

  test::TempDir root_;
  Engine engine_;
  ScriptedRun run_;
  std::vector<fs::path> opened_;
  bool openFails_ = false;
  std::unique_ptr<UpdateBridge> bridge_;
};

TEST_F(Bridge, AccessCheck) {
  struct Row {
    const char* name;
    std::string host, origin, token, endpoint;
    int status;
  } rows[] = {
      {"host with port", kHost, "", kToken, "status", 200},
      {"address without port", "127.0.0.1", "", kToken, "status", 200},
      {"localhost", "localhost:40123", "", kToken, "status", 403},
      {"other port", "127.0.0.1:40124", "", kToken, "status", 403},
      {"own origin", kHost, std::string("http://") + kHost, kToken, "status", 200},
      {"foreign origin", kHost, "http://evil.example", kToken, "status", 403},
      {"origin without port", kHost, "http://127.0.0.1", kToken, "status", 403},
      {"another token", kHost, "", "ffffffffffffffffffffffffffffffff", "status", 403},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto resp = call("GET", r.endpoint, r.host, r.origin, r.token);
    EXPECT_EQ(resp.status, r.status);
    if (r.status == 403) {
      EXPECT_EQ(body(resp), "Forbidden\n");
    }
  }
  // The bare token, without the slash that follows it.
  http::Request bare;
  bare.method = "GET";
  bare.target = std::string("/") + kToken;
  bare.headers.add("Host", kHost);
  // A target of only /token is refused: the token must be followed by a slash.
  EXPECT_EQ(bridge_->serveHTTP(bare).status, 403);
}

// Before start(), status reports checking at 0 and ignores a query string. A wrong method on a
// known endpoint gets 405, and unknown paths, including an empty one and open with a trailing
// slash, get 404. The state-dependent POSTs get 409 with their own messages. Only 200 answers are
// JSON, and every answer carries no-store.
TEST_F(Bridge, EndpointsBeforeAnyRun) {
  struct Row {
    const char* method;
    const char* endpoint;
    int status;
    const char* answer;
  } rows[] = {
      {"GET", "status", 200, "{\"phase\":\"checking\",\"percent\":0}\n"},
      {"GET", "status?x=1", 200, "{\"phase\":\"checking\",\"percent\":0}\n"},
      {"GET", "open", 405, "Method not allowed\n"},
      {"PUT", "status", 405, "Method not allowed\n"},
      {"POST", "status", 404, "404 page not found\n"},
      {"POST", "", 404, "404 page not found\n"},
      {"POST", "open/", 404, "404 page not found\n"},
      {"POST", "open", 409, "Update not ready\n"},
      {"POST", "ready", 409, "Game not started\n"},
      {"POST", "retry", 409, "Update already running\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.endpoint);
    auto resp = call(r.method, r.endpoint);
    EXPECT_EQ(resp.status, r.status);
    EXPECT_EQ(body(resp), r.answer);
    EXPECT_EQ(resp.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(resp.headers.get("Content-Type").starts_with("application/json"), r.status == 200);
  }
}

// The whole path from start to complete, checking at each step which requests the current state
// refuses. A second start during a run, or once the game is opening, returns false.
TEST_F(Bridge, RunThenOpenThenReady) {
  ASSERT_TRUE(bridge_->start());
  run_.awaitStart(1);
  EXPECT_FALSE(bridge_->start());
  EXPECT_EQ(body(call("GET", "status")),
            "{\"phase\":\"downloading\",\"percent\":40,\"file\":\"data/things/sprites.dat\"}\n");
  EXPECT_EQ(call("POST", "retry").status, 409);

  run_.finish(root_ / "updates/releases/2.0");
  awaitPhase("ready");
  EXPECT_EQ(bridge_->progress().Percent, 100);
  EXPECT_EQ(call("POST", "ready").status, 409);
  EXPECT_EQ(body(call("POST", "open")), "{\"ok\":true}\n");
  EXPECT_EQ(body(call("GET", "status")), "{\"phase\":\"opening\",\"percent\":100}\n");
  EXPECT_EQ(call("POST", "open").status, 200); // asked again: no second game
  EXPECT_EQ(opened_, std::vector<fs::path>{root_ / "updates/releases/2.0"});
  EXPECT_FALSE(bridge_->start());

  EXPECT_EQ(call("POST", "ready").status, 200);
  EXPECT_EQ(body(call("GET", "status")), "{\"phase\":\"complete\",\"percent\":100}\n");
  bridge_->gameEnded(Error("exit status 1")); // after ready: changes nothing
  EXPECT_EQ(bridge_->progress().Phase, "complete");
}

// Each row fails the run with the given text, which must lead to the error phase with the mapped
// message and appear in launcher.log. The lower-case signature and verification texts map to
// kUpdateUnverified, while Signature mismatch maps to kUpdateFailed.
TEST_F(Bridge, FailuresBecomeTheErrorPhaseAndRetryRestarts) {
  struct Row {
    const char* error;
    const char* message;
  } rows[] = {
      {"update service returned HTTP 500", kUpdateFailed},
      {"manifest signature is invalid", kUpdateUnverified},
      {"archive verification failed", kUpdateUnverified},
      {"Signature mismatch", kUpdateFailed},
  };
  ASSERT_TRUE(bridge_->start());
  int runs = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.error);
    run_.awaitStart(runs);
    run_.finish(fail(r.error));
    awaitPhase("error");
    EXPECT_EQ(bridge_->progress().Message, r.message);
    EXPECT_NE(test::readAll(root_ / "updates/launcher.log").find(std::string(" ") + r.error + "\n"),
              std::string::npos);
    EXPECT_EQ(call("POST", "retry").status, 200);
    ++runs;
  }
  run_.awaitStart(runs);
  // The failed run was reported once per distinct error, with the last phase and file as stage.
  const fs::path pending = root_ / "updates/diagnostics/pending";
  ASSERT_TRUE(fs::exists(pending));
  // One report per row is expected, each naming as stage the last phase and file that ScriptedRun
  // reported, joined by a space.
  std::size_t reports = 0;
  for (const auto& e : fs::directory_iterator(pending)) {
    EXPECT_NE(test::readAll(e.path()).find(R"("stage":"downloading data/things/sprites.dat")"),
              std::string::npos);
    ++reports;
  }
  EXPECT_EQ(reports, std::size(rows));
}

// After ready, a failing open still answers 200 but moves the bridge to error with
// kGameStartFailed and logs the callback's error. After a retry, a game that ends before calling
// ready gives kGameClosedEarly, refuses ready, and can itself be retried.
TEST_F(Bridge, GameThatCannotStartOrEndsBeforeReporting) {
  ASSERT_TRUE(bridge_->start());
  run_.awaitStart(1);
  run_.finish(root_ / "updates/releases/2.0");
  awaitPhase("ready");

  openFails_ = true;
  EXPECT_EQ(call("POST", "open").status, 200);
  // No waiting is needed: the phase has changed by the time the open request returns.
  EXPECT_EQ(bridge_->progress().Phase, "error");
  EXPECT_EQ(bridge_->progress().Message, kGameStartFailed);
  EXPECT_NE(test::readAll(root_ / "updates/launcher.log").find("permission denied"),
            std::string::npos);

  // Retry, run again, open, and the game quits before it reports.
  openFails_ = false;
  ASSERT_EQ(call("POST", "retry").status, 200);
  run_.awaitStart(2);
  run_.finish(root_ / "updates/releases/2.0");
  awaitPhase("ready");
  ASSERT_EQ(call("POST", "open").status, 200);
  bridge_->gameEnded(Error("exit status 3"));
  EXPECT_EQ(bridge_->progress().Message, kGameClosedEarly);
  EXPECT_EQ(call("POST", "ready").status, 409);
  EXPECT_NE(test::readAll(root_ / "updates/launcher.log").find(" exit status 3\n"),
            std::string::npos);
  EXPECT_EQ(call("POST", "retry").status, 200);
  run_.awaitStart(3);
}

} // namespace
} // namespace varnok
