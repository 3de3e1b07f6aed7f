// Diagnostic reports end to end: game-updater's diagnostics mode delivering a fixture
// installation's client traces to the publisher's service, and the queue under many writers
// (threads and processes) and under kills. Linux only (processes are spawned and killed).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "game-updater/build_config.hpp"
#include "game-updater/diagnostics_queue.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/manifest.hpp"
#include "game-updater/migrate.hpp"
#include "tests/e2e/origin_service.hpp"
#include "tests/support/file_watch.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/process.hpp"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a queue holds, checked for the rules that must hold at every moment: every report under
// its own digest, a readable seen list of at most 200 distinct fingerprints, the queue limit.
struct QueueState {
  std::set<std::string> errors; // of the queued reports
  std::vector<std::string> seen;
};

QueueState checkQueue(const fs::path& root) {
  QueueState st;
  const fs::path dir = root / "updates/diagnostics";
  std::size_t digestNamed = 0;
  if (fs::exists(dir / "pending"))
    for (const auto& e : fs::directory_iterator(dir / "pending")) {
      const std::string name = pathString(e.path().filename());
      if (name.starts_with(".")) continue; // a write that never got its final name
      ++digestNamed;
      const std::string body = test::readAll(e.path());
      EXPECT_EQ(name, hash(body) + ".json") << "half-written or foreign file";
      auto v = json::parse(body);
      EXPECT_TRUE(v && v->isObject()) << name;
      if (!v) continue;
      for (const auto& [k, m] : v->members)
        if (k == "error") {
          EXPECT_TRUE(st.errors.insert(m.str).second) << "duplicate " << m.str;
        }
    }
  EXPECT_LE(digestNamed, kPendingLimit);
  if (fs::exists(dir / "seen.json")) {
    auto v = json::parse(test::readAll(dir / "seen.json"));
    EXPECT_TRUE(v && v->kind == json::Value::Kind::Array) << "seen.json is not a JSON array";
    if (v)
      for (const auto& item : v->items) st.seen.push_back(item.str);
  }
  EXPECT_LE(st.seen.size(), kSeenLimit);
  EXPECT_EQ(std::set<std::string>(st.seen.begin(), st.seen.end()).size(), st.seen.size());
  return st;
}

TEST(QueueWriters, TwentyAtOnceLoseAndDuplicateNothing) {
  const std::string own = test::program("queue-probe").string();
  for (const bool processes : {false, true}) {
    SCOPED_TRACE(processes ? "processes" : "threads");
    test::TempDir root;
    // Ten writers queue a report of their own, ten queue the same one; then twenty more own
    // reports overrun the queue's limit.
    auto round = [&](int first, int writers, auto mode) {
      if (processes) {
        std::vector<pid_t> pids;
        for (int w = first; w < first + writers; ++w)
          pids.push_back(spawn({own, root.path().string(), mode(w), std::to_string(w)}));
        for (pid_t p : pids) EXPECT_EQ(waitFor(p), 0);
        return;
      }
      std::vector<std::jthread> threads;
      for (int w = first; w < first + writers; ++w)
        threads.emplace_back([&, w] {
          Engine e;
          e.Root = root.path();
          e.Channel = "stable";
          Diagnostic d = newDiagnostic(e, "updater-error");
          d.Error =
              mode(w) == "own" ? "report of writer " + std::to_string(w) : "the shared report";
          auto r = queueDiagnostic(e, d, hash(d.Error));
          EXPECT_TRUE(r || r.error().message == kQueueFull) << r.error().message;
        });
    };
    round(0, 20, [](int w) { return std::string(w % 2 ? "shared" : "own"); });
    QueueState st = checkQueue(root.path());
    EXPECT_EQ(st.errors.size(), 11u);
    EXPECT_EQ(st.seen.size(), 11u);
    for (const auto& e : st.errors)
      EXPECT_NE(std::find(st.seen.begin(), st.seen.end(), hash(e)), st.seen.end()) << e;

    round(100, 20, [](int) { return std::string("own"); });
    st = checkQueue(root.path());
    EXPECT_EQ(st.errors.size(), kPendingLimit);
    EXPECT_EQ(st.seen.size(), kPendingLimit);
  }
}

TEST(QueueWriters, KilledAtRandomMomentsLeavesNoHalfWrittenReport) {
  test::TempDir root;
  const fs::path pending = root / "updates/diagnostics/pending";
  std::mt19937 rnd(20261216);
  const int kills = 100;
  for (int i = 0; i < kills; ++i) {
    SCOPED_TRACE(i);
    const pid_t pid = spawn(
        {test::program("queue-probe").string(), root.path().string(), "churn", std::to_string(i)});
    // Killed just after it has queued a report chosen at random among its first ten, so the
    // kill lands at a different point of its work each time.
    const std::string first =
        hash("report " + std::to_string(rnd() % 10) + " of writer " + std::to_string(i));
    fs::create_directories(pending);
    const bool started = test::waitForChange(
        pending.parent_path(),
        [&] {
          // The writer is running: only the seen list, replaced whole, can be read safely.
          std::error_code ec;
          return fs::exists(pending.parent_path() / "seen.json", ec) &&
                 test::readAll(pending.parent_path() / "seen.json").find(first) !=
                     std::string::npos;
        },
        60s);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(waitFor(pid), -1) << "the writer ended before it was killed";
    ASSERT_TRUE(started) << "the writer queued nothing within a minute";
    checkQueue(root.path());
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GE(checkQueue(root.path()).seen.size(), 100u) << "the writers made too little progress";
}

TEST(DiagnosticsMode, DeliversAnInstallationsClientTracesToTheService) {
  if (!test::OriginService::port())
    GTEST_SKIP() << "game-updater is built for a service that is not on this machine";
  test::TempDir site;
  const fs::path reports = site / "reports";
  fs::create_directories(site / "www");
  test::OriginService service(site / "www", reports);
  ASSERT_EQ(service.error(), "");

  // The installation: the program itself is its signed bootstrap.
  test::TempDir root, profile;
  const std::string self = test::readAll(test::program("game-updater"));
  Manifest m = test::manifestFor(test::clientFiles(), "1.0.0");
  m.Files[kBootstrapKey] = File{hash(self), static_cast<std::int64_t>(self.size()), {}};
  root.write("engine/release.json", envelopeJSON(test::sign(m)));
  root.write("channel.txt", "stable\n");
  root.write("engine/varnokia.log", "loading\nERROR: missing sprite 4711\n");
  std::string dump(64, '\0');
  dump.replace(0, 4, "MDMP");
  dump[8] = 1;
  dump[12] = 32;
  root.write("updates/releases/1.0.0/exception.dmp", dump);
  profile.write("diagnostics/context.json", R"({"Character":"Aria","Build":"b-7"})");
  profile.write("diagnostics/events/1.json",
                R"({"Log":"ERROR: script","Time":"2026-12-16T09:00:00Z"})");

  auto run = [&] {
    return test::run(
        test::program("game-updater"),
        {"-diagnostics", "-install", root.path().string(), "-profile", profile.path().string()});
  };
  auto r = run();
  ASSERT_EQ(r.status, 0) << r.err;

  std::map<std::string, std::string> kinds; // delivered report -> kind
  int withContext = 0;
  for (const auto& e : fs::directory_iterator(reports)) {
    const std::string body = test::readAll(e.path());
    EXPECT_EQ(pathString(e.path().filename()), hash(body) + ".json");
    auto v = json::parse(body);
    ASSERT_TRUE(v);
    for (const auto& [k, val] : v->members)
      if (k == "kind") kinds[body] = val.str;
    // Traces found on disk carry the profile's context; an event carries its own.
    if (body.find(R"("character":"Aria")") != std::string::npos) ++withContext;
  }
  EXPECT_EQ(withContext, 2);
  EXPECT_EQ(kinds.size(), 3u);
  EXPECT_EQ(
      std::count_if(kinds.begin(), kinds.end(), [](auto& k) { return k.second == "client-crash"; }),
      1);
  EXPECT_TRUE(fs::is_empty(root / "updates/diagnostics/pending"));
  EXPECT_FALSE(fs::exists(profile / "diagnostics/events/1.json"));
  const std::string log = test::readAll(root / "updates/launcher.log");
  std::size_t delivered = 0;
  for (std::size_t at = 0; (at = log.find("diagnostic_delivered id=", at)) != std::string::npos;
       ++at)
    ++delivered;
  EXPECT_EQ(delivered, 3u);

  // The same traces again: nothing new to queue or deliver.
  r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(reports), fs::directory_iterator()), 3);
  EXPECT_EQ(test::readAll(root / "updates/launcher.log"), log);
}

} // namespace
} // namespace varnok
