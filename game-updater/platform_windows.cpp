// The platform layer of the Windows programs. Text is UTF-8 everywhere else; it becomes
// UTF-16 only at the calls below.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/win32_text.hpp"
#include "game-updater/platform.hpp"

namespace varnok {
namespace fs = std::filesystem;

using win32::environmentBlock;
using win32::toUtf8;
using win32::toWide;

namespace {

std::error_code lastError() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

// Closes a kernel handle on every way out of a scope.
class Handle {
public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }

private:
  HANDLE h_;
};

// A wait limit as WaitForSingleObject takes it; INFINITE (all bits set) is never passed.
template <class Duration> DWORD waitMilliseconds(Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  constexpr auto longest = static_cast<std::int64_t>(INFINITE - 1);
  return static_cast<DWORD>(std::clamp<std::int64_t>(ms, 0, longest));
}

// An attribute list that lets a new process inherit exactly one handle, whatever other
// threads of this process have made inheritable meanwhile.
class InheritOnly {
public:
  explicit InheritOnly(HANDLE h) : handle_(h) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = lastError();
      return;
    }
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle_,
                                     sizeof handle_, nullptr, nullptr))
      error_ = lastError();
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  ~InheritOnly() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  std::error_code error() const { return error_; }

private:
  HANDLE handle_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  std::error_code error_;
};

} // namespace

void LockGuard::release() {
  if (handle_ == kNone) return;
  const auto h = reinterpret_cast<HANDLE>(handle_);
  handle_ = kNone;
  ::ReleaseMutex(h);
  ::CloseHandle(h);
}

Result<LockGuard> lock(const std::string& path) { return lockWithin(path, kLockWait); }

// A named mutex of the logon session. The path is hashed exactly as written, so every
// installation root has locks of its own. Windows hands an abandoned mutex (its holder died)
// to the next waiter at once.
Result<LockGuard> lockWithin(const std::string& path, std::chrono::milliseconds limit) {
  const std::wstring name = toWide("Local\\VarnokUpdate-" + hash(path));
  Handle mutex(::CreateMutexW(nullptr, FALSE, name.c_str()));
  if (!mutex.valid()) return fail(systemError("", lastError()));
  const DWORD r = ::WaitForSingleObject(mutex.get(), waitMilliseconds(limit));
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return fail(kLockBusy);
  return LockGuard(reinterpret_cast<std::intptr_t>(mutex.release()));
}

Result<> waitForProcess(std::uint32_t pid, std::chrono::nanoseconds limit) {
  Handle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_INVALID_PARAMETER) // no such process (any more)
      return {};
    return fail(systemError("cannot wait for client",
                            std::error_code(static_cast<int>(e), std::system_category())));
  }
  const DWORD r = ::WaitForSingleObject(process.get(), waitMilliseconds(limit));
  if (r == WAIT_OBJECT_0) return {};
  if (r == WAIT_TIMEOUT) return fail("the previous client has not finished closing");
  return fail(systemError("cannot wait for client", lastError()));
}

// Both paths are in one directory, so the move is a rename and never a copy.
Result<> replaceFile(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const auto ec = lastError();
    return fail(
        Error("rename " + pathString(from) + " " + pathString(to) + ": " + systemMessage(ec), ec));
  }
  return {};
}

void showFailure(const Error& err) {
  const std::wstring text = toWide(failureText(err));
  ::MessageBoxW(nullptr, text.c_str(), L"Varnokia", MB_ICONERROR | MB_OK);
}

Result<fs::path> executablePath() {
  // Long paths do not fit MAX_PATH; the buffer grows until the whole name fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(systemError("GetModuleFileNameW", lastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(std::move(buf));
    }
    if (buf.size() >= 32768 * 2) // beyond the longest path Windows has
      return fail(systemError("GetModuleFileNameW",
                              std::error_code(ERROR_INSUFFICIENT_BUFFER, std::system_category())));
    buf.resize(buf.size() * 2);
  }
}

namespace {

// Starts the program with its standard handles on the null device; the process handle, or
// nothing when the caller lets the program go.
Result<HANDLE> spawn(const fs::path& program, const fs::path& dir,
                     const std::vector<std::string>& environment, bool keepHandle) {
  // Paths cannot hold quotes, so quoting the program is all its command line needs.
  std::wstring commandLine = L"\"" + program.native() + L"\"";
  std::wstring block = environmentBlock(environment);

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                            nullptr));
  if (!null.valid()) return fail(pathError("open", "NUL", lastError()));
  InheritOnly attributes(null.get());
  if (attributes.error()) return fail(systemError("UpdateProcThreadAttribute", attributes.error()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null.get();
  si.StartupInfo.hStdOutput = null.get();
  si.StartupInfo.hStdError = null.get();
  si.lpAttributeList = attributes.get();
  PROCESS_INFORMATION pi{};
  // DETACHED_PROCESS keeps a console program from opening a console window of its own.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS;
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                        block.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    const auto ec = lastError();
    if (ec.value() == ERROR_DIRECTORY) return fail(pathError("chdir", dir, ec));
    return fail(pathError("exec", program, ec));
  }
  ::CloseHandle(pi.hThread);
  if (!keepHandle) {
    ::CloseHandle(pi.hProcess);
    return HANDLE{nullptr};
  }
  return pi.hProcess;
}

} // namespace

Result<> startDetached(const fs::path& program, const fs::path& dir,
                       const std::vector<std::string>& environment) {
  auto r = spawn(program, dir, environment, false);
  if (!r) return fail(r.error());
  return {};
}

Result<ChildProcess> startProcess(const fs::path& program, const fs::path& dir,
                                  const std::vector<std::string>& environment) {
  auto h = spawn(program, dir, environment, true);
  if (!h) return fail(h.error());
  return ChildProcess(reinterpret_cast<std::intptr_t>(*h));
}

Result<> ChildProcess::wait() {
  if (handle_ == kNone) return fail("wait: process already waited for");
  Handle process(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0)
    return fail(systemError("wait", lastError()));
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return fail(systemError("wait", lastError()));
  if (code == 0) return {};
  return fail("exit status " + std::to_string(code));
}

std::optional<Result<>> ChildProcess::waitFor(std::chrono::milliseconds limit) {
  if (handle_ == kNone) return Result<>(fail("wait: process already waited for"));
  const auto process = reinterpret_cast<HANDLE>(handle_);
  const DWORD w = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count()));
  if (w == WAIT_TIMEOUT) return std::nullopt;
  return wait();
}

void ChildProcess::release() {
  if (handle_ == kNone) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
    const std::wstring_view entry(p);
    if (entry.front() == L'=') // the per-drive directories ("=C:=C:\games"), not variables
      continue;
    env.push_back(toUtf8(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

} // namespace varnok
