// Binary patches: applyDelta against well-formed and malformed patches, and
// Engine::updatedFile choosing, fetching and falling back against a loopback service.
#include "game-updater/delta.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/http_server.hpp"

namespace varnok {
namespace {

// Deterministic bytes that do not compress away.
std::string noise(std::size_t n, std::uint32_t seed) {
  // A 32-bit linear congruential generator with wrap-around. Each byte is the top byte of the
  // state, so a seed always yields the same string.
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// The description applyDelta and updatedFile check against: hash and size, with no deltas.
File fileOf(std::string_view content) {
  return File{hash(content), static_cast<std::int64_t>(content.size()), {}};
}

std::string gz(std::string_view s) {
  // A gzip failure is recorded as a test failure and an empty string is returned, so the case
  // using it still runs.
  auto g = gzipMember(s);
  EXPECT_TRUE(g) << g.error().message;
  return g.value_or("");
}

// A base, a target made of pieces of it and new bytes, and the operations between them.
struct Pair {
  std::string base = noise(8'000, 1);
  std::string fresh = noise(70'000, 2); // more than one zlib window of literal data
  std::vector<DeltaOp> ops{DeltaOp::copy(2'000, 4'000), DeltaOp::literal(fresh),
                           DeltaOp::copy(7'000, 1'000), DeltaOp::literal("end")};
  // base[2000, 6000) + fresh + base[7000, 8000) + end is 4,000 + 70,000 + 1,000 + 3 = 75,003
  // bytes, and ops lists exactly these pieces in order.
  std::string target = base.substr(2'000, 4'000) + fresh + base.substr(7'000) + "end";
  std::string stream() const { return encodeDeltaOps(target.size(), ops); }
  std::string patch() const { return gz(stream()); }
};

TEST(ApplyDelta, RebuildsTheTarget) {
  Pair p;
  auto out = applyDelta(Context(), p.base, p.patch(), fileOf(p.target));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, p.target);

  // Small targets too: a string's storage can be larger than asked for (20 bytes here).
  const std::string small = "twenty bytes, exactl";
  auto twenty = applyDelta(Context(), p.base, gz(encodeDeltaOps(20, {DeltaOp::literal(small)})),
                           fileOf(small));
  ASSERT_TRUE(twenty) << twenty.error().message;
  EXPECT_EQ(*twenty, small);

  // An empty target from an empty base: no operations at all.
  auto empty = applyDelta(Context(), "", gz(encodeDeltaOps(0, {})), fileOf(""));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, "");
}

// Every malformed patch must fail with exactly kInvalidPatch. The good patch is checked first, so
// a failure cannot come from the fixture itself.
TEST(ApplyDelta, RejectsMalformedPatches) {
  const Pair p;
  const std::uint64_t n = p.target.size();
  const std::string good = p.patch();
  // Offset in the uncompressed stream of the 32-bit little-endian operation count; the operations'
  // bytes follow it directly.
  constexpr std::size_t kCountAt = 21;
  auto withOps = [&](std::vector<DeltaOp> ops) { return gz(encodeDeltaOps(n, ops)); };
  // The good operations with the copy of the base's last 1,000 bytes moved to `offset`.
  auto withLastCopy = [&](std::uint64_t offset) {
    std::vector<DeltaOp> ops = p.ops;
    // ops[2] is copy(7000, 1000) over an 8,000-byte base. An offset of 7,001 ends at 8,001, and
    // 8,001 starts past the end. With ~0 - 500, offset + length wraps to 499, an end that must not
    // pass as in range.
    ops[2].offset = offset;
    return gz(encodeDeltaOps(n, ops));
  };
  // A target of count x piece bytes, each piece copied from the base's start.
  auto copies = [&](std::uint32_t count, std::uint64_t piece) {
    // Encodes one copy, keeps the bytes before its count, writes the new count, then repeats that
    // one operation's bytes count times.
    const std::string one = encodeDeltaOps(count * piece, {DeltaOp::copy(0, piece)});
    std::string s = one.substr(0, kCountAt);
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(count >> (8 * i)));
    for (std::uint32_t i = 0; i < count; ++i) s.append(one, kCountAt + 4);
    return gz(s);
  };
  // The good operations with one more in the middle.
  auto withExtra = [&](DeltaOp extra) {
    std::vector<DeltaOp> ops = p.ops;
    ops.insert(ops.begin() + 1, std::move(extra));
    return gz(encodeDeltaOps(n, ops));
  };
  // Changes the uncompressed stream before gzipping, so only the delta parser meets the damage.
  auto edited = [&](const std::function<void(std::string&)>& edit) {
    std::string s = p.stream();
    edit(s);
    return gz(s);
  };
  // cut and flipped damage the gzip member itself. Its last 8 bytes are the trailer, CRC-32 then
  // length, so flipped(8) hits the CRC and flipped(1) the length.
  auto cut = [&](std::size_t bytes) { return good.substr(0, good.size() - bytes); };
  auto flipped = [&](std::size_t fromEnd) {
    std::string s = good;
    s[s.size() - fromEnd] ^= 0x01;
    return s;
  };

  struct Case {
    const char* name;
    std::string patch;
    File target;
  };
  const File t = fileOf(p.target);
  const std::vector<Case> cases{
      {"bad magic", edited([](std::string& s) { s[11] = '2'; }), t},
      {"stream shorter than the magic", gz("VARNOKDELTA1"), t},
      {"target size one more", gz(encodeDeltaOps(n + 1, p.ops)), t},
      {"target size one less", gz(encodeDeltaOps(n - 1, p.ops)), t},
      // Both would rebuild without their bound, so only the bound rejects them.
      {"target size above the bound", copies(65'537, 4'096),
       File{t.SHA256, static_cast<std::int64_t>(kMaxDeltaTarget) + 4'096, {}}},
      {"operation count above the bound", copies(kMaxDeltaOps + 1, 1),
       File{t.SHA256, kMaxDeltaOps + 1, {}}},
      {"more operations counted than present",
       edited([&](std::string& s) { s[kCountAt] = static_cast<char>(p.ops.size() + 1); }), t},
      {"copy of length 0", withExtra(DeltaOp::copy(0, 0)), t},
      {"literal of length 0", withExtra(DeltaOp::literal("")), t},
      {"copy past the base end", withLastCopy(7'001), t},
      {"copy offset past the base end", withLastCopy(8'001), t},
      {"copy offset wrapping around", withLastCopy(~0ull - 500), t},
      {"copy longer than the missing bytes",
       withOps({DeltaOp::literal(p.target.substr(0, n - 5)), DeltaOp::copy(0, 6)}), t},
      {"literal longer than the missing bytes",
       withOps({DeltaOp::copy(0, 4'000), DeltaOp::literal(std::string(n - 3'999, 'x'))}), t},
      {"fewer operations than needed", withOps({DeltaOp::literal(p.target.substr(0, n - 1))}), t},
      {"literal data cut short", edited([](std::string& s) { s.pop_back(); }), t},
      {"extra bytes after the last operation", gz(p.stream() + "x"), t},
      {"unknown opcode", withOps({DeltaOp{'X', 0, 0, p.target}}), t},
      {"bytes after the gzip member", good + std::string(1, '\0'), t},
      {"a second gzip member", good + gz(""), t},
      {"trailer cut short", cut(1), t},
      {"trailer missing", cut(8), t},
      {"deflate data cut short", cut(200), t},
      {"corrupt CRC in the trailer", flipped(8), t},
      {"corrupt length in the trailer", flipped(1), t},
  };
  ASSERT_EQ(applyDelta(Context(), p.base, good, t).value_or(""), p.target);
  for (const Case& c : cases) {
    auto out = applyDelta(Context(), p.base, c.patch, c.target);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message, kInvalidPatch) << c.name;
  }
}

// Errors in the gzip header come back as the decompressor's own text, not kInvalidPatch. Byte 2 of
// a gzip header is the compression method and byte 3 the flags, whose top three bits are reserved.
// Empty and 6-byte inputs end before the 10-byte header is complete.
TEST(ApplyDelta, PassesGzipHeaderErrorsThrough) {
  const std::string good = Pair().patch();
  std::string method = good;
  method[2] = 7;
  std::string flags = good;
  flags[3] = static_cast<char>(0xe0); // reserved flag bits
  const struct {
    std::string patch;
    const char* error;
  } cases[] = {
      {"VARNOKDELTA1\nnot compressed at all", "incorrect header check"},
      {method, "unknown compression method"},
      {flags, "unknown header flags set"},
      {"", "unexpected end of gzip header"},
      {good.substr(0, 6), "unexpected end of gzip header"},
  };
  for (const auto& c : cases) {
    auto out = applyDelta(Context(), "", c.patch, fileOf("x"));
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().message, c.error);
  }
}

// The rebuilt bytes are hashed against the target's SHA256, so a well-formed patch still fails
// with kPatchVerifyFailed on a mismatch.
TEST(ApplyDelta, VerifiesTheResult) {
  Pair p;
  File other = fileOf(p.target);
  other.SHA256 = hash("something else");
  EXPECT_EQ(applyDelta(Context(), p.base, p.patch(), other).error().message, kPatchVerifyFailed);
}

TEST(ApplyDelta, StopsWhenCancelled) {
  auto [ctx, cancel] = Context::withCancel(Context());
  cancel(Error("run stopped"));
  Pair p;
  // The context is polled before each operation: the run stops before the first, and the
  // broken second one is never read...
  auto broken = gz(encodeDeltaOps(p.target.size(), {DeltaOp::copy(0, 10), DeltaOp{'X', 0, 0, ""}}));
  EXPECT_EQ(applyDelta(ctx, p.base, broken, fileOf(p.target)).error().message, "run stopped");
  // ...and before the result is hashed, also when there are no operations.
  auto none = gz(encodeDeltaOps(0, {}));
  // Size 0 matches the empty result but the hash does not, so without the cancel check this call
  // would give kPatchVerifyFailed.
  File wrong{hash("x"), 0, {}};
  EXPECT_EQ(applyDelta(ctx, "", none, wrong).error().message, "run stopped");
}

// A loopback update service serving objects by hash, and an engine that records progress.
class UpdatedFile : public ::testing::Test {
protected:
  // Bytes already done in the run and the run's total, from which updatedFile's progress percent
  // is computed.
  static constexpr std::int64_t kDone = 1'000'000;
  static constexpr std::int64_t kTotal = 2'000'000;

  // The engine keeps its cache and launcher.log under dir, fetches from the loopback server, and
  // appends every progress report to progress.
  UpdatedFile() {
    engine.Root = dir.path();
    engine.Origin = server.origin();
    engine.Client = *HttpClient::create();
    engine.Report = [this](const Progress& p) { progress.push_back(p); };
  }

  // Stores bytes under their hash, the object name the server answers to.
  std::string add(std::string bytes) {
    std::string h = hash(bytes);
    objects[h] = std::move(bytes);
    return h;
  }
  // Describes a patch from base: the format, the base's hash and size, and the stored patch's
  // object hash and size.
  Delta delta(std::string_view base, std::string patch) {
    const auto size = static_cast<std::int64_t>(patch.size());
    return Delta{kDeltaFormat, hash(base), static_cast<std::int64_t>(base.size()),
                 add(std::move(patch)), size};
  }
  // Also serves the whole target, so a full-file download can succeed.
  File target() {
    File f = fileOf(pair.target);
    add(pair.target);
    return f;
  }
  // The objects asked for, by hash, in order.
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target.substr(prefix.size()));
    return out;
  }
  std::string log() const { return test::readAll(dir / "updates/launcher.log"); }

  const std::string prefix = "/downloads/updates/objects/";
  Pair pair;
  test::TempDir dir;
  std::map<std::string, std::string> objects;
  // Serves stored objects under the prefix by hash; any other request, unknown hashes included,
  // gets 404.
  test::HttpServer server{[this](const test::RecordedRequest& r) {
    if (r.target.starts_with(prefix)) {
      auto it = objects.find(r.target.substr(prefix.size()));
      if (it != objects.end()) return test::Reply::object(r, it->second);
    }
    return test::Reply::text(404, "not found");
  }};
  Engine engine;
  std::vector<Progress> progress;
};

// A base already equal to the target is returned with no request and no progress, even though a
// patch is offered.
TEST_F(UpdatedFile, ReturnsACorrectBaseWithoutTransfer) {
  File f = target();
  f.Deltas.push_back(delta(pair.base, pair.patch()));
  auto out = engine.updatedFile("data/a.bin", f, pair.target, kDone, kTotal);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, pair.target);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(progress.empty());
}

// Only deltas whose base hash and base size both match are candidates. The smallest patch wins and
// a tie goes to the first listed. The wrongHash and wrongSize patches are smaller, yet they are
// never fetched.
TEST_F(UpdatedFile, AppliesTheSmallestMatchingPatch) {
  const std::string patch = pair.patch();
  std::string sameSize = patch;
  sameSize[4] ^= 0x55; // the gzip header's time stamp: another object of equal size and effect
  const std::string larger =
      gz(encodeDeltaOps(pair.target.size(), {DeltaOp::literal(pair.target)}));
  ASSERT_GT(larger.size(), patch.size());
  Delta wrongHash = delta(pair.base, gz("x"));
  wrongHash.BaseSHA256 = hash("another base");
  Delta wrongSize = delta(pair.base, gz("y"));
  wrongSize.BaseSize += 1;

  struct Case {
    const char* name;
    std::string base;
    std::vector<Delta> deltas;
    std::string want; // the patch expected to be fetched
  };
  // With an empty base, only the delta built from an empty base matches, so the larger patch is
  // taken.
  const std::vector<Case> cases{
      {"equal sizes: the first",
       pair.base,
       {wrongHash, delta(pair.base, patch), delta(pair.base, sameSize)},
       patch},
      {"equal sizes, other order",
       pair.base,
       {delta(pair.base, sameSize), delta(pair.base, patch)},
       sameSize},
      {"the smaller wherever it stands",
       pair.base,
       {delta(pair.base, larger), wrongSize, delta(pair.base, patch)},
       patch},
      {"empty base", "", {delta(pair.base, patch), delta("", larger)}, larger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir root; // a fresh cache, so the chosen patch is transferred
    engine.Root = root.path();
    File f = target();
    f.Deltas = c.deltas;
    auto out = engine.updatedFile("data/a.bin", f, c.base, kDone, kTotal);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, pair.target);
    EXPECT_EQ(fetched().back(), hash(c.want));

    const std::string text = test::readAll(root / "updates/launcher.log");
    EXPECT_NE(text.find(" patch_download name=data/a.bin base=" + hash(c.base) + " object=" +
                        hash(c.want) + " bytes=" + std::to_string(c.want.size()) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" patch_applied name=data/a.bin target=" + f.SHA256 + "\n"),
              std::string::npos);
    EXPECT_EQ(text.find("patch_fallback"), std::string::npos);
  }
  EXPECT_EQ(fetched().size(), cases.size()); // one patch each, never the whole file
}

// While the patch downloads, Bytes × f.Size / patchSize is added to kDone, so the percent tracks
// the file rather than the patch. The final patching report counts the whole file. f.Size is
// 75,003, so (1,000,000 + 75,003) × 85 / 2,000,000 = 91,375,255 / 2,000,000, which integer
// division makes 45.
TEST_F(UpdatedFile, ReportsPatchProgressScaledToTheFile) {
  File f = target();
  f.Deltas.push_back(delta(pair.base, pair.patch()));
  const std::int64_t patchSize = f.Deltas[0].Size;
  ASSERT_TRUE(engine.updatedFile("data/a.bin", f, pair.base, kDone, kTotal));

  ASSERT_GE(progress.size(), 2u);
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
    const Progress& p = progress[i];
    EXPECT_EQ(p.Phase, "downloading-patch");
    EXPECT_EQ(p.File, "data/a.bin");
    EXPECT_EQ(p.Total, patchSize);
    EXPECT_EQ(p.Percent, (kDone + p.Bytes * f.Size / patchSize) * 85 / kTotal);
  }
  EXPECT_EQ(progress[progress.size() - 2].Bytes, patchSize);
  EXPECT_EQ(progress.back(), (Progress{"patching", static_cast<int>((kDone + f.Size) * 85 / kTotal),
                                       "", "data/a.bin", kDone + f.Size, kTotal}));
}

// A base that is neither the target nor any delta's base makes the whole object be fetched by its
// hash, with no patch log lines and only downloading progress. With a total of 0, the last percent
// is 1,075,003 × 85 = 91,375,255.
TEST_F(UpdatedFile, DownloadsWholeWhenNoBaseMatches) {
  File f = target();
  f.Deltas.push_back(delta(pair.base, pair.patch()));
  auto out = engine.updatedFile("data/a.bin", f, "an older copy", kDone, 0);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, pair.target);
  EXPECT_EQ(fetched(), std::vector<std::string>{f.SHA256});
  EXPECT_EQ(log().find("patch_"), std::string::npos);
  ASSERT_FALSE(progress.empty());
  for (const Progress& p : progress) EXPECT_EQ(p.Phase, "downloading");
  // With a total of 0 the percentage is the bytes times 85.
  EXPECT_EQ(progress.back(), (Progress{"downloading", static_cast<int>((kDone + f.Size) * 85), "",
                                       "data/a.bin", kDone + f.Size, 0}));
}

// A patch that is malformed, fails verification or is not gzip is logged as patch_fallback with
// its error. The whole file is then fetched right after the patch. The result is still the target,
// and progress ends as downloading at the full size.
TEST_F(UpdatedFile, FallsBackToTheWholeFileWhenThePatchFails) {
  const struct {
    std::string patch;
    const char* error;
  } cases[] = {
      {gz(encodeDeltaOps(pair.target.size(), {DeltaOp::copy(0, 0)})), kInvalidPatch},
      {gz(encodeDeltaOps(pair.target.size(), {DeltaOp::literal(noise(pair.target.size(), 9))})),
       kPatchVerifyFailed},
      {"not gzip", "incorrect header check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const test::TempDir root; // a fresh cache, so the whole file is transferred each time
    engine.Root = root.path();
    progress.clear();
    File f = target();
    f.Deltas.push_back(delta(pair.base, c.patch));
    auto out = engine.updatedFile("data/b.bin", f, pair.base, kDone, kTotal);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, pair.target);
    const auto got = fetched();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], f.Deltas[0].SHA256);
    EXPECT_EQ(got.back(), f.SHA256);

    const std::string text = test::readAll(root / "updates/launcher.log");
    const auto fallback =
        text.find(std::string(" patch_fallback name=data/b.bin error=") + c.error + "\n");
    EXPECT_NE(fallback, std::string::npos) << text;
    EXPECT_EQ(text.find("patch_applied"), std::string::npos);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().Phase, "downloading");
    EXPECT_EQ(progress.back().Bytes, kDone + f.Size);
  }
}

// A cancelled context ends updatedFile with the cancel error before any patch request, and no
// whole-file download is tried.
TEST_F(UpdatedFile, CancelledRunDoesNotFallBack) {
  auto [ctx, cancel] = Context::withCancel(Context());
  cancel(Error("run stopped"));
  engine.Context = ctx;
  File f = target();
  f.Deltas.push_back(delta(pair.base, pair.patch()));
  auto out = engine.updatedFile("data/a.bin", f, pair.base, kDone, kTotal);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "run stopped");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(log().find("patch_fallback"), std::string::npos);
}

} // namespace
} // namespace varnok
