#pragma once
// Binary delta patches: one gzip member whose content rebuilds a file from an earlier version
// (its base) with copies from the base and literal bytes. Engine::updatedFile (engine.hpp)
// chooses and fetches a patch; applyDelta rebuilds and verifies the target.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "game-updater/manifest.hpp"

namespace varnok {

inline constexpr const char kDeltaMagic[] = "VARNOKDELTA1\n"; // 13 bytes, no terminator used
inline constexpr std::uint64_t kMaxDeltaTarget = 268'435'456;
inline constexpr std::uint32_t kMaxDeltaOps = 1'000'000;
inline constexpr const char kInvalidPatch[] = "invalid binary patch";
inline constexpr const char kPatchVerifyFailed[] = "binary patch result verification failed";

// Rebuilds the target (only its SHA256 and Size are used) from the base and the patch object.
// Fails with the gzip reader's error for an unreadable gzip header, kInvalidPatch for any
// violation of the format, kPatchVerifyFailed for a result with another hash, and the
// context's cause when cancelled (polled once per operation and before the final hash).
Result<std::string> applyDelta(const Context& ctx, std::string_view base, std::string_view patch,
                               const File& target);

// One operation of a patch, for writing patches.
struct DeltaOp {
  char code = 'C';          // 'C' copies from the base, 'L' appends data
  std::uint64_t offset = 0; // copy: first byte in the base
  std::uint64_t length = 0; // copy: number of bytes; ignored for other codes (data.size())
  std::string data;         // literal bytes

  static DeltaOp copy(std::uint64_t offset, std::uint64_t length) {
    return DeltaOp{'C', offset, length, {}};
  }
  static DeltaOp literal(std::string data) { return DeltaOp{'L', 0, 0, std::move(data)}; }
};

// The decompressed patch stream: magic, target size, operation count, then the operations.
// A copy is written as code, offset, length; any other code as code, data.size(), data, so
// malformed streams can be written too. Nothing is checked.
std::string encodeDeltaOps(std::uint64_t targetSize, const std::vector<DeltaOp>& ops);

// The bytes compressed as one gzip member.
Result<std::string> gzipMember(std::string_view data);

} // namespace varnok
