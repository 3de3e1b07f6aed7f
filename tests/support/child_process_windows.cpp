/*
 * Starts the program with CreateProcessW, the NUL device serving as its standard input, output and
 * error and as the only handle it inherits, and keeps the process handle in handle_. Arguments are
 * quoted so the child's C runtime splits the command line back into the same strings. wait blocks
 * on the process handle up to the limit and records the exit code in status_. kill terminates with
 * code 1, waits and records -1. The destructor kills and then closes the handle.
 */
#include <windows.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "common/win32_text.hpp"
#include "tests/support/child_process.hpp"

namespace varnok::test {

namespace {

std::string errorText(const char* what) {
  const auto ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
  return std::string(what) + " failed: " + ec.message();
}

// One argument as the C runtime's parser reads it back.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // A non-empty argument without blanks or quotes goes in unchanged; an empty one still gets a
  // pair of quotes.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t slashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++slashes;
    }
    if (it == arg.end()) {
      // Trailing backslashes are doubled so the closing quote stays unescaped: an argument ending
      // in one backslash ends in two.
      line.append(slashes * 2, L'\\');
      break;
    }
    // Backslashes are literal unless a quote follows; before a quote each is doubled and one more
    // escapes it, so one backslash then a quote becomes three then the quote.
    line.append(*it == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    line += *it;
  }
  line += L'"';
}

HANDLE processOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

} // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const RunOptions& options) {
  // The handle must be inheritable to be passed through the handle list.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE null =
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) throw std::runtime_error(errorText("open NUL"));
  // Only the null device is inherited, so that no pipe of a concurrent run leaks in here.
  HANDLE inherited[] = {null};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // The first call only reports the size the list needs; the string is its buffer and lives until
  // the list is deleted.
  std::string storage(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    ::CloseHandle(null);
    throw std::runtime_error(errorText("process attributes"));
  }
  std::wstring commandLine;
  appendQuoted(commandLine, program.native());
  for (const auto& a : args) {
    commandLine += L' ';
    appendQuoted(commandLine, win32::toWide(a));
  }
  std::wstring block;
  if (options.environment) block = win32::environmentBlock(*options.environment);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null;
  si.StartupInfo.hStdOutput = null;
  si.StartupInfo.hStdError = null;
  si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(
      program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
      options.environment ? block.data() : nullptr,
      options.workingDir.empty() ? nullptr : options.workingDir.c_str(), &si.StartupInfo, &pi);
  // The error text is taken before the cleanup calls can overwrite the last error.
  const std::string failure = started ? std::string() : errorText("CreateProcessW");
  ::DeleteProcThreadAttributeList(attributes);
  ::CloseHandle(null);
  if (!started) throw std::runtime_error(failure);
  ::CloseHandle(pi.hThread);
  handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
}

ChildProcess::~ChildProcess() {
  kill();
  // The handle is closed only here, after kill has made sure the process ended.
  if (handle_ != -1) ::CloseHandle(processOf(handle_));
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  // Clamped into the DWORD range below INFINITE; a zero or negative limit only checks once.
  const DWORD ms = limit.count() <= 0            ? 0
                   : limit.count() >= 0x7fffffff ? 0x7fffffff
                                                 : static_cast<DWORD>(limit.count());
  if (::WaitForSingleObject(processOf(handle_), ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  // A crash ends the process with its exception code, which is not an exit status.
  status_ = ::GetExitCodeProcess(processOf(handle_), &code) && code < 0xC0000000u
                ? static_cast<int>(code)
                : -1;
  return status_;
}

void ChildProcess::kill() {
  if (status_ || handle_ == -1) return;
  ::TerminateProcess(processOf(handle_), 1);
  ::WaitForSingleObject(processOf(handle_), INFINITE);
  // A killed process records -1, like one that did not exit normally.
  status_ = -1;
}

} // namespace varnok::test
