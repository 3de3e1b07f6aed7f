#include "cam-helper/platform.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>

#include "tests/support/file_watch.hpp"
#include "tests/support/fixtures.hpp"

namespace varnok::cam {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readAll;
using test::TempDir;

TEST(RootLockTest, OneHolderAtATime) {
  TempDir dir;
  auto first = lockRoot(dir.path());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(fs::exists(dir / kLockName));
  EXPECT_FALSE(lockRoot(dir.path())); // a second open of the file is refused, even here

  TempDir other; // another directory is another lock
  EXPECT_TRUE(lockRoot(other.path()));

  first->release();
  auto again = lockRoot(dir.path());
  EXPECT_TRUE(again) << again.error().text();
  EXPECT_EQ(readAll(dir / kLockName), ""); // never written
}

TEST(RootLockTest, MissingDirectoryFails) {
  TempDir dir;
  EXPECT_FALSE(lockRoot(dir / "missing"));
}

TEST(WriteWholeTest, ReplacesAndLeavesNoTemporary) {
  TempDir dir;
  const auto p = dir / "cam-bridge.json";
  ASSERT_TRUE(writeWhole(p, "first, longer"));
  ASSERT_TRUE(writeWhole(p, "second"));
  EXPECT_EQ(readAll(p), "second");
  EXPECT_FALSE(fs::exists(dir / "cam-bridge.json.tmp"));
  EXPECT_FALSE(writeWhole(dir / "missing" / "x.json", "data"));
}

#ifdef _WIN32
// Windows refuses to rename over a file that a reader holds open without delete sharing, as
// the C++ streams open files; the engine reads the bridge file that way while the helper starts.
TEST(WriteWholeTest, WaitsForAReaderToLetGoOfTheOldFile) {
  TempDir dir;
  const auto p = dir.write("cam-bridge.json", "stale");
  const auto tmp = dir / "cam-bridge.json.tmp";
  const std::string fresh = "fresh";
  auto tmpComplete = [&] {
    std::error_code ec;
    return fs::file_size(tmp, ec) == fresh.size() && !ec;
  };

  // Held for good: the write fails after its retries and the old file stays.
  {
    std::ifstream reader(p, std::ios::binary);
    ASSERT_TRUE(reader.is_open());
    const auto r = writeWhole(p, fresh);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("rename ", 0), 0u) << r.error().text();
  }
  EXPECT_EQ(readAll(p), "stale");
  fs::remove(tmp);

  // Let go while the write retries: it completes.
  auto reader = std::make_unique<std::ifstream>(p, std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  auto writing = std::async(std::launch::async, [&] { return writeWhole(p, fresh); });
  ASSERT_TRUE(test::waitForChange(dir.path(), tmpComplete, 120s));
  // The rename is refused from here on; the write must still be trying when the reader goes.
  EXPECT_EQ(writing.wait_for(kReplaceRetryFor / 4), std::future_status::timeout);
  reader.reset();
  const auto r = writing.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readAll(p), fresh);
  EXPECT_FALSE(fs::exists(tmp));
}
#endif

TEST(FileTest, ReadsAtOffsetsAndTruncates) {
  TempDir dir;
  const auto p = dir.write("r.rec", "0123456789");
  EXPECT_TRUE(File::open(dir / "missing", false).error().notFound());
  auto f = File::open(p, true);
  ASSERT_TRUE(f) << f.error().text();
  char buf[8] = {};
  auto got = f->readAt(buf, 4, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "3456");
  got = f->readAt(buf, 8, 7); // short only at the end
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "789");
  ASSERT_TRUE(f->truncate(5));
  EXPECT_EQ(*f->size(), 5);
  f->close();
  EXPECT_EQ(readAll(p), "01234");
}

TEST(MakePrivateDirsTest, MakesParentsAndAcceptsExisting) {
  TempDir dir;
  ASSERT_TRUE(makePrivateDirs(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(makePrivateDirs(dir / "a" / "b"));
  dir.write("file", "");
  EXPECT_FALSE(makePrivateDirs(dir / "file"));
  EXPECT_FALSE(makePrivateDirs(dir / "file" / "below"));
}

} // namespace
} // namespace varnok::cam
