/*
 * Tests how objects named by their SHA-256 reach the cache under updates/objects. downloadPart is
 * a single attempt: it sends a Range for a saved partial file, checks the answer's status and
 * Content-Range, logs download_start and reports the bytes held. downloadObject first returns a
 * valid cached object, then makes up to three such attempts, verifying the hash, logging
 * download_retry before each repeat and stopping on cancellation. The Objects fixture runs a
 * scripted HttpServer whose handler picks a reply per request, plus an Engine rooted in a
 * temporary directory and pointed at that server. openForUpdate and pruneDownloadCache are tested
 * at the end.
 */
#include "game-updater/objects.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/file_platform.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"
#include "tests/support/file_watch.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/http_server.hpp"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpServer;
using test::RecordedRequest;
using test::Reply;

// Error text of an attempt ended by the idle watchdog.
constexpr const char kStalled[] = "download stopped receiving data";
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// 1,048,576 bytes; the pruning rows are sized in these.
constexpr std::int64_t kMiB = 1 << 20;

// Content without a short period, so bytes placed at a wrong offset change the hash: i = 0 gives
// 'a', i = 1 gives 'h', and the i / 251 term shifts the cycle every 251 bytes.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // ASSERT in a void helper only returns from this helper; the calling test keeps running after a
  // failure.
  ASSERT_TRUE(out.good()) << p;
}

Reply partial(std::string body, std::string contentRange) {
  Reply r = Reply::text(206, std::move(body));
  // An empty contentRange leaves the header out, which the row without Content-Range relies on.
  if (!contentRange.empty()) r.headers.emplace_back("Content-Range", std::move(contentRange));
  return r;
}

std::string range(std::int64_t first, std::int64_t last, std::string complete) {
  // For example range(70000, 199999, "200000") gives "bytes 70000-199999/200000".
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + complete;
}

// An object of 200,000 bytes (several 64 KiB reads) served by a scripted service, with the
// installation root in a temporary directory.
class Objects : public ::testing::Test {
protected:
  using Step = std::function<Reply(const RecordedRequest&)>;

  // Request i (from 0) is answered by steps[i], the last step repeating; with no steps the
  // service serves the object with Range support.
  void script(std::vector<Step> steps) {
    // The server thread reads steps_ under the same mutex while answering.
    std::lock_guard lk(mu_);
    steps_ = std::move(steps);
  }

  fs::path dir() const { return tmp_.path() / "updates" / "objects"; }
  fs::path finalPath() const { return dir() / file_.SHA256; }
  fs::path partPath() const { return dir() / (file_.SHA256 + kPartSuffix); }
  void writePart(std::string_view content) const { writeFile(partPath(), content); }
  // Uses symlink_status, so a dangling link at the partial path still counts as present.
  bool partExists() const { return fs::exists(fs::symlink_status(partPath())); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // The texts of the launcher log's lines that start with `event`.
  std::vector<std::string> logLines(std::string_view event) const {
    std::vector<std::string> out;
    std::string log = test::readAll(tmp_.path() / "updates" / "launcher.log");
    std::size_t pos = 0;
    while (pos < log.size()) {
      std::size_t nl = log.find('\n', pos);
      // A final line without a newline runs to the end of the log; pos then passes the size and
      // ends the loop.
      if (nl == std::string::npos) nl = log.size();
      std::string line = log.substr(pos, nl - pos);
      pos = nl + 1;
      auto sp = line.find(' '); // after the time stamp
      // Keeps lines whose text after the first space starts with event, returning that text
      // without the time stamp.
      if (sp != std::string::npos && line.compare(sp + 1, event.size(), event) == 0)
        out.push_back(line.substr(sp + 1));
    }
    return out;
  }

  // Declared before file_, which hashes it, because members are built in declaration order.
  const std::string data_ = pattern(200'000);
  const File file_{hash(data_), static_cast<std::int64_t>(data_.size()), {}};
  test::TempDir tmp_;

private:
  std::mutex mu_;
  std::vector<Step> steps_;
  // Requests answered so far; picks the step for the next one.
  std::size_t served_ = 0;

protected:
  // Declared after data_ and the script state, so all of them exist before the first request is
  // handled.
  HttpServer server_{[this](const RecordedRequest& r) {
    std::lock_guard lk(mu_);
    std::size_t i = served_++;
    // Reply::object answers Range requests, so resumed downloads work without a script.
    if (steps_.empty()) return Reply::object(r, data_);
    // The index is clamped: with three steps, request 3 and every later one get steps_[2].
    return steps_[std::min(i, steps_.size() - 1)](r);
  }};
  // Built after server_ so that its origin is known.
  Engine engine_ = [this] {
    Engine e;
    e.Root = tmp_.path();
    e.Origin = server_.origin();
    e.IdleTimeout = 20s; // a transfer that waits for bytes that never come fails in bounded time
    auto client = HttpClient::create(ProxyConfig{});
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a lambda that returns an Engine.
    EXPECT_TRUE(client.has_value());
    if (client) e.Client = *client;
    return e;
  }();
};

// ---- one attempt: every answer of the service for every saved size ------------------------------

TEST_F(Objects, OneAttemptActsOnTheSavedSizeAndTheAnswer) {
  const std::int64_t size = file_.Size;
  // Length of the saved prefix; the rest is the remaining 130,000 bytes.
  const std::int64_t k = 70'000;
  const std::string prefix = data_.substr(0, k);
  const std::string rest = data_.substr(k);
  const std::string whole = std::to_string(size);
  // Complete: the file holds the whole object; Untouched: as before the attempt; Deleted: gone.
  enum After { Complete, Received, Untouched, Deleted }; // Received: what the body brought
  struct Row {
    const char* name;
    std::string before; // the partial file's content before the attempt
    bool present;       // whether the partial file exists at all
    Reply answer;
    std::string error;    // empty: success
    After after;          // the partial file afterwards
    std::int64_t startAt; // offset of the "download_start" line; -1 when none is written
  };
  // A 200 replaces whatever was saved and starts at offset 0. A 206 with no Range sent leaves the
  // file as it was; with one sent, any Content-Range other than exactly "bytes
  // <saved>-<size-1>/<size>" deletes it. A 416 expires it, and other statuses leave it untouched.
  const Row rows[] = {
      {"fresh, 200", "", false, Reply::text(200, data_), "", Complete, 0},
      {"saved, 200 ignoring the range", std::string(k, 'x'), true, Reply::text(200, data_), "",
       Complete, 0},
      {"saved, 200 cut short", std::string(k, 'x'), true, Reply::text(200, data_.substr(0, 1000)),
       kUnexpectedEof, Received, 0},
      {"saved, matching 206", prefix, true, partial(rest, range(k, size - 1, whole)), "", Complete,
       k},
      {"empty, 206", "", true, partial(data_, range(0, size - 1, whole)), kUnexpectedPartial,
       Untouched, -1},
      {"206, first position off", prefix, true, partial(rest, range(k - 1, size - 1, whole)),
       kInvalidRange, Deleted, -1},
      {"206, last position off", prefix, true, partial(rest, range(k, size - 2, whole)),
       kInvalidRange, Deleted, -1},
      {"206, complete length off", prefix, true,
       partial(rest, range(k, size - 1, std::to_string(size + 1))), kInvalidRange, Deleted, -1},
      {"206, unknown complete length", prefix, true, partial(rest, range(k, size - 1, "*")),
       kInvalidRange, Deleted, -1},
      {"206, other unit", prefix, true,
       partial(rest, "items " + std::to_string(k) + "-" + std::to_string(size - 1) + "/" + whole),
       kInvalidRange, Deleted, -1},
      {"206, no Content-Range", prefix, true, partial(rest, ""), kInvalidRange, Deleted, -1},
      {"saved, 416", prefix, true, Reply::text(416, ""), kRangeExpired, Deleted, -1},
      {"saved, 404", prefix, true, Reply::text(404, "gone"), "update service returned HTTP 404",
       Untouched, -1},
      {"fresh, 500", "", false, Reply::text(500, "busy"), "update service returned HTTP 500",
       Untouched, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir root;
    // A fresh server per row gives every request the row's answer; exactly one request is
    // expected.
    HttpServer server([&](const RecordedRequest&) { return row.answer; });
    // The copy keeps the fixture's client and idle timeout; only the root and origin change.
    Engine e = engine_;
    e.Root = root.path();
    e.Origin = server.origin();
    // downloadPart writes to whatever path it is given, so this name need not follow the cache's
    // naming.
    const fs::path part = root.path() / "x.part";
    if (row.present) root.write("x.part", row.before);
    std::vector<std::int64_t> progress;

    auto r = e.downloadPart(file_, part, [&](std::int64_t n) { progress.push_back(n); });

    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), row.error);
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/downloads/updates/objects/" + file_.SHA256);
    // A Range is sent only for a present, non-empty partial file: 70,000 saved bytes give
    // "bytes=70000-".
    EXPECT_EQ(reqs[0].header("Range"), row.present && !row.before.empty()
                                           ? "bytes=" + std::to_string(row.before.size()) + "-"
                                           : "");
    switch (row.after) {
    case Complete: EXPECT_EQ(test::readAll(part), data_); break;
    case Received: EXPECT_EQ(test::readAll(part), row.answer.body); break;
    case Untouched:
      EXPECT_EQ(fs::exists(part), row.present);
      if (row.present) {
        EXPECT_EQ(test::readAll(part), row.before);
      }
      break;
    case Deleted: EXPECT_FALSE(fs::exists(part)); break;
    }

    std::string log = test::readAll(root.path() / "updates" / "launcher.log");
    // Rows refused before any body is written log no start and report no progress.
    if (row.startAt < 0) {
      EXPECT_EQ(log.find("download_start"), std::string::npos);
      EXPECT_TRUE(progress.empty());
    } else {
      EXPECT_NE(log.find("download_start object=" + file_.SHA256 +
                         " offset=" + std::to_string(row.startAt) + " size=" + whole),
                std::string::npos)
          << log;
      // Bytes held so far, counted from the object's start, after every write.
      ASSERT_FALSE(progress.empty());
      // Reports follow writes, so even the first one exceeds the starting offset.
      EXPECT_GT(progress.front(), row.startAt);
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      // The last report is the offset plus the body received: 70,000 + 130,000 = 200,000 for the
      // matching 206, and 0 + 1,000 for the short 200.
      EXPECT_EQ(progress.back(), row.startAt + static_cast<std::int64_t>(row.answer.body.size()));
    }
  }
}

TEST_F(Objects, AttemptEndsAtTheFirstSurplusByteAndDeletesThePartialFile) {
  // The service sends one byte too many and then holds the connection open without marking the
  // end: only a client that stops at that byte gets past the stall without the watchdog.
  const std::int64_t k = 100'000;
  struct Row {
    const char* name;
    std::string before;
    Reply answer;
  } rows[] = {
      {"fresh", "", Reply::text(200, data_ + "!")},
      {"resumed", data_.substr(0, k),
       partial(data_.substr(k) + "!", range(k, file_.Size - 1, std::to_string(file_.Size)))},
  };
  // Taken by reference because the framing and stall are set on the row before it is scripted.
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The end would be marked only by closing, and the stall after the whole body means that close
    // never comes.
    row.answer.framing = Reply::Framing::Close;
    row.answer.stallAfter = row.answer.body.size();
    script({[&](const RecordedRequest&) { return row.answer; }});
    fs::create_directories(dir());
    if (!row.before.empty()) writePart(row.before);

    auto r = engine_.downloadPart(file_, partPath());
    ASSERT_FALSE(r);
    // The 200,001st byte counted from the object's start ends the attempt; in the resumed row that
    // is 100,000 saved plus 100,001 received.
    EXPECT_EQ(r.error().text(), kDownloadTooLarge);
    EXPECT_FALSE(partExists());
  }
}

TEST_F(Objects, PartialPathThatIsNotARegularFileIsRefused) {
  // Lies outside the cache; the links below point at it, and it must keep its content.
  const fs::path target = tmp_.write("elsewhere/target", "keep me");
  struct Row {
    const char* name;
    std::function<std::error_code(const fs::path&)> make;
  } rows[] = {
      {"directory",
       [](const fs::path& p) {
         std::error_code ec;
         fs::create_directories(p / "inner", ec);
         return ec;
       }},
      {"link to a file",
       [&](const fs::path& p) {
         std::error_code ec;
         fs::create_symlink(target, p, ec);
         return ec;
       }},
      {"dangling link",
       [&](const fs::path& p) {
         std::error_code ec;
         fs::create_symlink(tmp_.path() / "elsewhere" / "missing", p, ec);
         return ec;
       }},
  };
  fs::create_directories(dir());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears whatever the previous row made at the same path.
    fs::remove_all(partPath());
    if (auto ec = row.make(partPath())) {
      std::cerr << "cannot make a " << row.name << " here: " << ec.message() << "\n";
      continue; // links need a privilege on some systems
    }
    auto r = engine_.downloadPart(file_, partPath());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kCacheNotRegular);
  }
  // In every row the refusal comes before any request.
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(test::readAll(target), "keep me");
  // Following the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere" / "missing"));
}

// The partial file is opened without following a link that was swapped in after the check.
TEST(OpenForUpdate, CreatesKeepsOrTruncatesAndNeverFollowsALink) {
  test::TempDir tmp;
  const fs::path p = tmp / "f.part";
  // Owns the FILE* and closes it at scope end; a failed open yields an empty pointer that tests
  // false.
  auto open = [](const fs::path& path, bool truncate) {
    return std::unique_ptr<std::FILE, int (*)(std::FILE*)>(platform::openForUpdate(path, truncate),
                                                           &std::fclose);
  };
  {
    auto f = open(p, false);
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite("abcdef", 1, 6, f.get()), 6u);
  }
  {
    auto f = open(p, false); // kept, positioned at the start
    ASSERT_TRUE(f);
    ASSERT_EQ(platform::seekFile(f.get(), 4), 0);
    // Overwrites bytes 4 and 5 of "abcdef".
    ASSERT_EQ(std::fwrite("XY", 1, 2, f.get()), 2u);
  }
  EXPECT_EQ(test::readAll(p), "abcdXY");
  {
    // Opening with truncate empties the file even without a write.
    auto f = open(p, true);
    ASSERT_TRUE(f);
  }
  EXPECT_EQ(fs::file_size(p), 0u);

  EXPECT_FALSE(open(tmp.path(), false)); // a directory
  const fs::path target = tmp.write("target", "keep me");
  std::error_code ec;
  fs::create_symlink(target, tmp / "link", ec);
  if (ec) GTEST_SKIP() << "cannot make a link here: " << ec.message();
  // A link is refused both with and without truncation, so the target can't be emptied through it.
  EXPECT_FALSE(open(tmp / "link", false));
  EXPECT_FALSE(open(tmp / "link", true));
  EXPECT_EQ(test::readAll(target), "keep me");
}

// ---- whole downloads: cache, retries, resumption ----------------------------------------------

TEST_F(Objects, CorrectCachedObjectIsReturnedWithoutARequest) {
  // The cache file is named by the object's hash under updates/objects.
  tmp_.write("updates/objects/" + file_.SHA256, data_);
  auto got = engine_.downloadObject(file_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, data_);
  EXPECT_TRUE(requests().empty());
}

TEST_F(Objects, BadCachedObjectIsDeletedAndDownloadedAgain) {
  std::string flipped = data_;
  // One bit at position 1234 flipped: same size, different hash.
  flipped[1234] ^= 1;
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
  } rows[] = {
      {"wrong hash", [&](const fs::path& p) { writeFile(p, flipped); }},
      {"too long", [&](const fs::path& p) { writeFile(p, data_ + "x"); }},
      {"too short", [&](const fs::path& p) { writeFile(p, data_.substr(1)); }},
      {"directory", [](const fs::path& p) { fs::create_directories(p); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // server_ is shared by all rows, so requests are counted from this point.
    const std::size_t before = requests().size();
    fs::remove_all(finalPath());
    row.make(finalPath());

    auto got = engine_.downloadObject(file_);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, data_);
    EXPECT_EQ(test::readAll(finalPath()), data_);
    EXPECT_FALSE(partExists());
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), before + 1);
    // The bad cache file is not reused as a partial, so the new request asks for the whole object.
    EXPECT_FALSE(reqs.back().has("Range"));
  }
}

TEST_F(Objects, PartialLongerThanTheObjectIsDiscarded) {
  // A partial longer than the object can't be resumed, so the one request carries no Range.
  writePart(data_ + "left over");
  auto got = engine_.downloadObject(file_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, data_);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].has("Range"));
}

TEST_F(Objects, FullSizedPartialWithWrongHashFailsVerificationThenStartsOver) {
  std::string corrupt = data_;
  // data_ starts with 'a', so this keeps the size and breaks the hash.
  corrupt[0] = 'Z';
  writePart(corrupt);
  auto got = engine_.downloadObject(file_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, data_);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u); // attempt 1 asks nothing: the partial file was complete
  EXPECT_FALSE(reqs[0].has("Range"));
  // The failed verification is logged as the retry before attempt 2, which then downloads the
  // whole object.
  EXPECT_EQ(logLines("download_retry"),
            std::vector<std::string>{"download_retry object=" + file_.SHA256 +
                                     " attempt=2 error=" + kVerificationFailed});
  EXPECT_FALSE(partExists());
  EXPECT_EQ(test::readAll(finalPath()), data_);
}

TEST_F(Objects, InterruptedTransferResumesWhereTheBytesEnd) {
  struct Row {
    const char* name;
    Reply first;
    std::string error; // of attempt 1
    std::int64_t idleMs;
  } rows[] = {
      {"early end of stream", Reply::text(200, data_.substr(0, 100'000)), kUnexpectedEof, 20'000},
      {"stall", Reply::object({}, data_), kStalled, 300},
  };
  // Stalls after 123,457 bytes; set here because the row's Reply was already built in the table.
  rows[1].first.stallAfter = 123'457;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir root;
    // The first request gets the row's broken answer, later ones the object with Range support.
    HttpServer server([&, n = 0](const RecordedRequest& r) mutable {
      return n++ == 0 ? row.first : Reply::object(r, data_);
    });
    Engine e = engine_;
    e.Root = root.path();
    e.Origin = server.origin();
    // 20 s lets the short body end by itself; 300 ms lets the watchdog end the stall quickly.
    e.IdleTimeout = std::chrono::milliseconds(row.idleMs);
    std::vector<std::int64_t> progress;

    auto got = e.downloadObject(file_, [&](std::int64_t n) { progress.push_back(n); });
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, data_);

    // Bytes held after attempt 1: 123,457 for the stall, 100,000 for the short body.
    const std::size_t cut =
        row.first.stallAfter != Reply::kNever ? row.first.stallAfter : row.first.body.size();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[0].has("Range"));
    EXPECT_EQ(reqs[1].header("Range"), "bytes=" + std::to_string(cut) + "-");
    std::string log = test::readAll(root.path() / "updates" / "launcher.log");
    EXPECT_NE(log.find("download_retry object=" + file_.SHA256 + " attempt=2 error=" + row.error),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("download_start object=" + file_.SHA256 + " offset=" + std::to_string(cut) +
                       " size=" + std::to_string(file_.Size)),
              std::string::npos)
        << log;
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), file_.Size);
    // The cut must appear among the reports, so progress counts from the object's start across
    // both attempts.
    EXPECT_TRUE(std::find(progress.begin(), progress.end(), static_cast<std::int64_t>(cut)) !=
                progress.end());
  }
}

TEST_F(Objects, ThreeFailedAttemptsReturnTheLastError) {
  // A different status per attempt shows which attempt the returned error came from.
  script({[](auto&) { return Reply::text(500, ""); }, [](auto&) { return Reply::text(502, ""); },
          [](auto&) { return Reply::text(503, ""); }});
  auto got = engine_.downloadObject(file_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "update service returned HTTP 503");
  EXPECT_EQ(requests().size(), 3u);
  const std::string obj = "download_retry object=" + file_.SHA256;
  // Retries are logged before attempts 2 and 3 only, each carrying the previous attempt's error.
  EXPECT_EQ(logLines("download_retry"),
            (std::vector<std::string>{obj + " attempt=2 error=update service returned HTTP 500",
                                      obj + " attempt=3 error=update service returned HTTP 502"}));
}

TEST_F(Objects, CancellationDuringTheRetryWaitEndsTheDownload) {
  script({[](auto&) { return Reply::text(503, ""); }});
  // Calling cancel makes downloads under ctx fail with the error given to it.
  auto [ctx, cancel] = Context::withCancel(Context());
  engine_.Context = ctx;
  // Cancel once attempt 1 has failed and the wait before attempt 2 has begun.
  const fs::path logDir = tmp_.path() / "updates";
  // The directory must exist so the watch can start before the log file is written.
  fs::create_directories(logDir);
  std::atomic<bool> done{false};
  // Cancels only once a retry line appears; done keeps it from cancelling after the download has
  // already returned.
  std::thread canceller([&, cancel = cancel] {
    if (test::waitForChange(
            logDir, [&] { return done || !logLines("download_retry").empty(); }, 60s) &&
        !done)
      cancel(Error("update cancelled by the user"));
  });
  auto got = engine_.downloadObject(file_);
  done = true;
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "update cancelled by the user");
  // The wait was cut short, so attempt 2 never sent its request.
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(logLines("download_retry").size(), 1u);

  // Already cancelled: nothing is attempted.
  auto again = engine_.downloadObject(file_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "update cancelled by the user");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Objects, ObjectOfSizeZeroIsNeverTransferred) {
  // Both have size 0; only empty's hash matches empty content.
  const File empty{hash(""), 0, {}};
  const File other{hash("not empty"), 0, {}};
  // Empty content with its own hash is accepted from the cache.
  tmp_.write("updates/objects/" + empty.SHA256, "");
  auto got = engine_.downloadObject(empty);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "");

  // Otherwise the attempt succeeds at once and reading back the absent partial file fails,
  // which ends the download without a retry.
  for (const File& f : {empty, other}) {
    SCOPED_TRACE(f.SHA256);
    // Removes the cached empty file so the download path is taken for both.
    fs::remove(dir() / f.SHA256);
    auto r = engine_.downloadObject(f);
    ASSERT_FALSE(r);
    // The failure is notFound and is not retried; no request is made and no log file is written.
    EXPECT_TRUE(r.error().notFound()) << r.error().text();
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(fs::exists(tmp_.path() / "updates" / "launcher.log"));
}

// ---- pruning ----------------------------------------------------------------------------------

TEST_F(Objects, PruningDeletesOldestFilesOnlyWhileTheCacheIsTooLarge) {
  engine_.pruneDownloadCache(); // no cache directory yet: nothing to do

  // The limit is 512 MiB: 256 + 128 + 128 MiB stays, and one byte more deletes the oldest.
  // Deletion goes oldest first until the total fits: with 1 B, 2 B and 512 MiB, dropping the
  // 1-byte file leaves 512 MiB + 2, so the 2-byte file goes too.
  struct Row {
    const char* name;
    std::int64_t oldest, middle, newest;
    std::vector<std::string> left;
  } rows[] = {
      {"exactly the limit", 256 * kMiB, 128 * kMiB, 128 * kMiB, {"a", "b", "c"}},
      {"one byte more", 256 * kMiB, 128 * kMiB, 128 * kMiB + 1, {"a", "b"}},
      {"one more file needed", 1, 2, 512 * kMiB, {"a"}},
      {"all but the newest", 512 * kMiB, 512 * kMiB, 1, {"a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir());
    fs::create_directories(dir() / "sub");
    // Names run against age, so only the times can give the order. Sizes are sparse.
    const auto now = fs::file_time_type::clock::now();
    struct Made {
      const char* name;
      std::int64_t size;
      std::chrono::hours age;
    } made[] = {{"c", row.oldest, 30h}, {"b", row.middle, 20h}, {"a", row.newest, 10h}};
    for (const Made& m : made) {
      test::makeSparse(dir() / m.name, static_cast<std::uintmax_t>(m.size));
      // Back-dated so the age order is fixed whatever the creation timing.
      fs::last_write_time(dir() / m.name, now - m.age);
    }
    // Neither a directory nor what it holds counts.
    test::makeSparse(dir() / "sub" / "big", 1024 * kMiB);
    std::error_code ec; // some systems cannot set a directory's time; it only helps here
    fs::last_write_time(dir() / "sub", now - 100h, ec);

    engine_.pruneDownloadCache();

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir()))
      if (entry.is_regular_file()) left.push_back(entry.path().filename().string());
    // Sorted because directory order is unspecified.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, row.left);
    // What the subdirectory holds is never deleted either.
    EXPECT_TRUE(fs::exists(dir() / "sub" / "big"));
  }
}

} // namespace
} // namespace varnok
