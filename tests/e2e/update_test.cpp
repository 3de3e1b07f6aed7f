// Whole update runs: a site made by the publisher, served by nginx, and an installation that
// the updater brings to the site's release. Linux only (nginx).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"
#include "game-updater/install_state.hpp"
#include "game-updater/layout.hpp"
#include "tests/e2e/published_site.hpp"
#include "tests/support/file_watch.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/process.hpp"
#include "tools/varnok-release/publish.hpp"
#include "tools/varnok-release/site.hpp"

extern char** environ;

namespace varnok {
namespace {

using test::noise;
using test::records;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Update : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::Nginx::installed()) GTEST_SKIP() << "no " << test::Nginx::kProgram;
    fs::create_directories(tmp_ / "site");
    fs::create_directories(tmp_ / "nginx");
    nginx_ = std::make_unique<test::Nginx>(tmp_ / "site", tmp_ / "nginx");
    auto client = HttpClient::create(ProxyConfig{});
    ASSERT_TRUE(client) << client.error().text();
    client_ = *client;
  }

  // Publishes the files as a release of the channel, signed with the given seed.
  void publish(const std::map<std::string, std::string>& files, const std::string& version,
               const PrivateSeed& seed = test::devSeed()) {
    test::publishRelease(tmp_, files, version, seed);
  }

  // A fresh installation whose engine directory holds the packaged release of that version.
  fs::path install(const std::string& version, const std::string& name = "install") {
    const fs::path root = tmp_ / name;
    const fs::path packaged = release::Site{tmp_ / "site"}.release("stable", version);
    fs::create_directories(root / "engine");
    tmp_.write(name + "/channel.txt", "stable\n");
    fs::copy_file(packaged / "release.json", root / "engine/release.json");
    fs::copy_file(packaged / "data.zip", root / "engine/data.zip");
    return root;
  }

  Engine engine(const fs::path& root) const {
    Engine e;
    e.Root = root;
    e.Origin = nginx_->origin();
    e.Channel = "stable";
    e.Key = test::devKey();
    e.Client = client_;
    e.IdleTimeout = 20s;
    return e;
  }

  // The installation's state is usable: its base release verifies and its archive is intact.
  static std::string usableVersion(const Engine& e) {
    auto base = e.loadBase();
    if (!base) return "unusable: " + base.error().text();
    if (auto r = validateArchive(base->archive, base->manifest); !r)
      return "unusable: " + r.error().text();
    return base->manifest.Version;
  }

  std::vector<std::string> served() const { return nginx_->accessLog(0); }

  test::TempDir tmp_;
  std::unique_ptr<test::Nginx> nginx_;
  std::shared_ptr<HttpClient> client_;
};

TEST_F(Update, FreshInstallationWithCurrentPackagedReleaseRunsFromEngine) {
  const auto files = test::clientFiles({{"data/a.txt", "a"}});
  publish(files, "1.0");
  const fs::path root = install("1.0");
  auto dir = engine(root).update();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, root / "engine");
  EXPECT_TRUE(fs::is_empty(root / "updates/releases"));
  EXPECT_FALSE(fs::exists(root / "updates/current.json"));
}

TEST_F(Update, EveryWayOfObtainingAFileThenCurrent) {
  const std::string big = records(400'000, 1);
  std::string bigEdited = big;
  bigEdited.replace(200'000, 10, "0123456789");
  publish(test::clientFiles({{"data/big.dat", big},
                             {"data/same.png", records(50'000, 2)},
                             {"data/replaced.bin", noise(3'000, 3)},
                             {"data/removed.txt", "bye"}}),
          "1.0");
  const auto v2 = test::clientFiles({{"data/big.dat", bigEdited},
                                     {"data/same.png", records(50'000, 2)},
                                     {"data/replaced.bin", noise(3'000, 4)},
                                     {"data/new/added.lua", "print('new')"},
                                     {"layouts/empty.otui", ""}});
  publish(v2, "2.0");
  const fs::path root = install("1.0");
  Engine e = engine(root);
  std::vector<Progress> seen;
  e.Report = [&](const Progress& p) { seen.push_back(p); };
  auto dir = e.update();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, root / "updates/releases/2.0");
  EXPECT_EQ(usableVersion(e), "2.0");

  // Unchanged files came from the packaged archive, big.dat by a patch, the others whole; the
  // empty file never travelled.
  const std::string log = test::readAll(root / "updates/launcher.log");
  EXPECT_NE(log.find("patch_applied name=data/big.dat target=" + hash(bigEdited)),
            std::string::npos);
  std::set<std::string> objects;
  for (const auto& line : nginx_->accessLog(4)) // the manifest and three objects
    if (auto at = line.find("/downloads/updates/objects/"); at != std::string::npos)
      objects.insert(line.substr(at + 27));
  const Manifest installed = e.loadBase()->manifest;
  ASSERT_EQ(installed.Files.at("data/big.dat").Deltas.size(), 1u);
  EXPECT_EQ(objects, (std::set<std::string>{installed.Files.at("data/big.dat").Deltas[0].SHA256,
                                            hash(v2.at("data/replaced.bin")),
                                            hash(v2.at("data/new/added.lua"))}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().Phase, "checking");
  EXPECT_EQ(seen.back().Phase, "verifying");
  EXPECT_EQ(seen.back().Percent, 90);

  // The archive is the publisher's own, byte for byte, and another installation's run
  // builds the same bytes.
  const std::string archive = test::readAll(*dir / "data.zip");
  EXPECT_EQ(archive,
            test::readAll(release::Site{tmp_ / "site"}.release("stable", "2.0") / "data.zip"));
  const fs::path other = install("1.0", "other");
  auto otherDir = engine(other).update();
  ASSERT_TRUE(otherDir) << otherDir.error().text();
  EXPECT_EQ(test::readAll(*otherDir / "data.zip"), archive);

  // A second run finds the release current: only the manifest is fetched.
  const std::size_t before = served().size();
  seen.clear();
  auto again = e.update();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *dir);
  EXPECT_EQ(nginx_->accessLog(before + 1).size(), before + 1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Phase, "verifying");
  EXPECT_EQ(seen[1].Percent, 30);
}

TEST_F(Update, FailuresLeaveTheInstalledReleaseInUse) {
  const auto files = test::clientFiles({{"data/a.txt", "a"}});
  publish(files, "1.0");
  const fs::path root = install("1.0");
  Engine e = engine(root);

  // Signed by another key: refused before anything is touched.
  publish(test::clientFiles({{"data/a.txt", "b"}}), "2.0", test::otherSeed());
  auto signedElsewhere = e.update();
  ASSERT_FALSE(signedElsewhere);
  EXPECT_EQ(signedElsewhere.error().text(), kSignatureInvalid);

  // An object whose bytes are not its name's: the run fails naming the file.
  publish(test::clientFiles({{"data/a.txt", "c"}}), "3.0");
  tmp_.write("site/downloads/updates/objects/" + hash("c"), "X");
  auto wrong = e.update();
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("data/a.txt"), std::string::npos) << wrong.error().text();
  EXPECT_NE(wrong.error().text().find("verification failed"), std::string::npos);

  EXPECT_TRUE(fs::is_empty(root / "updates/releases"));
  EXPECT_FALSE(fs::exists(root / "updates/current.json"));
  EXPECT_EQ(usableVersion(e), "1.0");
}

TEST_F(Update, DamagedReleaseDirectoryIsSetAsideAndReplaced) {
  const auto files = test::clientFiles({{"data/a.txt", "a"}});
  publish(files, "1.0");
  publish(test::clientFiles({{"data/a.txt", "b"}}), "2.0");
  const fs::path root = install("1.0");
  tmp_.write("install/updates/releases/2.0/data.zip", "not an archive");
  Engine e = engine(root);
  auto dir = e.update();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(usableVersion(e), "2.0");
  int damaged = 0;
  for (const auto& entry : fs::directory_iterator(root / "updates/releases")) {
    const std::string n = entry.path().filename().string();
    if (n.starts_with("2.0.damaged-")) {
      ++damaged;
      EXPECT_EQ(test::readAll(entry.path() / "data.zip"), "not an archive");
    }
  }
  EXPECT_EQ(damaged, 1);
}

TEST_F(Update, CancelledRunResumesItsDownloadNextTime) {
  publish(test::clientFiles(), "1.0");
  const std::string big = records(24 << 20, 7);
  publish(test::clientFiles({{"data/big.dat", big}}), "2.0");
  const fs::path root = install("1.0");
  Engine e = engine(root);
  auto [ctx, cancel] = Context::withCancel(Context());
  e.Context = ctx;
  // Cancelled once part of the object has arrived.
  e.Report = [&, cancel = cancel](const Progress& p) {
    if (p.Phase == "downloading" && p.File == "data/big.dat" && p.Bytes > 0 &&
        p.Bytes < static_cast<std::int64_t>(big.size()))
      cancel(Error("stopped by the player"));
  };
  auto first = e.update();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "download data/big.dat: stopped by the player");
  EXPECT_EQ(usableVersion(e), "1.0");
  ASSERT_TRUE(fs::exists(root / "updates/objects" / (hash(big) + ".part")));

  Engine again = engine(root);
  auto dir = again.update();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(usableVersion(again), "2.0");
  const auto log = nginx_->accessLog(4); // manifest and object, twice
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
    return l.starts_with("206 \"bytes=") && l.find(hash(big)) != std::string::npos;
  }));
}

// Signed manifests whose names would lead out of the release (a file name or the version):
// the run refuses them before it fetches anything, and nothing on disk changes.
TEST_F(Update, NamesLeadingOutOfTheReleaseNeverReachTheDisk) {
  const auto files = test::clientFiles({{"data/a.txt", "a"}});
  publish(files, "1.0");
  const fs::path root = install("1.0");
  Engine e = engine(root);
  ASSERT_TRUE(e.update());

  // Every path below the test's directory with its size, apart from the web server's own files
  // (the launcher log grows by its lines about the run).
  const auto snapshot = [&] {
    std::set<std::string> seen;
    for (const auto& entry : fs::recursive_directory_iterator(tmp_.path())) {
      const std::string rel = fs::relative(entry.path(), tmp_.path()).generic_string();
      if (rel.starts_with("nginx") || rel.starts_with("site")) continue;
      const bool sized = entry.is_regular_file() && !rel.ends_with("launcher.log");
      seen.insert(rel + (sized ? " " + std::to_string(entry.file_size()) : ""));
    }
    return seen;
  };
  const std::set<std::string> before = snapshot();
  const std::string escaping = "escaped";
  tmp_.write("site/downloads/updates/objects/" + hash(escaping), escaping);

  const struct {
    std::string name, version, message;
  } cases[] = {
      {"data/../../../escape.txt", "2.0", "invalid file: data/../../../escape.txt"},
      {"../escape.txt", "2.0", "invalid file: ../escape.txt"},
      {"/tmp/escape.txt", "2.0", "invalid file: /tmp/escape.txt"},
      {"data/..\\..\\escape.txt", "2.0", "invalid file: data/..\\..\\escape.txt"},
      {"C:/escape.txt", "2.0", "invalid file: C:/escape.txt"},
      {"data//escape.txt", "2.0", "invalid file: data//escape.txt"},
      {"data/escape.txt", "..", kManifestInvalid},
      {"data/escape.txt", ".", kManifestInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.version);
    Manifest m = test::manifestFor(files, c.version);
    m.Files[c.name] = File{hash(escaping), static_cast<std::int64_t>(escaping.size()), {}};
    tmp_.write("site/downloads/updates/stable.json", envelopeJSON(test::sign(m)));
    const std::size_t requests = served().size();

    auto r = e.update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
    const auto log = nginx_->accessLog(requests + 1);
    ASSERT_EQ(log.size(), requests + 1) << "only the manifest is fetched";
    EXPECT_NE(log.back().find("stable.json"), std::string::npos) << log.back();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(usableVersion(e), "1.0");
  }
}

// The run in a process of its own, killed at random moments: whatever the moment, the
// installation stays usable (the old release or the new one), and a run to the end completes.
TEST_F(Update, KilledAtAnyMomentTheInstallationStaysUsable) {
  std::map<std::string, std::string> v1 = test::clientFiles(), v2 = test::clientFiles();
  for (int i = 0; i < 20; ++i) {
    v1["data/f" + std::to_string(i)] = records(20'000 + i * 1000, 100 + i);
    v2["data/f" + std::to_string(i)] = records(20'000 + i * 1000, 200 + i);
  }
  v1["data/big.dat"] = records(3 << 20, 1);
  v2["data/big.dat"] = records(3 << 20, 2);
  publish(v1, "1.0");
  publish(v2, "2.0");

  // Lines that every full run writes, whatever the download cache holds: the run's start,
  // the manifest, one per file, the end.
  auto logLines = [](const fs::path& root) {
    std::istringstream log(test::readAll(root / "updates/launcher.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);)
      for (const char* event :
           {" update_start ", " manifest_verified ", " file_check ", " update_complete "})
        if (line.find(event) != std::string::npos) ++n;
    return n;
  };
  // Runs the probe; with killAt above 0, kills it once its run has logged that many lines.
  auto runProbe = [&](const fs::path& root, std::size_t killAt) {
    fs::create_directories(root / "updates");
    const std::size_t before = logLines(root);
    std::vector<std::string> args{test::program("update-probe").string(), root.string(),
                                  nginx_->origin()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (killAt > 0) {
      EXPECT_TRUE(test::waitForChange(
          root / "updates", [&] { return logLines(root) >= before + killAt; }, 60s));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  };

  // The lines one whole run logs; every kill lands just after one of them.
  const fs::path timing = install("1.0", "timing");
  ASSERT_EQ(runProbe(timing, 0), 0);
  const std::size_t whole = logLines(timing);

  const fs::path root = install("1.0");
  Engine e = engine(root);
  std::mt19937 rnd(20261216);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    runProbe(root, 1 + rnd() % whole);
    const std::string v = usableVersion(e);
    EXPECT_TRUE(v == "1.0" || v == "2.0") << v;
    if (v == "2.0") {
      // Start over from the old release, so that later kills land in a full run again.
      fs::remove(root / "updates/current.json");
      fs::remove_all(root / "updates/releases");
    }
  }
  ASSERT_EQ(runProbe(root, 0), 0);
  EXPECT_EQ(usableVersion(e), "2.0");
  EXPECT_EQ(test::readAll(root / "updates/releases/2.0/data.zip"),
            test::readAll(release::Site{tmp_ / "site"}.release("stable", "2.0") / "data.zip"));
}

} // namespace
} // namespace varnok
