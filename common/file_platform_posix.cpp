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
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) ::close(fd);
  return f;
}

int syncFile(std::FILE* f) {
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
  return n == static_cast<ssize_t>(bytes.size());
}

} // namespace varnok::platform
