/*
 * Checks how the engine adopts the running test program as the launcher bootstrap and migrates an
 * old installation to it. The fixture's install writes a signed 1.0.0 manifest to
 * engine/release.json, listing the test program under kBootstrapKey or leaving it out.
 * verifiedHelper compares that entry with the running program's bytes, and migrate fails with the
 * same error when they differ. A successful migrate needs engine/otclient_gl.exe, writes the
 * bootstrap over the root executables, and keeps each displaced content once under
 * updates/launcher-backups, named by its hash. Every run appends kMigratedLine to
 * updates/launcher.log.
 */
#include "game-updater/migrate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/manifest.hpp"
#include "game-updater/platform.hpp"
#include "tests/support/fixtures.hpp"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// The test program itself plays the signed bootstrap: the installed manifest lists its bytes.
const std::string& selfBytes() {
  // Read once per process and kept, since the tests compare against these bytes repeatedly.
  static const std::string bytes = test::readAll(*executablePath());
  return bytes;
}

class Migrate : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.Root = root_.path();
    engine_.Channel = "stable";
    engine_.Key = test::devKey();
  }
  // Installs a release whose manifest lists the bootstrap as given (nothing: not listed).
  void install(std::optional<File> bootstrap) {
    Manifest m = test::manifestFor(test::clientFiles(), "1.0.0");
    // With no bootstrap the key stays absent, which verifiedHelper reports as kBootstrapUnlisted.
    if (bootstrap) m.Files[kBootstrapKey] = *bootstrap;
    root_.write("engine/release.json", envelopeJSON(test::sign(m)));
  }
  static File self() {
    // Hash and size of the running program, the two values the rows below vary; the last field is
    // left empty.
    return File{hash(selfBytes()), static_cast<std::int64_t>(selfBytes().size()), {}};
  }
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    const fs::path dir = root_ / "updates/launcher-backups";
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir))
        out.push_back(pathString(e.path().filename()));
    return out;
  }
  int loggedMigrations() const {
    const fs::path p = root_ / "updates/launcher.log";
    if (!fs::exists(p)) return 0;
    const std::string log = test::readAll(p);
    int n = 0;
    // Counts each occurrence of kMigratedLine, restarting the search one past the last hit, so a
    // log holding two migration lines gives 2.
    for (std::size_t at = 0; (at = log.find(kMigratedLine, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  test::TempDir root_;
  Engine engine_;
};

TEST_F(Migrate, RunningProgramMustBeTheListedBootstrap) {
  File longer = self();
  // Same digest with the size off by one: the size alone must be enough to reject it.
  longer.Size += 1;
  File otherDigest = self();
  otherDigest.SHA256 = hash("something else");
  struct Row {
    const char* name;
    std::optional<File> listed;
    std::string error; // empty: verified
  } rows[] = {
      {"listed", self(), ""},
      {"not listed", std::nullopt, kBootstrapUnlisted},
      {"one byte longer", longer, kBootstrapMismatch},
      {"other digest", otherDigest, kBootstrapMismatch},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    install(r.listed);
    auto h = engine_.verifiedHelper();
    if (r.error.empty()) {
      ASSERT_TRUE(h) << h.error().message;
      EXPECT_EQ(h->bytes, selfBytes());
      EXPECT_EQ(h->file.SHA256, self().SHA256);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().message, r.error);
      // migrate runs the same check first and fails with the same message.
      EXPECT_EQ(engine_.migrate().error().message, r.error);
    }
  }
  // No row, failing or not, leaves a backup: verifying alone writes nothing there.
  EXPECT_TRUE(backups().empty());
}

TEST_F(Migrate, WithoutAnInstalledEngineNothingIsTouched) {
  install(self());
  root_.write("Varnokia.exe", "old game");
  auto r = engine_.migrate();
  ASSERT_FALSE(r);
  // Nothing is installed under engine/, and the error names the executable that is missing.
  EXPECT_NE(r.error().message.find("otclient_gl.exe"), std::string::npos) << r.error().message;
  EXPECT_EQ(test::readAll(root_ / "Varnokia.exe"), "old game");
  // The check comes before any backup, so the backup directory is not even created.
  EXPECT_FALSE(fs::exists(root_ / "updates/launcher-backups"));
}

TEST_F(Migrate, ReplacesPresentExecutablesWithBackupsByContent) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> present; // root executable -> content
    std::vector<std::string> created;                         // bootstrap afterwards
    std::size_t backups;
  } rows[] = {
      {"only the game's executable", {{"Varnokia.exe", "old game"}}, {"Varnokia.exe"}, 1},
      {"none of them", {}, {"Varnokia.exe"}, 0},
      {"identical old engines share one backup",
       {{"otclient_gl.exe", "old engine"}, {"otclient_dx.exe", "old engine"}},
       {"Varnokia.exe", "otclient_gl.exe", "otclient_dx.exe"},
       1},
      {"all three differ",
       {{"Varnokia.exe", "a"}, {"otclient_gl.exe", "b"}, {"otclient_dx.exe", "c"}},
       {"Varnokia.exe", "otclient_gl.exe", "otclient_dx.exe"},
       3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::TempDir fresh;
    // Each row gets its own root, so backups and executables from earlier rows cannot be counted.
    engine_.Root = fresh.path();
    Manifest m = test::manifestFor(test::clientFiles(), "1.0.0");
    m.Files[kBootstrapKey] = self();
    fresh.write("engine/release.json", envelopeJSON(test::sign(m)));
    // Meets migrate's need for an installed engine; this content must survive untouched.
    fresh.write("engine/otclient_gl.exe", "installed engine");
    for (const auto& [name, content] : r.present) fresh.write(name, content);

    ASSERT_TRUE(engine_.migrate());
    for (const char* name : kRootExecutables) {
      // Varnokia.exe is written in every row, the other root executables only where one was
      // present before.
      const bool expected = std::find(r.created.begin(), r.created.end(), name) != r.created.end();
      ASSERT_EQ(fs::exists(fresh / name), expected) << name;
      if (expected) {
        EXPECT_TRUE(test::readAll(fresh / name) == selfBytes()) << name;
      }
    }
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(fresh / "updates/launcher-backups")) {
      const std::string content = test::readAll(e.path());
      // Backups are named by content, so two engines both holding "old engine" share one name,
      // which is why that row expects 1.
      EXPECT_EQ(pathString(e.path().filename()), hash(content) + ".exe");
      ++n;
    }
    EXPECT_EQ(n, r.backups);
    EXPECT_EQ(test::readAll(fresh / "engine/otclient_gl.exe"), "installed engine");
  }
}

TEST_F(Migrate, SecondRunChangesNothingAndLogsAgain) {
  install(self());
  root_.write("engine/otclient_gl.exe", "installed engine");
  root_.write("otclient_gl.exe", "old engine");
  ASSERT_TRUE(engine_.migrate());
  const auto firstTime = fs::last_write_time(root_ / "otclient_gl.exe");
  ASSERT_TRUE(engine_.migrate());
  // The second run finds the bootstrap already in place and rewrites nothing, so the modification
  // time is unchanged.
  EXPECT_EQ(fs::last_write_time(root_ / "otclient_gl.exe"), firstTime);
  // Still the one backup of the original content, with none made of the bootstrap.
  EXPECT_EQ(backups(), std::vector<std::string>{hash("old engine") + ".exe"});
  // Each run logs its migration, even one that changed nothing.
  EXPECT_EQ(loggedMigrations(), 2);
}

} // namespace
} // namespace varnok
