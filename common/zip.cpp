/*
 * Reads and writes ZIP archives, including ZIP64 records. ZipReader::open finds the end record,
 * follows the ZIP64 locator when there is one, checks the central directory's bounds against the
 * file size and parses it into entries_. Entries are then read whole through readAll or piece by
 * piece through openEntry; both go through dataStart to find the data behind the local header. The
 * File is shared through shared_ptr, so an open ZipEntryReader keeps working after its ZipReader
 * is closed, and it checks the size and CRC-32 when the data ends. ZipWriter deflates each entry
 * with libdeflate, streams local header, data and data descriptor through sink_, keeps a Record
 * per entry, and writes the directory and end records in close.
 */
#include "common/zip.hpp"

#include "common/file_platform.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <utility>

namespace varnok {

namespace {

// Record signatures, read and written little-endian through get32 and put32.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;

// Fixed lengths of each record, not counting its variable name, extra and comment fields.
constexpr std::size_t kLocalLen = 30;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kEndLen = 22;
constexpr std::size_t kEnd64Len = 56;
constexpr std::size_t kLocator64Len = 20;
// The end record plus the longest possible archive comment.
constexpr std::size_t kEndSearch = kEndLen + 0xFFFF;

// Header id of the ZIP64 extra field; kMax32 and kMax16 mark a saturated field whose real value is
// kept in a ZIP64 record.
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
// With kFlagDescriptor the CRC-32 and sizes follow the data rather than sit in the local header;
// kFlagUtf8 marks a UTF-8 name.
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
// Version needed to extract; kVersion64 is used whenever an entry or record needs a ZIP64 field.
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kVersion64 = 45;
// libdeflate compression level used for every entry.
constexpr int kLevel = 5;
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// Size of the streamed read buffer, and the size at which close sends the directory buffer to the
// sink.
constexpr std::size_t kInputChunk = 64 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;

std::unexpected<Error> formatError() { return fail(kZipFormatError); }

// Little-endian decoding; the caller guarantees the bytes are in bounds.
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
std::uint64_t get64(const std::uint8_t* p) {
  return std::uint64_t{get32(p)} | (std::uint64_t{get32(p + 4)} << 32);
}

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putText(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// Saturates instead of truncating: 0x100000000 becomes 0xFFFFFFFF, the marker telling a reader to
// look in the ZIP64 record.
std::uint32_t low32(std::uint64_t v) {
  return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v);
}

// Chains: crcUpdate(crcUpdate(0, a), b) gives the CRC-32 of a followed by b, which the streamed
// entry reader relies on.
std::uint32_t crcUpdate(std::uint32_t crc, std::span<const std::uint8_t> data) {
  return static_cast<std::uint32_t>(libdeflate_crc32(crc, data.data(), data.size()));
}

// errno of the failed call, or a generic I/O error when the library left none.
std::error_code errnoOr() {
  // Callers set errno to zero before the failing call, so a nonzero value here comes from that
  // call.
  int e = errno;
  return e != 0 ? std::error_code(e, std::generic_category())
                : std::make_error_code(std::errc::io_error);
}

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF). Sets `outside` when a
// character is below 0x20 or above 0x7D.
bool validUtf8(std::string_view s, bool& outside) {
  outside = false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    std::uint8_t c = p[i];
    if (c < 0x80) {
      if (c < 0x20 || c > 0x7D) outside = true;
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp, min;
    // Lead bytes 0x80 to 0xC1 and above 0xF4 are rejected at once; min then catches the remaining
    // overlong forms, e.g. E0 80 80 decodes to 0, below 0x800.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    outside = true; // every non-ASCII character is above 0x7D
    i += len;
  }
  return true;
}

// Deleters so the libdeflate handles are freed on every return path.
struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

} // namespace

// Every written entry carries the descriptor flag. The UTF-8 flag is added only for a name that is
// valid UTF-8 and has a character outside 0x20 to 0x7D, so a plain ASCII name and an invalid name
// both go without it.
std::uint16_t zipNameFlags(std::string_view name) {
  bool outside = false;
  bool valid = validUtf8(name, outside);
  return kFlagDescriptor | (valid && outside ? kFlagUtf8 : 0);
}

namespace zip_detail {

// Shared by a ZipReader and its entry readers; size is taken once at open and bounds every readAt.
struct File {
  std::filesystem::path path;
  std::FILE* f = nullptr;
  std::uint64_t size = 0;

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (f) std::fclose(f);
  }

  // Exactly out.size() bytes at offset; anything past the end of the file means a damaged
  // archive rather than a system failure.
  Result<> readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    // Ordered so nothing wraps: with size 100, offset 90 and 20 bytes wanted, 20 > 10 gives a
    // format error.
    if (offset > size || out.size() > size - offset) return formatError();
    errno = 0;
    // Each read seeks first, so readers sharing the FILE do not depend on where the last read left
    // it.
    if (platform::seekFile(f, static_cast<std::int64_t>(offset)) != 0)
      return fail(pathError("seek", path, errnoOr()));
    while (!out.empty()) {
      errno = 0;
      std::size_t got = std::fread(out.data(), 1, out.size(), f);
      // A zero read is a system error only if ferror says so.
      if (got == 0) {
        if (std::ferror(f)) return fail(pathError("read", path, errnoOr()));
        return formatError(); // the file shrank since it was opened
      }
      out = out.subspan(got);
    }
    return {};
  }
};

// ready records that inflateInit2 succeeded, so inflateEnd runs only on a set-up stream.
struct Inflater {
  z_stream strm{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&strm);
  }
};

} // namespace zip_detail

// ---------------------------------------------------------------------------------------------
// Reader

ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

// Drops only the reader's hold on the file; entry readers opened earlier keep their own.
void ZipReader::close() { file_.reset(); }

Result<ZipReader> ZipReader::open(const std::filesystem::path& path) {
  std::error_code ec;
  // The size is read before opening; a file that shrinks later shows up in readAt as a format
  // error.
  std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail(pathError("open", path, ec));

  auto file = std::make_shared<zip_detail::File>();
  file->path = path;
  file->size = size;
  errno = 0;
  file->f = platform::openFile(path, "rb");
  if (!file->f) return fail(pathError("open", path, errnoOr()));

  // Too short for even an end record; the File closes when file goes out of scope.
  if (size < kEndLen) return formatError();

  // The end record: the last signature in the tail whose comment ends inside the file.
  std::size_t tailLen = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSearch));
  // The tail is at most kEndSearch bytes: for a 100-byte file it is the whole file and tailStart
  // is 0.
  std::uint64_t tailStart = size - tailLen;
  Bytes tail(tailLen);
  if (auto r = file->readAt(tailStart, tail); !r) return fail(r.error());
  std::size_t endPos = tailLen;
  // Scans backward from the last place an end record fits: with tailLen 30 it starts at 8. The
  // comment length at offset 20 must fit in the tail, which skips a signature found inside a
  // comment.
  for (std::size_t i = tailLen - kEndLen + 1; i-- > 0;) {
    if (get32(&tail[i]) == kEndSig && i + kEndLen + get16(&tail[i + 20]) <= tailLen) {
      endPos = i;
      break;
    }
  }
  if (endPos == tailLen) return formatError();
  const std::uint8_t* end = &tail[endPos];
  // 16-bit entry count and 32-bit directory size and offset, replaced below when a ZIP64 end
  // record exists.
  std::uint64_t count = get16(end + 10);
  std::uint64_t dirSize = get32(end + 12);
  std::uint64_t dirOffset = get32(end + 16);
  std::uint64_t dirLimit = tailStart + endPos; // the directory lies before the end records

  // A ZIP64 locator, when present, sits right before the end record.
  if (dirLimit >= kLocator64Len) {
    std::uint8_t loc[kLocator64Len];
    if (auto r = file->readAt(dirLimit - kLocator64Len, loc); !r) return fail(r.error());
    if (get32(loc) == kLocator64Sig) {
      std::uint64_t end64Pos = get64(loc + 8);
      // The ZIP64 end record must lie wholly before the locator; the subtractions are ordered so
      // that none can wrap.
      if (end64Pos > dirLimit - kLocator64Len || kEnd64Len > dirLimit - kLocator64Len - end64Pos)
        return formatError();
      std::uint8_t end64[kEnd64Len];
      if (auto r = file->readAt(end64Pos, end64); !r) return fail(r.error());
      // The size field counts the bytes after the first 12, so it must be at least kEnd64Len - 12.
      if (get32(end64) != kEnd64Sig || get64(end64 + 4) < kEnd64Len - 12) return formatError();
      count = get64(end64 + 32);
      dirSize = get64(end64 + 40);
      dirOffset = get64(end64 + 48);
      // The directory must then end before the ZIP64 end record.
      dirLimit = end64Pos;
    }
  }

  // Everything is checked against the file before the directory is read or entries reserved.
  if (dirOffset > dirLimit || dirSize > dirLimit - dirOffset) return formatError();
  // Every entry takes at least kCentralLen bytes, so a dirSize of 460 allows at most 10; a larger
  // count is rejected before reserve.
  if (count > dirSize / kCentralLen) return formatError();
  // size_t can be narrower than 64 bits.
  if (dirSize > std::numeric_limits<std::size_t>::max()) return fail(kZipTooLarge);

  ZipReader reader;
  Bytes dir;
  // A claim that cannot be allocated becomes kZipTooLarge rather than an exception.
  try {
    dir.resize(static_cast<std::size_t>(dirSize));
    reader.entries_.reserve(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return fail(kZipTooLarge);
  }
  if (auto r = file->readAt(dirOffset, dir); !r) return fail(r.error());

  std::size_t pos = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    // Each header and its three variable fields must fit in what is left of the directory; the sum
    // of three 16-bit lengths cannot overflow.
    if (dir.size() - pos < kCentralLen) return formatError();
    const std::uint8_t* h = &dir[pos];
    if (get32(h) != kCentralSig) return formatError();
    std::size_t nameLen = get16(h + 28), extraLen = get16(h + 30), commentLen = get16(h + 32);
    if (dir.size() - pos - kCentralLen < nameLen + extraLen + commentLen) return formatError();
    ZipEntry e;
    // Fixed-offset fields of the central header; sizes and offset may be saturated and replaced
    // from the ZIP64 extra below.
    e.flags = get16(h + 8);
    e.method = get16(h + 10);
    e.crc32 = get32(h + 16);
    e.compressedSize = get32(h + 20);
    e.size = get32(h + 24);
    e.localHeaderOffset = get32(h + 42);
    // The name is kept as raw bytes whatever the flags say.
    e.name.assign(reinterpret_cast<const char*>(h + kCentralLen), nameLen);

    // A saturated 32-bit value means the real one should be in the ZIP64 extra.
    bool needSize = e.size == kMax32, needCompressed = e.compressedSize == kMax32,
         needOffset = e.localHeaderOffset == kMax32;
    const std::uint8_t* x = h + kCentralLen + nameLen;
    std::size_t left = extraLen;
    // Walks extra fields, each a 4-byte id and length header plus data; fewer than 4 trailing
    // bytes are ignored.
    while (left >= 4) {
      std::uint16_t id = get16(x);
      std::size_t len = get16(x + 2);
      if (len > left - 4) return formatError();
      if (id == kZip64ExtraId) {
        // Only the fields whose 32-bit form is saturated are present, in this order.
        const std::uint8_t* f = x + 4;
        std::size_t fl = len;
        for (auto [need, field] :
             {std::pair{&needSize, &e.size}, std::pair{&needCompressed, &e.compressedSize},
              std::pair{&needOffset, &e.localHeaderOffset}}) {
          // Saturated values take 8 bytes each in order, e.g. with only the offset saturated, the
          // first 8 bytes are the offset.
          if (!*need) continue;
          // A ZIP64 field too short for the values it must hold is an error.
          if (fl < 8) return formatError();
          *field = get64(f);
          *need = false;
          f += 8;
          fl -= 8;
        }
      }
      // Fields with other ids are skipped.
      x += 4 + len;
      left -= 4 + len;
    }
    // A size of exactly 0xFFFFFFFF can be genuine; an offset or compressed size cannot be
    // located without the ZIP64 value.
    if (needCompressed || needOffset) return formatError();
    // The next header follows this one's name, extra and comment.
    pos += kCentralLen + nameLen + extraLen + commentLen;
    reader.entries_.push_back(std::move(e));
  }
  // The file moves into the reader only once every entry has parsed; any earlier return closes it.
  reader.file_ = std::move(file);
  return reader;
}

// Encryption and method are checked before any read. The data starts after the local header's own
// name and extra lengths (offsets 26 and 28), which may differ from the central directory's.
Result<std::uint64_t> ZipReader::dataStart(const ZipEntry& entry) {
  if (!file_) return fail("zip: archive closed");
  if (entry.flags & kFlagEncrypted) return fail(kZipEncrypted);
  if (entry.method != kZipStored && entry.method != kZipDeflate) return fail(kZipUnsupportedMethod);
  std::uint8_t h[kLocalLen];
  if (auto r = file_->readAt(entry.localHeaderOffset, h); !r) return fail(r.error());
  if (get32(h) != kLocalSig) return formatError();
  std::uint64_t start = entry.localHeaderOffset + kLocalLen + get16(h + 26) + get16(h + 28);
  // All compressed data must lie inside the file.
  if (start > file_->size || entry.compressedSize > file_->size - start) return formatError();
  return start;
}

Result<ZipEntryReader> ZipReader::openEntry(const ZipEntry& entry) {
  auto start = dataStart(entry);
  if (!start) return fail(start.error());
  // The entry reader holds its own reference to the file.
  ZipEntryReader r(file_, entry, *start);
  if (entry.method == kZipDeflate) {
    r.inflater_ = std::make_unique<zip_detail::Inflater>();
    // Negative window bits: a raw deflate stream without zlib header or trailer.
    if (inflateInit2(&r.inflater_->strm, -15) != Z_OK) return fail("zip: out of memory");
    // Set only after inflateInit2 succeeds, so the destructor never ends a stream that was not set
    // up.
    r.inflater_->ready = true;
  }
  // The buffer holds the compressed size capped at kInputChunk and never zero: a 100-byte entry
  // gets 100, a 1 MiB entry 64 KiB, an empty one 1.
  try {
    r.input_.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(entry.compressedSize, 1), kInputChunk)));
  } catch (const std::bad_alloc&) {
    return fail("zip: out of memory");
  }
  return r;
}

// Every declared size is checked before any memory is taken for it.
Result<Bytes> ZipReader::readAll(const ZipEntry& entry, std::uint64_t maxSize) {
  auto start = dataStart(entry);
  if (!start) return fail(start.error());
  constexpr std::uint64_t kSizeMax = std::numeric_limits<std::size_t>::max();
  // maxSize is the caller's limit, applied to the declared size.
  if (entry.size > maxSize) return fail(kZipTooLarge);
  // Stored data has no compression, so both sizes must agree.
  if (entry.method == kZipStored && entry.compressedSize != entry.size) return formatError();
  // Deflate expands at most 1032:1, so a larger claim is false and must not cost memory.
  if (entry.method == kZipDeflate && entry.size / kMaxDeflateRatio > entry.compressedSize + 64)
    return formatError();
  // Checked after the ratio test so that a false claim is reported as a format error first.
  if (entry.size > kSizeMax || entry.compressedSize > kSizeMax) return fail(kZipTooLarge);

  Bytes out, in;
  try {
    out.resize(static_cast<std::size_t>(entry.size));
    if (entry.method == kZipDeflate) in.resize(static_cast<std::size_t>(entry.compressedSize));
  } catch (const std::bad_alloc&) {
    return fail(kZipTooLarge);
  }
  // Stored data is read straight into the result.
  if (entry.method == kZipStored) {
    if (auto r = file_->readAt(*start, out); !r) return fail(r.error());
  } else {
    if (auto r = file_->readAt(*start, in); !r) return fail(r.error());
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
        libdeflate_alloc_decompressor());
    if (!d) return fail("zip: out of memory");
    std::uint8_t dummy = 0; // libdeflate wants real pointers even for empty buffers
    // Without an "actual size" result libdeflate insists on exactly out.size() bytes, which
    // catches streams that are longer or shorter than declared.
    auto res =
        libdeflate_deflate_decompress(d.get(), in.empty() ? &dummy : in.data(), in.size(),
                                      out.empty() ? &dummy : out.data(), out.size(), nullptr);
    if (res != LIBDEFLATE_SUCCESS) return formatError();
  }
  // The CRC-32 is checked over the whole output for both methods.
  if (crcUpdate(0, out) != entry.crc32) return fail(kZipChecksumError);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Entry reader

ZipEntryReader::ZipEntryReader(std::shared_ptr<zip_detail::File> file, const ZipEntry& entry,
                               std::uint64_t dataStart)
    : file_(std::move(file)), nextRead_(dataStart), compressedLeft_(entry.compressedSize),
      expectedSize_(entry.size), expectedCrc_(entry.crc32) {}

ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

// Keeps the error so every later read returns it, and frees the zlib state at once.
Result<std::size_t> ZipEntryReader::fail(Error e) {
  error_ = e;
  inflater_.reset();
  return std::unexpected(std::move(e));
}

// Runs when the data ends: the totals must match what the directory declared, after which the file
// is released and later reads return 0.
Result<std::size_t> ZipEntryReader::finish() {
  if (produced_ != expectedSize_) return fail(Error(kZipFormatError));
  if (crc_ != expectedCrc_) return fail(Error(kZipChecksumError));
  done_ = true;
  file_.reset();
  return 0;
}

Result<std::size_t> ZipEntryReader::read(std::span<std::uint8_t> out) {
  // Errors are sticky.
  if (error_) return std::unexpected(*error_);
  // 0 means the end of the data, or an empty buffer.
  if (done_ || out.empty()) return 0;
  return inflater_ ? readDeflated(out) : readStored(out);
}

Result<std::size_t> ZipEntryReader::readStored(std::span<std::uint8_t> out) {
  // The declared size is reached; stored bytes left over mean the data is longer than declared.
  if (produced_ == expectedSize_) {
    if (compressedLeft_ > 0) return fail(Error(kZipFormatError)); // more data than declared
    return finish();
  }
  // Bounded by the buffer, the declared size still to come and the stored bytes still in the file.
  auto n = static_cast<std::size_t>(
      std::min<std::uint64_t>({out.size(), expectedSize_ - produced_, compressedLeft_}));
  if (n == 0) return finish(); // data ran out before the declared size
  out = out.first(n);
  if (auto r = file_->readAt(nextRead_, out); !r) return fail(r.error());
  nextRead_ += n;
  compressedLeft_ -= n;
  produced_ += n;
  // The running CRC-32 is extended with each piece and compared in finish.
  crc_ = crcUpdate(crc_, out);
  return n;
}

// Loops until it has some output to return or the stream ends.
Result<std::size_t> ZipEntryReader::readDeflated(std::span<std::uint8_t> out) {
  z_stream& s = inflater_->strm;
  std::uint8_t extra = 0;
  while (!streamEnded_) {
    // Refills only once the buffer has been used up and compressed bytes remain.
    if (inputPos_ == inputEnd_ && compressedLeft_ > 0) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), compressedLeft_));
      if (auto r = file_->readAt(nextRead_, std::span(input_).first(n)); !r) return fail(r.error());
      nextRead_ += n;
      compressedLeft_ -= n;
      inputPos_ = 0;
      inputEnd_ = n;
    }
    // Once the declared size is reached, a one-byte probe tells a clean end from excess data.
    std::uint64_t room = expectedSize_ - produced_;
    // With no room left, inflate gets a single byte of scratch space so that excess output is
    // seen.
    bool probe = room == 0;
    std::uint8_t* dst = probe ? &extra : out.data();
    auto avail = static_cast<uInt>(
        probe ? 1 : std::min<std::uint64_t>({out.size(), room, std::uint64_t{1} << 30}));
    auto inAvail = static_cast<uInt>(inputEnd_ - inputPos_);
    s.next_in = input_.data() + inputPos_;
    s.avail_in = inAvail;
    s.next_out = dst;
    s.avail_out = avail;
    int ret = inflate(&s, Z_NO_FLUSH);
    // Input consumed is what inflate took off avail_in.
    inputPos_ += inAvail - s.avail_in;
    std::size_t got = avail - s.avail_out;
    // Output from this last call is still returned below; the next read finds streamEnded_ and
    // calls finish.
    if (ret == Z_STREAM_END) {
      streamEnded_ = true;
    } else if (ret == Z_BUF_ERROR) {
      // No progress: the input is used up; with nothing left in the file the stream is cut.
      if (compressedLeft_ == 0) return fail(Error(kZipFormatError));
      continue;
    } else if (ret == Z_MEM_ERROR) {
      return fail(Error("zip: out of memory"));
    } else if (ret != Z_OK) {
      return fail(Error(kZipFormatError));
    }
    // Output returns at once; in probe mode any output at all means the stream goes past its
    // declared size.
    if (got > 0) {
      if (probe) return fail(Error(kZipFormatError)); // more data than declared
      produced_ += got;
      crc_ = crcUpdate(crc_, out.first(got));
      return got;
    }
    // Z_OK with no output and nothing left to feed is a truncated stream.
    if (ret == Z_OK && inputPos_ == inputEnd_ && compressedLeft_ == 0 && s.avail_out > 0) {
      // Everything was fed in and inflate still wants more.
      return fail(Error(kZipFormatError));
    }
  }
  return finish();
}

// ---------------------------------------------------------------------------------------------
// Writer

ZipWriter::ZipWriter(Sink sink) : sink_(std::move(sink)), finish_([] { return Result<>{}; }) {}

// The caller keeps ownership of file: sink_ only writes and finish_ only flushes.
ZipWriter::ZipWriter(std::FILE* file, std::filesystem::path path)
    : sink_([file, path](std::span<const std::uint8_t> b) -> Result<> {
        errno = 0;
        if (std::fwrite(b.data(), 1, b.size(), file) != b.size())
          return fail(pathError("write", path, errnoOr()));
        return {};
      }),
      finish_([file, path = std::move(path)]() -> Result<> {
        errno = 0;
        if (std::fflush(file) != 0) return fail(pathError("write", path, errnoOr()));
        return {};
      }) {}

// Unlike the FILE constructor, the writer owns the file and closes it in finish_.
Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path) {
  // Shared by both callbacks; closes the file if the writer goes away without close().
  struct Owned {
    std::FILE* f = nullptr;
    ~Owned() {
      if (f) std::fclose(f);
    }
  };
  auto owned = std::make_shared<Owned>();
  errno = 0;
  owned->f = platform::openFile(path, "wb");
  if (!owned->f) return fail(pathError("open", path, errnoOr()));
  ZipWriter w([owned, path](std::span<const std::uint8_t> b) -> Result<> {
    errno = 0;
    if (std::fwrite(b.data(), 1, b.size(), owned->f) != b.size())
      return fail(pathError("write", path, errnoOr()));
    return {};
  });
  // std::exchange nulls f, so Owned's destructor does not close the file a second time.
  w.finish_ = [owned, path]() -> Result<> {
    errno = 0;
    // Closing flushes the buffer, where a full disk often shows first.
    if (std::fclose(std::exchange(owned->f, nullptr)) != 0)
      return fail(pathError("write", path, errnoOr()));
    return {};
  };
  return w;
}

ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

// Touches no writer member; the result is passed to write, which add does in one step.
Result<CompressedEntry> ZipWriter::compress(std::string_view name,
                                            std::span<const std::uint8_t> content) {
  // The name length has to fit in a 16-bit header field.
  if (name.size() > kMax16) return fail("zip: entry name too long");
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(kLevel));
  if (!c) return fail("zip: out of memory");
  CompressedEntry e;
  try {
    e.name.assign(name);
    // Output is sized to libdeflate's bound for this input, so compression fits.
    e.data.resize(libdeflate_deflate_compress_bound(c.get(), content.size()));
  } catch (const std::bad_alloc&) {
    return fail("zip: out of memory");
  }
  std::uint8_t dummy = 0; // libdeflate wants a real pointer even for empty input
  const std::uint8_t* in = content.empty() ? &dummy : content.data();
  std::size_t n =
      libdeflate_deflate_compress(c.get(), in, content.size(), e.data.data(), e.data.size());
  if (n == 0) return fail("zip: compression failed"); // cannot happen within the bound
  // Trimmed to the compressed length, which is all that write sends.
  e.data.resize(n);
  e.data.shrink_to_fit();
  e.flags = zipNameFlags(name);
  e.crc32 = crcUpdate(0, content);
  e.size = content.size();
  return e;
}

// The first sink failure stays in error_; offset_ grows only on success, so it matches the bytes
// written.
Result<> ZipWriter::emit(std::span<const std::uint8_t> bytes) {
  if (auto r = sink_(bytes); !r) {
    error_ = r.error();
    return r;
  }
  offset_ += bytes.size();
  return {};
}

Result<> ZipWriter::write(const CompressedEntry& entry) {
  if (closed_) return fail("zip: writer closed");
  if (error_) return fail(*error_);
  if (entry.name.size() > kMax16) return fail("zip: entry name too long");
  std::uint64_t csize = entry.data.size();
  // big if either size needs 64 bits; far if the local header starts beyond what 32 bits hold.
  bool big = entry.size >= kMax32 || csize >= kMax32;
  bool far = offset_ >= kMax32;

  Bytes h;
  h.reserve(kLocalLen + entry.name.size());
  put32(h, kLocalSig);
  // The local header has no extra field; ZIP64 shows here only in the version needed.
  put16(h, big || far ? kVersion64 : kVersion);
  put16(h, entry.flags);
  put16(h, kZipDeflate);
  put16(h, 0); // time
  put16(h, 0); // date
  // With the descriptor flag set, CRC-32 and both sizes are zero here.
  put32(h, 0); // CRC-32 and sizes follow in the data descriptor
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<std::uint16_t>(entry.name.size()));
  put16(h, 0); // extra length
  putText(h, entry.name);

  Bytes d;
  put32(d, kDescriptorSig);
  put32(d, entry.crc32);
  // A big entry gets 8-byte sizes, compressed first: a 5 GiB entry has a 24-byte descriptor
  // instead of 16.
  if (big) {
    put64(d, csize);
    put64(d, entry.size);
  } else {
    put32(d, static_cast<std::uint32_t>(csize));
    put32(d, static_cast<std::uint32_t>(entry.size));
  }

  // The entry's header offset, taken before any byte goes out.
  std::uint64_t offset = offset_;
  try {
    // Room for the record before any byte goes out, so a written entry is always recorded.
    if (records_.size() == records_.capacity())
      records_.reserve(std::max<std::size_t>(64, records_.capacity() * 2));
  } catch (const std::bad_alloc&) {
    return fail("zip: out of memory");
  }
  // After a failed emit the entry is not recorded and error_ refuses further writes.
  if (auto r = emit(h); !r) return r;
  if (auto r = emit(entry.data); !r) return r;
  if (auto r = emit(d); !r) return r;
  // The record keeps what close needs for this entry's central header.
  records_.push_back({entry.name, entry.flags, entry.crc32, csize, entry.size, offset});
  return {};
}

// Checked here too so no compression is spent on a writer that cannot write.
Result<> ZipWriter::add(std::string_view name, std::span<const std::uint8_t> content) {
  if (closed_) return fail("zip: writer closed");
  if (error_) return fail(*error_);
  auto e = compress(name, content);
  if (!e) return fail(e.error());
  return write(*e);
}

Result<> ZipWriter::close() {
  if (closed_) return fail("zip: writer closed");
  // Set first, so a second close fails even when this one fails.
  closed_ = true;
  if (error_) {
    (void)finish_(); // release the output; the first error is the one that matters
    return fail(*error_);
  }

  // The directory begins right after the last entry's descriptor.
  std::uint64_t dirStart = offset_;
  Bytes buf;
  // Room for one chunk plus one record of the largest name and full ZIP64 extra.
  buf.reserve(kWriteChunk + kCentralLen + kMax16 + 28);
  for (const Record& r : records_) {
    // Same big and far rules as write, so header and descriptor agree.
    bool big = r.size >= kMax32 || r.compressedSize >= kMax32;
    bool far = r.offset >= kMax32;
    std::uint16_t version = big || far ? kVersion64 : kVersion;
    // ZIP64 extra: header (4) plus one 8-byte field per saturated value; both sizes together.
    int fields = (big ? 2 : 0) + (far ? 1 : 0);
    // For example big and far give 3 fields and an extra length of 28.
    auto extraLen = static_cast<std::uint16_t>(fields ? 4 + 8 * fields : 0);
    put32(buf, kCentralSig);
    put16(buf, version); // made by
    put16(buf, version); // needed
    put16(buf, r.flags);
    put16(buf, kZipDeflate);
    put16(buf, 0); // time
    put16(buf, 0); // date
    put32(buf, r.crc32);
    // Saturated sizes send readers to the ZIP64 extra.
    put32(buf, big ? kMax32 : static_cast<std::uint32_t>(r.compressedSize));
    put32(buf, big ? kMax32 : static_cast<std::uint32_t>(r.size));
    put16(buf, static_cast<std::uint16_t>(r.name.size()));
    put16(buf, extraLen);
    put16(buf, 0); // comment length
    put16(buf, 0); // disk number
    put16(buf, 0); // internal attributes
    put32(buf, 0); // external attributes
    put32(buf, low32(r.offset));
    putText(buf, r.name);
    if (fields) {
      put16(buf, kZip64ExtraId);
      put16(buf, static_cast<std::uint16_t>(8 * fields));
      // Uncompressed size, compressed size, then offset: the order open reads them back in.
      if (big) {
        put64(buf, r.size);
        put64(buf, r.compressedSize);
      }
      if (far) put64(buf, r.offset);
    }
    // Sent in chunks so the directory buffer stays bounded.
    if (buf.size() >= kWriteChunk) {
      if (auto w = emit(buf); !w) {
        (void)finish_();
        return w;
      }
      buf.clear();
    }
  }
  // dirSize counts both what was already sent and what is still buffered.
  std::uint64_t dirSize = offset_ + buf.size() - dirStart;
  std::uint64_t count = records_.size();

  // ZIP64 end record and locator are added when any value reaches its field's saturation marker,
  // e.g. exactly 65535 entries.
  if (count >= kMax16 || dirSize >= kMax32 || dirStart >= kMax32) {
    // Where the ZIP64 end record starts; the locator after it points back here.
    std::uint64_t end64Pos = offset_ + buf.size();
    put32(buf, kEnd64Sig);
    // Counts the bytes after the record's first 12, as open checks.
    put64(buf, kEnd64Len - 12); // size of the rest of the record
    put16(buf, kVersion64);
    put16(buf, kVersion64);
    put32(buf, 0); // this disk
    put32(buf, 0); // disk of the directory
    put64(buf, count);
    put64(buf, count);
    put64(buf, dirSize);
    put64(buf, dirStart);
    put32(buf, kLocator64Sig);
    put32(buf, 0); // disk of the ZIP64 end record
    put64(buf, end64Pos);
    put32(buf, 1); // total disks
  }
  put32(buf, kEndSig);
  put16(buf, 0); // this disk
  put16(buf, 0); // disk of the directory
  // The count saturates at kMax16, sending readers to the ZIP64 record.
  put16(buf, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
  put16(buf, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
  put32(buf, low32(dirSize));
  put32(buf, low32(dirStart));
  put16(buf, 0); // comment length
  // finish_ runs even if emit fails, so the output is released; the emit error is reported first.
  auto w = emit(buf);
  auto f = finish_();
  if (!w) return w;
  if (!f) {
    error_ = f.error();
    return f;
  }
  // The records are freed only after a successful close.
  records_.clear();
  records_.shrink_to_fit();
  return {};
}

} // namespace varnok
