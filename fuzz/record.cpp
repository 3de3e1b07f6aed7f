// Recordings from a scratch file: openRecord against a plain line-by-line reading of the same
// bytes (the same frames, duration and first error), then every frame's payload read back one
// by one and in blocks, compared with the digits in the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cam-helper/record.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace varnok;
using namespace varnok::cam;

namespace {

struct Expected {
  std::string error; // empty when the recording opens
  std::vector<Frame> frames;
  std::int64_t duration = 0;
};

// The code point of the UTF-8 sequence at s[i] and its length, or nothing when the bytes there
// are not a valid sequence.
std::optional<std::pair<char32_t, std::size_t>> decodeAt(std::string_view s, std::size_t i) {
  // Reads a byte as unsigned, so bytes from 0x80 up compare correctly where char is signed.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return std::pair{char32_t{c}, std::size_t{1}};
  // The lead byte gives the length; a continuation byte (0x80 to 0xBF) in lead position gives 0
  // and is refused below.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // Leads above 0xF4 cannot start a code point within 0x10FFFF, and a sequence cut off by the end
  // of the text is invalid too.
  if (n == 0 || c > 0xF4 || i + n > s.size()) return std::nullopt;
  // Keeps the value bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits, e.g. C2 80 gives (0x02 << 6) | 0x00 = 0x80.
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), surrogates and
  // values past 0x10FFFF.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, n};
}

bool isSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The fields of a line and where each starts.
std::vector<std::pair<std::string_view, std::size_t>> fields(std::string_view line) {
  // Fields are runs of non-space code points; bytes that are not valid UTF-8 belong to a field.
  // Offsets count bytes from the start of the line.
  std::vector<std::pair<std::string_view, std::size_t>> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    const auto d = decodeAt(line, i);
    const bool space = d && isSpace(d->first);
    if (space && start != std::string_view::npos) {
      out.emplace_back(line.substr(start, i - start), start);
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    // An invalid byte moves on by one, so a bad lead never swallows the bytes after it.
    i += d ? d->second : 1;
  }
  if (start != std::string_view::npos) out.emplace_back(line.substr(start), start);
  return out;
}

// Accepts an optional sign and 1 to 40 digits, leading zeros included ('0010' is 10), within the
// int64 range.
std::optional<std::int64_t> decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 40) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // The magnitude stays at most 2^63 after each digit, so the next step, at most 2^63 * 10 + 9,
    // fits in 128 bits.
    if (v > (__int128{1} << 63)) return std::nullopt;
  }
  // 2^63 survives until here: '-9223372036854775808' gives INT64_MIN, while the same digits
  // without '-' fail the next check.
  if (negative) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

bool hexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// "too long" stands for the read error of an overlong line, whose text names the file.
Expected expected(std::string_view file) {
  // The first bad line decides the error, checked in the order field count, timestamp, direction,
  // payload.
  Expected e;
  std::int64_t previous = 0;
  for (std::size_t start = 0; start < file.size();) {
    const std::size_t nl = file.find('\n', start);
    // The length includes the newline; a last line without one runs to the end of the file.
    const std::size_t length = nl == std::string_view::npos ? file.size() - start : nl - start + 1;
    if (length > kMaxRecordingLine) return {"too long", {}, 0};
    std::string_view line = file.substr(start, length);
    // Strips the newline, then one carriage return, so 'a\r\n' and 'a\n' both leave 'a'.
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto f = fields(line);
    if (f.size() != 3) return {kInvalidRecordingLine, {}, 0};
    const auto millis = decimal(f[1].first);
    // previous starts at 0, so a negative first timestamp fails; later ones must not decrease.
    if (!millis || *millis < previous || *millis > kMaxRecordingMillis)
      return {kInvalidRecordingTimestamp, {}, 0};
    if (f[0].first != "<" && f[0].first != ">") return {kInvalidFrameDirection, {}, 0};
    const std::string_view payload = f[2].first;
    if (payload.empty() || payload.size() % 2 != 0 || !hexDigits(payload) ||
        payload.size() / 2 > kMaxFramePayload)
      return {kInvalidFramePayload, {}, 0};
    // Only '<' lines become frames; the line's start plus the field's offset in the line gives the
    // file offset, and the length counts hex digits.
    if (f[0].first == "<")
      e.frames.emplace_back(*millis, static_cast<std::int64_t>(start + f[2].second),
                            static_cast<int>(payload.size()));
    // Duration follows every valid line, '>' lines included.
    e.duration = *millis;
    previous = *millis;
    start += length;
  }
  // A file with no '<' line, an empty file included, is refused.
  if (e.frames.empty()) return {kNoGameFrames, {}, 0};
  return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const fuzz::fs::path path = fuzz::writeFile(fuzz::scratch() / "session.rec", input);
  auto rec = openRecord(path);
  const Expected want = expected(input);
  if (!rec) {
    const std::string& got = rec.error().message;
    // The overlong-line message names the file, so only its fixed part is compared.
    if (want.error == "too long")
      FUZZ_CHECK(got.find("recording line longer than") != std::string::npos);
    else
      FUZZ_CHECK(got == want.error);
    return 0;
  }
  FUZZ_CHECK(want.error.empty() && rec->Duration == want.duration);
  FUZZ_CHECK(rec->Frames.size() == want.frames.size());
  for (std::size_t i = 0; i < want.frames.size(); ++i) {
    const Frame& f = rec->Frames[i];
    const Frame& w = want.frames[i];
    FUZZ_CHECK(f.Millis() == w.Millis() && f.Offset() == w.Offset() && f.Length() == w.Length());
  }

  // Each payload must equal the hex digits at the frame's offset in the input, which is the file's
  // content.
  std::vector<Bytes> one;
  for (const Frame& f : rec->Frames) {
    auto p = rec->payload(f);
    auto digits = hexDecode(
        input.substr(static_cast<std::size_t>(f.Offset()), static_cast<std::size_t>(f.Length())));
    FUZZ_CHECK(p.has_value() && digits.has_value() && *p == *digits);
    one.push_back(std::move(*p));
  }
  std::size_t k = 0;
  // The block reader must deliver the same payloads once each and in frame order; k counts them.
  auto all = rec->payloads(rec->Frames, [&](std::span<const std::uint8_t> p) -> Result<> {
    FUZZ_CHECK(k < one.size() && std::equal(p.begin(), p.end(), one[k].begin(), one[k].end()));
    ++k;
    return {};
  });
  FUZZ_CHECK(all.has_value() && k == one.size());
  return 0;
}
