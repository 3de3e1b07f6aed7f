/*
 * Checks the platform layer's shared behaviour: named locks that exclude other holders until they
 * are released, moved or destroyed, and that give up with a fixed busy message; replaceFile moving
 * a file over another or failing without touching it; and the wording of failureText around the
 * build's site name. Lock tests take names under a random root of their own and probe from another
 * thread through tryElsewhere, because a Windows mutex lets its owning thread take it again.
 */
#include "game-updater/platform.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "game-updater/build_config.hpp"

namespace varnok {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates, so the file holds exactly data.
void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string uniqueName() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

class LockTest : public ::testing::Test {
protected:
  // Lock names are global to the user, so each test names locks under a root of its own.
  std::string root_ = (fs::temp_directory_path() / ("varnok-lock-" + uniqueName())).string();
  // Joined with '/' as written, with no normalising.
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
};

// Tries the lock on a thread of its own and releases it there: a Windows mutex lets the
// thread that owns it take it again, and these tests are about other holders.
Result<> tryElsewhere(const std::string& p, std::chrono::milliseconds limit) {
  // Capturing p by reference holds because get() waits for the thread; g is released when the
  // lambda returns, on the thread that took it.
  return std::async(std::launch::async, [&]() -> Result<> {
           auto g = lockWithin(p, limit);
           if (!g) return std::unexpected(g.error());
           return {};
         }).get();
}

TEST_F(LockTest, SecondHolderInProcessWaitsForRelease) {
  const std::string p = path("updates/update.lock");
  auto first = lock(p);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->held());

  // started shows that the thread is running, acquired that it holds the lock, and done lets it
  // release.
  std::promise<void> started, acquired, done;
  auto finished = std::async(std::launch::async, [&]() -> Result<> {
    started.set_value();
    // Waits up to 60 seconds for the first holder to release.
    auto second = lockWithin(p, 60s);
    if (!second) return fail(second.error());
    acquired.set_value();
    done.get_future().wait(); // released on the thread that took it
    return {};
  });
  // Lets the second holder finish even when an assertion below ends the test early.
  struct Finish {
    std::promise<void>& p;
    ~Finish() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } finish{done};
  // A promise gives its future only once, so it is taken here.
  auto acquiredFuture = acquired.get_future();
  started.get_future().wait();
  // While the first holder keeps it, nobody else gets it.
  auto probe = tryElsewhere(p, 0ms);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().text(), kLockBusy);

  first->release();
  EXPECT_FALSE(first->held());
  ASSERT_EQ(acquiredFuture.wait_for(60s), std::future_status::ready);
  // The second holder keeps the lock until done is set, so a probe fails.
  EXPECT_FALSE(tryElsewhere(p, 0ms)); // now the second holder has it
  done.set_value();
  auto r = finished.get();
  EXPECT_TRUE(r) << r.error().text();
  // The second thread has ended and released the lock, so it is free again.
  EXPECT_TRUE(tryElsewhere(p, 0ms));
}

TEST_F(LockTest, GivesUpAfterLimitWithBusyMessage) {
  const std::string p = path("updates/update.lock");
  auto held = lock(p);
  ASSERT_TRUE(held) << held.error().text();
  auto waited = tryElsewhere(p, 100ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "another update is still running; please retry");
}

TEST_F(LockTest, ReleaseByDestructorAndMove) {
  const std::string p = path("updates/diagnostics/upload.lock");
  {
    auto held = lock(p);
    ASSERT_TRUE(held);
    // Moving hands over the hold: the source reports it no longer holds the lock, while the lock
    // stays taken.
    LockGuard moved = std::move(*held);
    EXPECT_FALSE(held->held());
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(tryElsewhere(p, 0ms));
  }
  // Leaving the scope destroyed moved, which released the lock.
  auto again = tryElsewhere(p, 0ms);
  EXPECT_TRUE(again) << again.error().text();
}

TEST_F(LockTest, DifferentPathsDoNotExclude) {
  // Also two spellings of one file: the path is hashed exactly as written.
  const std::pair<std::string, std::string> pairs[] = {
      {"updates/update.lock", "updates/diagnostics/queue.lock"},
      {"updates/update.lock", "updates//update.lock"},
      {"updates/bootstrap-migration.lock", "updates/diagnostics/upload.lock"},
  };
  for (const auto& [a, b] : pairs) {
    // first is still held while b is tried; both are released at the end of each pass.
    auto first = lockWithin(path(a), 0ms);
    ASSERT_TRUE(first) << a;
    auto second = lockWithin(path(b), 0ms);
    EXPECT_TRUE(second) << a << " excluded " << b;
  }
}

class ReplaceFileTest : public ::testing::Test {
protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_ = fs::temp_directory_path() / ("varnok-replace-" + uniqueName());
};

TEST_F(ReplaceFileTest, MovesOverExistingTarget) {
  writeFile(dir_ / "state.json.tmp", "new");
  writeFile(dir_ / "state.json", "old");
  // The temporary file is moved over the existing target.
  auto r = replaceFile(dir_ / "state.json.tmp", dir_ / "state.json");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(dir_ / "state.json"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
}

TEST_F(ReplaceFileTest, MissingSourceLeavesTargetAndReportsSystemError) {
  writeFile(dir_ / "state.json", "old");
  auto r = replaceFile(dir_ / "missing.tmp", dir_ / "state.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().notFound()) << r.error().text();
  EXPECT_NE(r.error().text().find("missing.tmp"), std::string::npos) << r.error().text();
  // A failed replace leaves the target as it was.
  EXPECT_EQ(readFile(dir_ / "state.json"), "old");
}

TEST(FailureText, NamesRepairPageOfSiteThenError) {
  const std::string text = failureText(Error("update screen: bridge failed"));
  const std::string head =
      "Varnokia could not open its update screen. Please use the launcher repair from ";
  const std::string tail = "/downloads.php.\n\nupdate screen: bridge failed";
  ASSERT_GT(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const std::string site = text.substr(head.size(), text.size() - head.size() - tail.size());
  EXPECT_EQ(site.find("://"), std::string::npos) << site;
  EXPECT_EQ(site.find('/'), std::string::npos) << site;
  EXPECT_NE(std::string_view(build::kOrigin).find(site), std::string_view::npos) << site;
  if (std::string_view(build::kOrigin) == "http://127.0.0.1:27800") {
    EXPECT_EQ(site, "127.0.0.1");
  }
}

} // namespace
} // namespace varnok
