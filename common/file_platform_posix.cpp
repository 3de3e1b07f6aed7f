/*
 * Implements the platform file calls with POSIX descriptors: each opener calls open with the flags
 * that give its guarantee, then wraps the descriptor in a stdio stream, closing it again when
 * fdopen fails so no descriptor is left open.
 */
#include <sys/types.h>

#include "common/file_platform.hpp"

namespace varnok::platform {

std::FILE* openFile(const std::filesystem::path& p, const char* mode) {
  return std::fopen(p.c_str(), mode);
}

int seekFile(std::FILE* f, std::int64_t offset) {
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
}

} // namespace varnok::platform

#include <fcntl.h>
#include <unistd.h>

namespace varnok::platform {

std::FILE* createExclusive(const std::filesystem::path& p) {
  // O_EXCL makes creation fail with EEXIST when the name exists, even as a dangling link.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) ::close(fd);
  return f;
}

int syncFile(std::FILE* f) {
  // Flushing first moves stdio's buffered bytes into the kernel; fsync alone would not see them.
  if (std::fflush(f) != 0) return -1;
  return ::fsync(::fileno(f));
}

} // namespace varnok::platform

namespace varnok::platform {

bool appendToFile(const std::filesystem::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  // A short write counts as failure; the descriptor is closed either way.
  return n == static_cast<ssize_t>(bytes.size());
}

} // namespace varnok::platform

namespace varnok::platform {

std::FILE* openForUpdate(const std::filesystem::path& p, bool truncate) {
  // O_NOFOLLOW makes a link in the last component fail, and O_RDWR makes a directory fail.
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = ::open(p.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "r+b");
  if (!f) ::close(fd);
  return f;
}

} // namespace varnok::platform

#include <sys/mman.h>

#include <cstddef>

namespace varnok::platform {

void adviseLargeBuffer(void* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  // Only buffers of at least 4 MiB, and only the whole 2 MiB pages inside them: p at 1 MiB with n
  // of 5 MiB advises 2 MiB to 6 MiB.
  if (n < 2 * kHuge) return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (start + n) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

void startWriteback(std::FILE* f, std::int64_t offset, std::int64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(::fileno(f), static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
#else
  (void)f;
  (void)offset;
  (void)length;
#endif
}

} // namespace varnok::platform
