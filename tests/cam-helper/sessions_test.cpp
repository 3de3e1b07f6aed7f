/*
 * Exercises the session store, where each session is a pair of files in one directory: `<id>.json`
 * metadata and an `<id>.rec` recording. `saveSession` writes the metadata and `loadSessions` reads
 * the pairs back. The `StoreTest` fixture gives each test a fresh temporary directory, plus
 * helpers that write both files, list the sessions and check file names. The tests follow a
 * session through its life: JSON encoding and lenient decoding, listing order and which files
 * count as a session, retention and pruning, finishing an open session, and start-up recovery that
 * cuts a half-written recording and marks the session interrupted. Retention and recovery run as
 * parameter tables, and each case's `name` labels it.
 */
#include "cam-helper/sessions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cam-helper/record.hpp"
#include "tests/support/fixtures.hpp"

namespace varnok::cam {
namespace {

namespace fs = std::filesystem;
using test::readAll;
using test::TempDir;

// The n-th id: 32 hex digits that sort as n does.
std::string idOf(int n) {
  // "%032x" zero-pads n to 32 lowercase hex digits, so text order matches numeric order for
  // non-negative n: 0xab ends in "ab" and sorts after 0xaa's "aa". The 33rd byte holds the
  // terminator.
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// `Started` is in milliseconds, as the `nowMillis()` arithmetic in the finish tests shows. The
// retention tests pass "c0", "c1" and so on as `character` to set each session's owner.
Session sessionOf(int n, std::int64_t started, std::string character = "Knight") {
  Session s;
  s.ID = idOf(n);
  s.Character = std::move(character);
  s.World = "Antica";
  s.Host = "game.example";
  s.Version = 792;
  s.Started = started;
  return s;
}

std::vector<std::string> ids(const std::vector<Session>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

// Each test gets its own `TempDir`, so sessions never leak between tests.
class StoreTest : public ::testing::Test {
protected:
  TempDir dir;
  const fs::path& root() const { return dir.path(); }

  // A session with both files; the recording holds `rec`.
  void add(const Session& s, const std::string& rec = "< 0 aa\n") {
    // An `ASSERT` inside a void helper returns from `add` only, so the calling test keeps running
    // after a failed save.
    ASSERT_TRUE(saveSession(root(), s));
    dir.write(s.ID + ".rec", rec);
  }
  std::vector<Session> list() {
    auto l = loadSessions(root());
    // On failure the error text is reported and an empty list is returned, so later comparisons
    // fail instead of dereferencing an error.
    EXPECT_TRUE(l) << l.error().text();
    return l ? *l : std::vector<Session>{};
  }
  bool exists(const std::string& name) const { return fs::exists(dir / name); }
};

TEST_F(StoreTest, MetadataIsCompactJSONInFieldOrder) {
  Session s = sessionOf(1, 1700000000123);
  s.Duration = 42;
  s.Confirmed = true;
  s.Bytes = 7;
  ASSERT_TRUE(saveSession(root(), s));
  EXPECT_EQ(readAll(dir / (s.ID + ".json")),
            R"({"id":"00000000000000000000000000000001","character":"Knight","world":"Antica",)"
            R"("host":"game.example","version":792,"features":null,"started":1700000000123,)"
            R"("duration":42,"open":false,"confirmed":true,"interrupted":false,"bytes":7})");
  // After a successful save, no `.json.tmp` file is left in the directory.
  EXPECT_FALSE(exists(s.ID + ".json.tmp"));

  // An unset `Features` encodes as null, while an empty vector gives [], so the optional keeps the
  // two cases apart.
  s.Features = std::vector<std::int32_t>{};
  EXPECT_NE(sessionJSON(s).find(R"("features":[],)"), std::string::npos);
  s.Features = std::vector<std::int32_t>{-1, 2147483647};
  EXPECT_NE(sessionJSON(s).find(R"("features":[-1,2147483647],)"), std::string::npos);
}

// Keys match whatever their letter case ("ID", "OPEN"), unknown keys are ignored, and a null
// inside the features array decodes as 0.
TEST_F(StoreTest, DecodingIsLenient) {
  auto v = json::parse(R"({"ID":"a","Character":"x","character":"y","extra":1,"world":null,)"
                       R"("features":[1,null,3],"OPEN":true})");
  ASSERT_TRUE(v);
  Session s;
  s.World = "kept";
  ASSERT_TRUE(decodeSession(*v, s));
  EXPECT_EQ(s.ID, "a");
  EXPECT_EQ(s.Character, "y"); // the later of two wins
  EXPECT_EQ(s.World, "kept");  // null leaves the field
  EXPECT_EQ(s.Features, (std::vector<std::int32_t>{1, 0, 3}));
  EXPECT_TRUE(s.Open);

  // Each input fails for a type or range reason: a version one past INT32_MAX, a fractional
  // feature, `started` as a string, `open` as a number, and a top-level array instead of an
  // object.
  for (const char* bad : {R"({"version":2147483648})", R"({"features":[1.5]})",
                          R"({"started":"1"})", R"({"open":1})", "[]"}) {
    auto b = json::parse(bad);
    ASSERT_TRUE(b);
    Session t;
    EXPECT_FALSE(decodeSession(*b, t)) << bad;
  }
}

TEST_F(StoreTest, EmptyDirectoryListsNothing) {
  auto l = loadSessions(root());
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
}

// All three entry points report failure for a missing directory instead of treating it as empty.
TEST_F(StoreTest, MissingDirectoryFails) {
  EXPECT_FALSE(loadSessions(dir / "missing"));
  EXPECT_FALSE(prune(dir / "missing", {}));
  EXPECT_FALSE(recoverSessions(dir / "missing"));
}

// Sessions sort by `Started` descending, then by ID descending on ties. Started 300 gives 2 before
// 1, started 200 gives 0xab before 0xaa, and 3 comes last at 100.
TEST_F(StoreTest, NewestFirstThenLargerID) {
  add(sessionOf(3, 100));
  add(sessionOf(1, 300));
  add(sessionOf(2, 300));
  add(sessionOf(0xab, 200));
  add(sessionOf(0xaa, 200));
  EXPECT_EQ(ids(list()),
            (std::vector<std::string>{idOf(2), idOf(1), idOf(0xab), idOf(0xaa), idOf(3)}));
}

// The stored `Bytes` of 999 is ignored. The listing reports 16, the file's length: 9 bytes for "<
// 0 aabb\n" plus 7 for "> 1 cc\n".
TEST_F(StoreTest, ListingSizesAreTheRecordingsCurrentSizes) {
  Session s = sessionOf(1, 1);
  s.Bytes = 999;
  add(s, "< 0 aabb\n> 1 cc\n");
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Bytes, 16);
}

// Only a pair of files in order is a session; everything else is left alone.
TEST_F(StoreTest, OnlyCompletePairsAreListed) {
  add(sessionOf(1, 1));
  ASSERT_TRUE(saveSession(root(), sessionOf(2, 2))); // no recording
  dir.write(idOf(3) + ".rec", "< 0 aa\n");           // no metadata
  dir.write(idOf(4) + ".json", "{not json");
  dir.write(idOf(4) + ".rec", "< 0 aa\n");
  dir.write(idOf(5) + ".json", sessionJSON(sessionOf(6, 5))); // names another id
  dir.write(idOf(5) + ".rec", "< 0 aa\n");
  ASSERT_TRUE(saveSession(root(), sessionOf(7, 7))); // recording is a directory
  fs::create_directory(dir / (idOf(7) + ".rec"));
  fs::create_directory(dir / (idOf(8) + ".json"));  // metadata name on a directory
  dir.write(idOf(9), sessionJSON(sessionOf(9, 9))); // no extension counts as metadata
  dir.write(idOf(9) + ".rec", "< 0 aa\n");
  dir.write("short.json", sessionJSON(sessionOf(10, 10)));
  dir.write(idOf(11) + ".json.tmp", sessionJSON(sessionOf(11, 11)));
  dir.write(idOf(11) + ".rec", "< 0 aa\n");

  // Only sessions 1 and 9 form valid pairs. Session 9 comes first because it started at 9, after
  // session 1.
  EXPECT_EQ(ids(list()), (std::vector<std::string>{idOf(9), idOf(1)}));

  // Pruning sees the same sessions, so the orphans stay even though nothing keeps them.
  ASSERT_TRUE(prune(root(), {}));
  // With an empty keep argument, both closed unconfirmed sessions lose both of their files.
  EXPECT_FALSE(exists(idOf(1) + ".rec"));
  EXPECT_FALSE(exists(idOf(9)));
  for (const auto& name : {idOf(2) + ".json", idOf(3) + ".rec", idOf(4) + ".json",
                           idOf(5) + ".json", idOf(7) + ".json", idOf(11) + ".json.tmp"})
    EXPECT_TRUE(exists(name)) << name;
}

TEST_F(StoreTest, RecordingLinkIsNotASession) {
  add(sessionOf(1, 1));
  ASSERT_TRUE(saveSession(root(), sessionOf(2, 2)));
  std::error_code ec;
  // The link makes session 2's recording point at session 1's file. The listing must reject it
  // even though the target is valid.
  fs::create_symlink(dir / (idOf(1) + ".rec"), dir / (idOf(2) + ".rec"), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  EXPECT_EQ(ids(list()), (std::vector<std::string>{idOf(1)}));
}

TEST_F(StoreTest, UnreadableMetadataFailsTheListing) {
  add(sessionOf(1, 1));
  std::error_code ec;
  fs::create_symlink(dir / "nowhere", dir / (idOf(2) + ".json"), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  // A dangling metadata link fails the whole listing, unlike malformed JSON, which is only
  // skipped.
  EXPECT_FALSE(loadSessions(root()));
}

// Retention over a list sorted newest first. Each entry: owner index, confirmed, interrupted,
// open; the expected kept positions.
struct Retention {
  const char* name;
  std::vector<std::tuple<int, bool, bool, bool>> sessions;
  std::set<int> kept;
};

class RetentionTest : public ::testing::TestWithParam<Retention> {};

// Session n starts at 1000 - n, so the list is already newest first. Each owner index becomes the
// character name "c<owner>", and `retained` returns the set of IDs kept.
TEST_P(RetentionTest, KeepsTheRightSessions) {
  std::vector<Session> list;
  int n = 0;
  for (auto [owner, confirmed, interrupted, open] : GetParam().sessions) {
    Session s = sessionOf(n, 1000 - n, "c" + std::to_string(owner));
    s.Confirmed = confirmed;
    s.Interrupted = interrupted;
    s.Open = open;
    list.push_back(s);
    ++n;
  }
  std::set<std::string> want;
  for (int k : GetParam().kept) want.insert(idOf(k));
  EXPECT_EQ(retained(list), want);
}

std::vector<std::tuple<int, bool, bool, bool>> confirmedOf(std::vector<int> owners) {
  std::vector<std::tuple<int, bool, bool, bool>> out;
  for (int o : owners) out.emplace_back(o, true, false, false);
  return out;
}

// The tables show the limits by example. One owner keeps its six newest of eight. In
// TenOfAThenOneOfB the lone second-owner session, at position 10, survives. In
// TwoPerOwnerBeyondSix the second owner's third session, at position 8, is dropped.
INSTANTIATE_TEST_SUITE_P(
    Store, RetentionTest,
    ::testing::Values(
        Retention{"EightOfOneOwner", confirmedOf({0, 0, 0, 0, 0, 0, 0, 0}), {0, 1, 2, 3, 4, 5}},
        Retention{"EightOwners", confirmedOf({0, 1, 2, 3, 4, 5, 6, 7}), {0, 1, 2, 3, 4, 5, 6, 7}},
        Retention{"TenOfAThenOneOfB",
                  confirmedOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                  {0, 1, 2, 3, 4, 5, 10}},
        Retention{"TwoPerOwnerBeyondSix",
                  confirmedOf({0, 0, 0, 0, 0, 0, 1, 1, 1}),
                  {0, 1, 2, 3, 4, 5, 6, 7}},
        Retention{"InterruptedCountsLikeConfirmed",
                  {{0, false, true, false},
                   {0, false, true, false},
                   {0, true, false, false},
                   {0, true, false, false},
                   {0, false, true, false},
                   {0, true, true, false},
                   {0, false, true, false}},
                  {0, 1, 2, 3, 4, 5}},
        Retention{"ClosedUnconfirmedGoes", {{0, false, false, false}}, {}},
        Retention{"OpenStays", {{0, false, false, true}, {1, false, false, true}}, {0, 1}},
        // An open confirmed session is kept past every limit, and still counts.
        Retention{"OpenConfirmedBeyondLimits",
                  {{0, true, false, false},
                   {0, true, false, false},
                   {0, true, false, false},
                   {0, true, false, false},
                   {0, true, false, false},
                   {0, true, false, false},
                   {0, true, false, true},
                   {0, true, false, false}},
                  {0, 1, 2, 3, 4, 5, 6}}),
    [](const auto& info) { return info.param.name; });

// Eight confirmed sessions share one owner, so positions 6 and 7 fall past the six kept.
TEST_F(StoreTest, PruneRemovesWhatIsNotKept) {
  for (int i = 0; i < 8; ++i) {
    Session s = sessionOf(i, 100 - i);
    s.Confirmed = true;
    add(s);
  }
  add(sessionOf(20, 50)); // closed, unconfirmed
  add(sessionOf(21, 40)); // closed, unconfirmed, but being replayed
  Session open = sessionOf(22, 30);
  open.Open = true;
  add(open);
  // The second argument keeps 21, which is closed and unconfirmed, and 7, which is past the
  // owner's limit, so only 6 and 20 are deleted. 22 stays because it is open.
  ASSERT_TRUE(prune(root(), {{idOf(21)}, {idOf(7)}}));
  EXPECT_EQ(ids(list()), (std::vector<std::string>{idOf(0), idOf(1), idOf(2), idOf(3), idOf(4),
                                                   idOf(5), idOf(7), idOf(21), idOf(22)}));
  for (int gone : {6, 20}) {
    EXPECT_FALSE(exists(idOf(gone) + ".rec"));
    EXPECT_FALSE(exists(idOf(gone) + ".json"));
  }
}

// The duration becomes the larger of the last frame's time in the recording and the time elapsed
// since `Started`. Here 3600000 from "> 3600000 bb" beats about 1000 ms of clock time.
TEST_F(StoreTest, FinishTakesTheLongerDurationAndPrunes) {
  Session s = sessionOf(1, nowMillis() - 1000);
  s.Open = true;
  s.Confirmed = true;
  add(s, "< 0 aa\n> 3600000 bb\n"); // an hour recorded, begun a second ago
  add(sessionOf(2, 1));             // closed and unconfirmed: pruned
  ASSERT_TRUE(finishSession(root(), s, false, {}));
  EXPECT_FALSE(s.Open);
  EXPECT_FALSE(s.Interrupted);
  EXPECT_EQ(s.Duration, 3600000);
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Duration, 3600000);
  EXPECT_FALSE(l[0].Open);

  // This recording's last frame is at time 0, so the roughly 5000 ms since `Started` wins.
  Session t = sessionOf(3, nowMillis() - 5000);
  t.Open = true;
  t.Confirmed = true;
  add(t, "< 0 aa\n");
  ASSERT_TRUE(finishSession(root(), t, false, {}));
  EXPECT_GE(t.Duration, 5000); // the clock's is longer here
}

TEST_F(StoreTest, FinishOfABadRecordingLeavesItInterrupted) {
  Session s = sessionOf(1, nowMillis());
  s.Open = true;
  s.Confirmed = true;
  add(s, "> 0 aa\n");
  // The recording's only line starts with '>', and finishing fails with `kNoGameFrames`. The
  // metadata is still saved closed, confirmed and interrupted, as the listing below shows.
  auto r = finishSession(root(), s, false, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNoGameFrames);
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_FALSE(l[0].Open);
  EXPECT_TRUE(l[0].Confirmed);
  EXPECT_TRUE(l[0].Interrupted);
}

// Start-up recovery of a session left open: what its recording holds, what it is cut to.
struct Recovery {
  const char* name;
  std::string rec;
  std::size_t cutTo;
  std::int64_t duration; // -1: the recording does not open, duration and bytes stay
};

// Combines the store fixture with the `Recovery` parameter, so each recovery case gets a fresh
// directory.
class RecoveryTest : public StoreTest, public ::testing::WithParamInterface<Recovery> {};

TEST_P(RecoveryTest, ClosesTheSessionAsInterrupted) {
  Session s = sessionOf(1, 1);
  s.Open = true;
  s.Confirmed = true;
  s.Duration = 0;
  s.Bytes = 0;
  add(s, GetParam().rec);
  ASSERT_TRUE(recoverSessions(root()));

  const auto rec = readAll(dir / (s.ID + ".rec"));
  EXPECT_EQ(rec, GetParam().rec.substr(0, GetParam().cutTo));
  auto meta = json::parse(readAll(dir / (s.ID + ".json")));
  ASSERT_TRUE(meta);
  Session saved;
  ASSERT_TRUE(decodeSession(*meta, saved));
  EXPECT_FALSE(saved.Open);
  EXPECT_TRUE(saved.Interrupted);
  EXPECT_TRUE(saved.Confirmed);
  if (GetParam().duration < 0) {
    EXPECT_EQ(saved.Duration, 0);
    EXPECT_EQ(saved.Bytes, 0);
  } else {
    EXPECT_EQ(saved.Duration, GetParam().duration);
    // The saved metadata records the recording's size before the cut, while the listing measures
    // the file as it now is.
    EXPECT_EQ(saved.Bytes, static_cast<std::int64_t>(GetParam().rec.size())); // before the cut
    auto l = list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].Bytes, static_cast<std::int64_t>(GetParam().cutTo)); // after it
  }
}

// Each line carries twice `kMaxFramePayload` bytes of payload, so one complete line can be longer
// than a single frame payload.
const std::string kLongLine = "< 2 " + std::string(2 * kMaxFramePayload, 'b') + "\n";

// HalfWrittenLastLine cuts to 14, that is 7 + 7 bytes, dropping "< 9 c" and taking duration 5 from
// the last whole line. CrLfKept keeps two 8-byte lines ending in "\r\n", so 16.
// InvalidStaysAsItWas leaves all 14 bytes, but its metadata keeps duration and bytes at 0.
INSTANTIATE_TEST_SUITE_P(
    Store, RecoveryTest,
    ::testing::Values(
        Recovery{"HalfWrittenLastLine", "< 0 aa\n> 5 bb\n< 9 c", 14, 5},
        Recovery{"CrLfKept", "< 0 aa\r\n< 7 bb\r\n< 8", 16, 7},
        Recovery{"EndsWithLineFeed", "< 0 aa\n< 9 bb\n", 14, 9},
        Recovery{"NoLineFeedAtAll", "< 0 aabb", 0, -1}, Recovery{"Empty", "", 0, -1},
        Recovery{"InvalidStaysAsItWas", "< 0 aa\n< x bb\n", 14, -1},
        // More than one window without a line feed: the complete lines before it stay.
        Recovery{"PartialLineLongerThanAWindow",
                 "< 0 aa\n" + kLongLine + "> 3 " + std::string(kMaxRecordingLine + 10, 'c'),
                 7 + kLongLine.size(), 2},
        Recovery{"LongRecordingWithoutLineFeed", std::string(3 * kMaxRecordingLine + 5, 'd'), 0,
                 -1}),
    [](const auto& info) { return info.param.name; });

// An open session with no recording loses its metadata file during recovery.
TEST_F(StoreTest, RecoveryDropsAnOpenSessionWithoutRecording) {
  Session s = sessionOf(1, 1);
  s.Open = true;
  ASSERT_TRUE(saveSession(root(), s));
  ASSERT_TRUE(recoverSessions(root()));
  EXPECT_FALSE(exists(s.ID + ".json"));
}

TEST_F(StoreTest, RecoveryLeavesClosedSessionsAndPrunes) {
  Session done = sessionOf(1, 2);
  done.Confirmed = true;
  done.Duration = 77;
  add(done, "< 0 aa\n< 5 b"); // closed: not cut, though its last line is partial
  add(sessionOf(2, 1));       // closed, unconfirmed: pruned
  // Only open sessions are cut. The closed, unconfirmed session 2 is pruned during recovery.
  ASSERT_TRUE(recoverSessions(root()));
  EXPECT_EQ(readAll(dir / (done.ID + ".rec")), "< 0 aa\n< 5 b");
  EXPECT_EQ(ids(list()), (std::vector<std::string>{done.ID}));
  EXPECT_EQ(list()[0].Duration, 77);
}

TEST_F(StoreTest, RecoveryFailsOnAnUnreadableMetadataName) {
  // A directory under a metadata name fails recovery, whereas the listing test shows
  // `loadSessions` skipping one.
  fs::create_directory(dir / (idOf(1) + ".json"));
  EXPECT_FALSE(recoverSessions(root()));
}

} // namespace
} // namespace varnok::cam
