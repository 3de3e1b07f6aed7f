/*
 * Runs Engine::sendDiagnostics against scripted local HTTP servers and checks which queued
 * diagnostic reports are posted, which are deleted, and what the launcher log records. Reports
 * wait in updates/diagnostics/pending under the hash of their body. The engine posts each one to
 * the origin's client-diagnostics endpoint and deletes it only on an exact acknowledgement. The
 * tests also fix the origin rule, the per-pass limit and order, and how refusals, stalls and
 * connection failures end a pass while keeping the file.
 */
#include "game-updater/upload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/http_server.hpp"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UploadOrigin, HttpsOrAPlainServiceOnThisMachine) {
  struct Row {
    const char* origin;
    bool allowed;
  } rows[] = {
      {"https://play.example.com", true},
      {"https://play.example.com:8443", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:47800", true},
      {"http://localhost:8080", true},
      {"http://user:pw@localhost:1", true},
      {"http://play.example.com", false},
      {"http://LOCALHOST", false},
      {"http://localhost.", false},
      {"http://127.0.0.1.example.com", false},
      {"http://127.0.0.2", false},
      {"http://[::1]:80", false},
      {"http://localhost:80x", false},
      {"HTTPS://play.example.com", true},
      {"https://bad host", false},
      {"not a url", false},
      {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(uploadOriginAllowed(r.origin), r.allowed) << r.origin;
}

// An installation with a diagnostic queue, uploading to a scripted service.
class Upload : public ::testing::Test {
protected:
  // A fatal ASSERT failure here ends SetUp and the test body is skipped, so no test runs without a
  // client.
  void SetUp() override {
    engine_.Root = root_.path();
    engine_.Channel = "stable";
    auto client = HttpClient::create(ProxyConfig{});
    ASSERT_TRUE(client);
    engine_.Client = *client;
  }
  fs::path pending() const { return root_ / "updates/diagnostics/pending"; }
  // Queues a report body under its digest (with or without ".json"); returns the id.
  std::string queue(const std::string& body, bool suffix = true) {
    const std::string id = hash(body);
    root_.write("updates/diagnostics/pending/" + id + (suffix ? ".json" : ""), body);
    return id;
  }
  // Returns the log lines without their leading time field. Text after the last newline is
  // ignored. A line with no space is kept whole, since npos + 1 is 0.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    const fs::path p = root_ / "updates/launcher.log";
    if (!fs::exists(p)) return lines;
    std::string text = test::readAll(p);
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      const std::string line = text.substr(start, nl - start);
      lines.push_back(line.substr(line.find(' ') + 1)); // drop the time
    }
    return lines;
  }
  static std::string ack(const std::string& id, bool accepted = true) {
    return std::string(R"({"accepted":)") + (accepted ? "true" : "false") + R"(,"id":")" + id +
           R"("})";
  }

  test::TempDir root_;
  Engine engine_;
};

TEST_F(Upload, OnlyAnExactAcknowledgementDeletesTheReport) {
  const std::string body = R"({"schema":1,"kind":"client-error"})";
  const std::string id = hash(body);
  // An acknowledgement counts only if the JSON object starts within the first 4,096 bytes, its
  // accepted is boolean true and its id equals the report id exactly. Key case, extra keys,
  // leading spaces and trailing text do not matter.
  struct Row {
    const char* name;
    test::Reply reply;
    bool delivered;
  } rows[] = {
      {"accepted", test::Reply::text(200, ack(id)), true},
      {"keys in any case, more keys, trailing data",
       test::Reply::text(200, R"( {"ID":")" + id + R"(","Accepted":true,"x":[1,{}]} trailing)"),
       true},
      {"not accepted", test::Reply::text(200, ack(id, false)), false},
      {"another id", test::Reply::text(200, ack(hash("other"))), false},
      {"id in upper case", test::Reply::text(200, ack(id.substr(0, 63) + "A")), false},
      {"accepted as text", test::Reply::text(200, R"({"accepted":"true","id":")" + id + "\"}"),
       false},
      {"not JSON", test::Reply::text(200, "OK"), false},
      {"object beyond the first 4,096 bytes",
       test::Reply::text(200, std::string(4'096, ' ') + ack(id)), false},
      {"redirect not followed", test::Reply::redirect(302, "/elsewhere"), false},
      {"server error with an acknowledgement", test::Reply::text(500, ack(id)), false},
  };
  // Each row gets a fresh root, so a report deleted by one row cannot hide a failure in the next.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::TempDir fresh;
    engine_.Root = fresh.path();
    fresh.write("updates/diagnostics/pending/" + id + ".json", body);
    // A followed redirect would reach /elsewhere, get a real acknowledgement and make a second
    // request, which the single-request check below catches.
    test::HttpServer server([&](const test::RecordedRequest& req) {
      return req.target == "/elsewhere" ? test::Reply::text(200, ack(id)) : r.reply;
    });
    engine_.Origin = server.origin();
    engine_.sendDiagnostics();

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/client-diagnostics.php");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("X-Varnok-Report-ID"), id);
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(fs::exists(fresh / ("updates/diagnostics/pending/" + id + ".json")), !r.delivered);
    const std::string line = test::readAll(fresh / "updates/launcher.log");
    if (r.delivered) {
      EXPECT_TRUE(line.ends_with(" diagnostic_delivered id=" + id + "\n")) << line;
    } else {
      // Every unacknowledged reply, even a 200 whose body is refused, is logged with its HTTP
      // status.
      EXPECT_TRUE(line.ends_with(
          " diagnostic_upload_pending HTTP=" + std::to_string(r.reply.status) + "\n"))
          << line;
    }
  }
}

TEST_F(Upload, AtMostThreePerPassSmallestNamesFirstAndStopsAtTheFirstRefusal) {
  std::vector<std::string> ids;
  // Five distinct bodies give five ids. Sorting them gives the order in which a pass is expected
  // to pick the files.
  for (int i = 0; i < 5; ++i) ids.push_back(queue(R"({"n":)" + std::to_string(i) + "}"));
  std::sort(ids.begin(), ids.end());
  test::HttpServer server([&](const test::RecordedRequest& req) {
    return test::Reply::text(200, ack(req.header("X-Varnok-Report-ID")));
  });
  engine_.Origin = server.origin();
  engine_.sendDiagnostics();
  EXPECT_EQ(log(), (std::vector<std::string>{"diagnostic_delivered id=" + ids[0],
                                             "diagnostic_delivered id=" + ids[1],
                                             "diagnostic_delivered id=" + ids[2]}));
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(fs::exists(pending() / (ids[i] + ".json")), i >= 3) << i;

  // The next pass refuses the fourth: the fifth waits, untouched.
  test::HttpServer refusing(
      [](const test::RecordedRequest&) { return test::Reply::text(503, ""); });
  engine_.Origin = refusing.origin();
  engine_.sendDiagnostics();
  // Only one request is made, because the 503 for the fourth report ends the pass before the fifth
  // is tried.
  EXPECT_EQ(refusing.requests().size(), 1u);
  EXPECT_EQ(log().back(), "diagnostic_upload_pending HTTP=503");
  EXPECT_TRUE(fs::exists(pending() / (ids[3] + ".json")));
  EXPECT_TRUE(fs::exists(pending() / (ids[4] + ".json")));
}

TEST_F(Upload, OnlyFilesThatHashToTheirNamesAreSent) {
  // A file named by the bare digest without .json is still sent and, once acknowledged, deleted.
  const std::string bare = queue(R"({"bare":true})", false);
  const std::string changed = queue(R"({"changed":false})");
  // Overwriting the file means its contents no longer hash to its name, so it stays unsent.
  root_.write("updates/diagnostics/pending/" + changed + ".json", R"({"changed":true})");
  const std::string upper = hash("upper");
  std::string upperName = upper;
  // The upper-case name holds the right digest in the wrong case and is skipped.
  std::transform(upperName.begin(), upperName.end(), upperName.begin(), ::toupper);
  root_.write("updates/diagnostics/pending/" + upperName + ".json", "upper");
  root_.write("updates/diagnostics/pending/.tmp-123", "partial");
  root_.write("updates/diagnostics/pending/notes.json", "{}");

  test::HttpServer server([&](const test::RecordedRequest& req) {
    return test::Reply::text(200, ack(req.header("X-Varnok-Report-ID")));
  });
  engine_.Origin = server.origin();
  engine_.sendDiagnostics();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-Varnok-Report-ID"), bare);
  EXPECT_FALSE(fs::exists(pending() / bare));
  EXPECT_TRUE(fs::exists(pending() / (changed + ".json")));
  EXPECT_TRUE(fs::exists(pending() / (upperName + ".json")));
}

TEST_F(Upload, ForeignOriginSendsNothingAndWritesNothing) {
  queue("{}");
  test::HttpServer server([](const test::RecordedRequest&) { return test::Reply::text(200, ""); });
  // Resolves to the server, but is neither https nor exactly a loopback name.
  engine_.Origin = "http://localhost.:" + std::to_string(server.port());
  engine_.sendDiagnostics();
  EXPECT_TRUE(server.requests().empty());
  // A refused origin ends the pass before anything is logged, so no log file is created at all.
  EXPECT_FALSE(fs::exists(root_ / "updates/launcher.log"));
}

TEST_F(Upload, TransportFailuresAndStallsEndThePassWithTheirMessage) {
  const std::string id = queue(R"({"stall":1})");
  engine_.IdleTimeout = 1s;
  struct Row {
    const char* name;
    test::Reply reply;
    std::string line;
  } rows[] = {
      {"no answer at all",
       [] {
         test::Reply r;
         r.stallBeforeHeaders = true;
         return r;
       }(),
       "diagnostic_upload_pending diagnostic upload stopped progressing"},
      {"acknowledgement stalls half-way",
       [&] {
         // The status line has already arrived here, so the pass logs HTTP=200 rather than the
         // stall message.
         auto r = test::Reply::text(200, ack(id));
         r.stallAfter = 10;
         return r;
       }(),
       "diagnostic_upload_pending HTTP=200"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::HttpServer server([&](const test::RecordedRequest&) { return r.reply; });
    engine_.Origin = server.origin();
    engine_.sendDiagnostics();
    EXPECT_EQ(log().back(), r.line);
    // Neither stall counts as delivery, so the report stays queued.
    EXPECT_TRUE(fs::exists(pending() / (id + ".json")));
    server.release();
  }

  // Nothing listens on a port that was just freed.
  std::string closed;
  {
    // The server is destroyed at the end of this block, which leaves an origin whose port no
    // longer listens.
    test::HttpServer gone([](const test::RecordedRequest&) { return test::Reply::text(200, ""); });
    closed = gone.origin();
  }
  engine_.Origin = closed;
  engine_.sendDiagnostics();
  // A connection failure is logged as the method, then the full URL, then the transport's own
  // error text.
  EXPECT_TRUE(log().back().starts_with("diagnostic_upload_pending POST " + closed +
                                       "/api/client-diagnostics.php: "))
      << log().back();
  EXPECT_TRUE(fs::exists(pending() / (id + ".json")));
}

} // namespace
} // namespace varnok
