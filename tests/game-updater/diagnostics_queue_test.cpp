/*
 * Exercises how diagnostic reports are turned into JSON, how a log is reduced to an error
 * fingerprint, and how reports are queued on disk under updates/diagnostics. Queuing writes one
 * JSON file per report into pending, named by the hash of its body. It keeps the fingerprints
 * already reported in seen.json and a 32-character installation id in installation.txt. The Queue
 * fixture points an Engine at a temporary root, so each test starts with an empty diagnostics
 * directory and inspects those files directly.
 */
#include "game-updater/diagnostics_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "tests/support/fixtures.hpp"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// The first expectation shows the fixed key order. installation and version are written even when
// empty, while optional texts are left out while empty. os comes out as "windows/386" without
// being set here.
TEST(DiagnosticJSON, KeysInOrderOptionalTextsLeftOutInvalidUtf8Replaced) {
  Diagnostic d;
  d.Time = "2026-12-16T10:00:00Z";
  d.Kind = "client-error";
  d.Channel = "stable";
  EXPECT_EQ(diagnosticJSON(d),
            R"({"schema":1,"installation":"","time":"2026-12-16T10:00:00Z","kind":"client-error",)"
            R"("os":"windows/386","channel":"stable","version":""})");
  // Once set, the optional texts follow version in the order stage, error, log, minidump, build,
  // character. Dump is written under the key "minidump", and the trailing space of Stage is kept.
  // The 0xff byte is not valid UTF-8 and comes out as EF BF BD, the UTF-8 encoding of U+FFFD.
  d.Stage = "update ";
  d.Error = "bad \xff byte";
  d.Log = "l";
  d.Dump = "AA==";
  d.Build = "b";
  d.Character = "c";
  const std::string j = diagnosticJSON(d);
  EXPECT_TRUE(j.ends_with(R"("version":"","stage":"update ","error":"bad )"
                          "\xef\xbf\xbd"
                          R"( byte","log":"l","minidump":"AA==","build":"b","character":"c"})"))
      << j;
}

// The fingerprint hashes the block that starts at the last line beginning with "ERROR:" or
// "FATAL". The match is case-sensitive, so "error:" does not count. The block then takes the
// following lines that are indented or belong to a stack traceback, ending at the first other
// line. "plain /modules/b.lua" ends it because it does not start with the module path. The newline
// after the block's last line is dropped, but a carriage return before it is kept.
TEST(ErrorFingerprint, LastErrorLineAndItsContinuation) {
  // twentyFive has the error line plus 25 indented lines, and firstNineteen is the error line plus
  // only the first 19, joined without a trailing newline.
  std::string twentyFive = "ERROR: deep\n";
  for (int i = 0; i < 25; ++i) twentyFive += " at " + std::to_string(i) + "\n";
  std::string firstNineteen = "ERROR: deep";
  for (int i = 0; i < 19; ++i) firstNineteen += "\n at " + std::to_string(i);
  struct Row {
    const char* name;
    std::string log;
    std::string block; // what is hashed; empty: no error line
  } rows[] = {
      {"no error line", "all fine\nerror: lower case\n", ""},
      {"last of several", "ERROR: one\nok\nFATAL two\n\tat x\nnext", "FATAL two\n\tat x"},
      {"carriage return kept", "ERROR: x\r\n y\r\n", "ERROR: x\r\n y\r"},
      {"traceback and module lines continue",
       "ERROR: x\nstack traceback:\n/modules/a.lua:3\nplain /modules/b.lua\n",
       "ERROR: x\nstack traceback:\n/modules/a.lua:3"},
      {"at most 19 continuation lines", twentyFive, firstNineteen},
  };
  // A log without an error line must give an empty fingerprint, not the hash of an empty block.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(errorFingerprint(r.log), r.block.empty() ? "" : hash(r.block));
  }
}

// Each test gets its own temporary root, so seen.json, installation.txt and pending never carry
// over between tests.
class Queue : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.Root = tmp_.path();
    engine_.Channel = "stable";
    engine_.Key = test::devKey();
  }
  fs::path dir() const { return tmp_.path() / "updates" / "diagnostics"; }
  // Returns an empty list when pending does not exist yet, which is the case before the first
  // report is queued.
  std::vector<fs::path> pending() const {
    std::vector<fs::path> out;
    if (fs::exists(dir() / "pending"))
      for (const auto& e : fs::directory_iterator(dir() / "pending")) out.push_back(e.path());
    return out;
  }
  Diagnostic report(std::string error) const {
    Diagnostic d = newDiagnostic(engine_, "updater-error");
    d.Error = std::move(error);
    return d;
  }

  test::TempDir tmp_;
  Engine engine_;
};

// A repeated fingerprint still returns success but writes neither a new pending file nor a new
// seen.json entry. The single file's name equals hash(body) + ".json", and its body carries the
// same 32-character id stored in installation.txt.
TEST_F(Queue, SameFingerprintQueuedOnceAndNamedByDigest) {
  ASSERT_TRUE(queueDiagnostic(engine_, report("boom"), "fp"));
  const std::string seen = test::readAll(dir() / "seen.json");
  EXPECT_EQ(seen, R"(["fp"])");
  ASSERT_TRUE(queueDiagnostic(engine_, report("boom again"), "fp"));
  EXPECT_EQ(test::readAll(dir() / "seen.json"), seen);
  auto files = pending();
  ASSERT_EQ(files.size(), 1u);
  const std::string body = test::readAll(files[0]);
  EXPECT_EQ(files[0].filename().string(), hash(body) + ".json");
  const std::string id = test::readAll(dir() / "installation.txt");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(body.find(R"("installation":")" + id + "\""), std::string::npos);

  // An id with a line end is not an id: a new one replaces it.
  tmp_.write("updates/diagnostics/installation.txt", id + "\n");
  // The stored id now ends in a newline, so this call must generate a new 32-character id rather
  // than reuse it.
  ASSERT_TRUE(queueDiagnostic(engine_, report("other"), "fp2"));
  const std::string fresh = test::readAll(dir() / "installation.txt");
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, id);
}

// Queues 201 distinct fingerprints. The pending directory is emptied each round because the queue
// refuses a 21st entry, as LimitsAndCuts shows. seen.json keeps them oldest first and drops from
// the front, so f0 goes and f1 becomes the first item.
TEST_F(Queue, SeenListKeepsTheNewest200) {
  for (int i = 0; i < 201; ++i) {
    fs::remove_all(dir() / "pending"); // stay below the queue's own limit
    ASSERT_TRUE(queueDiagnostic(engine_, report("e" + std::to_string(i)), "f" + std::to_string(i)));
  }
  auto seen = json::parse(test::readAll(dir() / "seen.json"));
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->items.size(), 200u);
  EXPECT_EQ(seen->items.front().str, "f1");
  // f0 has left the list: the same failure is queued again.
  fs::remove_all(dir() / "pending");
  ASSERT_TRUE(queueDiagnostic(engine_, report("e0"), "f0"));
  EXPECT_EQ(pending().size(), 1u);
}

// After queuing, error is cut to 4096 bytes, stage to 1024 and character to 64, while the 300-byte
// build is left whole.
TEST_F(Queue, LimitsAndCuts) {
  // Cuts of the texts that have them; Log, Build and Dump are not cut.
  Diagnostic d = report(std::string(5000, 'e'));
  d.Stage = std::string(1500, 's');
  d.Character = std::string(70, 'c');
  d.Build = std::string(300, 'b');
  ASSERT_TRUE(queueDiagnostic(engine_, d, "cuts"));
  auto v = json::parse(test::readAll(pending().at(0)));
  ASSERT_TRUE(v);
  std::map<std::string, std::size_t> sizes;
  for (const auto& [k, val] : v->members) sizes[k] = val.str.size();
  EXPECT_EQ(sizes["error"], 4096u);
  EXPECT_EQ(sizes["stage"], 1024u);
  EXPECT_EQ(sizes["character"], 64u);
  EXPECT_EQ(sizes["build"], 300u);

  // Exactly 8 MiB of JSON is queued; one byte more is refused and not recorded as seen.
  fs::remove_all(dir() / "pending");
  Diagnostic big = report("big");
  big.Dump = "A";
  // The overhead is measured with a one-byte dump and a 32-character id, because the queue fills
  // in its own id of that length. The one dump byte is then subtracted, leaving the size of
  // everything except the dump. A dump of kReportLimit minus that overhead makes the file exactly
  // kReportLimit bytes.
  big.Installation = std::string(32, '0'); // the id's length, as queued
  const std::size_t overhead = diagnosticJSON(big).size() - 1;
  big.Installation.clear();
  big.Dump = std::string(kReportLimit - overhead, 'A');
  ASSERT_TRUE(queueDiagnostic(engine_, big, "exact"));
  EXPECT_EQ(fs::file_size(pending().at(0)), kReportLimit);
  big.Dump += "A";
  auto over = queueDiagnostic(engine_, big, "over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, kReportTooLarge);

  // Twenty entries of any kind fill the queue.
  fs::remove_all(dir() / "pending");
  // Twenty empty files with arbitrary names count as a full queue, and the refused report's
  // fingerprint is not added to seen.json.
  for (int i = 0; i < 20; ++i) tmp_.write("updates/diagnostics/pending/x" + std::to_string(i), "");
  auto full = queueDiagnostic(engine_, report("late"), "late");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, kQueueFull);
  EXPECT_EQ(test::readAll(dir() / "seen.json").find("late"), std::string::npos);
}

// The 25 files named with the .pending- prefix must not count toward the limit. Afterwards only
// "unknown" and the new report remain in pending.
TEST_F(Queue, WritesLeftHalfDoneByDeadWritersDoNotFillTheQueue) {
  for (int i = 0; i < 25; ++i)
    tmp_.write("updates/diagnostics/pending/.pending-" + std::to_string(i), "{\"half");
  tmp_.write("updates/diagnostics/pending/unknown", "kept and counted");
  ASSERT_TRUE(queueDiagnostic(engine_, report("after crashes"), "after crashes"));
  std::vector<std::string> names;
  for (const auto& p : pending()) names.push_back(p.filename().string());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::find(names.begin(), names.end(), "unknown") != names.end());
}

// Reporting the same error twice at the same stage leaves one file. The stage is written as the
// phase followed by a space. seen.json holds a single fingerprint: the hash of the kind, an empty
// string, the stage and the error text, concatenated in that order.
TEST_F(Queue, UpdateErrorReportHasPhaseBlankFileStageAndDeduplicates) {
  Progress stage;
  stage.Phase = "update";
  engine_.reportUpdateError(Error("update service returned HTTP 500"), stage);
  engine_.reportUpdateError(Error("update service returned HTTP 500"), stage);
  auto files = pending();
  ASSERT_EQ(files.size(), 1u);
  auto v = json::parse(test::readAll(files[0]));
  ASSERT_TRUE(v);
  std::map<std::string, std::string> fields;
  for (const auto& [k, val] : v->members) fields[k] = val.str;
  EXPECT_EQ(fields["kind"], "updater-error");
  EXPECT_EQ(fields["stage"], "update ");
  EXPECT_EQ(fields["error"], "update service returned HTTP 500");
  EXPECT_EQ(fields["os"], "windows/386");
  EXPECT_EQ(test::readAll(dir() / "seen.json"),
            "[" +
                json::quote(hash("updater-error" + std::string() + "update " +
                                 "update service returned HTTP 500")) +
                "]");
}

} // namespace
} // namespace varnok
