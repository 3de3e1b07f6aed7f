/*
 * Converts between bytes and text: lower-case hexadecimal, standard Base64 with strict padding
 * rules, and whole-second UTC timestamps in RFC 3339 form, plus a validator for the wider RFC 3339
 * syntax. Decoding goes through 256-entry lookup tables built at compile time, where -1 marks a
 * character outside the alphabet, so each input character costs one indexed load. Failures come
 * back as Result values carrying message text rather than exceptions; hexDecode allocates and
 * delegates to hexDecodeInto.
 */
#include "common/encoding.hpp"

#include <array>
#include <cstdio>

namespace varnok {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps every byte value to its Base64 digit value, or -1 for bytes outside the alphabet; the cast
// to unsigned char keeps indexes in 0..255 whatever the signedness of char.
constexpr std::array<std::int8_t, 256> makeB64Table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kB64Table = makeB64Table();

// A hexadecimal digit's value, or -1; a table, since replays decode every frame through it.
constexpr auto kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<std::int8_t>(10 + c);
    t['A' + c] = static_cast<std::int8_t>(10 + c);
  }
  return t;
}();

// The cast keeps characters with the high bit set from becoming negative indexes; they map to -1
// like any other non-digit.
int hexValue(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

Error illegalBase64(std::size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}
} // namespace

std::string hexEncode(std::span<const std::uint8_t> data) {
  // Two characters per byte, written in place into a string sized up front, high nibble first, so
  // byte 0xAB becomes "ab".
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

Result<> hexDecodeInto(std::string_view text, Bytes& out) {
  // Checked before resizing, so an odd length fails without touching out; an empty text yields an
  // empty vector and success.
  if (text.size() % 2 != 0) return fail("encoding/hex: odd length hex string");
  out.resize(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    // Stops at the first bad pair; out keeps its new size with only the earlier bytes filled,
    // which is why its content is unspecified on failure.
    if (hi < 0 || lo < 0) return fail("encoding/hex: invalid byte");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

Result<Bytes> hexDecode(std::string_view text) {
  Bytes out;
  if (auto r = hexDecodeInto(text, out); !r) return fail(r.error());
  return out;
}

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += kB64[v & 63];
  }
  // One or two leftover bytes are zero-extended to 24 bits; one byte yields two symbols plus "==",
  // two bytes three symbols plus "=". For the single byte 0x4D, v = 0x4D0000 gives indexes 19 and
  // 16, so "TQ==".
  if (std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
    out += kB64[v >> 18];
    out += kB64[v >> 12 & 63];
    out += rest == 2 ? kB64[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text) {
  Bytes out;
  // An estimate only: skipped CR and LF and dropped padding bytes make the real size smaller.
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quad[4];
  std::size_t have = 0;   // symbols in the current quantum
  std::size_t pads = 0;   // "=" seen in the current quantum
  bool finished = false;  // a padded quantum ended the data
  std::size_t qstart = 0; // input offset of the current quantum's first symbol
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Once a padded quantum has been decoded, any further character other than a line break is an
    // error, reported at its own offset.
    if (finished) return std::unexpected(illegalBase64(i));
    if (have == 0) qstart = i;
    if (c == '=') {
      // Padding may only fill the last one or two places of a quantum.
      if (have < 2) return std::unexpected(illegalBase64(i));
      ++pads;
      // A pad counts as a zero symbol so the quantum still assembles to 24 bits; the pad count
      // then decides how many bytes are kept.
      quad[have++] = 0;
    } else {
      int v = kB64Table[static_cast<unsigned char>(c)];
      // A real symbol after a pad in the same quantum, as in "TQ=Q", is rejected.
      if (v < 0 || pads > 0) return std::unexpected(illegalBase64(i));
      quad[have++] = static_cast<std::uint32_t>(v);
    }
    if (have == 4) {
      std::uint32_t v = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
      out.push_back(static_cast<std::uint8_t>(v >> 16));
      // Two pads keep one byte, one pad keeps two; "TQ==" emits only 0x4D.
      if (pads < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
      if (pads < 1) out.push_back(static_cast<std::uint8_t>(v));
      if (pads > 0) finished = true;
      have = 0;
      pads = 0;
    }
  }
  // A trailing partial quantum is an error: "TQ" is reported at its start, offset 0, while "TQ="
  // is reported at the end of the input, offset 3.
  if (have != 0) return std::unexpected(illegalBase64(pads > 0 ? text.size() : qstart));
  return out;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  // floor rather than a cast, so times before the epoch round down to the earlier second and day
  // and the time of day stays non-negative.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{secs - days};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

bool isRfc3339(std::string_view t) {
  // Parses left to right with the shared cursor i; each helper advances it on success, and any
  // failure returns false at once, so a partly advanced cursor never matters.
  std::size_t i = 0;
  // A fixed number of digits at the cursor, as a number.
  auto digits = [&](std::size_t n, int& out) {
    // i never exceeds t.size(), so the subtraction cannot wrap.
    if (t.size() - i < n) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k, ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  auto literal = [&](char c) {
    if (i >= t.size() || t[i] != c) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day) ||
      !literal('T') || !digits(2, hour) || !literal(':') || !digits(2, minute) || !literal(':') ||
      !digits(2, second))
    return false;
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  const std::chrono::year_month_day_last last{std::chrono::year{year} /
                                              std::chrono::month{static_cast<unsigned>(month)} /
                                              std::chrono::last};
  // year_month_day_last gives the month's real length with leap years: "2024-02-29" passes,
  // "2023-02-29" fails.
  if (day < 1 || static_cast<unsigned>(day) > static_cast<unsigned>(last.day())) return false;
  // Fractional seconds take either separator and any number of digits, but at least one:
  // "12:00:00.Z" is refused.
  if (i < t.size() && (t[i] == '.' || t[i] == ',')) {
    ++i;
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  // Z must end the text; anything after it fails.
  if (literal('Z')) return i == t.size();
  if (i >= t.size() || (t[i] != '+' && t[i] != '-')) return false;
  ++i;
  int oh, om;
  if (!digits(2, oh) || !literal(':') || !digits(2, om)) return false;
  // Offsets are range-checked like times, so "+24:00" fails.
  return oh <= 23 && om <= 59 && i == t.size();
}

} // namespace varnok
