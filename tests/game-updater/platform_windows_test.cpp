// Platform behaviour only Windows shows: named mutexes shared between processes, abandoned
// mutexes, sharing modes and process handles. Child processes are copies of this test
// program that take a role from their environment instead of running tests.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/win32_text.hpp"
#include "game-updater/platform.hpp"
#include "tests/support/file_watch.hpp"
#include "tests/support/fixtures.hpp"

namespace varnok {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starting a process under an emulator takes seconds; nothing here should take minutes.
constexpr auto kBound = 180s;

constexpr wchar_t kRoleVar[] = L"VARNOK_PLATFORM_CHILD";
constexpr wchar_t kLockVar[] = L"VARNOK_PLATFORM_LOCK";
constexpr wchar_t kLimitVar[] = L"VARNOK_PLATFORM_LIMIT_MS"; // the holder's wait; default lock()'s

using win32::toUtf8;
using win32::toWide;

std::optional<std::string> envVar(const wchar_t* name) {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  buf.resize(n);
  return toUtf8(buf);
}

class Handle {
public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

private:
  HANDLE h_;
};

// ---- the child's side ----

void say(std::string_view line) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &n,
              nullptr);
}

// Returns once the test writes to or closes the child's input.
void awaitTest() {
  char c;
  DWORD n = 0;
  ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr);
}

int childMain(std::string_view role) {
  if (role == "hold") {
    const auto limit = envVar(kLimitVar);
    auto held = limit ? lockWithin(envVar(kLockVar).value_or(""),
                                   std::chrono::milliseconds(std::stoll(*limit)))
                      : lock(envVar(kLockVar).value_or(""));
    if (!held) {
      say("error: " + held.error().text() + "\n");
      return 1;
    }
    say("held\n");
    awaitTest(); // a killed holder never gets past this
    held->release();
    return 0;
  }
  if (role == "exit-7") return 7;
  if (role == "idle") {
    say("ready\n");
    awaitTest();
    return 0;
  }
  if (role == "probe") {
    // What startDetached gave this process, written where the test looks for it.
    std::wstring cwd(32768, L'\0');
    cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    std::ostringstream report;
    report << toUtf8(cwd) << "\n"
           << envVar(L"VARNOK_PROBE").value_or("<unset>") << "\n"
           << envVar(L"VARNOK_PARENT_ONLY").value_or("<unset>") << "\n"
           << (out && out != INVALID_HANDLE_VALUE && ::GetFileType(out) == FILE_TYPE_CHAR
                   ? "null device"
                   : "other output")
           << "\n";
    const std::string text = report.str();
    Handle f(::CreateFileW(L"probe.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD n = 0;
    if (!f.valid() ||
        !::WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr))
      return 1;
    f.reset();
    return ::MoveFileExW(L"probe.tmp", L"probe.txt", MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
  }
  return 2;
}

// Runs before the test framework starts: a child copy does its part and never reaches it.
[[maybe_unused]] const int kChildRole = [] {
  if (const auto role = envVar(kRoleVar)) ::ExitProcess(static_cast<UINT>(childMain(*role)));
  return 0;
}();

// ---- the test's side ----

// A copy of this program in one of the roles above, with pipes on its input and output.
// Killed on destruction if still running.
class Child {
public:
  Child(const std::string& role, const std::string& lockPath = {},
        std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    auto self = executablePath();
    if (!self) {
      ADD_FAILURE() << self.error().text();
      return;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle inRead, outWrite;
    if (!::CreatePipe(inRead.out(), input_.out(), &inheritable, 0) ||
        !::CreatePipe(output_.out(), outWrite.out(), &inheritable, 0)) {
      ADD_FAILURE() << "CreatePipe failed: " << ::GetLastError();
      return;
    }
    ::SetHandleInformation(input_.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(output_.get(), HANDLE_FLAG_INHERIT, 0);

    // This program's environment plus the role.
    std::wstring block;
    wchar_t* env = ::GetEnvironmentStringsW();
    for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) block.append(p).push_back(L'\0');
    ::FreeEnvironmentStringsW(env);
    block.append(kRoleVar).append(L"=").append(toWide(role)).push_back(L'\0');
    block.append(kLockVar).append(L"=").append(toWide(lockPath)).push_back(L'\0');
    if (limit)
      block.append(kLimitVar).append(L"=").append(std::to_wstring(limit->count())).push_back(L'\0');
    block.push_back(L'\0');

    std::wstring commandLine = L"\"" + self->native() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead.get();
    si.hStdOutput = outWrite.get();
    si.hStdError = outWrite.get();
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi)) {
      ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
      return;
    }
    ::CloseHandle(pi.hThread);
    *processHandle_.out() = pi.hProcess;
    pid_ = pi.dwProcessId;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (processHandle_.valid() && ::WaitForSingleObject(processHandle_.get(), 0) == WAIT_TIMEOUT)
      kill();
  }

  std::uint32_t pid() const { return pid_; }
  HANDLE process() const { return processHandle_.get(); }

  // The next line the child prints; empty when it ends or stays silent too long (then it is
  // killed, so the test does not hang).
  std::string readLine() {
    auto line = std::async(std::launch::async, [h = output_.get()] {
      std::string s;
      char c;
      DWORD n = 0;
      while (::ReadFile(h, &c, 1, &n, nullptr) && n == 1 && c != '\n') s += c;
      return s;
    });
    if (line.wait_for(kBound) != std::future_status::ready) kill();
    return line.get();
  }

  // Lets a child waiting for the test go on.
  void proceed() { input_.reset(); }

  void kill() {
    ::TerminateProcess(processHandle_.get(), 99);
    ::WaitForSingleObject(processHandle_.get(), 60'000);
  }

  // The exit status, or -1 when the child does not end in time.
  long exitCode() {
    if (::WaitForSingleObject(processHandle_.get(), 60'000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(processHandle_.get(), &code);
    return static_cast<long>(code);
  }

  // Closes this side's handle to the process, so that nothing keeps its number alive.
  void forget() { processHandle_.reset(); }

private:
  Handle input_, output_, processHandle_;
  std::uint32_t pid_ = 0;
};

class LockWindows : public ::testing::Test {
protected:
  // Lock names are shared by the whole logon: each test uses an installation root of its own,
  // with characters outside ASCII so that the name is built from the UTF-8 bytes.
  std::string root_ = pathString(fs::temp_directory_path() /
                                 pathFromUtf8("Spiele äöü ✓ " + std::to_string(randomUint64())));
  std::string path(const std::string& rel) const { return root_ + "\\" + rel; }

  // The mutex as any program of this logon finds it; its handle also keeps the mutex in
  // existence after a holder dies, so that the next holder sees it abandoned.
  static HANDLE openNamed(const std::string& lockPath) {
    const std::wstring name = toWide("Local\\VarnokUpdate-" + hash(lockPath));
    return ::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  }
};

TEST_F(LockWindows, HolderInAnotherProcessExcludesUntilItReleases) {
  const std::string p = path("updates\\update.lock");
  Child holder("hold", p);
  ASSERT_EQ(holder.readLine(), "held");
  Handle named(openNamed(p));
  EXPECT_TRUE(named.valid()) << "no mutex under the expected name: " << ::GetLastError();

  auto busy = lockWithin(p, 0ms);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "another update is still running; please retry");
  // The diagnostic queue of the same root has a lock of its own.
  auto queue = lockWithin(path("updates\\diagnostics\\queue.lock"), 0ms);
  EXPECT_TRUE(queue) << queue.error().text();

  // Taken and released on one thread, as Windows ties a mutex to its owning thread.
  auto next = std::async(std::launch::async, [&]() -> std::string {
    auto held = lockWithin(p, kBound);
    return held ? "taken" : held.error().text();
  });
  holder.proceed();
  ASSERT_EQ(next.wait_for(kBound + 30s), std::future_status::ready);
  EXPECT_EQ(next.get(), "taken");
  EXPECT_EQ(holder.exitCode(), 0);
}

TEST_F(LockWindows, KilledHolderLeavesAbandonedMutexTakenAtOnce) {
  const std::string p = path("updates\\update.lock");
  Child holder("hold", p);
  ASSERT_EQ(holder.readLine(), "held");
  Handle named(openNamed(p));
  ASSERT_TRUE(named.valid()) << ::GetLastError();
  ASSERT_FALSE(lockWithin(p, 0ms));

  holder.kill();
  auto next = lockWithin(p, 0ms);
  ASSERT_TRUE(next) << next.error().text();
  // Now held by this thread, the mutex excludes another process in turn.
  Child other("hold", p, 0ms);
  other.proceed();
  EXPECT_EQ(other.readLine(), "error: another update is still running; please retry");
}

class ReplaceFileWindows : public ::testing::Test {
protected:
  void SetUp() override { fs::create_directories(dir_); }
  fs::path file(std::string_view name) const { return dir_ / pathFromUtf8(name); }
  test::TempDir tmp_;
  fs::path dir_ = tmp_.path() / pathFromUtf8("Räume ✓");
};

TEST_F(ReplaceFileWindows, MovesOverExistingFile) {
  tmp_.write("Räume ✓/zustand ä.json.tmp", "new");
  tmp_.write("Räume ✓/zustand ä.json", "old");
  auto r = replaceFile(file("zustand ä.json.tmp"), file("zustand ä.json"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(test::readAll(file("zustand ä.json")), "new");
  EXPECT_FALSE(fs::exists(file("zustand ä.json.tmp")));
}

TEST_F(ReplaceFileWindows, TargetOpenWithoutDeleteSharingFailsAndBothStay) {
  tmp_.write("Räume ✓/state.json.tmp", "new");
  tmp_.write("Räume ✓/state.json", "old");
  {
    Handle open(::CreateFileW(file("state.json").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(open.valid()) << ::GetLastError();
    auto r = replaceFile(file("state.json.tmp"), file("state.json"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().code) << r.error().text();
    EXPECT_EQ(r.error().text().rfind("rename ", 0), 0u) << r.error().text();
  }
  EXPECT_EQ(test::readAll(file("state.json")), "old");
  EXPECT_EQ(test::readAll(file("state.json.tmp")), "new");
}

TEST(WaitForProcessWindows, RunningProcessTimesOut) {
  Child client("idle");
  ASSERT_EQ(client.readLine(), "ready");
  auto r = waitForProcess(client.pid(), 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the previous client has not finished closing");
}

TEST(WaitForProcessWindows, ReturnsOnceProcessEnds) {
  Child client("idle");
  ASSERT_EQ(client.readLine(), "ready");
  auto waited =
      std::async(std::launch::async, [pid = client.pid()] { return waitForProcess(pid, kBound); });
  client.proceed();
  ASSERT_EQ(waited.wait_for(kBound + 30s), std::future_status::ready);
  auto r = waited.get();
  EXPECT_TRUE(r) << r.error().text();
}

TEST(WaitForProcessWindows, VanishedProcessCountsAsEnded) {
  std::uint32_t pid = 0;
  {
    Child client("idle");
    ASSERT_EQ(client.readLine(), "ready");
    client.proceed();
    ASSERT_EQ(client.exitCode(), 0);
    pid = client.pid();
    client.forget(); // with no handle left, the number names no process
  }
  auto r = waitForProcess(pid, 10s);
  EXPECT_TRUE(r) << r.error().text();
}

class StartDetachedWindows : public ::testing::Test {
protected:
  test::TempDir tmp_;
};

TEST_F(StartDetachedWindows, RunsInDirectoryWithGivenEnvironment) {
  const fs::path work = tmp_.path() / pathFromUtf8("wörk dir ✓");
  fs::create_directory(work);
  auto self = executablePath();
  ASSERT_TRUE(self) << self.error().text();
  // Set here but not passed on: the program gets the environment it is given, no more.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VARNOK_PARENT_ONLY", L"1"));
  std::vector<std::string> env{"VARNOK_PROBE=välue with blanks", "VARNOK_PLATFORM_CHILD=probe"};
  if (auto root = envVar(L"SystemRoot")) env.push_back("SystemRoot=" + *root);
  auto r = startDetached(*self, work, env);
  ::SetEnvironmentVariableW(L"VARNOK_PARENT_ONLY", nullptr);
  ASSERT_TRUE(r) << r.error().text();

  const fs::path report = work / "probe.txt";
  ASSERT_TRUE(test::waitForChange(
      work, [&] { return fs::exists(report); }, kBound))
      << "the program did not run";
  std::istringstream lines(test::readAll(report));
  std::string cwd, probe, parentOnly, output;
  std::getline(lines, cwd);
  std::getline(lines, probe);
  std::getline(lines, parentOnly);
  std::getline(lines, output);
  EXPECT_TRUE(fs::equivalent(pathFromUtf8(cwd), work)) << cwd;
  EXPECT_EQ(probe, "välue with blanks");
  EXPECT_EQ(parentOnly, "<unset>");
  EXPECT_EQ(output, "null device");
}

TEST_F(StartDetachedWindows, ReportsFailureToStart) {
  auto missing = startDetached(tmp_ / "no-such-program.exe", tmp_.path(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound()) << missing.error().text();
  EXPECT_NE(missing.error().text().find("no-such-program.exe"), std::string::npos)
      << missing.error().text();

  auto self = executablePath();
  ASSERT_TRUE(self);
  auto badDir = startDetached(*self, tmp_ / "no-such-dir", {});
  ASSERT_FALSE(badDir);
  EXPECT_NE(badDir.error().text().find("no-such-dir"), std::string::npos) << badDir.error().text();
}

TEST_F(StartDetachedWindows, StartedProcessIsWaitedForWithItsStatus) {
  auto self = executablePath();
  ASSERT_TRUE(self);
  auto env = [](const char* role) {
    std::vector<std::string> e{std::string("VARNOK_PLATFORM_CHILD=") + role};
    if (auto root = envVar(L"SystemRoot")) e.push_back("SystemRoot=" + *root);
    return e;
  };
  auto failing = startProcess(*self, tmp_.path(), env("exit-7"));
  ASSERT_TRUE(failing) << failing.error().text();
  auto ended = failing->wait();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "exit status 7");

  auto probe = startProcess(*self, tmp_.path(), env("probe"));
  ASSERT_TRUE(probe) << probe.error().text();
  std::optional<Result<>> outcome;
  for (auto deadline = std::chrono::steady_clock::now() + kBound;
       !outcome && std::chrono::steady_clock::now() < deadline;)
    outcome = probe->waitFor(1000ms);
  ASSERT_TRUE(outcome.has_value()) << "the program did not end";
  EXPECT_TRUE(*outcome);
  EXPECT_TRUE(fs::exists(tmp_ / "probe.txt")); // its work is done once it has ended
}

// The failure message box must never hold up an unattended run: with a display, a hook reads
// the box's text and closes it as soon as it is activated; without one (wine in tests), the
// system makes no box and the call returns at once. Either way the call returns.
thread_local std::optional<std::wstring> shownText;
LRESULT CALLBACK closeMessageBox(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_ACTIVATE) {
    const auto box = reinterpret_cast<HWND>(wParam);
    wchar_t text[1024] = {};
    ::GetDlgItemTextW(box, 0xFFFF, text, 1024); // the static text of a message box
    shownText = text;
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
  return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST(ShowFailureWindows, MessageBoxReturnsOnceClosedAndShowsTheFailure) {
  HHOOK hook = ::SetWindowsHookExW(WH_CBT, closeMessageBox, nullptr, ::GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  const Error err("update screen: exit status 1");
  showFailure(err);
  ::UnhookWindowsHookEx(hook);
  if (shownText) {
    EXPECT_EQ(toUtf8(*shownText), failureText(err));
  }
}

TEST(CurrentEnvironmentWindows, ListsVariablesInUtf8WithoutDriveDirectories) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VARNOK_ENV_PROBE", L"\u00e4=b c"));
  // What a command shell leaves behind for the current directory of a drive.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"=Q:", L"Q:\\games"));
  const auto env = currentEnvironment();
  ::SetEnvironmentVariableW(L"VARNOK_ENV_PROBE", nullptr);
  ::SetEnvironmentVariableW(L"=Q:", nullptr);
  EXPECT_NE(std::find(env.begin(), env.end(), "VARNOK_ENV_PROBE=ä=b c"), env.end());
  for (const auto& e : env) EXPECT_NE(e.front(), '=') << e;
}

} // namespace
} // namespace varnok
