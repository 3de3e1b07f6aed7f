#include "cam-helper/record.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>
#include <memory>
#include <string_view>

namespace varnok::cam {

namespace fs = std::filesystem;

namespace {

// Two longest lines: a partial line moved to the front always leaves room for a whole one.
constexpr std::size_t kReadBuffer = 2 * kMaxRecordingLine;

// What a byte can be in a line: a hexadecimal digit, ASCII white space, the first byte of a
// multi-byte UTF-8 character (which may be a Unicode space), or anything else.
enum : std::uint8_t { kOther = 0, kHex = 1, kSpace = 2, kHigh = 4 };

constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned char c : std::string_view("0123456789abcdefABCDEF")) t[c] = kHex;
  for (unsigned char c : std::string_view(" \t\n\v\f\r")) t[c] = kSpace;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}();

// The length of the Unicode white-space character at p (UTF-8), or 0 when there is none:
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t unicodeSpaceAt(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  const std::size_t left = static_cast<std::size_t>(end - p);
  if (c == 0xC2) return left >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  if (left < 3) return 0;
  if (c == 0xE1) return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
  if (c == 0xE2) {
    if (p[1] == 0x80) {
      const unsigned char t = p[2];
      return (t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF ? 3 : 0;
    }
    return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
  }
  if (c == 0xE3) return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
  return 0;
}

// The length of the white-space character at p, or 0.
inline std::size_t spaceAt(const unsigned char* p, const unsigned char* end) {
  const std::uint8_t c = kClass[*p];
  if (c & kSpace) return 1;
  if (c & kHigh) return unicodeSpaceAt(p, end);
  return 0;
}

// How many bytes from p, in a block of kHexBlock, are hexadecimal digits (kHexBlock when all
// are). The bytes of a block are tested side by side: payloads are most of a recording.
#if defined(__SSE2__)
constexpr std::ptrdiff_t kHexBlock = 16;
inline unsigned hexRun(const unsigned char* p) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compares: bytes from 0x80 up count as negative and fail both ranges.
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
  const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20)); // 'A'-'F' to 'a'-'f'
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
  const unsigned ok = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, letter)));
  if (ok == 0xFFFF) return 16;
  return static_cast<unsigned>(__builtin_ctz(~ok));
}
#else
constexpr std::ptrdiff_t kHexBlock = 8;
inline unsigned hexRun(const unsigned char* p) {
  constexpr std::uint64_t L = 0x0101010101010101ULL, H = 0x8080808080808080ULL;
  std::uint64_t x = 0;
  for (int k = 7; k >= 0; --k) x = (x << 8) | p[k]; // byte k at bits 8k, whatever the platform
  // Per byte, bit 7 set when lo <= byte <= hi (bytes below 0x80; a byte with bit 7 set fails).
  auto within = [&](std::uint64_t lo, std::uint64_t hi) {
    return ((x | H) - lo * L) & ((hi * L | H) - (x & ~H)) & H;
  };
  const std::uint64_t ok = (within('0', '9') | within('a', 'f') | within('A', 'F')) & ~(x & H);
  if (ok == H) return 8;
  return static_cast<unsigned>(__builtin_ctzll(~ok & H)) / 8;
}
#endif

// The end of the field that starts at p; `hex` tells whether it holds hexadecimal digits only.
inline const unsigned char* fieldEnd(const unsigned char* p, const unsigned char* end, bool& hex) {
  hex = true;
  for (;;) {
    while (end - p >= kHexBlock) {
      const unsigned n = hexRun(p);
      p += n;
      if (n < kHexBlock) break;
    }
    while (p < end && kClass[*p] == kHex) ++p;
    if (p == end || spaceAt(p, end) != 0) return p;
    hex = false;
    ++p;
  }
}

// A signed decimal 64-bit integer: an optional sign and at least one digit, nothing else.
bool parseMillis(std::string_view s, std::int64_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  std::uint64_t v = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return false;
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

bool validPayload(std::string_view s, bool hex) {
  return hex && !s.empty() && s.size() % 2 == 0 && s.size() <= 2 * kMaxFramePayload;
}

// Checks one line (its line end cut) and adds it to the record.
Result<> takeLine(std::string_view line, std::int64_t lineStart, std::int64_t& previous,
                  Record& rec) {
  std::string_view fields[3];
  std::size_t positions[3] = {};
  int count = 0;
  const auto* begin = reinterpret_cast<const unsigned char*>(line.data());
  const auto* end = begin + line.size();
  const auto* p = begin;
  bool hex = false; // of the last field
  for (;;) {
    while (p < end)
      if (const std::size_t n = spaceAt(p, end))
        p += n;
      else
        break;
    if (p == end) break;
    if (count == 3) return fail(kInvalidRecordingLine);
    const auto* start = p;
    p = fieldEnd(p, end, hex);
    positions[count] = static_cast<std::size_t>(start - begin);
    fields[count++] =
        std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  }
  if (count != 3) return fail(kInvalidRecordingLine);

  std::int64_t millis = 0;
  if (!parseMillis(fields[1], millis) || millis < previous || millis > kMaxRecordingMillis)
    return fail(kInvalidRecordingTimestamp);
  const bool game = fields[0] == "<";
  if (!game && fields[0] != ">") return fail(kInvalidFrameDirection);
  if (!validPayload(fields[2], hex)) return fail(kInvalidFramePayload);
  if (game) {
    if (rec.Frames.size() >= kMaxGameFrames) return fail(kTooManyFrames);
    rec.Frames.emplace_back(millis, lineStart + static_cast<std::int64_t>(positions[2]),
                            static_cast<int>(fields[2].size()));
  }
  rec.Duration = millis;
  previous = millis;
  return {};
}

Error lineTooLong(const fs::path& path) {
  return Error("read " + pathString(path) + ": recording line longer than " +
               std::to_string(kMaxRecordingLine) + " bytes");
}

} // namespace

Result<Record> openRecord(const fs::path& path) {
  auto file = File::open(path, false);
  if (!file) return fail(file.error());
  Record rec;
  rec.File = std::move(*file);

  const auto buf = std::make_unique<char[]>(kReadBuffer);
  std::size_t begin = 0, end = 0; // the unread part of the buffer
  std::int64_t readOffset = 0;    // where the next read starts in the file
  std::int64_t lineStart = 0;     // file offset of buf[begin]
  std::int64_t previous = 0;
  bool atEnd = false;
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buf.get() + begin, '\n', end - begin));
    std::size_t lineLength = 0; // as read, with its line end
    if (nl) {
      lineLength = static_cast<std::size_t>(nl - (buf.get() + begin)) + 1;
    } else if (atEnd) {
      if (begin == end) break;
      lineLength = end - begin; // the last line may have no line end
    } else {
      if (end - begin > kMaxRecordingLine) return fail(lineTooLong(path));
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      end -= begin;
      begin = 0;
      auto got = rec.File.readAt(buf.get() + end, kReadBuffer - end, readOffset);
      if (!got) return fail(got.error());
      if (*got == 0) atEnd = true;
      end += *got;
      readOffset += static_cast<std::int64_t>(*got);
      continue;
    }
    if (lineLength > kMaxRecordingLine) return fail(lineTooLong(path));

    std::string_view line(buf.get() + begin, lineLength);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto r = takeLine(line, lineStart, previous, rec); !r) return fail(r.error());
    begin += lineLength;
    lineStart += static_cast<std::int64_t>(lineLength);
  }
  if (rec.Frames.empty()) return fail(kNoGameFrames);
  // The index is the only memory a replay keeps per frame: no spare capacity.
  rec.Frames.shrink_to_fit();
  return rec;
}

Result<Bytes> Record::payload(const Frame& frame) const {
  Bytes out;
  auto r = payloads(std::span(&frame, 1), [&](std::span<const std::uint8_t> p) -> Result<> {
    out.assign(p.begin(), p.end());
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

Result<>
Record::payloads(std::span<const Frame> frames,
                 const std::function<Result<>(std::span<const std::uint8_t>)>& each) const {
  std::string block;
  Bytes body;
  for (std::size_t i = 0; i < frames.size();) {
    // The frames whose digits lie within one block from the first one's.
    const std::int64_t start = frames[i].Offset();
    std::int64_t end = start + frames[i].Length();
    std::size_t j = i + 1;
    for (; j < frames.size(); ++j) {
      const std::int64_t e = frames[j].Offset() + frames[j].Length();
      if (frames[j].Offset() < start || e - start > kPayloadBlock) break;
      end = std::max(end, e);
    }
    block.resize(static_cast<std::size_t>(end - start));
    auto got = File.readAt(block.data(), block.size(), start);
    if (!got) return fail(got.error());
    if (*got != block.size())
      return fail(Error("read " + pathString(File.path()) + ": unexpected end of file"));
    for (; i < j; ++i) {
      const std::string_view digits(block.data() + (frames[i].Offset() - start),
                                    static_cast<std::size_t>(frames[i].Length()));
      if (auto r = hexDecodeInto(digits, body); !r) return r;
      if (auto r = each(body); !r) return r;
    }
  }
  return {};
}

} // namespace varnok::cam
