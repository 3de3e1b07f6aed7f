/*
 * Tests that openRecord accepts or refuses recording text by its line grammar, with the exact
 * message for each refusal, and that the frame index it builds points back into the file. Each
 * case writes its text to r.rec in a fresh TempDir and opens it. Frames holds only the "<" lines,
 * but Duration comes from the last timestamp of any line. Opening stores offsets, and payload or
 * payloads read the digits again later. Because of that, a file cut short or changed after opening
 * fails at read time rather than at open. The limits on line length, payload size and game frame
 * count are each checked at the limit and one past it.
 */
#include "cam-helper/record.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/fixtures.hpp"

namespace varnok::cam {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A payload field of n bytes.
std::string hexOf(std::size_t bytes, char digit = 'a') { return std::string(2 * bytes, digit); }

// Every test in this fixture writes to the same name, r.rec, so a second open overwrites the
// content of the first.
class RecordTest : public ::testing::Test {
protected:
  TempDir dir;
  fs::path write(const std::string& content) { return dir.write("r.rec", content); }
  Result<Record> open(const std::string& content) { return openRecord(write(content)); }
};

// The name field becomes the gtest case name through the lambda passed to
// INSTANTIATE_TEST_SUITE_P, so it must be unique and made of identifier characters.
struct Refused {
  const char* name;
  std::string content;
  std::string message;
};

class RecordRefusedTest : public RecordTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RecordRefusedTest, FailsWithItsMessage) {
  auto r = open(GetParam().content);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), GetParam().message);
}

// Built from the constant so that the LargestTime case sits exactly on the limit, with BeyondYear
// one past it.
const std::string kMaxMillis = std::to_string(kMaxRecordingMillis);

// Refusals are by message: a file with only ">" lines, or none at all, has no game frames, and a
// blank or white-space-only line is refused wherever it appears, last line included. Overflow is
// one past the int64 maximum. A timestamp below the one before it is refused even across
// directions, as in the Decreasing case.
INSTANTIATE_TEST_SUITE_P(
    Grammar, RecordRefusedTest,
    ::testing::Values(Refused{"Empty", "", kNoGameFrames},
                      Refused{"OnlyClientLines", "> 0 aa\n> 5 bb\n", kNoGameFrames},
                      Refused{"BlankLineInside", "< 0 aa\n\n< 1 bb\n", kInvalidRecordingLine},
                      Refused{"BlankLastLine", "< 0 aa\n\n", kInvalidRecordingLine},
                      Refused{"BlankCrLfLine", "< 0 aa\r\n\r\n", kInvalidRecordingLine},
                      Refused{"WhiteSpaceOnly", "< 0 aa\n \t \n", kInvalidRecordingLine},
                      Refused{"TwoFields", "< 0\n", kInvalidRecordingLine},
                      Refused{"FourFields", "< 0 aa bb\n", kInvalidRecordingLine},
                      Refused{"NotDecimal", "< 0x10 aa\n", kInvalidRecordingTimestamp},
                      Refused{"Fraction", "< 1.5 aa\n", kInvalidRecordingTimestamp},
                      Refused{"Exponent", "< 1e3 aa\n", kInvalidRecordingTimestamp},
                      Refused{"SignOnly", "< + aa\n", kInvalidRecordingTimestamp},
                      Refused{"Overflow", "< 9223372036854775808 aa\n", kInvalidRecordingTimestamp},
                      Refused{"NegativeFirst", "< -1 aa\n", kInvalidRecordingTimestamp},
                      Refused{"Decreasing", "< 10 aa\n> 9 bb\n", kInvalidRecordingTimestamp},
                      Refused{"BeyondYear",
                              "< " + std::to_string(kMaxRecordingMillis + 1) + " aa\n",
                              kInvalidRecordingTimestamp},
                      Refused{"BadDirection", "<< 0 aa\n", kInvalidFrameDirection},
                      Refused{"WordDirection", "in 0 aa\n", kInvalidFrameDirection},
                      // The time is checked before the direction, the direction before the payload.
                      Refused{"BadDirectionNegativeTime", "x -1 aa\n", kInvalidRecordingTimestamp},
                      Refused{"BadDirectionBadPayload", "x 0 zz\n", kInvalidFrameDirection},
                      Refused{"BadTimeBadPayload", "< y zz\n", kInvalidRecordingTimestamp},
                      Refused{"OddDigits", "< 0 abc\n", kInvalidFramePayload},
                      Refused{"NotHex", "< 0 zz\n", kInvalidFramePayload},
                      Refused{"ClientPayloadChecked", "< 0 aa\n> 1 a\n", kInvalidFramePayload},
                      Refused{"PayloadTooLong", "< 0 " + hexOf(kMaxFramePayload + 1) + "\n",
                              kInvalidFramePayload},
                      // A fault on a later line fails the whole recording.
                      Refused{"LaterFault", "< 0 aa\n< 1 bb\n< 2 b\n", kInvalidFramePayload}),
    [](const auto& info) { return info.param.name; });

// The expected frame count covers "<" lines only, and the expected duration is the largest
// timestamp read. For example, DurationFromClientLine gives 1 frame but a duration of 90.
struct Accepted {
  const char* name;
  std::string content;
  std::size_t frames;
  std::int64_t duration;
};

class RecordAcceptedTest : public RecordTest, public ::testing::WithParamInterface<Accepted> {};

TEST_P(RecordAcceptedTest, OpensWithItsFramesAndDuration) {
  auto r = open(GetParam().content);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Frames.size(), GetParam().frames);
  EXPECT_EQ(r->Duration, GetParam().duration);
}

// SignedTime shows that "-0" passes, so the first-time check refuses negative values, not the
// minus sign. The last three cases show that tabs, vertical tab, form feed, stray CRs and
// multi-byte UTF-8 spaces all separate fields.
INSTANTIATE_TEST_SUITE_P(
    Grammar, RecordAcceptedTest,
    ::testing::Values(Accepted{"NoLastLineEnd", "< 0 aa\n< 7 bb", 2, 7},
                      Accepted{"SameTimeTwice", "< 5 aa\n< 5 bb\n", 2, 5},
                      Accepted{"DurationFromClientLine", "< 5 aa\n> 90 bb\n", 1, 90},
                      Accepted{"LargestTime", "< " + kMaxMillis + " aa\n", 1, kMaxRecordingMillis},
                      Accepted{"SignedTime", "< +0 aa\n< -0 bb\n< +12 cc\n", 3, 12},
                      Accepted{"UpperCaseHex", "< 0 AbCdEF\n", 1, 0},
                      Accepted{"LargestPayload", "< 0 " + hexOf(kMaxFramePayload) + "\n", 1, 0},
                      Accepted{"BlanksAndTabs", " \t<  \t 3\t\t aa  \t\n", 1, 3},
                      Accepted{"OtherWhiteSpace", "<\v4\f aa\r\r\n", 1, 4},
                      Accepted{"UnicodeSpaces",
                               "<\xC2\xA0"
                               "4\xE3\x80\x80"
                               "aa\xE2\x80\x83\n",
                               1, 4}),
    [](const auto& info) { return info.param.name; });

// The index points at the payload's first digit whatever the line ends and separators, and
// reading a frame back yields its bytes.
TEST_F(RecordTest, FramesPointAtTheirPayloads) {
  // The ">" line and the extra blanks and tab vary the separators, and only the three "<" lines
  // become frames.
  const std::vector<std::string> lines = {"< 0 0102", ">  3 ff", "\t< 3   a0b1c2", "< 40 DEAD"};
  for (const std::string eol : {"\n", "\r\n"}) {
    std::string content;
    for (const auto& l : lines) content += l + eol;
    auto r = open(content);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->Frames.size(), 3u);
    const std::vector<std::pair<std::int64_t, Bytes>> want = {
        {0, {0x01, 0x02}}, {3, {0xa0, 0xb1, 0xc2}}, {40, {0xde, 0xad}}};
    for (std::size_t i = 0; i < want.size(); ++i) {
      const Frame& f = r->Frames[i];
      EXPECT_EQ(f.Millis(), want[i].first);
      // Length counts hex digits, so "a0b1c2" gives 6.
      EXPECT_EQ(f.Length(), static_cast<int>(2 * want[i].second.size()));
      auto bytes = r->payload(f);
      ASSERT_TRUE(bytes) << bytes.error().text();
      EXPECT_EQ(*bytes, want[i].second) << "frame " << i << " with line end " << eol.size();
    }
    // With "\n": frame 0 starts at 4, after "< 0 ". Frame 1 starts at 9 + 8 + 7 = 24, past the
    // first two lines and "\t< 3   ". That gives 24 - 4 = 20, which equals 8 + 1 + 7 + 1 + 3.
    EXPECT_EQ(
        r->Frames[1].Offset() - r->Frames[0].Offset(),
        static_cast<std::int64_t>(lines[0].size() + eol.size() + lines[1].size() + eol.size() + 3));
  }
}

// The error text shows that kMaxRecordingLine is 131072 bytes. Passing the same total with and
// without a trailing newline checks that the newline is counted in the line length.
TEST_F(RecordTest, LongestLineIsReadAndOneMoreByteFails) {
  const std::string head = "< 1 " + hexOf(kMaxFramePayload);
  // Padding after the payload is white space, so the line length is set without other faults.
  auto line = [&](std::size_t total, bool lineEnd) {
    std::string l = head + std::string(total - head.size() - (lineEnd ? 1 : 0), ' ');
    return lineEnd ? l + "\n" : l;
  };
  const std::string first = "< 0 00\n";
  for (bool lineEnd : {true, false}) {
    auto ok = open(first + line(kMaxRecordingLine, lineEnd));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->Frames.size(), 2u);
    // The offset is the first line plus 4, the length of "< 1 ".
    EXPECT_EQ(ok->Frames[1].Offset(), static_cast<std::int64_t>(first.size() + 4));
    auto bytes = ok->payload(ok->Frames[1]);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), kMaxFramePayload);

    auto tooLong = open(first + line(kMaxRecordingLine + 1, lineEnd));
    ASSERT_FALSE(tooLong);
    EXPECT_NE(tooLong.error().text().find("longer than 131072 bytes"), std::string::npos)
        << tooLong.error().text();
  }
}

// Each "< 0 00\n" line is 7 bytes, hence the reserve.
TEST_F(RecordTest, FrameLimit) {
  std::string content;
  content.reserve(kMaxGameFrames * 7 + 16);
  for (std::size_t i = 0; i < kMaxGameFrames; ++i) content += "< 0 00\n";
  content += "> 1 00\n"; // client lines do not count
  auto full = open(content);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->Frames.size(), kMaxGameFrames);
  // Capacity equal to the frame count means the index vector is allocated at its exact size and
  // not grown.
  EXPECT_EQ(full->Frames.capacity(), kMaxGameFrames); // no spare index memory
  // Closed before the next open rewrites r.rec under this record.
  full->close();

  auto over = open(content + "< 2 00\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), kTooManyFrames);
}

TEST_F(RecordTest, MissingFileIsTheSystemError) {
  auto r = openRecord(dir / "missing.rec");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().notFound()) << r.error().text();
  EXPECT_NE(r.error().text().find("missing.rec"), std::string::npos);
}

// A frame is read from the file when it is sent; a file cut short meanwhile is an error.
TEST_F(RecordTest, PayloadOfAFileCutShortFails) {
  const auto path = write("< 0 aa\n< 1 bbcc\n");
  auto r = openRecord(path);
  ASSERT_TRUE(r);
  // Keeping 12 bytes leaves "< 0 aa\n< 1 b". Frame 0's digits at 4 and 5 survive, but frame 1
  // needs offsets 11 to 14 and only offset 11 remains.
  fs::resize_file(path, 12);
  EXPECT_TRUE(r->payload(r->Frames[0]));
  EXPECT_FALSE(r->payload(r->Frames[1]));
}

// Frames read back together, in blocks that span many frames and end inside a frame's line,
// give the bytes each frame gives on its own; a digit changed after opening is an error.
TEST_F(RecordTest, FramesReadTogetherMatchFramesReadAlone) {
  std::string content;
  std::vector<Bytes> want;
  // Payload sizes range from 1 to 3000 bytes through (i * 7919) % 3000, and every game line
  // follows a client line. Read blocks therefore cut across both kinds of line.
  for (int i = 0; i < 400; ++i) {
    Bytes b(static_cast<std::size_t>(1 + (i * 7919) % 3000));
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(i * 31 + k);
    content += "> " + std::to_string(i) + " 00\n< " + std::to_string(i) + " " + hexEncode(b) + "\n";
    want.push_back(std::move(b));
  }
  // Ensures the file spans more than two read blocks, so payloads must refill its buffer at least
  // twice.
  ASSERT_GT(content.size(), 2 * static_cast<std::size_t>(Record::kPayloadBlock));
  const fs::path path = write(content);
  auto r = openRecord(path);
  ASSERT_TRUE(r) << r.error().text();
  std::vector<Bytes> got;
  auto all = r->payloads(r->Frames, [&](std::span<const std::uint8_t> p) -> Result<> {
    got.emplace_back(p.begin(), p.end());
    return {};
  });
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(got, want);
  for (std::size_t i : {0, 199, 399}) EXPECT_EQ(*r->payload(r->Frames[i]), want[i]);

  // A caller's failure stops the reading.
  int calls = 0;
  // The callback's own error comes back unchanged, and no frame is delivered after it.
  auto stopped = r->payloads(r->Frames, [&](std::span<const std::uint8_t>) -> Result<> {
    return ++calls == 3 ? fail("enough") : Result<>{};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "enough");
  EXPECT_EQ(calls, 3);

  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // Writing 'x' over the second hex digit of frame 300 makes that payload invalid after opening.
  f.seekp(r->Frames[300].Offset() + 1);
  f.put('x');
  f.close();
  calls = 0;
  auto bad = r->payloads(r->Frames, [&](std::span<const std::uint8_t>) -> Result<> {
    ++calls;
    return {};
  });
  EXPECT_FALSE(bad);
  // Frames 0 to 299 still reach the callback before the bad digit ends the reading, so calls is
  // 300.
  EXPECT_EQ(calls, 300);
}

} // namespace
} // namespace varnok::cam
