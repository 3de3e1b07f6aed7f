// Update runs that meet a faulty network or a full disk: a proxy between the updater and nginx
// damages the traffic on a schedule, and a preloaded library makes writes fail with ENOSPC.
// Whatever happens, the run completes with the right release or fails with its own message, the
// installation stays usable, no final name holds wrong bytes, and a run without the fault then
// completes, reusing what was already downloaded. Linux only (nginx, LD_PRELOAD).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/timer.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"
#include "game-updater/install_state.hpp"
#include "game-updater/objects.hpp"
#include "tests/e2e/published_site.hpp"
#include "tests/support/fault_proxy.hpp"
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
using test::Fault;
using test::FaultKind;

// Short, so that stalls end runs quickly; a loopback transfer never pauses this long.
constexpr auto kIdle = 2s;
// A run that hangs fails the case instead of the whole suite.
constexpr auto kRunLimit = 180s;
constexpr std::string_view kBytesUnit = "bytes=";

// Objects in the download cache: complete ones, and partial ones with their lengths.
struct Cache {
  std::set<std::string> whole;
  std::map<std::string, std::int64_t> parts;
};

class Faults : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::Nginx::installed()) GTEST_SKIP() << "no " << test::Nginx::kProgram;
    fs::create_directories(tmp_ / "site");
    fs::create_directories(tmp_ / "nginx");
    nginx_ = std::make_unique<test::Nginx>(tmp_ / "site", tmp_ / "nginx");
    proxy_ = std::make_unique<test::FaultProxy>(nginx_->port());

    // A new file, one replaced whole, one patched, one small, one unchanged.
    v1_ = test::clientFiles({{"data/noise.bin", noise(1'500'000, 1)},
                             {"data/records.dat", records(1'000'000, 2)},
                             {"data/small.txt", "small, first edition"},
                             {"data/same.dat", records(200'000, 3)}});
    v2_ = v1_;
    v2_["data/new/added.lua"] = "print('new')";
    v2_["data/noise.bin"] = noise(1'500'000, 11);
    v2_["data/records.dat"].replace(500'000, 10, "0123456789");
    v2_["data/small.txt"] = "small, second edition";
    publish(v1_, "1.0");
    publish(v2_, "2.0");
    auto m = site().publishedManifest("stable", "2.0");
    ASSERT_TRUE(m) << m.error().text();
    manifest_ = std::move(*m);
  }

  release::Site site() const { return release::Site{tmp_ / "site"}; }

  void publish(const std::map<std::string, std::string>& files, const std::string& version) {
    test::publishRelease(tmp_, files, version);
  }

  // The object a clean run fetches for a changed file: its patch from 1.0, or the file itself.
  std::string fetched(const std::string& name) const {
    const File& f = manifest_.Files.at(name);
    if (auto old = v1_.find(name); old != v1_.end())
      for (const Delta& d : f.Deltas)
        if (d.BaseSHA256 == hash(old->second)) return d.SHA256;
    return f.SHA256;
  }

  // An installation that runs release 1.0 from updates/releases, as an earlier run left it.
  fs::path install(const std::string& name) {
    const fs::path root = tmp_ / name;
    const fs::path packaged = site().release("stable", "1.0");
    fs::create_directories(root / "engine");
    fs::create_directories(root / "updates/releases/1.0");
    tmp_.write(name + "/channel.txt", "stable\n");
    fs::copy_file(packaged / "release.json", root / "engine/release.json");
    fs::copy_file(packaged / "data.zip", root / "engine/data.zip");
    fs::copy_file(packaged / "data.zip", root / "updates/releases/1.0/data.zip");
    auto envelope = readEnvelope(packaged / "release.json");
    EXPECT_TRUE(envelope) << envelope.error().text();
    if (envelope)
      tmp_.write(name + "/updates/current.json",
                 stateJSON(State{"1.0", hash(test::readAll(packaged / "data.zip")), *envelope}));
    return root;
  }

  // An engine with a client of its own: no connection of an earlier run is reused.
  Engine engine(const fs::path& root) const {
    Engine e;
    e.Root = root;
    e.Origin = proxy_->origin();
    e.Channel = "stable";
    e.Key = test::devKey();
    auto client = HttpClient::create(ProxyConfig{});
    if (client) e.Client = *client;
    e.IdleTimeout = kIdle;
    return e;
  }

  Result<fs::path> update(const fs::path& root) const {
    Engine e = engine(root);
    auto [ctx, cancel] = Context::withCancel(Context());
    e.Context = ctx;
    Timer bound(kRunLimit, [cancel = cancel] { cancel(Error("the run did not end in time")); });
    return e.update();
  }

  // The requests the proxy saw from the given one on.
  std::vector<test::ProxiedRequest> requestsFrom(std::size_t first) const {
    auto all = proxy_->requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
  }

  // The release the installation runs, after checking that everything under a final name is
  // whole and right: release archives are the publisher's, the state names its archive, cached
  // objects hold the bytes of their names, and no staging or pending file is left.
  std::string soundVersion(const fs::path& root) const {
    for (const auto& entry : fs::directory_iterator(root / "updates/releases")) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(".install-")) << "left behind: " << name;
      const fs::path published = site().release("stable", name) / "data.zip";
      EXPECT_TRUE(fs::exists(published)) << "unknown release " << name;
      if (fs::exists(published)) {
        EXPECT_EQ(test::readAll(entry.path() / "data.zip"), test::readAll(published)) << name;
      }
    }
    if (const fs::path objects = root / "updates/objects"; fs::exists(objects))
      for (const auto& entry : fs::directory_iterator(objects)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(kPartSuffix)) {
          EXPECT_EQ(hash(test::readAll(entry.path())), name) << "cached object with wrong bytes";
        }
      }
    for (const auto& entry : fs::directory_iterator(root / "updates"))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".pending-")) << entry.path();
    if (const fs::path state = root / "updates/current.json"; fs::exists(state)) {
      auto s = parseState(test::readAll(state));
      EXPECT_TRUE(s) << s.error().text();
      if (s) {
        EXPECT_EQ(hash(test::readAll(root / "updates/releases" / s->Version / "data.zip")),
                  s->ArchiveSHA256);
      }
    }
    Engine e = engine(root);
    auto base = e.loadBase();
    if (!base) return "unusable: " + base.error().text();
    if (auto r = validateArchive(base->archive, base->manifest); !r)
      return "unusable: " + r.error().text();
    return base->manifest.Version;
  }

  static Cache cacheOf(const fs::path& root) {
    Cache c;
    if (!fs::exists(root / "updates/objects")) return c;
    for (const auto& entry : fs::directory_iterator(root / "updates/objects")) {
      std::string name = entry.path().filename().string();
      if (name.ends_with(kPartSuffix)) {
        name.resize(name.size() - std::string_view(kPartSuffix).size());
        c.parts[name] = static_cast<std::int64_t>(entry.file_size());
      } else {
        c.whole.insert(name);
      }
    }
    return c;
  }

  // A run after a failed one fetches no cached object again and resumes every partial one.
  static void expectReused(const Cache& before, const std::vector<test::ProxiedRequest>& run) {
    std::set<std::string> seen;
    for (const auto& r : run) {
      const auto at = r.target.find(kObjectsUrlPath);
      if (at == std::string::npos) continue;
      const std::string sha = r.target.substr(at + std::string_view(kObjectsUrlPath).size());
      EXPECT_FALSE(before.whole.contains(sha)) << "fetched again: " << sha;
      if (!seen.insert(sha).second) continue;
      const auto part = before.parts.find(sha);
      const std::int64_t saved = part == before.parts.end() ? 0 : part->second;
      EXPECT_EQ(r.range, saved > 0 ? std::string(kBytesUnit) + std::to_string(saved) + "-" : "")
          << sha;
    }
  }

  // Within a run, a transfer cut short or stalled resumes where its bytes ended.
  static void expectResumedInRun(const std::vector<test::ProxiedRequest>& run) {
    for (std::size_t i = 0; i < run.size(); ++i) {
      const auto& r = run[i];
      if (!r.struck || (r.fault != FaultKind::Truncate && r.fault != FaultKind::Stall)) continue;
      for (std::size_t j = i + 1; j < run.size(); ++j) {
        if (run[j].target != r.target) continue;
        const std::int64_t start =
            r.range.empty() ? 0 : std::stoll(r.range.substr(kBytesUnit.size()));
        const std::int64_t saved = start + r.bodyBytes;
        EXPECT_EQ(run[j].range,
                  saved > 0 ? std::string(kBytesUnit) + std::to_string(saved) + "-" : "")
            << "request " << run[j].number;
        break;
      }
    }
  }

  // After the faulty run: a run without faults completes with 2.0 and reuses what it can.
  void expectNextRunCompletes(const fs::path& root, bool firstCompleted,
                              const std::vector<std::string>& environment = {}) {
    const Cache before = cacheOf(root);
    proxy_->schedule({});
    const std::size_t first = proxy_->requests().size();
    if (environment.empty()) {
      auto dir = update(root);
      ASSERT_TRUE(dir) << dir.error().text();
      EXPECT_EQ(*dir, root / "updates/releases/2.0");
    } else {
      const auto r = test::run(test::program("update-probe"), {root.string(), proxy_->origin()},
                               {environment, {}});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(soundVersion(root), "2.0");
    const auto run = requestsFrom(first);
    expectReused(before, run);
    if (firstCompleted) {
      EXPECT_EQ(run.size(), 1u) << "more than the manifest was fetched";
    }
  }

  test::TempDir tmp_;
  std::unique_ptr<test::Nginx> nginx_;
  std::unique_ptr<test::FaultProxy> proxy_;
  std::map<std::string, std::string> v1_, v2_;
  Manifest manifest_;
};

TEST_F(Faults, NetworkFaultsAreOvercomeOrFailTheRunCleanly) {
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    int strikes;       // requests the faults struck
    std::string error; // empty: the run completes
  };
  const std::string manifestGet = "GET " + proxy_->origin() + "/downloads/updates/stable.json: ";
  const std::string envelope = test::readAll(site().manifest("stable"));
  const auto signatureAt = static_cast<std::int64_t>(envelope.find("\"signature\"") + 20);
  const std::string noiseObj = fetched("data/noise.bin");
  const std::string noiseGet = "GET " + proxy_->origin() + kObjectsUrlPath + noiseObj + ": ";
  const std::string noiseDownload = "download data/noise.bin: ";
  const auto noiseSize = static_cast<std::int64_t>(v2_.at("data/noise.bin").size());
  const std::string patchObj = fetched("data/records.dat");
  ASSERT_NE(patchObj, manifest_.Files.at("data/records.dat").SHA256) << "no patch published";
  const auto every = 0; // nth: every matching request

  const std::vector<Case> cases = {
      {"manifest reset",
       {{.kind = FaultKind::Reset, .target = ".json", .at = Fault::kBeforeResponse}},
       1,
       manifestGet + "Recv failure: Connection reset by peer"},
      {"manifest cut short",
       {{.kind = FaultKind::Truncate, .target = ".json", .at = 100}},
       1,
       manifestGet + "transfer closed with " +
           std::to_string(static_cast<std::int64_t>(envelope.size()) - 100) +
           " bytes remaining to read"},
      {"manifest response withheld",
       {{.kind = FaultKind::Stall, .target = ".json", .at = Fault::kBeforeResponse}},
       1,
       "download stopped receiving data"},
      {"manifest answered with garbage",
       {{.kind = FaultKind::Garbage, .target = ".json"}},
       1,
       manifestGet + "Received HTTP/0.9 when not allowed"},
      {"manifest signature corrupted",
       {{.kind = FaultKind::Corrupt, .target = ".json", .offsets = {signatureAt}}},
       1,
       kSignatureInvalid},
      {"manifest trickled",
       {{.kind = FaultKind::Trickle, .target = ".json", .trickleBytes = 64}},
       1,
       ""},
      {"object reset once", {{.kind = FaultKind::Reset, .target = noiseObj, .at = 300'000}}, 1, ""},
      {"object reset on every attempt",
       {{.kind = FaultKind::Reset, .target = noiseObj, .nth = every, .at = 200'000}},
       kDownloadAttempts,
       noiseDownload + noiseGet + "Recv failure: Connection reset by peer"},
      // Each attempt resumes where the last one ended: three pieces arrive.
      {"object cut short on every attempt",
       {{.kind = FaultKind::Truncate, .target = noiseObj, .nth = every, .at = 200'000}},
       kDownloadAttempts,
       noiseDownload + noiseGet + "transfer closed with " + std::to_string(noiseSize - 600'000) +
           " bytes remaining to read"},
      {"object stalled for good on every attempt",
       {{.kind = FaultKind::Stall, .target = noiseObj, .nth = every, .at = 100'000}},
       kDownloadAttempts,
       noiseDownload + "download stopped receiving data"},
      {"object stalled for less than the idle period",
       {{.kind = FaultKind::Stall, .target = noiseObj, .at = 50'000, .stallFor = 300ms}},
       1,
       ""},
      {"object corrupted once",
       {{.kind = FaultKind::Corrupt, .target = noiseObj, .offsets = {1000, noiseSize - 1}}},
       1,
       ""},
      {"object corrupted on every attempt",
       {{.kind = FaultKind::Corrupt, .target = noiseObj, .nth = every, .offsets = {noiseSize / 2}}},
       kDownloadAttempts,
       noiseDownload + "download verification failed"},
      {"object answered with garbage", {{.kind = FaultKind::Garbage, .target = noiseObj}}, 1, ""},
      // The whole file is downloaded in its place.
      {"patch corrupted on every attempt",
       {{.kind = FaultKind::Corrupt, .target = patchObj, .nth = every, .offsets = {10}}},
       kDownloadAttempts,
       ""},
      {"third object request cut short",
       {{.kind = FaultKind::Truncate, .target = kObjectsUrlPath, .nth = 3, .at = 10}},
       1,
       ""},
      {"object trickled",
       {{.kind = FaultKind::Trickle, .target = noiseObj, .trickleBytes = 4096}},
       1,
       ""},
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path root = install("net-" + std::to_string(i));
    const std::string state = test::readAll(root / "updates/current.json");
    proxy_->schedule(c.faults);
    const std::size_t first = proxy_->requests().size();
    auto dir = update(root);
    const auto run = requestsFrom(first);
    int strikes = 0;
    for (const auto& r : run) strikes += r.struck ? 1 : 0;
    EXPECT_EQ(strikes, c.strikes);
    if (c.error.empty()) {
      if (dir) {
        EXPECT_EQ(*dir, root / "updates/releases/2.0");
      } else {
        ADD_FAILURE() << dir.error().text();
      }
    } else if (dir) {
      ADD_FAILURE() << "completed";
    } else {
      EXPECT_EQ(dir.error().text(), c.error);
    }
    EXPECT_EQ(soundVersion(root), c.error.empty() ? "2.0" : "1.0");
    if (!c.error.empty()) {
      EXPECT_EQ(test::readAll(root / "updates/current.json"), state) << "state changed";
    }
    expectResumedInRun(run);
    expectNextRunCompletes(root, c.error.empty());
  }
}

TEST_F(Faults, FullDiskLeavesThePreviousReleaseInForce) {
  struct Case {
    std::string name;
    std::string under;                  // below the root: where the disk is full
    std::vector<std::string> condition; // how, in the preloaded library's variables
    std::string error;                  // empty: the run completes; "#" stands for a number
  };
  const std::string noisePart = fetched("data/noise.bin") + kPartSuffix;
  const std::vector<Case> cases = {
      {"object download",
       "updates/objects/",
       {"VARNOK_ENOSPC_BYTES=200000"},
       "download data/noise.bin: write @/updates/objects/" + noisePart +
           ": No space left on device"},
      {"archive build",
       "updates/releases/",
       {"VARNOK_ENOSPC_BYTES=100000"},
       "write @/updates/releases/.install-#/data.zip: No space left on device"},
      {"switch to the new release",
       "updates/releases/2.0",
       {"VARNOK_ENOSPC_RENAME=1"},
       "rename @/updates/releases/.install-#: No space left on device"},
      {"state write",
       "updates/.pending-",
       {"VARNOK_ENOSPC_CALL=1"},
       "write @/updates/.pending-#: No space left on device"},
      {"state flush",
       "updates/.pending-",
       {"VARNOK_ENOSPC_SYNC=1"},
       "sync @/updates/.pending-#: No space left on device"},
      // Logging never fails a run.
      {"launcher log", "updates/launcher.log", {"VARNOK_ENOSPC_CALL=1"}, ""},
  };

  // The environment of the probe, with its own sanitizer runtime (if any) loaded after the
  // preloaded library.
  std::vector<std::string> plain;
  bool asan = false;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.starts_with("ASAN_OPTIONS=")) {
      v += ":verify_asan_link_order=0";
      asan = true;
    }
    plain.push_back(v);
  }
  if (!asan) plain.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  const fs::path preload = test::program("enospc_preload.so");
  ASSERT_TRUE(fs::exists(preload)) << preload;

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path root = install("disk-" + std::to_string(i));
    const std::string state = test::readAll(root / "updates/current.json");
    const fs::path struck = tmp_ / ("enospc-" + std::to_string(i) + ".log");
    std::vector<std::string> env = plain;
    env.push_back("LD_PRELOAD=" + preload.string());
    env.push_back("VARNOK_ENOSPC_PREFIX=" + (root / c.under).string());
    env.push_back("VARNOK_ENOSPC_LOG=" + struck.string());
    env.insert(env.end(), c.condition.begin(), c.condition.end());
    proxy_->schedule({});
    const auto r =
        test::run(test::program("update-probe"), {root.string(), proxy_->origin()}, {env, {}});
    EXPECT_TRUE(fs::exists(struck)) << "the disk never filled up";
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      // The root becomes "@" and the random numbers in names below it "#".
      std::string got = r.err;
      if (const auto at = got.find(root.string()); at != std::string::npos)
        got.replace(at, root.string().size(), "@");
      got = std::regex_replace(got, std::regex(R"(-\d+([:/]))"), "-#$1");
      EXPECT_EQ(got, c.error + "\n");
    }
    EXPECT_EQ(soundVersion(root), c.error.empty() ? "2.0" : "1.0");
    if (!c.error.empty()) {
      EXPECT_EQ(test::readAll(root / "updates/current.json"), state) << "state changed";
    }
    expectNextRunCompletes(root, c.error.empty(), plain);
  }
}

} // namespace
} // namespace varnok
