/*
 * Tests `readUpTo`, which reads a file up to a byte cap, hands each piece read to a callback and
 * returns all the text it read.
 */
#include "common/files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>

#include <fstream>
#endif

#include "tests/support/fixtures.hpp"

namespace varnok {
namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Adding i / 251 shifts the bytes every 251 positions, so the content has no short repeating
  // period that could hide a misplaced piece.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

TEST(ReadUpTo, ReadsAtMostTheCapAndShowsEveryPieceOnce) {
  test::TempDir dir;
  const std::string data = pattern((3 << 20) + 5); // pieces of 1 MiB and a short tail
  dir.write("f", data);
  const auto size = static_cast<std::int64_t>(data.size());
  // The caps sit just above, at and just below the size, at exactly 1 MiB, and at 0.
  for (std::int64_t cap : {size + 1, size, size - 1, std::int64_t{1} << 20, std::int64_t{0}}) {
    SCOPED_TRACE(cap);
    std::string seen;
    auto r =
        readUpTo(dir / "f", cap, [&](std::span<const char> p) { seen.append(p.data(), p.size()); });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, data.substr(0, static_cast<std::size_t>(std::min(cap, size))));
    // The pieces the callback sees join to exactly the returned text, so no piece is skipped or
    // repeated.
    EXPECT_EQ(seen, *r);
  }
  // A null callback is accepted, and a missing file reports `notFound`.
  EXPECT_TRUE(readUpTo(dir / "missing", 10, nullptr).error().notFound());
}

#ifndef _WIN32
// A source whose size is unknown beforehand (a pipe reports 0) is read to its end all the same.
TEST(ReadUpTo, GrowsPastTheExpectedSize) {
  test::TempDir dir;
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string data = pattern((2 << 20) + 77);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread.
  // It is joined after the read finishes.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << data; });
  auto r = readUpTo(fifo, 1 << 30, nullptr);
  writer.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, data);
}
#endif

} // namespace
} // namespace varnok
