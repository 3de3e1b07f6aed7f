#include <string>

#include "common/file_platform.hpp"

namespace varnok::platform {

std::FILE* openFile(const std::filesystem::path& p, const char* mode) {
  std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(p.c_str(), wmode.c_str());
}

int seekFile(std::FILE* f, std::int64_t offset) { return _fseeki64(f, offset, SEEK_SET); }

}  // namespace varnok::platform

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

}  // namespace varnok::platform

#include <windows.h>

namespace varnok::platform {

bool appendToFile(const std::filesystem::path& p, std::string_view bytes) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end of the file
  // atomically, also between processes (the C runtime's append mode seeks, then writes).
  HANDLE h = CreateFileW(p.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == bytes.size();
}

}  // namespace varnok::platform
