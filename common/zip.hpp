#pragma once
// ZIP archives: a bounded reader for release archives (stored and deflate entries, ZIP64) and
// a deterministic writer that produces the same bytes for the same entries.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "common/error.hpp"

namespace varnok {

// Error texts callers may compare against.
inline constexpr const char kZipFormatError[] = "zip: not a valid zip file";
inline constexpr const char kZipChecksumError[] = "zip: checksum error";
inline constexpr const char kZipUnsupportedMethod[] = "zip: unsupported compression algorithm";
inline constexpr const char kZipEncrypted[] = "zip: encrypted entries are not supported";
inline constexpr const char kZipTooLarge[] = "zip: entry too large";

inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflate = 8;

// One entry as the central directory describes it.
struct ZipEntry {
  std::string name;       // raw bytes of the stored name
  std::uint64_t size = 0; // uncompressed
  std::uint64_t compressedSize = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint64_t localHeaderOffset = 0;
};

namespace zip_detail {
struct File;
struct Inflater;
} // namespace zip_detail

// Streams the decompressed content of one entry. Keeps the archive file open while it lives.
class ZipEntryReader {
public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Fills the front of `out` with the next decompressed bytes and returns how many; at least
  // one unless `out` is empty or the entry is complete. Returns 0 at the end, after the byte
  // count and the CRC-32 matched the directory. Content beyond the declared size, a short
  // entry, corrupt data or a CRC mismatch are errors; after an error every call fails.
  Result<std::size_t> read(std::span<std::uint8_t> out);

private:
  friend class ZipReader;
  ZipEntryReader(std::shared_ptr<zip_detail::File> file, const ZipEntry& entry,
                 std::uint64_t dataStart);
  Result<std::size_t> fail(Error e);
  Result<std::size_t> finish();
  Result<std::size_t> readStored(std::span<std::uint8_t> out);
  Result<std::size_t> readDeflated(std::span<std::uint8_t> out);

  std::shared_ptr<zip_detail::File> file_;
  std::unique_ptr<zip_detail::Inflater> inflater_; // null for stored entries
  Bytes input_;
  std::size_t inputPos_ = 0; // unconsumed input is input_[inputPos_, inputEnd_)
  std::size_t inputEnd_ = 0;
  std::uint64_t nextRead_ = 0;       // file offset of the next compressed byte
  std::uint64_t compressedLeft_ = 0; // compressed bytes not yet read from the file
  std::uint64_t expectedSize_ = 0;
  std::uint32_t expectedCrc_ = 0;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool streamEnded_ = false;   // the deflate stream reached its end marker
  bool done_ = false;          // count and CRC verified
  std::optional<Error> error_; // sticky failure
};

// An open archive. Not safe for concurrent use; entry readers can be used one after another or
// interleaved on one thread.
class ZipReader {
public:
  // Reads and checks the end records and the central directory. A missing or unreadable file
  // gives the file system's error; anything malformed gives kZipFormatError.
  static Result<ZipReader> open(const std::filesystem::path& path);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // In the order of the central directory.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Streams an entry (stored or deflate; encrypted entries and other methods are refused).
  Result<ZipEntryReader> openEntry(const ZipEntry& entry);

  // The whole decompressed entry in one piece, for entries whose size is at most maxSize
  // (checked before anything is allocated). Verifies the size and CRC-32.
  Result<Bytes> readAll(const ZipEntry& entry, std::uint64_t maxSize);

  // Closes the file now unless an entry reader still uses it; the destructor does the same.
  void close();

private:
  ZipReader() = default;
  Result<std::uint64_t> dataStart(const ZipEntry& entry);

  std::shared_ptr<zip_detail::File> file_;
  std::vector<ZipEntry> entries_;
};

// Leaves new elements uninitialised: a compression buffer is sized for the worst case, and
// zero-filling it would touch every page of it although only the compressed bytes are used.
template <class T> struct UninitializedAllocator : std::allocator<T> {
  template <class U> struct rebind { using other = UninitializedAllocator<U>; };
  UninitializedAllocator() = default;
  template <class U> UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
  template <class U, class... A> void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using RawBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// An entry compressed and ready to be written. compress() is pure, so a pipeline can compress
// the next entry on another thread while the writer writes this one.
struct CompressedEntry {
  std::string name;
  std::uint16_t flags = 0; // general purpose flags for the headers
  std::uint32_t crc32 = 0;
  std::uint64_t size = 0; // uncompressed
  RawBuffer data;         // raw deflate stream
};

// Writes an archive: deflate at level 5, data descriptors, no times, no extra fields except
// ZIP64 where sizes or offsets need it, no comments. Offsets count from the first byte written,
// so an existing file must be empty. Write errors are returned from the call that hit them (or
// from close() when buffered) and every later call repeats the first one.
class ZipWriter {
public:
  // Receives the archive's bytes in order; must write all of them or return an error.
  using Sink = std::function<Result<>(std::span<const std::uint8_t>)>;

  explicit ZipWriter(Sink sink);
  // Writes through a stdio stream the caller owns and closes; close() flushes it. Errors name
  // path, the file the stream writes to.
  ZipWriter(std::FILE* file, std::filesystem::path path);
  // Creates or truncates the file at path; close() closes it.
  static Result<ZipWriter> create(const std::filesystem::path& path);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  static Result<CompressedEntry> compress(std::string_view name,
                                          std::span<const std::uint8_t> content);
  Result<> write(const CompressedEntry& entry);
  Result<> add(std::string_view name, std::span<const std::uint8_t> content);
  Result<> add(std::string_view name, std::string_view content) {
    return add(name, asBytes(content));
  }

  // Writes the central directory and the end records, then flushes (or closes) the output.
  // Further calls fail.
  Result<> close();

  std::uint64_t bytesWritten() const { return offset_; }

private:
  struct Record {
    std::string name;
    std::uint16_t flags;
    std::uint32_t crc32;
    std::uint64_t compressedSize;
    std::uint64_t size;
    std::uint64_t offset;
  };
  Result<> emit(std::span<const std::uint8_t> bytes);

  Sink sink_;
  std::function<Result<>()> finish_; // flushes or closes the output at close()
  std::vector<Record> records_;
  std::uint64_t offset_ = 0;
  std::optional<Error> error_; // sticky failure
  bool closed_ = false;
};

// The general purpose flags the writer sets for a name: bit 3 always, bit 11 (UTF-8) when the
// name is valid UTF-8 and holds a character below 0x20 or above 0x7D.
std::uint16_t zipNameFlags(std::string_view name);

} // namespace varnok
