/*
 * Tests how the updater chooses the release it builds on. Engine::loadBase and installedManifest
 * read current.json, and in the cases shown they fall back to the signed packaged release when the
 * state, its archive or its envelope does not check out. The Installation fixture points an Engine
 * at a temporary root that holds a packaged 1.0 envelope and archive. install() adds a 2.0 release
 * with a matching state. Further tests cover validateArchive against a manifest, atomicWrite and
 * the size-bounded reads of safeFile.
 */
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/zip.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/install_state.hpp"
#include "game-updater/layout.hpp"
#include "tests/support/fixtures.hpp"

namespace varnok {
namespace {

namespace fs = std::filesystem;

class Installation : public ::testing::Test {
protected:
  test::TempDir root;
  Engine engine;
  // The packaged and installed sets differ only in the bytes of data/a.png, so the two archives
  // hash differently while holding the same names.
  std::map<std::string, std::string> packagedFiles = test::clientFiles({{"data/a.png", "png-1"}});
  std::map<std::string, std::string> installedFiles = test::clientFiles({{"data/a.png", "png-2"}});

  void SetUp() override {
    // Root, Channel and Key must be set before any loadBase call. The default channel of
    // test::manifestFor must equal this Channel for the envelopes to verify, and the other-channel
    // case below relies on that.
    engine.Root = root.path();
    engine.Channel = "stable";
    engine.Key = test::devKey();
    Manifest packaged = test::manifestFor(packagedFiles, "1.0");
    root.write(layout::kPackagedEnvelope, envelopeJSON(test::sign(packaged)));
    test::writeArchive(root / layout::kPackagedArchive, packagedFiles);
  }

  // An installed release 2.0 with a current.json that matches it.
  State install(std::string version = "2.0") {
    Manifest m = test::manifestFor(installedFiles, version);
    // AMatchingStateNamesTheInstalledRelease expects "updates/releases/2.0/data.zip", so the path
    // is built from layout::kReleasesDir and the version.
    fs::path archive = root / (std::string(layout::kReleasesDir) + "/" + version + "/data.zip");
    test::writeArchive(archive, installedFiles);
    // The state records the version, the SHA-256 of the archive exactly as written, and the signed
    // envelope. The hashFile result is dereferenced, so the archive must exist before this line.
    State s{version, *hashFile(archive), test::sign(m)};
    root.write(layout::kCurrentState, stateJSON(s));
    return s;
  }
};

TEST_F(Installation, WithoutStateThePackagedReleaseIsTheBase) {
  // With no current.json, the packaged archive and its 1.0 manifest are the base, and
  // installedManifest reports the same version.
  auto b = engine.loadBase();
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->archive, root / layout::kPackagedArchive);
  EXPECT_EQ(b->manifest.Version, "1.0");
  auto m = engine.installedManifest();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "1.0");
}

TEST_F(Installation, AMatchingStateNamesTheInstalledRelease) {
  install();
  auto b = engine.loadBase();
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->archive, root / "updates/releases/2.0/data.zip");
  EXPECT_EQ(b->manifest.Version, "2.0");
  EXPECT_EQ(engine.installedManifest()->Version, "2.0");
}

TEST_F(Installation, AnyFaultInTheStateFallsBackSilently) {
  struct Case {
    const char* what;
    std::function<void(State&)> spoil;
    bool installedManifestFallsBack; // installedManifest ignores the archive
  };
  // Each case spoils one field of an otherwise valid state. Only the hash mismatch leaves
  // installedManifest at 2.0, because that envelope still verifies. The other three break the
  // envelope's agreement with the version, the key or the channel.
  const Case cases[] = {
      {"archive hash differs by one character",
       [](State& s) { s.ArchiveSHA256[0] = s.ArchiveSHA256[0] == 'a' ? 'b' : 'a'; }, false},
      {"version differs from the manifest", [](State& s) { s.Version = "3.0"; }, true},
      {"envelope signed by another key",
       [this](State& s) {
         s.Envelope = test::sign(test::manifestFor(installedFiles, "2.0"), test::otherSeed());
       },
       true},
      {"envelope of another channel",
       [this](State& s) {
         s.Envelope = test::sign(test::manifestFor(installedFiles, "2.0", "stable-full"));
       },
       true},
  };
  for (const auto& c : cases) {
    // The state is reinstalled on every pass, so each case starts from a valid state and spoils
    // only its own field.
    State s = install();
    c.spoil(s);
    // install() has already written the unspoilt state, so the spoilt copy must be written over it
    // before loadBase reads it.
    root.write(layout::kCurrentState, stateJSON(s));
    auto b = engine.loadBase();
    ASSERT_TRUE(b) << c.what;
    EXPECT_EQ(b->archive, root / layout::kPackagedArchive) << c.what;
    EXPECT_EQ(engine.installedManifest()->Version, c.installedManifestFallsBack ? "1.0" : "2.0")
        << c.what;
  }
  // The three texts are an empty file, text that is not JSON, and JSON whose version has the wrong
  // type. Each still yields the packaged archive.
  for (const char* text : {"", "not json", "{\"version\":7}"}) {
    root.write(layout::kCurrentState, text);
    EXPECT_EQ(engine.loadBase()->archive, root / layout::kPackagedArchive) << text;
  }
  install();
  // A valid state whose release archive has been deleted also falls back to the packaged archive.
  fs::remove(root / "updates/releases/2.0/data.zip");
  EXPECT_EQ(engine.loadBase()->archive, root / layout::kPackagedArchive);
}

TEST_F(Installation, PackagedReleaseErrorsComeThrough) {
  // With neither a packaged envelope nor a current.json there is nothing to fall back to, so the
  // not-found error reaches both callers.
  fs::remove(root / layout::kPackagedEnvelope);
  auto b = engine.loadBase();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().notFound()) << b.error().message;
  EXPECT_FALSE(engine.installedManifest());

  // A packaged envelope signed with another key is a hard error that both calls report, not a
  // fallback.
  root.write(layout::kPackagedEnvelope,
             envelopeJSON(test::sign(test::manifestFor(packagedFiles), test::otherSeed())));
  EXPECT_EQ(engine.loadBase().error().message, kSignatureInvalid);
  EXPECT_EQ(engine.installedManifest().error().message, kSignatureInvalid);
}

TEST(ValidateArchive, ChecksNamesCountsSizesAndContent) {
  test::TempDir dir;
  auto files = test::clientFiles({{"data/x.png", "pixels"}});
  Manifest m = test::manifestFor(files);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> build;
    std::string error;
  };
  // Writes the entries in the given order straight through ZipWriter. This lets a name repeat,
  // which the std::map taken by test::writeArchive cannot hold.
  auto writeEntries = [](const fs::path& p,
                         std::vector<std::pair<std::string, std::string>> entries) {
    auto w = ZipWriter::create(p);
    for (auto& [n, c] : entries) ASSERT_TRUE(w->add(n, std::string_view(c)));
    ASSERT_TRUE(w->close());
  };
  auto asList = [](std::map<std::string, std::string> f) {
    return std::vector<std::pair<std::string, std::string>>(f.begin(), f.end());
  };
  const Case cases[] = {
      {"exact", [&](const fs::path& p) { test::writeArchive(p, files); }, ""},
      {"one file more",
       [&](const fs::path& p) {
         auto more = files;
         more["data/y"] = "y";
         test::writeArchive(p, more);
       },
       kArchiveCountMismatch},
      {"name in another case",
       [&](const fs::path& p) {
         auto other = files;
         other.erase("data/x.png");
         // Only the letter case changes, so the entry count still matches and the rejection comes
         // from the name lookup.
         other["Data/x.png"] = "pixels";
         test::writeArchive(p, other);
       },
       kArchiveInvalidEntry},
      {"same name twice",
       [&](const fs::path& p) {
         // clientFiles adds init.lua and the other required files. Turning data/x.png into a
         // second init.lua keeps the count at four while repeating a name.
         auto list = asList(files);
         for (auto& e : list)
           if (e.first == "data/x.png") e = {"init.lua", files.at("init.lua")};
         writeEntries(p, list);
       },
       kArchiveInvalidEntry},
      {"wrong size",
       [&](const fs::path& p) {
         auto other = files;
         // One byte longer than the manifest size, so the archive is refused with the generic
         // entry error rather than the per-file content message.
         other["data/x.png"] = "pixels!";
         test::writeArchive(p, other);
       },
       kArchiveInvalidEntry},
      {"altered bytes",
       [&](const fs::path& p) {
         auto other = files;
         // Same length but different bytes: the size check passes and the content check fails, and
         // that error names the file.
         other["data/x.png"] = "pixelz";
         test::writeArchive(p, other);
       },
       "invalid archive file data/x.png"},
  };
  for (const auto& c : cases) {
    fs::path p = dir / (std::string(c.what) + ".zip");
    c.build(p);
    auto r = validateArchive(p, m);
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.what;
  }
  auto missing = validateArchive(dir / "missing.zip", m);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound());
  dir.write("garbage.zip", "this is not a zip archive at all");
  EXPECT_FALSE(validateArchive(dir / "garbage.zip", m));
}

TEST(ValidateArchive, CorruptDeflateDataIsAnInvalidFile) {
  test::TempDir dir;
  auto files = test::clientFiles({{"data/x.png", std::string(5000, 'q') + "tail"}});
  fs::path p = dir / "a.zip";
  test::writeArchive(p, files);
  std::string bytes = test::readAll(p);
  // Flip a byte inside the compressed data of data/x.png (the first entry by name order).
  std::size_t at = bytes.find("data/x.png") + 10 + 2;
  // find returns where the name first occurs. Adding its length of 10 steps past the name, and 2
  // more steps into what follows. XOR with 0x55 changes the byte whatever its value.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
  dir.write("a.zip", bytes);
  auto r = validateArchive(p, test::manifestFor(files));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid archive file data/x.png");
}

TEST(AtomicWrite, ReplacesWholeOrLeavesOldContent) {
  test::TempDir dir;
  fs::path p = dir / "current.json";
  ASSERT_TRUE(atomicWrite(p, "first"));
  ASSERT_TRUE(atomicWrite(p, "second"));
  EXPECT_EQ(test::readAll(p), "second");
  ASSERT_TRUE(atomicWrite(p, ""));
  EXPECT_EQ(test::readAll(p), "");
  // Nothing left behind but the file itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A missing parent directory gives notFound, and atomicWrite does not create that directory.
  auto r = atomicWrite(dir / "missing-dir/x", "data");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().notFound());
  EXPECT_FALSE(fs::exists(dir / "missing-dir"));

  // A target that cannot be replaced (a non-empty directory) keeps its content.
  dir.write("target/inner", "keep");
  EXPECT_FALSE(atomicWrite(dir / "target", "data"));
  EXPECT_EQ(test::readAll(dir / "target/inner"), "keep");
  // The two entries are current.json and target, so the failed replacement left no temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(SafeFile, BoundedRegularFilesOnly) {
  test::TempDir dir;
  dir.write("ten", "0123456789");
  // The size limit is inclusive: a 10-byte file passes with a limit of 10 and is refused with 9.
  auto r = safeFile(dir / "ten", 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "0123456789");
  EXPECT_EQ(safeFile(dir / "ten", 9).error().message, kNotBoundedRegular);
  fs::create_directory(dir / "sub");
  EXPECT_EQ(safeFile(dir / "sub", 100).error().message, kNotBoundedRegular);
  std::error_code ec;
  // A link to a regular file is still refused. The check is skipped where the link cannot be
  // created.
  fs::create_symlink(dir / "ten", dir / "link", ec);
  if (!ec) {
    EXPECT_EQ(safeFile(dir / "link", 100).error().message, kNotBoundedRegular);
  }
  EXPECT_TRUE(safeFile(dir / "missing", 100).error().notFound());
}

} // namespace
} // namespace varnok
