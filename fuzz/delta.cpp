// Binary patches. The first byte picks how the rest is used:
//   0: [u32 target size][u16 base length][base][patch object as fetched]
//   1: [u32 target size][u16 base length][base][patch stream], gzipped here so that the
//      fuzzer works on the operations rather than on compressed bytes
//   2: [u16 base length][base][target]: the publisher's encoder makes the patch, which must
//      rebuild the target exactly

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/context.hpp"
#include "common/crypto.hpp"
#include "fuzz/fuzz_support.hpp"
#include "game-updater/delta.hpp"
#include "tools/varnok-release/delta_encoder.hpp"

using namespace varnok;

namespace {

struct Reader {
  std::string_view rest;
  bool take(std::size_t n, std::uint64_t& out) {
    if (rest.size() < n) return false;
    out = 0;
    for (std::size_t i = n; i-- > 0;) out = out << 8 | static_cast<unsigned char>(rest[i]);
    rest.remove_prefix(n);
    return true;
  }
  std::string_view bytes(std::size_t n) {
    n = std::min(n, rest.size());
    auto s = rest.substr(0, n);
    rest.remove_prefix(n);
    return s;
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{fuzz::text(data, size)};
  std::uint64_t mode = 0, targetSize = 0, baseLength = 0;
  if (!in.take(1, mode)) return 0;
  mode %= 3;
  const Context ctx;

  if (mode == 2) {
    if (!in.take(2, baseLength)) return 0;
    const std::string_view base = in.bytes(baseLength);
    const std::string_view target = in.rest;
    auto patch = release::encodeDelta(base, target);
    FUZZ_CHECK(patch.has_value());
    const File file{hash(target), static_cast<std::int64_t>(target.size()), {}};
    auto out = applyDelta(ctx, base, *patch, file);
    FUZZ_CHECK(out.has_value() && *out == target);
    return 0;
  }

  if (!in.take(4, targetSize) || !in.take(2, baseLength)) return 0;
  const std::string_view base = in.bytes(baseLength);
  std::string patch(in.rest);
  if (mode == 1) {
    auto gz = gzipMember(patch);
    FUZZ_CHECK(gz.has_value());
    patch = std::move(*gz);
  }
  // The hash of the base stands in for the target's: a patch that rebuilds the base passes.
  const File file{hash(base), static_cast<std::int64_t>(targetSize), {}};
  auto out = applyDelta(ctx, base, patch, file);
  if (out) FUZZ_CHECK(out->size() == targetSize && *out == base);
  return 0;
}
