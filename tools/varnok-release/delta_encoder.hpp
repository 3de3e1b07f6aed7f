#pragma once
// Writes binary patches in the format game-updater applies (game-updater/delta.hpp): copies
// from the old version of a file (the base) and literal bytes of the new one (the target),
// compressed as one gzip member.
//
// Matching: a hash table over the base's 32-byte blocks, probed at every position of the
// target with a rolling hash; every candidate is checked byte by byte and grown backwards and
// forwards, and the copy that continues the previous one's alignment is always tried too, so
// changed bytes cost only a short literal. Memory beyond the inputs and the patch: the index
// (a quarter to a half of the base) and the plan; the uncompressed stream is never held.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace varnok::release {

// Copies shorter than this are not worth their 17 bytes and stay inside literals.
inline constexpr std::size_t kMinCopy = 32;

// One step of a planned patch. A copy takes length bytes from offset in the base; a literal
// appends length bytes of the target starting at offset. Literals refer to the target rather
// than holding bytes, so the plan of a large file stays small.
struct Piece {
  bool copy = false;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  friend bool operator==(const Piece&, const Piece&) = default;
};

// The pieces that rebuild target from base, in target order: every length >= 1, no two
// literals next to each other, no copy shorter than kMinCopy, nothing for an empty target.
// Short runs and repeating patterns (under 2 KiB) stay in literals, where deflate codes them
// for almost nothing. Fails when memory runs out or the base is too large for 32-bit positions.
Result<std::vector<Piece>> diffPieces(std::string_view base, std::string_view target);

// Folds the shortest copies into the literals around them until at most maxPieces remain.
// Fails when that cannot be reached (maxPieces 0 for a non-empty target).
Result<> limitPieces(std::vector<Piece>& pieces, std::size_t maxPieces);

// The patch object for pieces that rebuild target: the stream written straight into a
// maximum-compression gzip member, literal bytes read from target as it goes. Fails with
// "invalid patch plan" when the pieces do not cover the target exactly; copies are taken as
// given (the base is not at hand).
Result<std::string> writePatch(std::string_view target, std::span<const Piece> pieces);

// The complete patch that turns base into target; the same inputs give the same bytes.
// Fails for a base or target above kMaxDeltaTarget (256 MiB). The caller decides whether the
// patch is worth offering: the manifest accepts at most kMaxPatchSize bytes, smaller than the
// file.
Result<std::string> encodeDelta(std::string_view base, std::string_view target);

} // namespace varnok::release
