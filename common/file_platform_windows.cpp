#include <string>

#include "common/file_platform.hpp"

namespace varnok::platform {

std::FILE* openFile(const std::filesystem::path& p, const char* mode) {
  std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(p.c_str(), wmode.c_str());
}

int seekFile(std::FILE* f, std::int64_t offset) { return _fseeki64(f, offset, SEEK_SET); }

} // namespace varnok::platform

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace varnok::platform {

std::FILE* createExclusive(const std::filesystem::path& p) {
  int fd = _wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* f = _fdopen(fd, "wb");
  if (!f) _close(fd);
  return f;
}

int syncFile(std::FILE* f) {
  if (std::fflush(f) != 0) return -1;
  return _commit(_fileno(f));
}

} // namespace varnok::platform

#include <windows.h>

namespace varnok::platform {

bool appendToFile(const std::filesystem::path& p, std::string_view bytes) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end of the file
  // atomically, also between processes (the C runtime's append mode seeks, then writes).
  HANDLE h = CreateFileW(p.c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == bytes.size();
}

} // namespace varnok::platform

#include <cerrno>

namespace varnok::platform {

namespace {

void setErrnoFrom(DWORD e) {
  switch (e) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_NAME: errno = ENOENT; break;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION: errno = EACCES; break;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
  default: errno = EIO; break;
  }
}

} // namespace

std::FILE* openForUpdate(const std::filesystem::path& p, bool truncate) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link (or junction) itself instead of its target; it
  // is then refused below, as is a directory.
  HANDLE h =
      CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    setErrnoFrom(GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    setErrnoFrom(GetLastError());
    CloseHandle(h);
    return nullptr;
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    errno = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : ELOOP;
    return nullptr;
  }
  if (truncate && !SetEndOfFile(h)) { // the position is still 0
    setErrnoFrom(GetLastError());
    CloseHandle(h);
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "r+b");
  if (!f) _close(fd); // also closes the handle
  return f;
}

} // namespace varnok::platform

namespace varnok::platform {

// Large pages need a privilege that players do not hold, and the cache manager writes
// behind on its own: both hints are empty here.
void adviseLargeBuffer(void*, std::size_t) {}
void startWriteback(std::FILE*, std::int64_t, std::int64_t) {}

} // namespace varnok::platform
