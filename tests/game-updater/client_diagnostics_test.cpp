/*
 * Tests the diagnostics side of the updater: the minidump header checks, RFC 3339 validation, and
 * Engine::collectDiagnostics. collectDiagnostics searches the installation and a profile directory
 * for client logs, crash dumps and event files, and queues JSON reports under
 * updates/diagnostics/pending. The Collect fixture installs a signed release manifest for version
 * 1.0.0, the version reports fall back to. reports() reads the queue back as flat string maps in a
 * stable order. Several tests collect twice to show that unchanged files are not queued again.
 */
#include "game-updater/client_diagnostics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "game-updater/diagnostics_queue.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/manifest.hpp"
#include "tests/support/fixtures.hpp"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// Writes v little-endian into at to at + 3; the caller keeps at + 4 within d.
void put32(std::string& d, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) d[at + k] = static_cast<char>((v >> (8 * k)) & 0xff);
}

// A minidump header with one stream whose directory entry lies inside the file.
std::string dump(std::size_t size = 64, std::uint32_t streams = 1, std::uint32_t dirOffset = 32,
                 std::uint32_t flags = 0) {
  // Header fields are written only when there are 32 bytes: stream count at 8, directory offset at
  // 12, flags at 24. Bytes from 32 on follow their position, so the body is not all zero.
  std::string d(size, '\0');
  if (size >= 4) d.replace(0, 4, "MDMP");
  if (size >= 32) {
    put32(d, 8, streams);
    put32(d, 12, dirOffset);
    put32(d, 24, flags);
  }
  for (std::size_t i = 32; i < size; ++i) d[i] = static_cast<char>(i * 7);
  return d;
}

// The rows pin the limits. Size runs from 32 to 5,242,880 bytes and streams from 1 to 999; 1,000
// are refused even though their directory fits in 20,000 bytes. The directory, 12 bytes per
// stream, must end inside the file: one stream at offset 32 fits 44 bytes, at 33 it does not. An
// offset near 4 GiB must not wrap, and flag 0x2 is refused while other flags are not.
TEST(Minidump, AcceptanceRules) {
  struct Row {
    const char* name;
    std::string data;
    bool accepted;
  } rows[] = {
      {"small valid dump", dump(), true},
      {"directory ends exactly at the end", dump(44, 1, 32), true},
      {"directory one byte beyond", dump(44, 1, 33), false},
      {"largest size", dump(5'242'880, 999, 32), true},
      {"one byte over the size limit", dump(5'242'881), false},
      {"header only, 32 bytes", dump(32, 1, 20), true},
      {"31 bytes", dump(31), false},
      {"no streams", dump(64, 0), false},
      {"1,000 streams", dump(20'000, 1000), false},
      {"offset near 4 GiB does not wrap", dump(64, 999, 0xffffffffu), false},
      {"full memory dump", dump(64, 1, 32, 0x2), false},
      {"other flags", dump(64, 1, 32, 0x1 | 0x4 | 0x80000000u), true},
      {"wrong signature", "MDMX" + dump().substr(4), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(minidumpAccepted(r.data), r.accepted);
  }
}

// The rows require a T separator, an upper-case Z or a signed hh:mm offset, and digits after a
// decimal point. They also require nothing trailing, a real calendar day (February 29 only in a
// leap year), hours up to 23 and seconds up to 59.
TEST(Rfc3339, Validation) {
  struct Row {
    const char* text;
    bool valid;
  } rows[] = {
      {"2026-12-16T10:00:00Z", true},      {"2026-12-16T10:00:00.123456789+01:30", true},
      {"2024-02-29T23:59:59-23:59", true}, {"2026-02-29T10:00:00Z", false},
      {"2026-12-16 10:00:00Z", false},     {"2026-12-16T10:00:00", false},
      {"2026-12-16T24:00:00Z", false},     {"2026-12-16T10:00:60Z", false},
      {"2026-13-01T10:00:00Z", false},     {"2026-12-16T10:00:00.Z", false},
      {"2026-12-16T10:00:00+0100", false}, {"2026-12-16T10:00:00z", false},
      {"2026-12-16T10:00:00Z ", false},    {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(isRfc3339(r.text), r.valid) << r.text;
}

// An installation whose installed release is 1.0.0, and what its queue holds.
class Collect : public ::testing::Test {
protected:
  // The manifest signed with the development key makes 1.0.0 the installed release, which reports
  // without a version of their own carry.
  void SetUp() override {
    engine_.Root = root_.path();
    engine_.Channel = "stable";
    engine_.Key = test::devKey();
    root_.write("engine/release.json",
                envelopeJSON(test::sign(test::manifestFor(test::clientFiles(), "1.0.0"))));
  }

  struct Report {
    std::map<std::string, std::string> fields;
    // Absent keys read as empty, so tests can compare fields a report lacks.
    std::string operator[](const std::string& k) const {
      auto it = fields.find(k);
      return it == fields.end() ? "" : it->second;
    }
  };
  // Reads every queued file, keeping string members as they are and storing any other member as
  // the decimal of its integer. Sorting by time plus log makes the order independent of directory
  // iteration, so tests can index into it.
  std::vector<Report> reports() const {
    std::vector<Report> out;
    const fs::path pending = root_ / "updates/diagnostics/pending";
    if (!fs::exists(pending)) return out;
    for (const auto& e : fs::directory_iterator(pending)) {
      auto v = json::parse(test::readAll(e.path()));
      EXPECT_TRUE(v && v->isObject());
      if (!v) continue;
      Report r;
      for (const auto& [k, m] : v->members)
        r.fields[k] = m.kind == json::Value::Kind::String ? m.str : std::to_string(m.i);
      out.push_back(std::move(r));
    }
    std::sort(out.begin(), out.end(), [](const Report& a, const Report& b) {
      return a["time"] + a["log"] < b["time"] + b["log"];
    });
    return out;
  }
  std::vector<Report> ofKind(const std::string& kind) const {
    auto all = reports();
    std::erase_if(all, [&](const Report& r) { return r["kind"] != kind; });
    return all;
  }
  // Sets a file's modification time to this many seconds after the Unix epoch; collection reports
  // such times.
  static void setTime(const fs::path& p, int secondsSinceEpoch) {
    fs::last_write_time(p, std::chrono::file_clock::from_sys(
                               std::chrono::sys_seconds{std::chrono::seconds{secondsSinceEpoch}}));
  }

  test::TempDir root_;
  test::TempDir profile_;
  Engine engine_;
};

// Logs are looked for in engine, the installation root and each release and bootstrap directory,
// but not in release directories whose name starts with a dot. The root log's only error line is
// lower-case, so it yields nothing, and three reports are expected.
TEST_F(Collect, ClientLogsReportedOnceWithTheirFallbackAndTime) {
  root_.write("engine/varnokia.log", "started\nERROR: texture missing\n  at load\nFATAL crash\n");
  setTime(root_ / "engine/varnokia.log", 1'765'000'000);
  root_.write("varnokia.log", "all fine\nerror: lower case only\n");
  // An empty game log falls back to the launcher log; the time stays the empty file's.
  root_.write("updates/releases/1.0.0/varnokia.log", "");
  setTime(root_ / "updates/releases/1.0.0/varnokia.log", 1'700'000'000);
  root_.write("updates/releases/1.0.0/varnokia_launcher.log", "ERROR: from the launcher\n");
  // Only the launcher log: the collection time.
  root_.write("updates/bootstrap/0123/varnokia_launcher.log", "ERROR: bootstrap side\n");
  root_.write("updates/releases/.install-x/varnokia.log", "ERROR: hidden staging\n");

  const std::string before = rfc3339Now();
  engine_.collectDiagnostics("");
  auto got = ofKind("client-error");
  ASSERT_EQ(got.size(), 3u);
  // Sorting puts the release's report first. Its time is the empty game log's modification time,
  // and its text comes from the launcher log it fell back to.
  EXPECT_EQ(got[0]["time"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(got[0]["log"], "ERROR: from the launcher\n");
  EXPECT_EQ(got[1]["time"], "2025-12-06T05:46:40Z");
  EXPECT_EQ(got[1]["log"], "started\nERROR: texture missing\n  at load\nFATAL crash\n");
  EXPECT_EQ(got[1]["version"], "1.0.0");
  EXPECT_GE(got[2]["time"], before);
  EXPECT_EQ(got[2]["log"], "ERROR: bootstrap side\n");
  EXPECT_EQ(got[2]["character"], "");

  // Nothing changed on disk: nothing new is queued.
  engine_.collectDiagnostics("");
  EXPECT_EQ(reports().size(), 3u);
}

// A dump's version is its release directory's name when that name has at most 80 characters and no
// blank. Otherwise, and for bootstrap and engine dumps, it is the installed 1.0.0. Release
// directories starting with a dot are skipped, as are dumps the header rules refuse.
TEST_F(Collect, CrashDumpsVersionedByTheirReleaseDirectory) {
  struct Row {
    std::string dir;
    std::string version; // empty: not reported
  } rows[] = {
      {"updates/releases/2.0.1-rc_1.x", "2.0.1-rc_1.x"},
      {"updates/releases/" + std::string(80, 'v'), std::string(80, 'v')},
      {"updates/releases/" + std::string(81, 'v'), "1.0.0"},
      {"updates/releases/with blank", "1.0.0"},
      {"updates/bootstrap/2.0.2", "1.0.0"},
      {"engine", "1.0.0"},
      {"updates/releases/.hidden", ""},
  };
  std::map<std::string, std::string> expected; // dump content -> version
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // dump(64 + i) gives each row distinct content. The report carries it base64-encoded as
    // minidump, which keys the expected map.
    const std::string d = dump(64 + i);
    root_.write(rows[i].dir + "/exception2.dmp", d);
    if (!rows[i].version.empty()) expected[base64Encode(asBytes(d))] = rows[i].version;
  }
  // Rejected dumps next to a good one.
  root_.write("engine/exception.dmp", dump(64, 1, 32, 0x2));
  root_.write("exception.dmp", dump(31));
  root_.write("exception2.dmp", dump(5'242'881));
  root_.write("engine/varnokia.log", "ERROR: before the crash\n");
  setTime(root_ / "engine/exception2.dmp", 1'765'000'000);

  engine_.collectDiagnostics("");
  std::map<std::string, std::string> got;
  for (const auto& r : ofKind("client-crash")) {
    got[r["minidump"]] = r["version"];
    // The engine dump, whose modification time was set, takes its time from the dump file and its
    // log from engine/varnokia.log.
    if (r["version"] == "1.0.0" && r["log"] == "ERROR: before the crash\n") {
      EXPECT_EQ(r["time"], "2025-12-06T05:46:40Z");
    }
  }
  EXPECT_EQ(got, expected);
  // A second collection queues no further crash reports.
  engine_.collectDiagnostics("");
  EXPECT_EQ(ofKind("client-crash").size(), expected.size());
}

// A missing path, a plain file and a directory symlink are each refused, with nothing remembered
// and nothing queued. A real directory is remembered in profile.txt and its context is read. Keys
// match case-insensitively (BUILD fills build), string values are cut to 200 characters, and an
// unknown numeric member is ignored.
TEST_F(Collect, ProfileArgumentIsCheckedRememberedAndUsed) {
  const fs::path remembered = root_ / "updates/diagnostics/profile.txt";
  profile_.write("diagnostics/context.json",
                 R"({"character":"Aria","BUILD":")" + std::string(300, 'b') + R"(","x":5})");
  profile_.write("varnokia.log", "ERROR: in the profile\n");
  profile_.write("notes.txt", "a file");
  std::vector<fs::path> bad{root_ / "missing", profile_ / "notes.txt"};
  std::error_code ec; // Windows may not let this user make links
  fs::create_directory_symlink(profile_.path(), root_ / "link", ec);
  if (!ec) bad.push_back(root_ / "link");

  for (const fs::path& path : bad) {
    engine_.collectDiagnostics(pathString(path));
    EXPECT_FALSE(fs::exists(remembered)) << path;
  }
  EXPECT_TRUE(reports().empty());

  engine_.collectDiagnostics(pathString(profile_.path()));
  EXPECT_EQ(test::readAll(remembered), pathString(profile_.path()));
  auto got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["character"], "Aria");
  EXPECT_EQ(got[0]["build"], std::string(200, 'b'));

  // A later run without the argument finds the events through the remembered directory.
  profile_.write("diagnostics/events/a.json", R"({"log":"ERROR: later"})");
  engine_.collectDiagnostics("");
  // Collected events are removed from the profile.
  EXPECT_FALSE(fs::exists(profile_ / "diagnostics/events/a.json"));
  EXPECT_EQ(reports().size(), 2u);
}

// A known key with the wrong type, here build as a number, drops the whole context, character
// included.
TEST_F(Collect, ContextThatDoesNotParseWhollyGivesNothing) {
  profile_.write("varnokia.log", "ERROR: x\n");
  profile_.write("diagnostics/context.json", R"({"character":"Aria","build":7})");
  engine_.collectDiagnostics(pathString(profile_.path()));
  auto got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["character"], "");
  EXPECT_EQ(got[0]["build"], "");
}

// Event keys match case-insensitively and a valid time is kept exactly as written; an invalid time
// becomes the collection time. Files that do not parse, hold the wrong type, are too large or do
// not end in .json stay in place. All the others are removed, the dropped duplicate included.
TEST_F(Collect, EventsConsumedOnceQueuedAndBadOnesLeftInPlace) {
  const fs::path events = profile_ / "diagnostics/events";
  profile_.write("diagnostics/events/1-good-time.json",
                 R"({"Log":"ERROR: one","Time":"2026-12-01T10:00:00.5+02:00","Character":"C",)"
                 R"("Build":"b1"})");
  profile_.write("diagnostics/events/2-bad-time.json",
                 R"({"log":"ERROR: two","time":"yesterday"})");
  // Neither log has an error line: same fingerprint, so the second is dropped unreported.
  profile_.write("diagnostics/events/3-no-error.json", R"({"log":"just text"})");
  profile_.write("diagnostics/events/4-no-error.json", R"({"log":"other text"})");
  profile_.write("diagnostics/events/5-broken.json", R"({"log":)");
  profile_.write("diagnostics/events/6-wrong-type.json", R"({"log":["x"]})");
  profile_.write("diagnostics/events/7-too-large.json",
                 R"({"log":")" + std::string(524'288, 'x') + R"("})");
  profile_.write("diagnostics/events/8-not-json.txt", R"({"log":"ERROR: ignored"})");

  const std::string before = rfc3339Now();
  engine_.collectDiagnostics(pathString(profile_.path()));
  auto got = reports();
  ASSERT_EQ(got.size(), 3u);
  std::map<std::string, Report> byLog;
  for (auto& r : got) byLog[r["log"]] = r;
  EXPECT_EQ(byLog["ERROR: one"]["time"], "2026-12-01T10:00:00.5+02:00");
  EXPECT_EQ(byLog["ERROR: one"]["character"], "C");
  EXPECT_EQ(byLog["ERROR: one"]["build"], "b1");
  EXPECT_GE(byLog["ERROR: two"]["time"], before);
  EXPECT_EQ(byLog.count("just text") + byLog.count("other text"), 1u);

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(events))
    left.push_back(pathString(e.path().filename()));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"5-broken.json", "6-wrong-type.json",
                                            "7-too-large.json", "8-not-json.txt"}));
}

// With no argument and no remembered profile.txt, no profile is searched and its event file stays.
TEST_F(Collect, WithoutAnyProfileOnlyTheInstallationIsSearched) {
  profile_.write("varnokia.log", "ERROR: in an unknown profile\n");
  profile_.write("diagnostics/events/e.json", R"({"log":"ERROR: event"})");
  engine_.collectDiagnostics("");
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(fs::exists(profile_ / "diagnostics/events/e.json"));
}

} // namespace
} // namespace varnok
