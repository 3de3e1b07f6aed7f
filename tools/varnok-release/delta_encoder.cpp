#include "tools/varnok-release/delta_encoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "game-updater/delta.hpp"

namespace varnok::release {
namespace {

static_assert(std::endian::native == std::endian::little, "word compares read little endian");

constexpr std::size_t kBlock = 32;      // bytes per indexed base window
constexpr std::size_t kMinNovel = 16;   // see Planner::informative
constexpr std::size_t kLongCopy = 2048; // always worth a copy, even of a run
constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
constexpr std::uint32_t kNoBlock = std::numeric_limits<std::uint32_t>::max();

constexpr std::uint64_t power(std::uint64_t b, std::size_t e) {
  std::uint64_t r = 1;
  while (e--) r *= b;
  return r;
}
constexpr std::uint64_t kDropMul = power(kMul, kBlock - 1); // weight of a window's first byte

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The polynomial hash of kBlock bytes, the same value rollHash keeps up to date. Four
// interleaved chains keep the multiplier busy while the base is indexed.
std::uint64_t windowHash(const unsigned char* p) {
  constexpr std::uint64_t m4 = power(kMul, 4);
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  for (std::size_t j = 0; j < kBlock; j += 4) {
    a = a * m4 + p[j];
    b = b * m4 + p[j + 1];
    c = c * m4 + p[j + 2];
    d = d * m4 + p[j + 3];
  }
  return ((a * kMul + b) * kMul + c) * kMul + d;
}

std::uint64_t rollHash(std::uint64_t h, unsigned char out, unsigned char in) {
  return (h - out * kDropMul) * kMul + in;
}

// Matching bytes from a and b onwards, at most max.
std::size_t matchForward(const unsigned char* a, const unsigned char* b, std::size_t max) {
  std::size_t n = 0;
  for (; n + 8 <= max; n += 8)
    if (const std::uint64_t x = load64(a + n) ^ load64(b + n))
      return n + static_cast<std::size_t>(std::countr_zero(x) >> 3);
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

// Matching bytes just before a and b, at most max.
std::size_t matchBackward(const unsigned char* a, const unsigned char* b, std::size_t max) {
  std::size_t n = 0;
  for (; n + 8 <= max; n += 8)
    if (const std::uint64_t x = load64(a - n - 8) ^ load64(b - n - 8))
      return n + static_cast<std::size_t>(std::countl_zero(x) >> 3);
  while (n < max &&
         a[-1 - static_cast<std::ptrdiff_t>(n)] == b[-1 - static_cast<std::ptrdiff_t>(n)])
    ++n;
  return n;
}

// One base window per hash bucket, windows taken every kBlock bytes; the first window with a
// hash keeps the bucket. About two buckets per window: 8 bytes per 32 of base. A slot holds
// the window's position (a multiple of kBlock) with 5 more hash bits in its low bits, so most
// false candidates are turned away without touching the base.
class BlockIndex {
public:
  static constexpr std::uint32_t kCheckMask = kBlock - 1;

  explicit BlockIndex(std::string_view base) {
    const auto* p = reinterpret_cast<const unsigned char*>(base.data());
    const std::size_t blocks = base.size() / kBlock;
    int bits = 6;
    while (bits < 31 && (std::size_t{1} << bits) < 2 * blocks) ++bits;
    shift_ = 64 - bits;
    slots_.assign(std::size_t{1} << bits, kNoBlock);
    for (std::size_t k = 0; k < blocks; ++k) {
      const std::uint64_t m = mix(windowHash(p + k * kBlock));
      std::uint32_t& slot = slots_[bucket(m)];
      if (slot == kNoBlock) slot = static_cast<std::uint32_t>(k * kBlock) | check(m);
    }
  }

  // The hash's low bits depend only on the inputs' low bits; mixing brings every bit up.
  static std::uint64_t mix(std::uint64_t h) { return (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ULL; }

  void prefetch(std::uint64_t m) const { __builtin_prefetch(&slots_[bucket(m)]); }

  // The base position of a window whose mixed hash may be m, or kNoBlock.
  std::uint32_t find(std::uint64_t m) const {
    const std::uint32_t slot = slots_[bucket(m)];
    return slot != kNoBlock && (slot & kCheckMask) == check(m) ? slot & ~kCheckMask : kNoBlock;
  }

private:
  std::size_t bucket(std::uint64_t m) const { return static_cast<std::size_t>(m >> shift_); }
  std::uint32_t check(std::uint64_t m) const {
    return static_cast<std::uint32_t>(m >> (shift_ - 5)) & kCheckMask;
  }

  std::vector<std::uint32_t> slots_;
  int shift_ = 64;
};
static_assert(kBlock == 32, "a slot's low 5 bits hold hash bits");

// Mixed hashes of the target windows a few positions ahead of the one being tried, their
// buckets prefetched, so the index's cache misses overlap instead of stalling one by one.
class Lookahead {
public:
  Lookahead(const BlockIndex& index, const unsigned char* t, std::size_t n)
      : index_(index), t_(t), n_(n) {}

  // Starts over at target position i (after a jump).
  void restart(std::size_t i) {
    next_ = i;
    if (i + kBlock <= n_) h_ = windowHash(t_ + i);
    for (std::size_t k = 0; k < kAhead; ++k) advance();
  }

  // The base window that may match the target window at i, the oldest position not yet
  // taken, or kNoBlock; moves on by one.
  std::uint32_t take(std::size_t i) {
    const std::uint64_t m = ring_[i % kAhead];
    advance();
    return index_.find(m);
  }

private:
  static constexpr std::size_t kAhead = 16;

  void advance() {
    if (next_ + kBlock > n_) return; // no window starts here: never taken
    const std::uint64_t m = BlockIndex::mix(h_);
    index_.prefetch(m);
    ring_[next_ % kAhead] = m;
    if (next_ + kBlock < n_) h_ = rollHash(h_, t_[next_], t_[next_ + kBlock]);
    ++next_;
  }

  const BlockIndex& index_;
  const unsigned char* t_;
  std::size_t n_;
  std::size_t next_ = 0; // first position whose hash is not in the ring yet
  std::uint64_t h_ = 0;  // hash of the window at next_
  std::uint64_t ring_[kAhead] = {};
};

class Planner {
public:
  Planner(std::string_view base, std::string_view target)
      : b_(reinterpret_cast<const unsigned char*>(base.data())), bn_(base.size()),
        t_(reinterpret_cast<const unsigned char*>(target.data())), tn_(target.size()),
        index_(base) {}

  std::vector<Piece> run() {
    std::size_t i = 0;   // target position being tried as the start of a copy
    std::size_t lit = 0; // start of the literal not yet written
    bool aligned = false;
    std::uint64_t delta = 0; // base position minus target position of the last copy, mod 2^64
    Lookahead ahead(index_, t_, tn_);
    ahead.restart(0);
    while (i + kBlock <= tn_) {
      best_ = {};
      // The last copy's alignment first: after a changed run of bytes the data goes on there.
      if (aligned) {
        const std::uint64_t p = i + delta;
        if (p < bn_) consider(i, lit, static_cast<std::size_t>(p));
      }
      const std::uint32_t c = ahead.take(i);
      if (c != kNoBlock && !(aligned && c == i + delta)) consider(i, lit, c);
      if (best_.length == 0) {
        ++i;
        continue;
      }
      if (informative(best_)) {
        if (best_.target > lit) out_.push_back(Piece{false, lit, best_.target - lit});
        copy(best_.base, best_.length);
        lit = best_.target + best_.length;
        delta = static_cast<std::uint64_t>(best_.base) - best_.target;
        aligned = true;
      }
      // A run or repeat costs less as literal bytes: it stays in the literal and the next
      // copy is looked for after it.
      i = best_.target + best_.length;
      ahead.restart(i);
    }
    if (tn_ > lit) out_.push_back(Piece{false, lit, tn_ - lit});
    return std::move(out_);
  }

private:
  struct Match {
    std::size_t target = 0, base = 0, length = 0;
  };

  // Base position p as the source of target position i, grown back to the pending literal's
  // start at the most; kept in best_ when it is long enough and the longest so far.
  void consider(std::size_t i, std::size_t lit, std::size_t p) {
    const std::size_t fwd = matchForward(t_ + i, b_ + p, std::min(tn_ - i, bn_ - p));
    if (fwd == 0 || fwd + (i - lit) < kMinCopy) return;
    const std::size_t back = matchBackward(t_ + i, b_ + p, std::min(i - lit, p));
    if (fwd + back >= kMinCopy && fwd + back > best_.length)
      best_ = {i - back, p - back, fwd + back};
  }

  // Whether the match is worth a copy: it holds enough bytes that deflate could not code as a
  // repeat of the byte before or of the 4-byte unit before (pixels, table rows), or it is long.
  // Short runs and patterns cost a literal almost nothing, while a copy costs its 17 bytes.
  bool informative(const Match& m) const {
    if (m.length >= kLongCopy) return true;
    const unsigned char* p = t_ + m.target;
    std::size_t n = 0;
    for (std::size_t j = 4; j < m.length; ++j)
      if (p[j] != p[j - 1] && p[j] != p[j - 4] && ++n >= kMinNovel) return true;
    return false;
  }

  void copy(std::size_t from, std::size_t length) {
    if (!out_.empty() && out_.back().copy && out_.back().offset + out_.back().length == from)
      out_.back().length += length;
    else
      out_.push_back(Piece{true, from, length});
  }

  const unsigned char* b_;
  std::size_t bn_;
  const unsigned char* t_;
  std::size_t tn_;
  BlockIndex index_;
  Match best_;
  std::vector<Piece> out_;
};

// How many pieces remain when copies shorter than minCopy join the literals around them.
std::size_t countFolded(const std::vector<Piece>& pieces, std::uint64_t minCopy) {
  std::size_t n = 0;
  bool inLiteral = false;
  for (const Piece& p : pieces) {
    if (p.copy && p.length >= minCopy) {
      ++n;
      inLiteral = false;
    } else if (!inLiteral) {
      ++n;
      inLiteral = true;
    }
  }
  return n;
}

// zlib counts in uInt; larger spans are handed over in pieces of this size.
constexpr std::size_t kMaxZlibSpan = std::size_t{1} << 30;

// One gzip member at zlib's strongest setting, written as data arrives. Small writes gather in
// a buffer; large ones go to zlib straight from the caller's memory.
class GzipWriter {
public:
  GzipWriter() = default;
  ~GzipWriter() {
    if (open_) deflateEnd(&z_);
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Result<> open() {
    if (deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
      return fail("out of memory");
    open_ = true;
    buf_.reserve(kBuffer);
    return {};
  }

  Result<> write(std::string_view data) {
    if (buf_.size() + data.size() <= kBuffer) {
      buf_.append(data);
      return {};
    }
    if (auto r = flushBuffer(); !r) return r;
    if (data.size() < kBuffer / 4) {
      buf_.append(data);
      return {};
    }
    return feed(data, Z_NO_FLUSH);
  }

  Result<std::string> finish() {
    if (auto r = flushBuffer(); !r) return fail(r.error());
    if (auto r = feed({}, Z_FINISH); !r) return fail(r.error());
    return std::move(out_);
  }

private:
  static constexpr std::size_t kBuffer = 65'536;

  Result<> flushBuffer() {
    auto r = feed(buf_, Z_NO_FLUSH);
    buf_.clear();
    return r;
  }

  Result<> feed(std::string_view data, int flush) {
    for (;;) {
      if (z_.avail_in == 0 && !data.empty()) {
        const std::size_t n = std::min(data.size(), kMaxZlibSpan);
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z_.avail_in = static_cast<uInt>(n);
        data.remove_prefix(n);
      }
      const bool more = z_.avail_in != 0 || !data.empty();
      if (!more && flush == Z_NO_FLUSH) return {};
      const std::size_t had = out_.size();
      constexpr std::size_t room = 65'536;
      out_.resize(had + room);
      z_.next_out = reinterpret_cast<Bytef*>(out_.data() + had);
      z_.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&z_, more ? Z_NO_FLUSH : flush);
      out_.resize(had + room - z_.avail_out);
      if (rc == Z_STREAM_END) return {};
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail("gzip: deflate failed");
    }
  }

  z_stream z_{};
  bool open_ = false;
  std::string buf_;
  std::string out_;
};

void putLe(char* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

} // namespace

Result<std::vector<Piece>> diffPieces(std::string_view base, std::string_view target) {
  if (base.size() > kNoBlock - 2 * kBlock) return fail("delta base too large to index");
  try {
    return Planner(base, target).run();
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

Result<> limitPieces(std::vector<Piece>& pieces, std::size_t maxPieces) {
  if (pieces.size() <= maxPieces) return {};
  if (maxPieces == 0) return fail("a patch needs at least one operation");
  // The smallest copy length to keep that fits the budget; at the longest copy's length + 1
  // everything is one literal, which always fits.
  std::uint64_t lo = 1, hi = 1;
  for (const Piece& p : pieces)
    if (p.copy) hi = std::max(hi, p.length + 1);
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (countFolded(pieces, mid) <= maxPieces)
      hi = mid;
    else
      lo = mid + 1;
  }
  std::vector<Piece> out;
  try {
    out.reserve(countFolded(pieces, lo));
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
  std::uint64_t at = 0; // target position
  for (const Piece& p : pieces) {
    if (p.copy && p.length >= lo)
      out.push_back(p);
    else if (!out.empty() && !out.back().copy)
      out.back().length += p.length;
    else
      out.push_back(Piece{false, at, p.length});
    at += p.length;
  }
  pieces = std::move(out);
  return {};
}

Result<std::string> writePatch(std::string_view target, std::span<const Piece> pieces) {
  std::uint64_t covered = 0;
  for (const Piece& p : pieces) {
    if (p.length == 0 || p.length > target.size() - covered ||
        (!p.copy && (p.offset > target.size() || p.length > target.size() - p.offset)))
      return fail("invalid patch plan");
    covered += p.length;
  }
  if (covered != target.size() || pieces.size() > std::numeric_limits<std::uint32_t>::max())
    return fail("invalid patch plan");

  constexpr std::size_t kMagicLen = sizeof(kDeltaMagic) - 1;
  char head[kMagicLen + 12];
  std::memcpy(head, kDeltaMagic, kMagicLen);
  putLe(head + kMagicLen, target.size(), 8);
  putLe(head + kMagicLen + 8, pieces.size(), 4);
  try {
    GzipWriter gz;
    if (auto r = gz.open(); !r) return fail(r.error());
    if (auto r = gz.write({head, sizeof head}); !r) return fail(r.error());
    for (const Piece& p : pieces) {
      char op[17];
      op[0] = p.copy ? 'C' : 'L';
      if (p.copy) {
        putLe(op + 1, p.offset, 8);
        putLe(op + 9, p.length, 8);
      } else {
        putLe(op + 1, p.length, 8);
      }
      if (auto r = gz.write({op, p.copy ? 17u : 9u}); !r) return fail(r.error());
      if (!p.copy)
        if (auto r = gz.write(target.substr(static_cast<std::size_t>(p.offset),
                                            static_cast<std::size_t>(p.length)));
            !r)
          return fail(r.error());
    }
    return gz.finish();
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

Result<std::string> encodeDelta(std::string_view base, std::string_view target) {
  if (base.size() > kMaxDeltaTarget)
    return fail("patch base of " + std::to_string(base.size()) + " bytes is above the limit of " +
                std::to_string(kMaxDeltaTarget));
  if (target.size() > kMaxDeltaTarget)
    return fail("patch target of " + std::to_string(target.size()) +
                " bytes is above the limit of " + std::to_string(kMaxDeltaTarget));
  auto pieces = diffPieces(base, target);
  if (!pieces) return fail(pieces.error());
  if (auto r = limitPieces(*pieces, kMaxDeltaOps); !r)
    return fail("patch needs more than " + std::to_string(kMaxDeltaOps) +
                " operations: " + r.error().message);
  return writePatch(target, *pieces);
}

} // namespace varnok::release
