// Migration in a process of its own, killed at random moments of its work: whatever the moment,
// each root executable is whole (old or the signed bootstrap), every replaced one can be
// restored from its backup named by its digest, the lock is free again, and a run to the end
// completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "game-updater/layout.hpp"
#include "game-updater/manifest.hpp"
#include "game-updater/migrate.hpp"
#include "game-updater/platform.hpp"
#include "tests/e2e/published_site.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/file_watch.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/process.hpp"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only a broken program makes a test wait this long.
constexpr auto kBound = 60s;

bool isPending(const fs::path& p) {
  return p.filename().string().starts_with(layout::kPendingPrefix);
}

std::set<std::string> pendingIn(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (isPending(it->path())) out.insert(it->path().filename().string());
  return out;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

class MigrationKills : public ::testing::Test {
protected:
  void SetUp() override {
    // The probe plays the signed bootstrap: the installed manifest lists its bytes.
    const std::string self = test::readAll(test::program("migrate-probe"));
    ASSERT_FALSE(self.empty());
    self_ = File{hash(self), static_cast<std::int64_t>(self.size()), {}};
    Manifest m = test::manifestFor(test::clientFiles(), "1.0.0");
    m.Files[kBootstrapKey] = self_;
    tmp_.write("install/engine/release.json", envelopeJSON(test::sign(m)));
    tmp_.write("install/engine/otclient_gl.exe", "installed engine");
    tmp_.write("install/channel.txt", "stable\n");
    // The migration's traces go below it; the test watches it from the start.
    fs::create_directories(root_ / "updates");
    installOld();
  }

  // An old installation's executables, each time another one: the backups of earlier ones stay,
  // and a replacement without its own backup must not hide behind them.
  void installOld() {
    old_.clear();
    for (unsigned i = 0; i < 3; ++i) {
      old_.push_back(test::noise((256 << 10) + i * 4096, ++generation_));
      backupNames_.insert(hash(old_[i]) + ".exe");
      tmp_.write(std::string("install/") + kRootExecutables[i], old_[i]);
    }
  }

  std::string content(const fs::path& p) const {
    std::error_code ec;
    return fs::exists(p, ec) ? test::readAll(p) : std::string();
  }
  // The digest of a file's content, streamed (the bootstrap is large); empty when unreadable.
  static std::string digest(const fs::path& p) {
    auto d = hashFile(p);
    return d ? *d : std::string();
  }
  fs::path backupOf(std::size_t i) const { return backups_ / (hash(old_[i]) + ".exe"); }
  // While the probe runs: an executable of the bootstrap's size has been replaced (files get
  // their final names whole, and the old ones differ in size). Contents are checked after it.
  bool replacedBySize(std::size_t i) const {
    std::error_code ec;
    return fs::file_size(root_ / kRootExecutables[i], ec) ==
           static_cast<std::uintmax_t>(self_.Size);
  }
  bool backedUp(std::size_t i) const {
    std::error_code ec;
    return fs::exists(backupOf(i), ec);
  }
  std::size_t logged() const {
    return count(content(root_ / "updates/launcher.log"), kMigratedLine);
  }

  // What must hold at every moment: each executable whole, old or the bootstrap; a backup,
  // named by its digest, of every old one replaced; nothing else under a final name; the
  // engine untouched; the lock free once the probe is gone. Returns which executables are
  // replaced.
  std::vector<bool> checkUsable() const {
    std::vector<bool> replaced;
    for (std::size_t i = 0; i < old_.size(); ++i) {
      SCOPED_TRACE(kRootExecutables[i]);
      const std::string now = digest(root_ / kRootExecutables[i]);
      replaced.push_back(now == self_.SHA256);
      if (replaced.back())
        EXPECT_TRUE(content(backupOf(i)) == old_[i]) << "replaced without a backup";
      else
        EXPECT_EQ(now, hash(old_[i])) << "neither old nor the bootstrap";
    }
    std::error_code ec;
    for (fs::directory_iterator it(backups_, ec), end; !ec && it != end; it.increment(ec)) {
      const auto& e = *it;
      if (isPending(e.path())) continue; // a write that never got its final name
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(backupNames_.contains(name)) << "foreign backup " << name;
      EXPECT_EQ(name, hash(test::readAll(e.path())) + ".exe") << "half-written backup";
    }
    const std::set<std::string> known = {"Varnokia.exe", "otclient_gl.exe", "otclient_dx.exe",
                                         "engine",       "updates",         "channel.txt"};
    for (const auto& e : fs::directory_iterator(root_)) {
      if (isPending(e.path())) continue;
      EXPECT_TRUE(known.contains(e.path().filename().string())) << e.path();
    }
    EXPECT_EQ(content(root_ / "engine/otclient_gl.exe"), "installed engine");
    auto held = lockWithin(layout::lockName(root_, layout::kMigrationLock), 0ms);
    EXPECT_TRUE(held) << (held ? "" : held.error().text());
    return replaced;
  }

  test::TempDir tmp_;
  const fs::path root_ = tmp_ / "install";
  const fs::path backups_ = tmp_ / "install/updates/launcher-backups";
  File self_;                         // the bootstrap's digest and size
  std::vector<std::string> old_;      // the current old executables
  std::set<std::string> backupNames_; // of every old executable so far
  unsigned generation_ = 0;
};

TEST_F(MigrationKills, KilledAtAnyMomentEachExecutableIsOldOrReplacedAndARerunCompletes) {
  const auto started = Clock::now();
  const std::string probe = test::program("migrate-probe").string();
  std::mt19937 rnd(20261216);
  int kills = 0, endedFirst = 0;
  for (int run = 0; kills < 100 && run < 400; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::set<std::string> rootBefore = pendingIn(root_), backupsBefore = pendingIn(backups_);
    const std::size_t logBefore = logged();
    // Each executable as it stands: a write in place would show as a change of either.
    auto stamp = [&](std::size_t i) {
      std::error_code ec;
      const fs::path p = root_ / kRootExecutables[i];
      return std::pair(fs::file_size(p, ec), fs::last_write_time(p, ec));
    };
    std::vector<decltype(stamp(0))> stamps;
    for (std::size_t i = 0; i < old_.size(); ++i) stamps.push_back(stamp(i));
    auto fresh = [](const fs::path& dir, const std::set<std::string>& before) {
      for (const auto& name : pendingIn(dir))
        if (!before.contains(name)) return true;
      return false;
    };
    // The moments the probe shows, in the order it reaches them: the backup directory made;
    // for each executable its backup begun and done, then its replacement begun and done; at
    // last the log line.
    std::vector<std::pair<fs::path, std::function<bool()>>> moments;
    moments.push_back({root_ / "updates", [&] { return fs::exists(backups_); }});
    for (std::size_t i = 0; i < old_.size(); ++i) {
      moments.push_back(
          {backups_, [&, i] { return fresh(backups_, backupsBefore) || backedUp(i); }});
      moments.push_back({backups_, [&, i] { return backedUp(i); }});
      moments.push_back({root_, [&, i] {
                           return fresh(root_, rootBefore) || stamp(i) != stamps[i] ||
                                  replacedBySize(i);
                         }});
      moments.push_back({root_, [&, i] { return replacedBySize(i); }});
    }
    moments.push_back({root_ / "updates", [&] { return logged() > logBefore; }});

    test::ChildProcess child(probe, {root_.string()});
    // Killed just after a moment chosen at random (0: at once).
    const std::size_t killAt = rnd() % (moments.size() + 1);
    for (std::size_t m = 0; m < killAt; ++m) {
      const auto& [dir, reached] = moments[m];
      const auto end = Clock::now() + kBound;
      // Looked at again every second in case a change notification is missed, and given up
      // once the probe has ended.
      bool ended = false;
      while (!ended && !test::waitForChange(dir, reached, 1s)) {
        ended = child.wait(0ms).has_value();
        ASSERT_LT(Clock::now(), end) << "the probe shows no progress past moment " << m;
      }
      if (ended) break;
    }
    child.kill();
    const std::optional<int> status = child.wait(0ms);
    ASSERT_TRUE(status);
    if (*status == -1) {
      ++kills;
    } else {
      ++endedFirst;
      EXPECT_EQ(*status, 0) << "the migration failed";
    }
    const std::vector<bool> replaced = checkUsable();
    if (::testing::Test::HasFailure()) break;
    // Half the time the next run starts on an old installation again, so that kills land in
    // every step; otherwise it resumes what this one left.
    if (rnd() % 2 == 0 || std::find(replaced.begin(), replaced.end(), false) == replaced.end())
      installOld();
  }
  EXPECT_GE(kills, 100);

  // A run to the end completes whatever the kills left.
  test::ChildProcess last(probe, {root_.string()});
  EXPECT_EQ(last.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kBound)), 0);
  EXPECT_EQ(checkUsable(), std::vector<bool>(old_.size(), true));
  EXPECT_GE(logged(), 1u);
  std::printf("kill: migration: %d kills, %d runs ended before their kill, %zu temporary files "
              "left behind, %.1f s\n",
              kills, endedFirst, pendingIn(root_).size() + pendingIn(backups_).size(),
              std::chrono::duration<double>(Clock::now() - started).count());
}

} // namespace
} // namespace varnok
