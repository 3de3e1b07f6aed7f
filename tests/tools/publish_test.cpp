// The publisher against real directories: keys, publish, verify, and the site served by nginx
// to the updater's own download code.
#include "tools/varnok-release/publish.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"
#include "game-updater/install_state.hpp"
#include "game-updater/manifest.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/nginx.hpp"
#include "tools/varnok-release/keys.hpp"
#include "tools/varnok-release/site.hpp"
#include "tools/varnok-release/verify_site.hpp"

namespace varnok::release {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Record-like data, so a small edit leaves most of the file to copy.
std::string records(std::size_t n, char salt) {
  // Appends lines made of record N, forty copies of one letter cycling a..z, and the salt, until
  // the text reaches n bytes. It then cuts the text to exactly n.
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i)
    s += "record " + std::to_string(i) + " " + std::string(40, static_cast<char>('a' + i % 26)) +
         salt + "\n";
  s.resize(n);
  return s;
}

class Publisher : public ::testing::Test {
protected:
  void SetUp() override {
    // Writes the private key to release.key and returns the public key text, which every test then
    // uses to verify the published manifests.
    auto pub = generateKey(tmp_ / "release.key");
    ASSERT_TRUE(pub) << pub.error().text();
    auto key = parsePublicKey(*pub);
    ASSERT_TRUE(key);
    key_ = *key;
  }

  // Replaces the client tree with exactly these files.
  void client(const std::map<std::string, std::string>& files) {
    // Clearing first means a file left out of the map disappears from the next release, as
    // data/gone.txt does.
    fs::remove_all(tmp_ / "client");
    fs::create_directories(tmp_ / "client");
    for (const auto& [name, content] : files) tmp_.write("client/" + name, content);
  }

  Result<PublishSummary> run(const std::string& version, const std::string& channel = "stable") {
    // Site root, channel, version, private key and client tree, in the order PublishOptions takes
    // them.
    PublishOptions o{tmp_ / "site", channel, version, tmp_ / "release.key", tmp_ / "client"};
    return publish(o, quiet_);
  }

  // Reads the channel's envelope and checks its signature against key_. On failure the test is
  // marked failed and an empty Manifest is returned, so the test can carry on.
  Manifest live(const std::string& channel = "stable") {
    auto env = readEnvelope(site().manifest(channel));
    EXPECT_TRUE(env) << env.error().text();
    auto m = verify(env->Payload, env->Signature, key_, channel);
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : Manifest{};
  }

  Site site() const { return Site{tmp_ / "site"}; }

  test::TempDir tmp_;
  PublicKey key_{};
  ProgressDisplay quiet_{stderr, true};
};

TEST_F(Publisher, KeyFileIsPrivateAndNeverReplaced) {
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "release.key").c_str(), &st), 0);
  // Only the owner may read or write the key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto seed = readPrivateKey(tmp_ / "release.key");
  ASSERT_TRUE(seed);
  // The stored seed derives the same public key that generateKey returned.
  EXPECT_EQ(*ed25519PublicKey(*seed), key_);
  EXPECT_EQ(publicKeyText(key_).size(), 44u);
  const std::string before = test::readAll(tmp_ / "release.key");
  // A second generateKey on the same path fails and leaves the file byte for byte as it was.
  EXPECT_FALSE(generateKey(tmp_ / "release.key"));
  EXPECT_EQ(test::readAll(tmp_ / "release.key"), before);
}

TEST_F(Publisher, ReleasesWithObjectsPatchesAndPackagedRelease) {
  const std::string big1 = records(300'000, 'x');
  std::string big2 = big1;
  // Two edits: five bytes replaced at 150,000, then 19 bytes inserted at 20,000. Most of the file
  // can still be copied from big1.
  big2.replace(150'000, 5, "EDIT!");
  big2.insert(20'000, "inserted bytes here");
  auto v1 = test::clientFiles({{"data/big.dat", big1},
                               {"data/gone.txt", "old"},
                               {"layouts/empty.otui", ""},
                               {"data/same.txt", "same"}});
  client(v1);
  auto r1 = run("1.0.0");
  ASSERT_TRUE(r1) << r1.error().text();
  // Seven files: the four listed and those test::clientFiles adds to them.
  EXPECT_EQ(r1->files, 7);
  // The first release has no earlier version to patch from.
  EXPECT_EQ(r1->deltas, 0);

  Manifest m1 = live();
  EXPECT_EQ(m1.Version, "1.0.0");
  for (const auto& [name, content] : v1) {
    ASSERT_TRUE(m1.Files.contains(name)) << name;
    EXPECT_EQ(m1.Files[name].SHA256, hash(content));
    // Objects are stored under the hash of their content.
    EXPECT_EQ(test::readAll(site().object(hash(content))), content) << name;
  }
  // The packaged release: the same envelope, and the archive in the updater's own form.
  const fs::path packaged = site().release("stable", "1.0.0");
  // The packaged release.json is the same signed envelope as the channel manifest.
  EXPECT_EQ(test::readAll(packaged / "release.json"), test::readAll(site().manifest("stable")));
  test::writeArchive(tmp_ / "expected.zip", v1);
  EXPECT_EQ(test::readAll(packaged / "data.zip"), test::readAll(tmp_ / "expected.zip"));

  auto v2 = test::clientFiles({{"data/big.dat", big2},
                               {"data/new.txt", "new"},
                               {"layouts/empty.otui", ""},
                               {"data/same.txt", "same"}});
  client(v2);
  auto r2 = run("1.1.0");
  ASSERT_TRUE(r2) << r2.error().text();
  Manifest m2 = live();
  EXPECT_EQ(m2.Version, "1.1.0");
  EXPECT_FALSE(m2.Files.contains("data/gone.txt"));
  // Only the new contents were stored: big.dat and new.txt, and the patch.
  EXPECT_EQ(r2->objectsWritten, 2);
  EXPECT_EQ(r2->patchesWritten, 1);
  const File& big = m2.Files["data/big.dat"];
  ASSERT_EQ(big.Deltas.size(), 1u);
  EXPECT_EQ(big.Deltas[0].BaseSHA256, hash(big1));
  EXPECT_EQ(big.Deltas[0].BaseSize, static_cast<std::int64_t>(big1.size()));
  // The patch must stay under 2,000 bytes against a 300,000-byte file.
  EXPECT_LT(big.Deltas[0].Size, 2'000);
  // new.txt had no earlier version, so it gets no patch.
  EXPECT_TRUE(m2.Files["data/new.txt"].Deltas.empty());

  auto report = verifySite(site(), "stable", key_, quiet_);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->problems.empty()) << report->problems.front();
  EXPECT_EQ(report->patches, 1);

  // A version is published once per channel; the other channel starts its own history and
  // finds every object already there.
  auto again = run("1.1.0");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "version 1.1.0 is already published on channel stable");
  auto full = run("1.1.0", "stable-full");
  ASSERT_TRUE(full) << full.error().text();
  // Objects are named by content and shared across channels, so the second channel writes none.
  EXPECT_EQ(full->objectsWritten, 0);
  EXPECT_EQ(live("stable-full").Files.size(), m2.Files.size());

  // Damage shows in verify: a content object and the patch.
  const std::string patchSha = big.Deltas[0].SHA256;
  std::string patch = test::readAll(site().object(patchSha));
  // Flips one bit in the middle of the stored patch.
  patch[patch.size() / 2] ^= 1;
  tmp_.write("site/downloads/updates/objects/" + patchSha, patch);
  // The object named by the hash of new.txt now holds different bytes.
  tmp_.write("site/downloads/updates/objects/" + hash("new"), "NEW");
  report = verifySite(site(), "stable", key_, quiet_);
  ASSERT_TRUE(report);
  // Both damaged objects show up: two problems in all.
  EXPECT_EQ(report->problems.size(), 2u);

  // Another key does not verify at all.
  auto other = ed25519PublicKey(test::otherSeed());
  // A wrong key is not a problem listed in the report: the whole verification fails with
  // kSignatureInvalid.
  auto bad = verifySite(site(), "stable", *other, quiet_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kSignatureInvalid);
}

TEST_F(Publisher, RefusesWhatTheUpdaterWouldRefuseBeforeWritingAnything) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> files;
    std::string version, channel, error;
  } rows[] = {
      {"name outside the client folders", test::clientFiles({{"bin/tool.exe", "x"}}), "1", "stable",
       "invalid file: bin/tool.exe"},
      {"backslash in a name", test::clientFiles({{"data/a\\b", "x"}}), "1", "stable",
       "invalid file: data/a\\b"},
      {"required file missing",
       {{"init.lua", "x"}, {"modules/corelib/corelib.otmod", "x"}},
       "1",
       "stable",
       "missing required file modules/game_interface/interface.otmod"},
      {"empty tree", {}, "1", "stable", kManifestInvalid},
      {"bad version", test::clientFiles(), "1/2", "stable", kManifestInvalid},
      {"dot version", test::clientFiles(), "..", "stable", kManifestInvalid},
      {"unknown channel", test::clientFiles(), "1", "beta", "invalid update channel"},
  };
  // Each row must fail with its exact message and leave no site directory behind, so validation
  // runs before anything is written.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    client(row.files);
    auto r = run(row.version, row.channel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), row.error);
    EXPECT_FALSE(fs::exists(tmp_ / "site"));
  }

  // Sizes: one byte over the file limit (a sparse file), and a link, which is not followed.
  client(test::clientFiles());
  tmp_.write("client/data/huge.bin", "");
  // resize_file makes a sparse file of kMaxFileSize + 1 bytes without writing them.
  fs::resize_file(tmp_ / "client/data/huge.bin", kMaxFileSize + 1);
  auto huge = run("1");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "invalid file: data/huge.bin");
  client(test::clientFiles());
  fs::create_directories(tmp_ / "client/data");
  // The link points at the private key. Publishing must refuse it by its name rather than copy
  // what it points to.
  fs::create_symlink(tmp_ / "release.key", tmp_ / "client/data/key");
  auto link = run("1");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "invalid file: data/key");
  EXPECT_FALSE(fs::exists(tmp_ / "site"));
}

// A published site served by nginx, fetched by the updater's own download code.
TEST_F(Publisher, SiteServedByNginxFeedsTheUpdatersDownloads) {
  // Skipped where no nginx program is installed.
  if (!test::Nginx::installed()) GTEST_SKIP() << "no " << test::Nginx::kProgram;
  const std::string data = records(100'000, 'n');
  client(test::clientFiles({{"data/map.bin", data}}));
  ASSERT_TRUE(run("2.0"));
  fs::create_directories(tmp_ / "nginx");
  // nginx serves the published site directory, and its origin becomes the updater's base address.
  test::Nginx nginx(tmp_ / "site", tmp_ / "nginx");
  Engine e;
  e.Root = tmp_ / "install";
  e.Origin = nginx.origin();
  e.IdleTimeout = 20s;
  auto client = HttpClient::create(ProxyConfig{});
  ASSERT_TRUE(client) << client.error().text();
  e.Client = *client;
  // A request for an object by hash and size, with no patches, as for a file the install does not
  // have yet.
  auto got = e.downloadObject(File{hash(data), static_cast<std::int64_t>(data.size()), {}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, data);
}

} // namespace
} // namespace varnok::release
