#pragma once
// Hexadecimal, strict standard Base64 and RFC 3339 UTC times.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace varnok {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string hexEncode(std::span<const std::uint8_t> data); // lower case
Result<Bytes> hexDecode(std::string_view text);
// The same into `out`, whose storage is reused (its content is unspecified on failure).
Result<> hexDecodeInto(std::string_view text, Bytes& out);

// Standard alphabet with "=" padding. Decoding skips CR and LF; any other character outside
// the alphabet, misplaced or missing padding is an error ("illegal base64 data at input byte N").
std::string base64Encode(std::span<const std::uint8_t> data);
Result<Bytes> base64Decode(std::string_view text);

// "2026-12-16T07:27:34Z": UTC, whole seconds.
std::string rfc3339(std::chrono::system_clock::time_point t);
inline std::string rfc3339Now() { return rfc3339(std::chrono::system_clock::now()); }
// Whether the text is an RFC 3339 timestamp: "YYYY-MM-DDTHH:MM:SS", optional fractional
// seconds, then "Z" or a "+hh:mm" / "-hh:mm" offset; every field within its range.
bool isRfc3339(std::string_view text);

} // namespace varnok
