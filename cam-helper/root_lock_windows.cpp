/*
 * Takes an exclusive lock on the lock file in the records root and holds it through a RootLock
 * that owns the file handle. lockRoot opens or creates the file and wraps the handle in a RootLock
 * at once, so every failure after that closes it. It then asks for a non-blocking exclusive lock,
 * so a lock held elsewhere fails at once instead of waiting.
 */
#include <windows.h>

#include <mutex>
#include <system_error>

#include "cam-helper/platform.hpp"

namespace varnok::cam {

namespace {

using LockFileExFunc = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED);

std::error_code lastError() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

// Looked up by name at its first use, as the program has always done.
LockFileExFunc lockFileEx() {
  // A function-local static, so the lookup runs once even with several threads, and a null result
  // stays null for every later call.
  static LockFileExFunc f = [] {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<LockFileExFunc>(
                        reinterpret_cast<void*>(::GetProcAddress(kernel, "LockFileEx")))
                  : nullptr;
  }();
  return f;
}

} // namespace

// Releases any handle this lock held before taking the other's, and empties the source so that its
// own release does nothing.
RootLock& RootLock::operator=(RootLock&& o) noexcept {
  if (this != &o) {
    release();
    handle_ = o.handle_;
    o.handle_ = kNone;
  }
  return *this;
}

// Closing the handle releases the lock.
void RootLock::release() {
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

Result<RootLock> lockRoot(const std::filesystem::path& root) {
  const auto path = root / kLockName;
  const HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(pathError("open", path, lastError()));
  RootLock held(reinterpret_cast<std::intptr_t>(h));
  const LockFileExFunc lock = lockFileEx();
  if (!lock)
    return fail(
        pathError("lock", path, std::error_code(ERROR_PROC_NOT_FOUND, std::system_category())));
  OVERLAPPED at{};
  // Locks the single byte at offset zero. FAIL_IMMEDIATELY turns a lock held by another open into
  // an error instead of a wait.
  if (!lock(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return fail(pathError("lock", path, lastError()));
  return held;
}

} // namespace varnok::cam
