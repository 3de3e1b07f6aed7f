/*
 * Tests manifest checking. validPath decides which archive names are allowed. verify decodes a
 * signed payload, checks its signature against the dev key, reads the JSON leniently, and enforces
 * schema, channel, version, file, patch, count and size rules. base() builds a small valid
 * manifest, verifyManifest signs it and verifies it for a channel, and errorOf turns a result into
 * its message or an empty string, so each case table compares one string. readEnvelope is checked
 * for reading a file and passing errors through.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/encoding.hpp"
#include "game-updater/manifest.hpp"
#include "tests/support/fixtures.hpp"

namespace varnok {
namespace {

using test::devKey;

// Hashing the decimal text of n gives distinct values that pass the manifest's hash format check,
// so tests can make as many valid hashes as they need.
std::string hashOf(int n) { return hash(std::to_string(n)); }

Manifest base() {
  // clientFiles adds the required files to the one given, so base holds four files, with version
  // "1.0.0" as the first Verify test shows.
  Manifest m = test::manifestFor(test::clientFiles({{"data/things.otb", std::string(100, 'x')}}));
  return m;
}

Result<Manifest> verifyManifest(const Manifest& m, std::string channel = "stable") {
  Envelope e = test::sign(m);
  return verify(e.Payload, e.Signature, devKey(), channel);
}

std::string errorOf(const Result<Manifest>& r) { return r ? "" : r.error().message; }

TEST(ValidPath, Names) {
  struct Case {
    const char* name;
    bool ok;
  };
  // Names are case-sensitive and start with init.lua, data/, modules/ or layouts/. Backslashes,
  // colons, empty, "." or ".." segments, and leading or trailing slashes are refused. "data/..."
  // passes because three dots is not a dot segment.
  const Case cases[] = {
      {"init.lua", true},        {"data/x.png", true},
      {"modules/a/b.lua", true}, {"layouts/l.otui", true},
      {"data/...", true},        {"Init.lua", false},
      {"data", false},           {"data/", false},
      {"scripts/a.lua", false},  {"data\\x", false},
      {"data/c:x", false},       {"data/../init.lua", false},
      {"data/./x", false},       {"data//x", false},
      {"/data/x", false},        {"", false},
      {"Data/x", false},         {"data/x/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validPath(c.name), c.ok) << c.name;
}

TEST(Verify, AcceptsAValidManifestAndReadsItLeniently) {
  auto r = verifyManifest(base());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Version, "1.0.0");
  EXPECT_EQ(r->Files.size(), 4u);

  // Unknown members are ignored and member names match without regard to letter case.
  std::string body = R"({"schema":1,"Version":"2.0","CHANNEL":"stable","extra":[1],"files":{)"
                     R"("init.lua":{"sha256":")" +
                     hashOf(1) +
                     R"(","size":1},)"
                     R"("modules/corelib/corelib.otmod":{"SHA256":")" +
                     hashOf(2) +
                     R"(","size":2},)"
                     R"("modules/game_interface/interface.otmod":{"sha256":")" +
                     hashOf(3) + R"(","size":3,"deltas":null}}})";
  // The payload is signed as a raw string, so member spelling, unknown members and "deltas":null
  // reach the reader exactly as written.
  Envelope e = test::sign(body);
  auto m = verify(e.Payload, e.Signature, devKey(), "stable");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Version, "2.0");
  EXPECT_EQ(m->Files.at("modules/corelib/corelib.otmod").SHA256, hashOf(2));
}

TEST(Verify, SignatureAndEncodingFailures) {
  Manifest m = base();
  Envelope good = test::sign(m);
  Envelope other = test::sign(m, test::otherSeed());
  // A wrong key, invalid base64 and a too-short signature all reduce to the same kSignatureInvalid
  // message.
  EXPECT_EQ(errorOf(verify(good.Payload, other.Signature, devKey(), "stable")), kSignatureInvalid);
  EXPECT_EQ(errorOf(verify(good.Payload, "not*base64", devKey(), "stable")), kSignatureInvalid);
  EXPECT_EQ(errorOf(verify(good.Payload, base64Encode(asBytes("short")), devKey(), "stable")),
            kSignatureInvalid);
  // The payload's own decoding error comes through unchanged.
  EXPECT_TRUE(errorOf(verify("@@@@", good.Signature, devKey(), "stable"))
                  .starts_with("illegal base64 data at input byte"));
  // A signed payload that is not a manifest gives the JSON decoder's error.
  Envelope notJson = test::sign(std::string_view("not json"));
  // The signature is valid here, so the failure comes from the JSON decoder.
  EXPECT_TRUE(
      errorOf(verify(notJson.Payload, notJson.Signature, devKey(), "stable")).starts_with("json:"));
}

TEST(Verify, RejectsSignatureWithNonCanonicalS) {
  Manifest m = base();
  Envelope e = test::sign(m);
  // The decoded signature is 64 bytes, and the existing comment treats its upper 32 bytes as S.
  auto sig = *base64Decode(e.Signature);
  // S + L is the same point under a lax check; it must be refused.
  static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                     0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                     0,    0,    0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  // Adds L to S byte by byte, little-endian, carrying into the next byte.
  for (int i = 0; i < 32; ++i) {
    unsigned v = sig[32 + i] + L[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  // A zero carry means the sum still fits in 32 bytes; otherwise the altered signature would not
  // hold S + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(errorOf(verify(e.Payload, base64Encode(sig), devKey(), "stable")), kSignatureInvalid);
}

TEST(Verify, ManifestRules) {
  using Mutate = std::function<void(Manifest&)>;
  // withFile sets or replaces one file entry.
  auto withFile = [](std::string name, File f) {
    return [name, f](Manifest& m) { m.Files[name] = f; };
  };
  auto delta = [](int base, std::int64_t size) {
    // Each patch uses base hash hashOf(base), base size 10 and patch hash hashOf(1000 + base).
    return Delta{kDeltaFormat, hashOf(base), 10, hashOf(1000 + base), size};
  };
  // Gives n patches with the distinct bases 0..n-1, none equal to the file's own hashOf(99). The
  // defaults are a 1000-byte file and 10-byte patches.
  auto fileWithDeltas = [&](int n, std::int64_t size = 1000, std::int64_t dsize = 10) {
    File f{hashOf(99), size, {}};
    for (int i = 0; i < n; ++i) f.Deltas.push_back(delta(i, dsize));
    return f;
  };
  struct Case {
    const char* what;
    Mutate mutate;
    std::string error; // empty: accepted
  };
  // The cases fix these limits: version 1 to 80 characters without '/', and not "." or ".."; file
  // size 0 to kMaxFileSize inclusive; at most 8 patches. A patch must be in kDeltaFormat, and its
  // size must be positive, at most kMaxPatchSize and smaller than the file. Its base must be
  // unique, differ from the file's hash and have a non-negative size. All hashes must be
  // lowercase.
  const Case cases[] = {
      {"schema 2", [](Manifest& m) { m.Schema = 2; }, kManifestInvalid},
      {"other channel", [](Manifest& m) { m.Channel = "stable-full"; }, kManifestInvalid},
      {"bad version char", [](Manifest& m) { m.Version = "1.0/2"; }, kManifestInvalid},
      {"version 80 chars", [](Manifest& m) { m.Version = std::string(80, 'v'); }, ""},
      {"version 81 chars", [](Manifest& m) { m.Version = std::string(81, 'v'); }, kManifestInvalid},
      {"version empty", [](Manifest& m) { m.Version = ""; }, kManifestInvalid},
      {"version dot", [](Manifest& m) { m.Version = "."; }, kManifestInvalid},
      {"version dot dot", [](Manifest& m) { m.Version = ".."; }, kManifestInvalid},
      {"no files", [](Manifest& m) { m.Files.clear(); }, kManifestInvalid},
      {"bad name", withFile("scripts/a.lua", File{hashOf(1), 1, {}}),
       "invalid file: scripts/a.lua"},
      {"upper-case hash", withFile("data/u", File{std::string(64, 'A'), 1, {}}),
       "invalid file: data/u"},
      {"short hash", withFile("data/u", File{"abc", 1, {}}), "invalid file: data/u"},
      {"size 256 MiB", withFile("data/big", File{hashOf(1), kMaxFileSize, {}}), ""},
      {"size 256 MiB + 1", withFile("data/big", File{hashOf(1), kMaxFileSize + 1, {}}),
       "invalid file: data/big"},
      {"size 0", withFile("data/empty", File{hashOf(1), 0, {}}), ""},
      {"size -1", withFile("data/neg", File{hashOf(1), -1, {}}), "invalid file: data/neg"},
      {"8 deltas", withFile("data/d", fileWithDeltas(8)), ""},
      {"9 deltas", withFile("data/d", fileWithDeltas(9)), "too many patches: data/d"},
      {"delta of 32 MiB", withFile("data/d", fileWithDeltas(1, kMaxPatchSize + 1, kMaxPatchSize)),
       ""},
      {"delta over 32 MiB", withFile("data/d", fileWithDeltas(1, kMaxFileSize, kMaxPatchSize + 1)),
       "invalid patch: data/d"},
      {"delta as large as file", withFile("data/d", fileWithDeltas(1, 10, 10)),
       "invalid patch: data/d"},
      {"delta of size 0", withFile("data/d", fileWithDeltas(1, 10, 0)), "invalid patch: data/d"},
      {"delta other format",
       [&](Manifest& m) {
         File f = fileWithDeltas(1);
         f.Deltas[0].Format = "bsdiff";
         m.Files["data/d"] = f;
       },
       "invalid patch: data/d"},
      {"repeated base",
       [&](Manifest& m) {
         File f = fileWithDeltas(2);
         // Two patches from the same base make the entry invalid.
         f.Deltas[1].BaseSHA256 = f.Deltas[0].BaseSHA256;
         m.Files["data/d"] = f;
       },
       "invalid patch: data/d"},
      {"base is the file itself",
       [&](Manifest& m) {
         File f = fileWithDeltas(1);
         // A patch whose base is the file's own content is refused.
         f.Deltas[0].BaseSHA256 = f.SHA256;
         m.Files["data/d"] = f;
       },
       "invalid patch: data/d"},
      {"base size negative",
       [&](Manifest& m) {
         File f = fileWithDeltas(1);
         f.Deltas[0].BaseSize = -1;
         m.Files["data/d"] = f;
       },
       "invalid patch: data/d"},
      {"upper-case patch hash",
       [&](Manifest& m) {
         File f = fileWithDeltas(1);
         f.Deltas[0].SHA256 = std::string(64, 'F');
         m.Files["data/d"] = f;
       },
       "invalid patch: data/d"},
      {"exactly 1 GiB",
       [](Manifest& m) {
         m.Files.erase("data/things.otb");
         // With data/things.otb erased, three required files remain. Those three plus a fourth,
         // each of kMaxFileSize, reach the total limit exactly.
         for (auto& [n, f] : m.Files) f.Size = kMaxFileSize;
         m.Files["data/fourth"] = File{hashOf(4), kMaxFileSize, {}};
       },
       ""},
      {"1 GiB + 1",
       [](Manifest& m) {
         m.Files.erase("data/things.otb");
         for (auto& [n, f] : m.Files) f.Size = kMaxFileSize;
         m.Files["data/fourth"] = File{hashOf(4), kMaxFileSize, {}};
         // One more byte over that total gives kUpdateTooLarge rather than kManifestInvalid.
         m.Files["data/fifth"] = File{hashOf(5), 1, {}};
       },
       kUpdateTooLarge},
      {"missing interface",
       [](Manifest& m) { m.Files.erase("modules/game_interface/interface.otmod"); },
       "missing required file modules/game_interface/interface.otmod"},
      {"missing init and corelib",
       [](Manifest& m) {
         // With both files absent, the error names only init.lua.
         m.Files.erase("modules/corelib/corelib.otmod");
         m.Files.erase("init.lua");
       },
       "missing required file init.lua"},
  };
  for (const auto& c : cases) {
    // A fresh base for each case keeps mutations from piling up.
    Manifest m = base();
    c.mutate(m);
    EXPECT_EQ(errorOf(verifyManifest(m)), c.error) << c.what;
  }
}

TEST(Verify, FileCountLimit) {
  Manifest m = base();
  // The base's four files count toward the limit, so this stops at exactly kMaxFiles entries.
  for (int i = 0; static_cast<std::int64_t>(m.Files.size()) < kMaxFiles; ++i)
    m.Files["data/f" + std::to_string(i)] = File{hashOf(i), 1, {}};
  EXPECT_EQ(errorOf(verifyManifest(m)), "");
  m.Files["data/one-more"] = File{hashOf(7), 1, {}};
  EXPECT_EQ(errorOf(verifyManifest(m)), kManifestInvalid);
}

TEST(Verify, LaterDuplicateFileEntryWins) {
  std::string body = R"({"schema":1,"version":"1","channel":"stable","files":{)"
                     R"("init.lua":{"sha256":"bad","size":1},)"
                     R"("init.lua":{"sha256":")" +
                     hashOf(1) +
                     R"(","size":1},)"
                     R"("modules/corelib/corelib.otmod":{"sha256":")" +
                     hashOf(2) +
                     R"(","size":2},)"
                     R"("modules/game_interface/interface.otmod":{"sha256":")" +
                     hashOf(3) + R"(","size":3}}})";
  // The first init.lua entry has the invalid hash "bad". Acceptance shows the later duplicate
  // replaced it before the file checks ran.
  Envelope e = test::sign(body);
  auto m = verify(e.Payload, e.Signature, devKey(), "stable");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Files.at("init.lua").SHA256, hashOf(1));
}

TEST(ReadEnvelope, ReadsFileAndPassesErrorsThrough) {
  test::TempDir dir;
  Envelope e = test::sign(base());
  auto p = dir.write("release.json", envelopeJSON(e));
  // readEnvelope returns Payload and Signature unchanged. A missing file gives notFound, and
  // truncated JSON gives the decoder's "json:" error.
  auto r = readEnvelope(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Payload, e.Payload);
  EXPECT_EQ(r->Signature, e.Signature);
  auto missing = readEnvelope(dir / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound());
  dir.write("bad.json", "{\"payload\":");
  auto bad = readEnvelope(dir / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("json:"));
}

} // namespace
} // namespace varnok
