/*
 * POSIX run(): spawns the program with stdin from /dev/null and stdout and stderr on two pipes,
 * reads both with poll until each reaches end of file, then reaps the child. Reading both together
 * keeps a child that fills one pipe from blocking while the other is read.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tests/support/process.hpp"

extern char** environ;

namespace varnok::test {

// Built programs sit directly in VARNOK_BIN_DIR, with no suffix.
std::filesystem::path program(const std::string& name) {
  return std::filesystem::path(VARNOK_BIN_DIR) / name;
}

RunResult run(const std::filesystem::path& prog, const std::vector<std::string>& args,
              const RunOptions& options) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps these ends out of other children; dup2 in the child gives it copies without
  // the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!options.workingDir.empty())
    posix_spawn_file_actions_addchdir_np(&fa, options.workingDir.c_str());

  std::vector<std::string> argStore{prog.string()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** envArg = environ;
  if (options.environment) {
    envStore = *options.environment;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envArg);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write ends must close, or the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult r;
  // A spawn failure is reported in err with status -1, not thrown.
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    // A failed poll, such as one interrupted by a signal, is retried.
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal gets -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

} // namespace varnok::test
