// The patch encoder: its plans against typical edits, and every patch through the updater's own
// applyDelta.
#include "tools/varnok-release/delta_encoder.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "game-updater/delta.hpp"

namespace varnok::release {
namespace {

// Deterministic bytes that do not compress away.
std::string noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    // Advances a 32-bit linear congruential state, which wraps modulo 2^32 as unsigned arithmetic
    // does. Only the top byte is kept, because those are the bits of such a state that vary most.
    // The same seed always gives the same bytes.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// Text lines like a dialogue file: words repeat across lines, every line is different.
std::string lines(std::size_t count, std::uint32_t seed) {
  static const char* const words[] = {"the",   "road", "north", "merchant",  "sells", "a",
                                      "sword", "to",   "every", "traveller", "who",   "asks"};
  std::string s;
  for (std::size_t i = 0; i < count; ++i) {
    // Every line starts with its own key, dialog.N followed by a space, so the cases can find a
    // given line with text.find.
    s += "dialog." + std::to_string(i) + " =";
    for (int w = 0; w < 8; ++w) {
      seed = seed * 1664525u + 1013904223u;
      s += ' ';
      // seed >> 24 lies in 0..255 and is reduced modulo the twelve words, so each line's eight
      // words are drawn from the same fixed list.
      s += words[(seed >> 24) % 12];
    }
    s += '\n';
  }
  return s;
}

// Inverts every bit of n bytes starting at at, so each touched byte surely differs from before.
// The string is taken by value, so the caller's string is untouched.
std::string flipped(std::string s, std::size_t at, std::size_t n) {
  for (char& c : std::span(s).subspan(at, n)) c = static_cast<char>(~c);
  return s;
}

// A copy's offset points into the base. A literal's offset is its own position in the target, as
// expectSound requires.
Piece copy(std::uint64_t offset, std::uint64_t length) { return Piece{true, offset, length}; }
Piece literal(std::uint64_t offset, std::uint64_t length) { return Piece{false, offset, length}; }

// The plan's promises: it covers the target exactly, each copy holds the base bytes it names,
// no copy is tiny, and no two literals touch.
void expectSound(const std::vector<Piece>& pieces, std::string_view base, std::string_view target) {
  // at is the target position reached so far. The length check below keeps it from passing
  // target.size(), so the subtraction never wraps.
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    SCOPED_TRACE("piece " + std::to_string(i));
    ASSERT_GE(p.length, 1u);
    ASSERT_LE(p.length, target.size() - at);
    if (p.copy) {
      EXPECT_GE(p.length, kMinCopy);
      ASSERT_LE(p.offset + p.length, base.size());
      EXPECT_EQ(base.substr(p.offset, p.length), target.substr(at, p.length));
    } else {
      // A literal must name exactly the target bytes at the current position, since the patch
      // carries those bytes from the target itself.
      EXPECT_EQ(p.offset, at);
      // Two adjacent literals should have been merged into one piece.
      EXPECT_FALSE(i > 0 && !pieces[i - 1].copy) << "two literals in a row";
    }
    at += p.length;
  }
  EXPECT_EQ(at, target.size());
}

// The patch rebuilt by the updater's applyDelta, which also checks the target's hash.
void expectRoundTrip(std::string_view base, std::string_view target, std::string_view patch) {
  // The delta list is empty, so the file is described only by its hash and size.
  const File file{hash(target), static_cast<std::int64_t>(target.size()), {}};
  auto out = applyDelta(Context(), base, patch, file);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, target);
}

struct Case {
  const char* name;
  std::string base, target;
  std::vector<Piece> plan; // the exact plan expected, when `exact`
  // Inexact cases check only soundness, the round trip and the patch size. They are for edits
  // whose best plan is not pinned down.
  bool exact = true;
};

std::vector<Case> cases() {
  const std::string b = noise(200'000, 1);
  const std::string fresh = noise(1'000, 9);
  const std::string text = lines(2'000, 5);
  const std::size_t t1 = text.find("dialog.700 "), t2 = text.find("dialog.1400 ");
  const std::string zeros(1 << 20, '\0');
  std::string spaced = b; // a byte changed every 41 bytes: copies too short for the index alone
  std::vector<Piece> spacedPlan{copy(0, 1'000)};
  // Trace: changes fall at 1000, 1041, ..., 1984, twenty-five in all. Each is a one-byte literal
  // followed by a 40-byte copy, except the last. There 1984 + 41 passes 2000, so the copy runs to
  // the end: 200000 - 1984 - 1 = 198015 bytes.
  for (std::size_t at = 1'000; at < 2'000; at += 41) {
    spaced[at] = static_cast<char>(~spaced[at]);
    spacedPlan.push_back(literal(at, 1));
    spacedPlan.push_back(copy(at + 1, at + 41 < 2'000 ? 40 : b.size() - at - 1));
  }
  const std::string zeros200(200, '\0');
  std::string records, records2; // 1 KiB records: one removed, one inserted, one changed
  for (int i = 0; i < 150; ++i) {
    const std::string r = noise(1'024, 100 + i);
    records += r;
    // Record 20 is left out, record 90 gets 40 bytes inverted from offset 500, and a fresh record
    // follows record 60. The target is therefore again 150 records, 153,600 bytes.
    if (i == 20) continue;
    records2 += i == 90 ? flipped(r, 500, 40) : r;
    if (i == 60) records2 += noise(1'024, 7);
  }
  // Points to note in the expected plans: the deletion keeps two adjacent copies rather than one,
  // and a 12-byte target is sent as a literal. 200 zero bytes between fresh data stay inside one
  // 2,200-byte literal. A 1 MiB zero run plus the noise, unchanged, is a single copy.
  return {
      {"identical", b, b, {copy(0, 200'000)}},
      {"both empty", "", "", {}},
      {"empty base", "", b, {literal(0, 200'000)}},
      {"empty target", b, "", {}},
      {"insertion",
       b,
       b.substr(0, 100'000) + fresh + b.substr(100'000),
       {copy(0, 100'000), literal(100'000, 1'000), copy(100'000, 100'000)}},
      {"deletion",
       b,
       b.substr(0, 100'000) + b.substr(101'000),
       {copy(0, 100'000), copy(101'000, 99'000)}},
      {"change in the middle",
       b,
       flipped(b, 100'000, 10),
       {copy(0, 100'000), literal(100'000, 10), copy(100'010, 99'990)}},
      {"first and last bytes changed",
       b,
       flipped(flipped(b, 0, 1), 199'999, 1),
       {literal(0, 1), copy(1, 199'998), literal(199'999, 1)}},
      {"bytes changed 41 apart", b, spaced, spacedPlan},
      {"moved blocks",
       b,
       b.substr(150'000) + b.substr(50'000, 100'000) + b.substr(0, 50'000),
       {copy(150'000, 50'000), copy(50'000, 100'000), copy(0, 50'000)}},
      {"completely different", b, noise(150'000, 2), {literal(0, 150'000)}},
      {"target shorter than a copy", b, b.substr(5'000, 12), {literal(0, 12)}},
      {"long runs", zeros + b, zeros + b, {copy(0, zeros.size() + b.size())}},
      {"short runs stay literal", b + zeros200, fresh + zeros200 + fresh, {literal(0, 2'200)}},
      {"text edits: line changed, inserted, deleted",
       text,
       text.substr(0, t1) + "dialog.700 = the merchant asks\n" +
           text.substr(text.find('\n', t1) + 1, t2 - text.find('\n', t1) - 1) +
           text.substr(text.find('\n', t2) + 1) + "dialog.2000 = every road\n",
       {},
       false},
      {"records inserted, removed, changed", records, records2, {}, false},
  };
}

TEST(EncodeDelta, RebuildsTheTargetThroughApplyDelta) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // The plan is checked on its own first and then the full encoder output is rebuilt, so a
    // failure shows which stage went wrong.
    auto pieces = diffPieces(c.base, c.target);
    ASSERT_TRUE(pieces) << pieces.error().message;
    expectSound(*pieces, c.base, c.target);
    if (c.exact) {
      EXPECT_EQ(*pieces, c.plan);
    }

    auto patch = encodeDelta(c.base, c.target);
    ASSERT_TRUE(patch) << patch.error().message;
    expectRoundTrip(c.base, c.target, *patch);
    // Edits of a large file cost a small fraction of it.
    if (!c.exact) {
      // For the records case the bound is 153,600 / 10 = 15,360 bytes.
      EXPECT_LT(patch->size(), c.target.size() / 10);
    }
  }
}

TEST(EncodeDelta, SameInputsGiveTheSameBytes) {
  // The base is 3,000 lines of text. The target inverts 30 bytes at offset 40,000 and appends a
  // line.
  const std::string base = lines(3'000, 1), target = flipped(base, 40'000, 30) + "more\n";
  auto a = encodeDelta(base, target);
  // Copies at other addresses: nothing may depend on where the data sits.
  auto b = encodeDelta(std::string(base), std::string(target));
  ASSERT_TRUE(a && b);
  // Equal inputs must give patches that match byte for byte.
  EXPECT_EQ(*a, *b);
}

TEST(EncodeDelta, RefusesFilesAboveTheTargetLimit) {
  const std::string big(kMaxDeltaTarget + 1, 'x');
  auto target = encodeDelta("base", big);
  ASSERT_FALSE(target);
  EXPECT_NE(target.error().message.find("268435457"), std::string::npos) << target.error().message;
  // A base over the limit is refused as well, not only a target.
  EXPECT_FALSE(encodeDelta(big, "target"));
  // Exactly at the limit is fine: a run that one copy covers.
  auto atLimit = encodeDelta(std::string_view(big).substr(1), std::string_view(big).substr(1));
  ASSERT_TRUE(atLimit) << atLimit.error().message;
}

TEST(LimitPieces, FoldsTheShortestCopiesUntilThePlanFits) {
  // Runs of ten changed bytes 100 bytes apart, then 1,100 bytes untouched.
  const std::string base = noise(64'000, 3);
  std::string target = base;
  // Change k sits at k*100 + (k/10)*1000: 0, 100, ..., 900, then 2000, 2100, and so on. Within a
  // group the copies between changes are 99 bytes long, and between groups they are 1,099. 64,000
  // bytes hold 32 groups, 320 changes.
  for (std::size_t k = 0; k * 100 + k / 10 * 1'000 < target.size(); ++k)
    target[k * 100 + k / 10 * 1'000] ^= 0x5a;
  auto pieces = diffPieces(base, target);
  ASSERT_TRUE(pieces) << pieces.error().message;
  // Each change adds a literal and a copy, about 640 pieces, well over the 500 checked here.
  ASSERT_GT(pieces->size(), 500u);
  auto longCopies = [&] {
    std::size_t n = 0;
    // Counts the copies that span the 1,100-byte gaps between groups.
    for (const Piece& p : *pieces) n += p.copy && p.length == 1'099;
    return n;
  };
  const std::size_t longBefore = longCopies();
  ASSERT_GT(longBefore, 20u);

  // limitPieces rewrites the plan in place. The 99-byte copies are shorter than the 1,099-byte
  // ones, so folding the shortest first leaves the long ones alone.
  ASSERT_TRUE(limitPieces(*pieces, 200));
  EXPECT_LE(pieces->size(), 200u);
  expectSound(*pieces, base, target);
  // Only the short copies went.
  EXPECT_EQ(longCopies(), longBefore);
  // writePatch takes only the target, because literals are read from it and copies only name base
  // offsets.
  auto patch = writePatch(target, *pieces);
  ASSERT_TRUE(patch) << patch.error().message;
  expectRoundTrip(base, target, *patch);

  // A limit of one leaves a single literal covering the whole target.
  EXPECT_TRUE(limitPieces(*pieces, 1));
  EXPECT_EQ(*pieces, std::vector<Piece>{literal(0, target.size())});
  // No plan of a non-empty target fits in zero pieces, so the call fails.
  EXPECT_FALSE(limitPieces(*pieces, 0));
}

TEST(WritePatch, RefusesPlansThatDoNotCoverTheTarget) {
  const std::string target = "0123456789";
  for (const std::vector<Piece>& plan : std::vector<std::vector<Piece>>{
           {literal(0, 9)}, {literal(0, 11)}, {literal(5, 10)}, {literal(0, 0), literal(0, 10)}}) {
    auto patch = writePatch(target, plan);
    ASSERT_FALSE(patch);
    EXPECT_EQ(patch.error().message, "invalid patch plan");
  }
}

} // namespace
} // namespace varnok::release
