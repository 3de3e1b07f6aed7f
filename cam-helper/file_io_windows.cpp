#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "cam-helper/platform.hpp"
#include "common/win32_text.hpp"

namespace varnok::cam {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

// The system's own text, with a portable code for "not found" so that callers can test it.
Error fileError(std::string_view op, const fs::path& p, std::error_code ec) {
  Error e = pathError(op, p, ec);
  if (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND)
    e.code = std::make_error_code(std::errc::no_such_file_or_directory);
  return e;
}

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

} // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = kNone;
  }
  return *this;
}

void File::close() {
  if (handle_ != kNone) ::CloseHandle(handleOf(handle_));
  handle_ = kNone;
}

Result<File> File::open(const fs::path& path, bool write) {
  // The engine may still be writing a recording, and a replayed one may be pruned.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(fileError("open", path, lastError()));
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

Result<std::size_t> File::readAt(void* buf, std::size_t n, std::int64_t offset) const {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const std::uint64_t at = static_cast<std::uint64_t>(offset) + got;
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(at);
    o.OffsetHigh = static_cast<DWORD>(at >> 32);
    const std::size_t want = n - got;
    const DWORD ask = want > 0x40000000u ? 0x40000000u : static_cast<DWORD>(want);
    DWORD r = 0;
    if (!::ReadFile(handleOf(handle_), p + got, ask, &r, &o)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(fileError("read", path_, lastError()));
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

Result<std::int64_t> File::size() const {
  LARGE_INTEGER n{};
  if (!::GetFileSizeEx(handleOf(handle_), &n)) return fail(fileError("stat", path_, lastError()));
  return static_cast<std::int64_t>(n.QuadPart);
}

Result<> File::truncate(std::int64_t length) {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = length;
  if (!::SetFileInformationByHandle(handleOf(handle_), FileEndOfFileInfo, &eof, sizeof eof))
    return fail(fileError("truncate", path_, lastError()));
  return {};
}

Result<> writeWhole(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  const HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(fileError("open", tmp, lastError()));
  bool ok = true;
  const char* what = "write";
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const std::size_t left = bytes.size() - done;
    const DWORD ask = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD w = 0;
    ok = ::WriteFile(h, bytes.data() + done, ask, &w, nullptr) != 0;
    done += w;
  }
  // Data first: after a crash the new name must not point at an empty file.
  if (ok && !::FlushFileBuffers(h)) ok = false, what = "sync";
  const auto ec = lastError();
  ::CloseHandle(h);
  if (!ok) return fail(fileError(what, tmp, ec));
  // A file that another process holds open without delete sharing cannot be replaced. The
  // engine reads the bridge file while it waits for a new helper, and a virus scanner may
  // look at any file; both let go within moments, so the move is tried again for a while.
  const auto giveUp = std::chrono::steady_clock::now() + kReplaceRetryFor;
  auto pause = std::chrono::milliseconds(5);
  while (!::MoveFileExW(tmp.c_str(), path.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const auto mec = lastError();
    const bool held = mec.value() == ERROR_ACCESS_DENIED || mec.value() == ERROR_SHARING_VIOLATION;
    if (!held || std::chrono::steady_clock::now() >= giveUp)
      return fail(Error(
          "rename " + pathString(tmp) + " " + pathString(path) + ": " + systemMessage(mec), mec));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  return {};
}

// Windows has no permission modes of this kind; a directory under the user's profile is
// private to that user already.
Result<> makePrivateDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fileError("mkdir", dir, ec));
  return {};
}

// The C runtime's argv is in the ANSI code page, which cannot hold every path.
std::vector<std::string> arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(win32::toUtf8(wide[i]));
  ::LocalFree(wide);
  return out;
}

} // namespace varnok::cam
