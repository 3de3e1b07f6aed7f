// The Content-Range check of a resumed download, against a second parser written from the
// header's grammar: "bytes " first "-" last "/" complete, decimal digits only, each within
// 64 bits, naming exactly the rest of the object from the saved length on.
// Input: [u64 saved][u64 size][header]; both numbers are taken modulo 2^63.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "fuzz/fuzz_support.hpp"
#include "game-updater/objects.hpp"

using namespace varnok;

namespace {

std::int64_t le63(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return static_cast<std::int64_t>(v & 0x7FFF'FFFF'FFFF'FFFF);
}

// The digits up to the first non-digit, or nothing when there are none or they overflow.
std::optional<std::int64_t> number(std::string_view& s) {
  std::size_t n = 0;
  std::int64_t v = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    const int d = s[n] - '0';
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
    ++n;
  }
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

bool expected(std::string_view s, std::int64_t saved, std::int64_t size) {
  if (!s.starts_with("bytes ")) return false;
  s.remove_prefix(6);
  const auto first = number(s);
  if (!first || !s.starts_with('-')) return false;
  s.remove_prefix(1);
  const auto last = number(s);
  if (!last || !s.starts_with('/')) return false;
  s.remove_prefix(1);
  const auto complete = number(s);
  // size is at least 0, so size - 1 cannot overflow; last + 1 could.
  return complete && s.empty() && *first == saved && *complete == size && *last == size - 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return 0;
  const std::int64_t saved = le63(data);
  const std::int64_t objectSize = le63(data + 8);
  const std::string_view header = fuzz::text(data + 16, size - 16);
  FUZZ_CHECK(rangeMatches(header, saved, objectSize) == expected(header, saved, objectSize));
  return 0;
}
