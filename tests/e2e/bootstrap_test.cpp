// A plain start of game-updater: the update shown by the stand-in engine running the built-in
// pack, the update from the publisher's service, the game started in the new release, and the
// screen closing once the game reports. Linux only (the stand-in engine needs Lua).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "game-updater/bootstrap.hpp"
#include "tests/e2e/origin_service.hpp"
#include "tests/e2e/published_site.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tools/varnok-release/progress_display.hpp"
#include "tools/varnok-release/publish.hpp"
#include "tools/varnok-release/site.hpp"

namespace varnok {
namespace {

namespace fs = std::filesystem;

class PlainStart : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::OriginService::port())
      GTEST_SKIP() << "game-updater is built for a service that is not on this machine";
    fs::create_directories(tmp_ / "site");
    publish(test::clientFiles({{"data/a.txt", "one"}}), "1.0");
    publish(test::clientFiles({{"data/a.txt", "two"}, {"data/b.txt", std::string(300'000, 'b')}}),
            "2.0");
    root_ = tmp_ / "install";
    const fs::path packaged = release::Site{tmp_ / "site"}.release("stable", "1.0");
    fs::create_directories(root_ / "engine");
    tmp_.write("install/channel.txt", "stable\n");
    fs::copy_file(packaged / "release.json", root_ / "engine/release.json");
    fs::copy_file(packaged / "data.zip", root_ / "engine/data.zip");
    fs::copy_file(test::program("stand-in-engine"), root_ / "engine/otclient_gl.exe");
  }

  void publish(const std::map<std::string, std::string>& files, const std::string& version) {
    test::publishRelease(tmp_, files, version);
  }

  // The updater's plain start, with options for the stand-in engine.
  test::RunResult start(std::vector<std::string> standIn) {
    std::vector<std::string> env = currentEnvironment();
    env.push_back("STANDIN_TRACE=" + (tmp_ / "trace.jsonl").string());
    for (auto& e : standIn) env.push_back(std::move(e));
    test::RunOptions o;
    o.environment = env;
    return test::run(test::program("game-updater"), {"-install", root_.string()}, o);
  }

  // The trace's events of one kind, as JSON objects.
  std::vector<json::Value> events(const std::string& kind) const {
    std::vector<json::Value> out;
    const std::string text = test::readAll(tmp_ / "trace.jsonl");
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      auto v = json::parse(text.substr(at, nl - at));
      if (!v) continue;
      for (const auto& [k, m] : v->members)
        if (k == "ev" && m.str == kind) out.push_back(*v);
    }
    return out;
  }
  static std::string field(const json::Value& v, const std::string& key) {
    for (const auto& [k, m] : v.members)
      if (k == key)
        return m.kind == json::Value::Kind::String ? m.str
               : m.kind == json::Value::Kind::Null ? "null"
                                                   : std::to_string(m.i);
    return "missing";
  }

  // Every file the updater wrote that a player or the web service gets to see: the launcher
  // log, queued and delivered reports, and what it printed.
  std::string visibleText(const test::RunResult& r) const {
    std::string all = r.out + r.err;
    if (fs::exists(root_ / "updates/launcher.log"))
      all += test::readAll(root_ / "updates/launcher.log");
    for (const fs::path& dir : {root_ / "updates/diagnostics/pending", tmp_ / "reports"})
      if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir)) all += test::readAll(e.path());
    return all;
  }
  // The bridge's token: the last part of the address the screen was given.
  std::string bridgeToken() const {
    auto starts = events("start");
    if (starts.empty()) return "no screen started";
    const std::string url = field(starts[0], "update_bridge");
    return url.substr(url.rfind('/') + 1);
  }

  test::TempDir tmp_;
  fs::path root_;
};

TEST_F(PlainStart, UpdatesOpensTheGameInTheNewReleaseAndEnds) {
  test::OriginService service(tmp_ / "site", tmp_ / "reports");
  ASSERT_EQ(service.error(), "");
  auto r = start({});
  ASSERT_EQ(r.status, 0) << r.err;

  auto starts = events("start");
  ASSERT_EQ(starts.size(), 2u);
  const json::Value& screen = starts[0];
  const json::Value& game = starts[1];
  EXPECT_EQ(field(screen, "mode"), "screen");
  EXPECT_EQ(fs::path(field(screen, "cwd")).parent_path(), root_ / "updates/bootstrap");
  EXPECT_EQ(field(screen, "ready_bridge"), "null");
  EXPECT_EQ(field(game, "mode"), "game");
  EXPECT_EQ(fs::path(field(game, "cwd")), root_ / "updates/releases/2.0");
  EXPECT_EQ(field(game, "update_bridge"), "null");
  EXPECT_EQ(field(game, "ready_bridge"), field(screen, "update_bridge"));
  ASSERT_EQ(events("ready").size(), 1u);
  EXPECT_EQ(field(events("ready")[0], "status"), "200");
  EXPECT_NE(test::readAll(root_ / "updates/current.json").find("\"2.0\""), std::string::npos);
  // The pack was written once, named by its content, and is found again on the next start.
  const fs::path pack = fs::path(field(screen, "cwd")) / "data.zip";
  const auto written = fs::last_write_time(pack);
  // The bridge's token stays between the updater and the engine.
  const std::string token = bridgeToken();
  ASSERT_EQ(token.size(), 32u) << token;
  EXPECT_EQ(visibleText(r).find(token), std::string::npos);
  r = start({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::last_write_time(pack), written);
}

TEST_F(PlainStart, ScreenThatCrashesIsReportedAndShown) {
  test::OriginService service(tmp_ / "site", tmp_ / "reports");
  ASSERT_EQ(service.error(), "");
  auto r = start({"STANDIN_CRASH=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("update screen: exit status 1"), std::string::npos) << r.err;
  EXPECT_NE(
      test::readAll(root_ / "updates/launcher.log").find(" update_screen_error exit status 1\n"),
      std::string::npos);
  // Queued, or already delivered by the upload that runs beside the screen.
  std::string reports;
  for (const fs::path& dir : {root_ / "updates/diagnostics/pending", tmp_ / "reports"})
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) reports += test::readAll(e.path()) + "\n";
  EXPECT_NE(reports.find(R"("stage":"update-screen ","error":"exit status 1")"), std::string::npos)
      << reports;
  const std::string token = bridgeToken();
  ASSERT_EQ(token.size(), 32u) << token;
  EXPECT_EQ(visibleText(r).find(token), std::string::npos);
}

TEST_F(PlainStart, ScreenClosedDuringADownloadEndsWellAndKeepsThePartialFile) {
  // A release with one new, large file whose transfer stalls half-way.
  publish(test::clientFiles({{"data/a.txt", "one"}, {"data/b.bin", std::string(1'000'000, 'x')}}),
          "3.0");
  auto reserved = test::OriginService::reserve();
  ASSERT_TRUE(reserved) << reserved.error().text();
  test::HttpServer service(
      [&](const test::RecordedRequest& req) {
        const fs::path file = tmp_ / "site" / req.target.substr(1);
        if (req.target.find("..") != std::string::npos || !fs::is_regular_file(file))
          return test::Reply::text(404, "404 page not found");
        test::Reply r = test::Reply::object(req, test::readAll(file));
        if (fs::file_size(file) >= 500'000) r.stallAfter = 100'000;
        return r;
      },
      *test::OriginService::port());

  auto r = start({"STANDIN_ACTIONS=close@phase:downloading:data/b.bin"});
  service.release();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  std::uintmax_t partial = 0;
  for (const auto& e : fs::directory_iterator(root_ / "updates/objects"))
    if (e.path().extension() == ".part") partial += fs::file_size(e.path());
  EXPECT_GT(partial, 0u);
  EXPECT_LE(partial, 100'000u);
  EXPECT_FALSE(fs::exists(root_ / "updates/current.json"));
}

} // namespace
} // namespace varnok
