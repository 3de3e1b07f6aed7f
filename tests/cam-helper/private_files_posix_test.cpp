// The records directory and its files are private to the player.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cam-helper/helper.hpp"
#include "cam-helper/platform.hpp"
#include "cam-helper/sessions.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/file_watch.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/process.hpp"

namespace varnok::cam {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(ModesTest, PrivateFilesAndDirectories) {
  TempDir dir;
  ASSERT_TRUE(makePrivateDirs(dir / "a" / "b"));
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);

  auto lock = lockRoot(dir / "a");
  ASSERT_TRUE(lock);
  EXPECT_EQ(modeOf(dir / "a" / kLockName), 0600u);

  // A file left with other permissions is made private when it is written again.
  const auto bridge = dir.write("a/cam-bridge.json.tmp", "old");
  ::chmod(bridge.c_str(), 0644);
  ASSERT_TRUE(writeWhole(dir / "a" / "cam-bridge.json", "{}"));
  EXPECT_EQ(modeOf(dir / "a" / "cam-bridge.json"), 0600u);

  Session s;
  s.ID = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(saveSession(dir / "a", s));
  EXPECT_EQ(modeOf(dir / "a" / (s.ID + ".json")), 0600u);
}

// The program makes a missing records directory, parents included, private. (Only here: the
// Windows file watch of the tests does not report new directories, so a test there cannot wait
// for one.)
TEST(ModesTest, HelperMakesItsDirectory) {
  using namespace std::chrono_literals;
  TempDir dir;
  test::RunOptions o;
  o.workingDir = dir.path();
  test::ChildProcess helper(test::program("cam-helper"),
                            {"-root", "a/b/records", "-bridge", kBridgeName}, o);
  fs::path at = dir.path();
  for (const char* part : {"a", "b", "records", kBridgeName}) {
    const fs::path next = at / part;
    ASSERT_TRUE(test::waitForChange(
        at, [&] { return fs::exists(next); }, 60s))
        << next;
    at = next;
  }
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a" / "b" / "records"), 0700u);
  EXPECT_EQ(modeOf(dir / "a" / "b" / "records" / kBridgeName), 0600u);
}

} // namespace
} // namespace varnok::cam
