// The platform layer of the native build used for development and testing.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "common/crypto.hpp"
#include "game-updater/platform.hpp"

extern char** environ;

namespace varnok {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor on every way out of a scope.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
};

// A limit as a point in time, bounded so that a huge limit cannot overflow the clock.
template <class Duration> Clock::time_point deadlineAfter(Duration limit) {
  const auto longest = std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365));
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::clamp(limit, Duration::zero(), longest));
}

std::error_code errnoCode(int e) { return std::error_code(e, std::generic_category()); }

// A directory only this user can reach: the session's runtime directory, or a private one
// under /tmp. Refuses anything another user could have planted (links, foreign owners).
Result<fs::path> runtimeDir() {
  const uid_t uid = ::geteuid();
  auto ownedPrivateDir = [uid](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && ::access(p.c_str(), W_OK | X_OK) == 0;
  };
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR");
      xdg && xdg[0] == '/' && ownedPrivateDir(xdg))
    return fs::path(xdg);

  const std::string dir = "/tmp/varnok-" + std::to_string(uid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(pathError("mkdir", dir, lastErrno()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(pathError("lstat", dir, lastErrno()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid)
    return fail(pathError("open", dir, errnoCode(EPERM)));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(pathError("chmod", dir, lastErrno()));
  return fs::path(dir);
}

bool processEnded(pid_t pid, std::error_code& ec) {
  if (::kill(pid, 0) != 0) {
    if (errno == ESRCH) return true;
    if (errno != EPERM) { // EPERM: it exists but belongs to someone else
      ec = lastErrno();
      return false;
    }
  }
#if defined(__linux__)
  // An exited but unreaped process still answers kill(); its state letter tells.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) return line[close + 2] == 'Z';
  }
#endif
  return false;
}

Result<> pollForExit(pid_t pid, Clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    std::error_code ec;
    if (processEnded(pid, ec)) return {};
    if (ec) return fail(systemError("cannot wait for client", ec));
    const auto now = Clock::now();
    if (now >= deadline) return fail("the previous client has not finished closing");
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

} // namespace

void LockGuard::release() {
  if (handle_ == kNone) return;
  const int fd = static_cast<int>(handle_);
  handle_ = kNone;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

Result<LockGuard> lock(const std::string& path) { return lockWithin(path, kLockWait); }

// A flock() on a file named after the path's hash. Each call opens the file anew, so two
// holders in one process exclude each other just as two processes do, and the system drops
// the lock of a holder that dies.
Result<LockGuard> lockWithin(const std::string& path, std::chrono::milliseconds limit) {
  auto dir = runtimeDir();
  if (!dir) return fail(dir.error());
  const fs::path file = *dir / ("VarnokUpdate-" + hash(path));
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(pathError("open", file, lastErrno()));

  const auto deadline = deadlineAfter(limit);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return LockGuard(fd.release());
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(kLockBusy);
    const auto now = Clock::now();
    if (now >= deadline) return fail(kLockBusy);
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Result<> waitForProcess(std::uint32_t pid, std::chrono::nanoseconds limit) {
  // 0 and numbers beyond pid_t would name process groups for kill(); no process has them.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return {};
  const auto id = static_cast<pid_t>(pid);
  const auto deadline = deadlineAfter(limit);
#if defined(SYS_pidfd_open)
  // A pidfd works for any process, not only children, and turns readable once the process
  // has exited, zombie or not.
  Fd pfd(static_cast<int>(::syscall(SYS_pidfd_open, id, 0)));
  if (pfd.get() < 0) {
    const int e = errno;
    if (e == ESRCH) return {};
    if (e != ENOSYS && e != EPERM) return fail(systemError("cannot wait for client", errnoCode(e)));
    return pollForExit(id, deadline);
  }
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int timeout =
        static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
    pollfd p{pfd.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fail(systemError("cannot wait for client", lastErrno()));
    if (n == 0 && Clock::now() >= deadline)
      return fail("the previous client has not finished closing");
  }
#else
  return pollForExit(id, deadline);
#endif
}

Result<> replaceFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const auto ec = lastErrno();
    return fail(
        Error("rename " + pathString(from) + " " + pathString(to) + ": " + systemMessage(ec), ec));
  }
  // The rename is only durable once the directory holding it is on disk.
  fs::path dir = to.parent_path();
  if (dir.empty()) dir = ".";
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return fail(pathError("open", dir, lastErrno()));
  // Some file systems cannot sync a directory; there is nothing more to do on them.
  if (::fsync(d.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
    return fail(pathError("fsync", dir, lastErrno()));
  return {};
}

void showFailure(const Error& err) {
  const std::string text = failureText(err) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Result<fs::path> executablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(pathError("readlink", "/proc/self/exe", ec));
  return p;
}

// Double fork: the program becomes a child of init (or the session's subreaper), so this
// process never has to reap it. A close-on-exec pipe carries a failed chdir or exec back.
namespace {

// Starts the program as a child of this process (detached: of a short-lived middle process, so
// that nobody has to wait for it), its standard handles on the null device. Returns the child's
// process id, or 0 when detached.
Result<pid_t> spawn(const fs::path& program, const fs::path& dir,
                    const std::vector<std::string>& environment, bool detached) {
  // Everything the children use is prepared here: after fork only async-signal-safe calls.
  const std::string prog = program.string();
  const std::string cwd = dir.string();
  std::vector<char*> argv{const_cast<char*>(prog.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const long maxFd = std::clamp<long>(::sysconf(_SC_OPEN_MAX), 256, 65536);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(systemError("pipe", lastErrno()));
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);

  const pid_t first = ::fork();
  if (first < 0) return fail(systemError("fork", lastErrno()));
  if (first == 0) {
    if (detached) {
      ::setsid();
      const pid_t child = ::fork();
      if (child != 0) ::_exit(child < 0 ? 1 : 0);
    }
    struct Failure {
      int stage;
      int error;
    };
    auto report = [&](int stage) {
      const Failure f{stage, errno};
      [[maybe_unused]] auto n = ::write(writeEnd.get(), &f, sizeof f);
      ::_exit(127);
    };
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    // Descriptors this process opened without close-on-exec stay out of the program.
    bool marked = false;
#if defined(SYS_close_range)
    constexpr unsigned kCloseRangeCloexec = 1U << 2;
    marked = ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0;
#endif
    for (int fd = 3; !marked && fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) report(0);
    for (int fd = 0; fd < 3; ++fd)
      if (::dup2(null, fd) < 0) report(0);
    if (null > 2) ::close(null);
    if (::chdir(cwd.c_str()) != 0) report(1);
    ::execve(prog.c_str(), argv.data(), envp.data());
    report(2);
    ::_exit(127);
  }

  writeEnd.reset();
  int status = 0;
  if (detached)
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
  struct {
    int stage;
    int error;
  } failure{};
  ssize_t got;
  // Closed by a successful exec (close-on-exec) or by the child's end.
  while ((got = ::read(readEnd.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    if (!detached)
      while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
      }
    const auto ec = errnoCode(failure.error);
    if (failure.stage == 1) return fail(pathError("chdir", dir, ec));
    if (failure.stage == 2) return fail(pathError("exec", program, ec));
    return fail(pathError("open", "/dev/null", ec));
  }
  if (detached) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return fail(systemError("fork", errnoCode(EAGAIN)));
    return pid_t{0};
  }
  return first;
}

} // namespace

Result<> startDetached(const fs::path& program, const fs::path& dir,
                       const std::vector<std::string>& environment) {
  auto r = spawn(program, dir, environment, true);
  if (!r) return fail(r.error());
  return {};
}

Result<ChildProcess> startProcess(const fs::path& program, const fs::path& dir,
                                  const std::vector<std::string>& environment) {
  auto pid = spawn(program, dir, environment, false);
  if (!pid) return fail(pid.error());
  return ChildProcess(*pid);
}

namespace {

Result<> exitOutcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return fail("signal: " + name);
  }
  return fail("wait: unexpected process status");
}

} // namespace

Result<> ChildProcess::wait() {
  if (handle_ == kNone) return fail("wait: process already waited for");
  const auto pid = static_cast<pid_t>(handle_);
  handle_ = kNone;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(systemError("wait", lastErrno()));
  }
  return exitOutcome(status);
}

std::optional<Result<>> ChildProcess::waitFor(std::chrono::milliseconds limit) {
  if (handle_ == kNone) return Result<>(fail("wait: process already waited for"));
  const auto pid = static_cast<pid_t>(handle_);
  const auto deadline = Clock::now() + limit;
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      handle_ = kNone;
      return exitOutcome(status);
    }
    if (r < 0 && errno != EINTR) {
      handle_ = kNone;
      return Result<>(fail(systemError("wait", lastErrno())));
    }
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
  }
}

void ChildProcess::release() {
  // The program goes on by itself; the system reaps it when this process ends.
  handle_ = kNone;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

} // namespace varnok
