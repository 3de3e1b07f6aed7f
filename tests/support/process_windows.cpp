#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/win32_text.hpp"
#include "tests/support/process.hpp"

namespace varnok::test {

using win32::environmentBlock;
using win32::toWide;

namespace {

constexpr DWORD kRunBoundMs = 150'000;

std::string errorText(const char* what) {
  const auto ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
  return std::string(what) + " failed: " + ec.message();
}

class Handle {
public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }

private:
  HANDLE h_;
};

// One argument as the C runtime's parser reads it back: quotes around blanks, and
// backslashes doubled only where they precede a quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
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
      line.append(slashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

void drain(HANDLE pipe, std::string& sink) {
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

// Text written through the C runtime ends its lines in "\r\n" here; tests compare lines as
// the program wrote them.
void unixLineEnds(std::string& s) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) s[out++] = s[i];
  s.resize(out);
}

} // namespace

std::filesystem::path program(const std::string& name) {
  return std::filesystem::path(VARNOK_BIN_DIR) / (name + ".exe");
}

RunResult run(const std::filesystem::path& prog, const std::vector<std::string>& args,
              const RunOptions& options) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle outRead, outWrite, errRead, errWrite;
  if (!::CreatePipe(outRead.out(), outWrite.out(), &inheritable, 0) ||
      !::CreatePipe(errRead.out(), errWrite.out(), &inheritable, 0))
    throw std::runtime_error(errorText("CreatePipe"));
  // Only the child's ends are inherited; a read end left in the child would keep it open.
  ::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
  Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr));
  if (input.get() == INVALID_HANDLE_VALUE) throw std::runtime_error(errorText("open NUL"));

  // Another test thread may start a process at the same time: it must not inherit these
  // pipe ends, or this run would wait for that process too.
  HANDLE inherited[] = {input.get(), outWrite.get(), errWrite.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    throw std::runtime_error(errorText("InitializeProcThreadAttributeList"));
  struct DeleteList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~DeleteList() { ::DeleteProcThreadAttributeList(list); }
  } deleteList{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
    throw std::runtime_error(errorText("UpdateProcThreadAttribute"));

  std::wstring commandLine;
  appendQuoted(commandLine, prog.native());
  for (const auto& a : args) {
    commandLine += L' ';
    appendQuoted(commandLine, toWide(a));
  }
  std::wstring block;
  if (options.environment) block = environmentBlock(*options.environment);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = input.get();
  si.StartupInfo.hStdOutput = outWrite.get();
  si.StartupInfo.hStdError = errWrite.get();
  si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(
      prog.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
      options.environment ? block.data() : nullptr,
      options.workingDir.empty() ? nullptr : options.workingDir.c_str(), &si.StartupInfo, &pi);
  RunResult r;
  if (!started) {
    r.err = "spawn failed: " + errorText("CreateProcessW");
    return r;
  }
  Handle process(pi.hProcess);
  ::CloseHandle(pi.hThread);
  // The child holds its own copies now; ours would keep the pipes from reaching their end.
  outWrite.reset();
  errWrite.reset();
  input.reset();

  // Under wine a program now and then never returns from a socket call. It is ended after a
  // bound far above any run of ours, so that the test fails with a reason (and the ctest
  // timeout does not leave the stuck program running for good).
  bool stuck = false;
  {
    std::thread outReader(drain, outRead.get(), std::ref(r.out));
    std::thread errReader(drain, errRead.get(), std::ref(r.err));
    if (::WaitForSingleObject(process.get(), kRunBoundMs) != WAIT_OBJECT_0) {
      stuck = true;
      ::TerminateProcess(process.get(), 1);
      ::WaitForSingleObject(process.get(), INFINITE);
    }
    outReader.join();
    errReader.join();
  }
  unixLineEnds(r.out);
  unixLineEnds(r.err);
  if (stuck) {
    r.err += "[test::run: " + prog.string() + " had not ended after " +
             std::to_string(kRunBoundMs / 1000) + " s and was killed]\n";
    return r; // status stays -1
  }
  DWORD code = 0;
  // A crash ends the process with its exception code (0xC0000005 and the like), which is
  // not an exit status.
  if (::GetExitCodeProcess(process.get(), &code) && code < 0xC0000000u)
    r.status = static_cast<int>(code);
  return r;
}

} // namespace varnok::test
