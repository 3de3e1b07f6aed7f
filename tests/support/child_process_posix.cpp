/*
 * Starts the program with posix_spawn, its three standard descriptors opened on /dev/null and its
 * working directory and environment taken from the options, and keeps the pid in handle_. wait
 * checks waitpid without blocking and sleeps between checks, on a pidfd where the kernel has one
 * or in 10 ms steps otherwise. kill sends SIGKILL and reaps. Both record the decoded status in
 * status_, after which wait returns it again and kill does nothing.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.hpp"

extern char** environ;

namespace varnok::test {

namespace {

// A descriptor that becomes readable when the process ends; -1 where the kernel has none.
int processFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// A normal exit gives its code, e.g. exit(3) gives 3; death by a signal such as SIGKILL gives -1.
int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

} // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const RunOptions& options) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!options.workingDir.empty())
    posix_spawn_file_actions_addchdir_np(&fa, options.workingDir.c_str());
  // argv[0] is the program path; argStore owns the strings argv points into, so it must outlive
  // the posix_spawn call.
  std::vector<std::string> argStore{program.string()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  // Without an environment in the options, the child inherits this process's environment.
  char** envArg = environ;
  if (options.environment) {
    envStore = *options.environment;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envArg);
  // Destroyed before the error check, so the file actions are released on failure too.
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  handle_ = pid;
}

ChildProcess::~ChildProcess() { kill(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto pid = static_cast<pid_t>(handle_);
  // Opened anew on each call and closed on both return paths.
  const int fd = processFd(pid);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      if (fd >= 0) ::close(fd);
      status_ = statusOf(raw);
      return status_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // A zero or negative limit still makes one waitpid check before returning nothing.
    if (left.count() <= 0) break;
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // No process descriptor on this kernel: look again shortly.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  if (fd >= 0) ::close(fd);
  return std::nullopt;
}

void ChildProcess::kill() {
  if (status_ || handle_ < 0) return;
  const auto pid = static_cast<pid_t>(handle_);
  ::kill(pid, SIGKILL);
  int raw = 0;
  // Retries only when a signal interrupts the blocking wait; setting status_ afterwards makes a
  // later kill or wait a no-op.
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = statusOf(raw);
}

} // namespace varnok::test
