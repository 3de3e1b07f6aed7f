/*
 * Reads files into memory with size bounds and hashes them by streaming. InputFile owns a stdio
 * stream and turns reads, seeks and size queries into Result values; readUpTo drives it into one
 * growing string, and safeFile and readFile check type and size before delegating to readUpTo with
 * one byte of headroom, so a file that grew while read can be told apart. hashFile feeds
 * InputFile's pieces to an incremental SHA-256.
 */
#include "common/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "common/crypto.hpp"
#include "common/file_platform.hpp"

namespace varnok {

namespace fs = std::filesystem;

Result<InputFile> InputFile::open(const fs::path& path) {
  // Cleared first so the error code read after a failed open comes from this call.
  errno = 0;
  std::FILE* f = platform::openFile(path, "rb");
  if (!f) return std::unexpected(pathError("open", path, lastErrno()));
  return InputFile(f, path);
}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
  if (this != &o) {
    if (f_) std::fclose(f_);
    f_ = o.f_;
    path_ = std::move(o.path_);
    o.f_ = nullptr;
  }
  return *this;
}

InputFile::~InputFile() {
  if (f_) std::fclose(f_);
}

Result<std::size_t> InputFile::read(void* buf, std::size_t n) {
  std::size_t got = std::fread(buf, 1, n, f_);
  // A short count without the error flag means end of file and is returned as success.
  if (got < n && std::ferror(f_)) return std::unexpected(pathError("read", path_, lastErrno()));
  return got;
}

Result<> InputFile::seek(std::int64_t offset) {
  int r = platform::seekFile(f_, offset);
  if (r != 0) return std::unexpected(pathError("seek", path_, lastErrno()));
  return {};
}

Result<std::int64_t> InputFile::size() {
  std::error_code ec;
  // Asks the file system by path, not through the open stream.
  auto n = fs::file_size(path_, ec);
  if (ec) return std::unexpected(pathError("stat", path_, ec));
  return static_cast<std::int64_t>(n);
}

Result<std::string> readUpTo(const fs::path& path, std::int64_t cap,
                             const std::function<void(std::span<const char>)>& onChunk) {
  constexpr std::size_t kChunk = std::size_t{1} << 20; // stays in cache for onChunk
  auto f = InputFile::open(path);
  if (!f) return std::unexpected(f.error());
  if (cap < 0) cap = 0;
  // One allocation of the expected size (one byte more, to see a file that grew); the
  // buffer only grows past that when the file really did.
  std::int64_t expected = 0;
  // A failed size query leaves expected at 0, so the first pass reads one byte and later passes
  // grow.
  if (auto size = f->size(); size) expected = *size;
  const auto limit = static_cast<std::uint64_t>(cap);
  // Caps of half the address space or more are refused before any allocation.
  if (limit >= std::numeric_limits<std::size_t>::max() / 2)
    return fail(pathString(path) + ": file too large");
  // A 10-byte file with cap 100 gets room 11; the read returns 10, marks the end, and the string
  // holds 10 bytes. With cap 5, room is 5 and the cap stops the loop.
  std::size_t room = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(expected) + 1, limit));
  std::string out;
  std::optional<Error> err;
  bool atEnd = false;
  try {
    for (;;) {
      const std::size_t had = out.size();
      // Reads straight into the string's storage: a zero fill first would cost a pass over
      // up to 256 MiB.
      // The callback's own size argument can be the (larger) capacity; the wanted size is
      // had + room.
      out.resize_and_overwrite(had + room, [&](char* p, std::size_t) {
        const std::size_t n = had + room;
        // Only on the first pass, while the buffer is fresh and untouched.
        if (had == 0) platform::adviseLargeBuffer(p, n);
        std::size_t got = had;
        while (got < n) {
          const std::size_t want = std::min(n - got, kChunk);
          auto r = f->read(p + got, want);
          if (!r) {
            err = r.error();
            break;
          }
          // The callback sees only bytes actually read, right after reading them.
          if (onChunk && *r > 0) onChunk(std::span<const char>(p + got, *r));
          got += *r;
          if (*r < want) {
            atEnd = true;
            break;
          }
        }
        // The returned count becomes the string's size, so unread room never shows.
        return got;
      });
      if (err) return std::unexpected(*err);
      if (atEnd || out.size() >= limit) return out;
      // The file outgrew its reported size: grow by at least the current size or 1 MiB, never past
      // the cap.
      room = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max<std::size_t>(out.size(), kChunk), limit - out.size()));
    }
  } catch (const std::bad_alloc&) {
    // resize_and_overwrite throws on a failed allocation or an oversize request; both become
    // errors here.
    return fail(pathString(path) + ": out of memory");
  } catch (const std::length_error&) {
    return fail(pathString(path) + ": file too large");
  }
}

Result<std::string> safeFile(const fs::path& path, std::int64_t limit) {
  std::error_code ec;
  // symlink_status looks at a link itself, so a link is not regular and is refused.
  auto st = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(pathError("lstat", path, ec));
  if (st.type() != fs::file_type::regular) return fail(kNotBoundedRegular);
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(pathError("stat", path, ec));
  if (static_cast<std::int64_t>(size) > limit) return fail(kNotBoundedRegular);
  // limit + 1 lets a file that grew after the size check return one extra byte.
  return readUpTo(path, limit + 1, nullptr);
}

Result<std::string> readFile(const fs::path& path, std::int64_t limit) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // file_size follows links; its failure is reported as an open error.
  if (ec) return std::unexpected(pathError("open", path, ec));
  if (static_cast<std::int64_t>(size) > limit) return fail(pathString(path) + ": file too large");
  // One byte past the limit tells a file that grew while read from one of exactly the limit.
  const std::int64_t cap = limit < std::numeric_limits<std::int64_t>::max() ? limit + 1 : limit;
  auto r = readUpTo(path, cap, nullptr);
  if (r && static_cast<std::int64_t>(r->size()) > limit)
    return fail(pathString(path) + ": file too large");
  return r;
}

Result<std::string> hashFile(const fs::path& path) {
  auto f = InputFile::open(path);
  if (!f) return std::unexpected(f.error());
  Sha256 h;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    auto n = f->read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    h.update(std::span(buf.data(), *n));
    // A short read marks the end of the file; an empty file hashes no bytes.
    if (*n < buf.size()) break;
  }
  return h.hexDigest();
}

} // namespace varnok
