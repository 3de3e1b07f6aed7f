#include "game-updater/delta.hpp"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/crypto.hpp"
#include "common/file_platform.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/launcher_log.hpp"

namespace varnok {
namespace {

constexpr std::size_t kMagicLen = sizeof(kDeltaMagic) - 1;
// zlib counts in uInt; larger spans are handed over in pieces of this size.
constexpr std::size_t kMaxZlibSpan = std::size_t{1} << 30;

// Reads one gzip member from memory. Every read asks zlib for exactly the bytes wanted, so
// literal data is inflated straight into the caller's buffer and nothing is read ahead.
class GzipReader {
public:
  explicit GzipReader(std::string_view in) : rest_(in) {}
  ~GzipReader() {
    if (open_) inflateEnd(&z_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Starts the stream and reads the gzip header; fails with zlib's own text.
  Result<> open() {
    if (inflateInit2(&z_, 16 + 15) != Z_OK) return fail("out of memory");
    open_ = true;
    inflateGetHeader(&z_, &head_);
    for (;;) {
      feed();
      // Z_BLOCK stops right after the header, before any content is produced.
      unsigned char none = 0;
      z_.next_out = &none;
      z_.avail_out = 0;
      int rc = inflate(&z_, Z_BLOCK);
      if (head_.done == 1) return {};
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(z_.msg ? z_.msg : "invalid gzip header");
      if (z_.avail_in == 0 && rest_.empty()) return fail("unexpected end of gzip header");
      if (rc == Z_BUF_ERROR) return fail("invalid gzip header"); // no progress with input left
    }
  }

  // Inflates exactly n bytes into dst. False when the member ends, breaks (including its
  // trailer's checks) or the input runs out first.
  bool read(void* dst, std::size_t n) {
    auto* out = static_cast<Bytef*>(dst);
    while (n > 0) {
      if (ended_) return false;
      feed();
      const std::size_t want = std::min(n, kMaxZlibSpan);
      z_.next_out = out;
      z_.avail_out = static_cast<uInt>(want);
      int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t got = want - z_.avail_out;
      out += got;
      n -= got;
      if (rc == Z_STREAM_END)
        ended_ = true;
      else if (rc != Z_OK)
        return false; // Z_OK always means progress, so this ends
    }
    return true;
  }

  // True when the content ends here: no further byte, the trailer's CRC-32 and length match,
  // and no input follows the member (a second member counts as such input).
  bool finish() {
    unsigned char extra = 0;
    if (!ended_ && read(&extra, 1)) return false; // the content goes on
    return ended_ && z_.avail_in == 0 && rest_.empty();
  }

private:
  void feed() {
    if (z_.avail_in != 0 || rest_.empty()) return;
    const std::size_t n = std::min(rest_.size(), kMaxZlibSpan);
    z_.next_in = reinterpret_cast<const Bytef*>(rest_.data());
    z_.avail_in = static_cast<uInt>(n);
    rest_.remove_prefix(n);
  }

  z_stream z_{};
  gz_header head_{};
  std::string_view rest_; // input not yet handed to zlib
  bool open_ = false;
  bool ended_ = false;
};

std::uint64_t le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void putLe(std::string& s, std::uint64_t v, int bytes) {
  char b[8];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<char>(v >> (8 * i));
  s.append(b, static_cast<std::size_t>(bytes));
}

// Runs the operations into out (exactly size bytes) and checks the end of the stream.
Result<> runOps(const Context& ctx, GzipReader& in, std::string_view base, char* out,
                std::uint64_t size, std::uint32_t count) {
  const std::uint64_t baseSize = base.size();
  std::uint64_t produced = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (auto c = ctx.check(); !c) return c;
    // Opcode and first field come in one read: both kinds have a 64-bit field next.
    unsigned char head[17]; // opcode, then a copy's offset and length or a literal's length
    if (!in.read(head, 9)) return fail(kInvalidPatch);
    std::uint64_t length = 0;
    if (head[0] == 'C') {
      if (!in.read(head + 9, 8)) return fail(kInvalidPatch);
      const std::uint64_t offset = le64(head + 1);
      length = le64(head + 9);
      if (length == 0 || length > size - produced || offset > baseSize ||
          length > baseSize - offset)
        return fail(kInvalidPatch);
      std::memcpy(out + produced, base.data() + offset, static_cast<std::size_t>(length));
    } else if (head[0] == 'L') {
      length = le64(head + 1);
      if (length == 0 || length > size - produced) return fail(kInvalidPatch);
      if (!in.read(out + produced, static_cast<std::size_t>(length))) return fail(kInvalidPatch);
    } else {
      return fail(kInvalidPatch);
    }
    produced += length;
  }
  if (!in.finish() || produced != size) return fail(kInvalidPatch);
  return {};
}

} // namespace

Result<std::string> applyDelta(const Context& ctx, std::string_view base, std::string_view patch,
                               const File& target) {
  GzipReader in(patch);
  if (auto r = in.open(); !r) return fail(r.error());

  unsigned char head[kMagicLen + 12]; // magic, target size, operation count
  if (!in.read(head, kMagicLen) || std::memcmp(head, kDeltaMagic, kMagicLen) != 0)
    return fail(kInvalidPatch);
  if (!in.read(head + kMagicLen, 8)) return fail(kInvalidPatch);
  const std::uint64_t size = le64(head + kMagicLen);
  if (size > kMaxDeltaTarget || target.Size < 0 || size != static_cast<std::uint64_t>(target.Size))
    return fail(kInvalidPatch);
  if (!in.read(head + kMagicLen + 8, 4)) return fail(kInvalidPatch);
  const unsigned char* c = head + kMagicLen + 8;
  const std::uint32_t count =
      c[0] | c[1] << 8 | c[2] << 16 | static_cast<std::uint32_t>(c[3]) << 24;
  if (count > kMaxDeltaOps) return fail(kInvalidPatch);

  // Only the bytes the operations write are ever read, so the buffer is not zero-filled first.
  std::string out;
  Result<> built;
  try {
    // The callback's size argument can be the string's capacity, larger than the target.
    out.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* p, std::size_t) {
      const auto n = static_cast<std::size_t>(size);
      platform::adviseLargeBuffer(p, n);
      built = runOps(ctx, in, base, p, size, count);
      return built ? n : 0;
    });
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
  if (!built) return fail(built.error());

  if (auto r = ctx.check(); !r) return fail(r.error());
  if (hash(out) != target.SHA256) return fail(kPatchVerifyFailed);
  return out;
}

std::string encodeDeltaOps(std::uint64_t targetSize, const std::vector<DeltaOp>& ops) {
  std::size_t total = kMagicLen + 12;
  for (const DeltaOp& op : ops) total += op.code == 'C' ? 17 : 9 + op.data.size();
  std::string s;
  s.reserve(total);
  s.append(kDeltaMagic, kMagicLen);
  putLe(s, targetSize, 8);
  putLe(s, ops.size(), 4);
  for (const DeltaOp& op : ops) {
    s.push_back(op.code);
    if (op.code == 'C') {
      putLe(s, op.offset, 8);
      putLe(s, op.length, 8);
    } else {
      putLe(s, op.data.size(), 8);
      s += op.data;
    }
  }
  return s;
}

Result<std::string> gzipMember(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("out of memory");
  struct End {
    z_stream& z;
    ~End() { deflateEnd(&z); }
  } end{z};

  std::string out;
  try {
    std::string_view rest = data;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (z.avail_in == 0 && !rest.empty()) {
        const std::size_t n = std::min(rest.size(), kMaxZlibSpan);
        z.next_in = reinterpret_cast<const Bytef*>(rest.data());
        z.avail_in = static_cast<uInt>(n);
        rest.remove_prefix(n);
      }
      const std::size_t had = out.size();
      const std::size_t room = 65'536 + (z.avail_in >> 2);
      out.resize(had + room);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
      z.avail_out = static_cast<uInt>(room);
      rc = deflate(&z, rest.empty() ? Z_FINISH : Z_NO_FLUSH);
      out.resize(had + room - z.avail_out);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return fail("gzip: deflate failed");
    }
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
  return out;
}

Result<std::string> Engine::updatedFile(std::string_view name, const File& file,
                                        std::string_view base, std::int64_t done,
                                        std::int64_t total) const {
  const auto baseSize = static_cast<std::int64_t>(base.size());
  std::string baseHash; // computed at most once
  auto baseSha = [&]() -> const std::string& {
    if (baseHash.empty()) baseHash = hash(base);
    return baseHash;
  };

  if (baseSize == file.Size && baseSha() == file.SHA256) {
    try {
      return std::string(base);
    } catch (const std::bad_alloc&) {
      return fail("out of memory");
    }
  }

  const Delta* chosen = nullptr;
  for (const Delta& d : file.Deltas)
    if (d.BaseSize == baseSize && d.BaseSHA256 == baseSha() && (!chosen || d.Size < chosen->Size))
      chosen = &d;

  if (chosen) {
    const Delta& d = *chosen;
    appendLog(Root, "patch_download name=" + std::string(name) + " base=" + d.BaseSHA256 +
                        " object=" + d.SHA256 + " bytes=" + std::to_string(d.Size));
    const std::int64_t t = total > 0 ? total : 1;
    std::function<void(std::int64_t)> patchProgress;
    if (Report)
      patchProgress = [&](std::int64_t n) {
        Progress p;
        p.Phase = "downloading-patch";
        // The patch stands for the whole file: its bytes are scaled to the file's share.
        const std::int64_t scaled = d.Size > 0 ? n * file.Size / d.Size : 0;
        p.Percent = static_cast<int>((done + scaled) * 85 / t);
        p.File = name;
        p.Bytes = n;
        p.Total = d.Size;
        Report(p);
      };
    Error why;
    { // the patch object is released before any full download
      auto patch = downloadObject(File{d.SHA256, d.Size, {}}, patchProgress);
      if (patch) {
        fileProgress("patching", name, done + file.Size, total);
        auto out = applyDelta(ctx(), base, *patch, file);
        if (out) {
          appendLog(Root, "patch_applied name=" + std::string(name) + " target=" + file.SHA256);
          return out;
        }
        why = std::move(out.error());
      } else {
        why = std::move(patch.error());
      }
    }
    if (auto c = ctx().check(); !c) return fail(c.error());
    appendLog(Root, "patch_fallback name=" + std::string(name) + " error=" + why.message);
  }

  return downloadObject(
      file, [&](std::int64_t n) { fileProgress("downloading", name, done + n, total); });
}

} // namespace varnok
