// Object downloads against nginx serving a directory of objects, the way the update service is
// hosted: its own answers to whole and ranged requests, not the scripted ones.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/crypto.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"
#include "game-updater/objects.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/nginx.hpp"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 13 + i / 509) % 23);
  return s;
}

class ObjectsFromNginx : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::Nginx::installed()) GTEST_SKIP() << "no " << test::Nginx::kProgram;
    fs::create_directories(tmp_ / "site/downloads/updates/objects");
    fs::create_directories(tmp_ / "nginx");
    nginx_ = std::make_unique<test::Nginx>(tmp_ / "site", tmp_ / "nginx");
    engine_.Root = tmp_ / "root";
    engine_.Origin = nginx_->origin();
    engine_.IdleTimeout = 20s;
    auto client = HttpClient::create(ProxyConfig{});
    ASSERT_TRUE(client) << client.error().text();
    engine_.Client = *client;
  }

  // Puts content on the server under `name`, by default its hash; the path nginx serves.
  std::string publish(std::string_view content, std::string name = {}) {
    if (name.empty()) name = hash(content);
    tmp_.write("site/downloads/updates/objects/" + name, content);
    return "/downloads/updates/objects/" + name;
  }
  fs::path cache() const { return engine_.Root / "updates" / "objects"; }
  void writePart(const std::string& sha, std::string_view content) {
    tmp_.write("root/updates/objects/" + sha + kPartSuffix, content);
  }

  test::TempDir tmp_;
  std::unique_ptr<test::Nginx> nginx_;
  Engine engine_;
};

TEST_F(ObjectsFromNginx, FreshObjectArrivesWholeAndResumedOneAsTheRest) {
  const std::string fresh = pattern(300'000, 'a');
  const std::string resumed = pattern(250'001, 'A');
  const File freshFile{hash(fresh), static_cast<std::int64_t>(fresh.size()), {}};
  const File resumedFile{hash(resumed), static_cast<std::int64_t>(resumed.size()), {}};
  const std::string freshUri = publish(fresh);
  const std::string resumedUri = publish(resumed);

  auto got = engine_.downloadObject(freshFile);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, fresh);
  EXPECT_EQ(nginx_->accessLog(1).at(0), "200 \"-\" " + freshUri);

  writePart(resumedFile.SHA256, resumed.substr(0, 100'000));
  got = engine_.downloadObject(resumedFile);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, resumed);
  EXPECT_EQ(nginx_->accessLog(2).at(1), "206 \"bytes=100000-\" " + resumedUri);

  // The cache is private to the user, and holds the two objects, no partial files.
  struct stat st {};
  ASSERT_EQ(::stat(cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((cache() / freshFile.SHA256).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::readAll(cache() / freshFile.SHA256), fresh);
  EXPECT_EQ(test::readAll(cache() / resumedFile.SHA256), resumed);
  EXPECT_FALSE(fs::exists(cache() / (resumedFile.SHA256 + kPartSuffix)));
}

TEST_F(ObjectsFromNginx, SavedPartAtOrPastTheServersEndExpires) {
  // The server's object is shorter than the manifest says, so the saved part reaches its end.
  const std::string content = pattern(1000, '0');
  const File file{hash(content), 2000, {}};
  const std::string uri = publish(content);
  fs::create_directories(cache());
  const fs::path part = cache() / (file.SHA256 + kPartSuffix);
  std::size_t logged = 0;
  for (std::size_t saved : {std::size_t{1000}, std::size_t{1500}}) {
    SCOPED_TRACE(saved);
    writePart(file.SHA256, std::string(saved, 'p'));
    auto r = engine_.downloadPart(file, part);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kRangeExpired);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(nginx_->accessLog(++logged).back(),
              "416 \"bytes=" + std::to_string(saved) + "-\" " + uri);
  }
}

} // namespace
} // namespace varnok
