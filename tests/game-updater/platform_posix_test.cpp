// Platform behaviour that needs POSIX processes (fork, signals, file modes).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fixtures.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "game-updater/launcher_log.hpp"
#include "game-updater/platform.hpp"
#include "tests/support/file_watch.hpp"

namespace varnok {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two draws from std::random_device, joined as decimal text, so that runs at the same time are
// unlikely to pick the same directory or lock name.
std::string uniqueName() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

// A forked child that runs `body` and then exits; killed and reaped unless waited for.
class Child {
public:
  // The child runs body and leaves through _exit, so it never returns into the test framework and
  // runs none of the parent's exit handlers; body may also call _exit itself to report another
  // status.
  template <class F> explicit Child(F body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      body();
      ::_exit(0);
    }
  }
  // Kills only a child not yet reaped: reap sets pid_ to -1, so a waited-for child is never
  // signalled again.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  pid_t pid() const { return pid_; }
  // Retries waitpid when a signal interrupts it and returns the raw status, to be read with
  // WIFEXITED and WEXITSTATUS.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

private:
  // -1 means no child, or one already reaped.
  pid_t pid_ = -1;
};

// One-byte signals between a test and its child.
struct Pipe {
  // fd[0] is the read end and fd[1] the write end; -1 marks an end as closed, so closing twice
  // does nothing.
  int fd[2]{-1, -1};
  // Made before the fork, so the test and its child share both ends.
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (fd[0] >= 0) ::close(fd[0]);
    fd[0] = -1;
  }
  void closeWrite() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
  bool send() { return ::write(fd[1], "x", 1) == 1; }
  // Returns false at end of file, once every write end in both processes is closed; tests use that
  // as a signal to go on.
  bool receive() {
    char c;
    return ::read(fd[0], &c, 1) == 1;
  }
};

class TempDir : public ::testing::Test {
protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A directory for each test, removed in TearDown with an error_code so that cleanup never
  // throws.
  fs::path dir_ = fs::temp_directory_path() / ("varnok-posix-" + uniqueName());
};

// Waits for a file that another process writes by renaming it into place.
bool waitForFile(const fs::path& p) {
  // Watches the parent directory, because the file appears there by rename, and gives up after 60
  // seconds.
  return test::waitForChange(
      p.parent_path(), [&] { return fs::exists(p); }, 60s);
}

TEST(LockPosix, HolderKilledReleasesLockAtOnce) {
  // Only the path is built here; no directory is created for it.
  const std::string p =
      (fs::temp_directory_path() / ("varnok-lock-" + uniqueName()) / "updates" / "update.lock")
          .string();
  Pipe ready;
  Child holder([&] {
    auto held = lock(p);
    if (!held) ::_exit(1);
    ready.send();
    // Keeps the lock until SIGKILL ends the process.
    for (;;) ::pause();
  });
  // With the test's own write end closed, receive ends at EOF if the child dies before it can
  // send, instead of hanging.
  ready.closeWrite();
  ASSERT_TRUE(ready.receive()) << "child could not take the lock";
  // A limit of 0ms means a single try with no waiting.
  auto busy = lockWithin(p, 0ms);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), kLockBusy);

  ::kill(holder.pid(), SIGKILL);
  // Reaped before retrying, so the holder has surely ended when the lock is tried again.
  holder.reap();
  auto next = lockWithin(p, 0ms);
  EXPECT_TRUE(next) << next.error().text();
}

TEST(WaitForProcessPosix, ReapedProcessCountsAsEnded) {
  Child gone([] {});
  const auto pid = static_cast<std::uint32_t>(gone.pid());
  // After reaping, the number names no process.
  gone.reap();
  auto r = waitForProcess(pid, 10s);
  EXPECT_TRUE(r) << r.error().text();
}

// Each value names no single process; as a pid_t, 0x80000000 is negative and 0xFFFFFFFF is -1.
class WaitForNoSuchProcess : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(WaitForNoSuchProcess, CountsAsEnded) {
  auto r = waitForProcess(GetParam(), 10s);
  EXPECT_TRUE(r) << r.error().text();
}

// 0 and numbers above the largest pid would name process groups to kill().
INSTANTIATE_TEST_SUITE_P(PlatformPosix, WaitForNoSuchProcess,
                         ::testing::Values(0u, static_cast<std::uint32_t>(INT_MAX), 0x80000000u,
                                           0xFFFFFFFFu));

TEST(WaitForProcessPosix, RunningProcessTimesOut) {
  Pipe stop;
  Child running([&] {
    // The child closes its copy of the write end, so only the test's copy keeps it waiting; here
    // that copy stays open, so the child never ends by itself.
    stop.closeWrite();
    stop.receive();
  });
  // 100ms is far shorter than the child's life, which lasts until the Child destructor kills it.
  auto r = waitForProcess(static_cast<std::uint32_t>(running.pid()), 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the previous client has not finished closing");
}

TEST(WaitForProcessPosix, ReturnsWhenProcessExitsEvenUnreaped) {
  Pipe stop;
  Child client([&] {
    stop.closeWrite();
    stop.receive(); // exits once the test closes its end
  });
  // The test never reads, so it closes its read end.
  stop.closeRead();
  // Waits on another thread, so that the test can end the child while waitForProcess is running.
  auto waited = std::async(std::launch::async, [pid = client.pid()] {
    return waitForProcess(static_cast<std::uint32_t>(pid), 60s);
  });
  // Closing the last write end gives the child EOF, and it exits.
  stop.closeWrite();
  ASSERT_EQ(waited.wait_for(90s), std::future_status::ready);
  auto r = waited.get();
  EXPECT_TRUE(r) << r.error().text();
  // Still a zombie: nobody has reaped it while waitForProcess looked at it.
  int status = 0;
  // WNOHANG returning the pid shows that the child was still waiting to be reaped; this call reaps
  // it.
  EXPECT_EQ(::waitpid(client.pid(), &status, WNOHANG), client.pid());
}

class StartDetachedTest : public TempDir {};

TEST_F(StartDetachedTest, RunsProgramInDirectoryWithGivenEnvironment) {
  const fs::path script = dir_ / "probe.sh";
  {
    std::ofstream out(script);
    // The output goes to out.tmp and is then renamed, so out.txt only ever appears complete.
    out << "#!/bin/sh\n"
           "{ echo \"$PWD\"; echo \"$VARNOK_PROBE\"; echo \"$HOME\"; echo \"$PPID\";\n"
           "  readlink /proc/self/fd/0; } > out.tmp\n"
           "mv out.tmp out.txt\n";
  }
  // owner_all includes the execute bit that the script needs to run.
  fs::permissions(script, fs::perms::owner_all);
  // A blank in the directory name checks that the path reaches the program as one piece.
  const fs::path work = dir_ / "work dir";
  fs::create_directory(work);

  // Only these two variables are given, so HOME should be unset in the program.
  auto r = startDetached(script, work, {"VARNOK_PROBE=value with blanks", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(waitForFile(work / "out.txt"));
  std::istringstream lines(readFile(work / "out.txt"));
  std::string pwd, probe, home, ppid, stdinTarget;
  std::getline(lines, pwd);
  std::getline(lines, probe);
  std::getline(lines, home);
  std::getline(lines, ppid);
  std::getline(lines, stdinTarget);
  EXPECT_EQ(fs::path(pwd), work);
  EXPECT_EQ(probe, "value with blanks");
  EXPECT_EQ(home, "") << "environment not replaced";
  // $PPID should not be this test's pid.
  EXPECT_NE(ppid, std::to_string(::getpid())) << "program left as this process's child";
  EXPECT_EQ(stdinTarget, "/dev/null");
}

TEST_F(StartDetachedTest, ReportsFailureToStart) {
  auto missing = startDetached(dir_ / "no-such-program", dir_, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound()) << missing.error().text();

  // /bin/true exists, so this failure can only come from the missing directory.
  auto badDir = startDetached("/bin/true", dir_ / "no-such-dir", {});
  ASSERT_FALSE(badDir);
  EXPECT_NE(badDir.error().text().find("no-such-dir"), std::string::npos) << badDir.error().text();
}

TEST(CurrentEnvironmentPosix, ListsVariablesAsNameValue) {
  ::setenv("VARNOK_ENV_PROBE", "a=b c", 1);
  const auto env = currentEnvironment();
  ::unsetenv("VARNOK_ENV_PROBE");
  EXPECT_NE(std::find(env.begin(), env.end(), "VARNOK_ENV_PROBE=a=b c"), env.end());
}

using LauncherLogPosix = TempDir;

TEST_F(LauncherLogPosix, CreatesPrivateDirectoriesAndFile) {
  // Under umask 022, new directories would get 0755 and files 0644 by default, so 0700 and 0600
  // show that modes are chosen explicitly.
  const mode_t old = ::umask(022);
  appendLog(dir_ / "root" / "game", "x");
  ::umask(old);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps only the permission bits.
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir_ / "root"), 0700u);
  EXPECT_EQ(mode(dir_ / "root" / "game" / "updates"), 0700u);
  EXPECT_EQ(mode(dir_ / "root" / "game" / "updates" / "launcher.log"), 0600u);
}

TEST_F(LauncherLogPosix, LinesOfConcurrentProcessesNeverInterleave) {
  // Many processes and lines, so that a line written in more than one piece gets split.
  constexpr int kProcesses = 8, kLines = 150, kWidth = 1500;
  {
    std::vector<std::unique_ptr<Child>> children;
    for (int c = 0; c < kProcesses; ++c)
      children.push_back(std::make_unique<Child>([this, c] {
        for (int i = 0; i < kLines; ++i)
          appendLog(dir_, std::string(kWidth, static_cast<char>('a' + c)));
      }));
    for (auto& child : children) {
      const int status = child->reap();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  std::istringstream log(readFile(dir_ / "updates" / "launcher.log"));
  std::map<char, int> count;
  for (std::string line; std::getline(log, line);) {
    const auto blank = line.find(' ');
    // Every line starts with a 20-character prefix followed by a blank.
    ASSERT_EQ(blank, 20u) << line.substr(0, 40);
    const std::string text = line.substr(blank + 1);
    // The text must be one letter repeated exactly 1500 times; a line spliced with another
    // process's bytes fails this check.
    ASSERT_TRUE(text == std::string(kWidth, text[0])) << text.substr(0, 40);
    ++count[text[0]];
  }
  // All 8 letters appear, each on exactly 150 lines.
  ASSERT_EQ(count.size(), static_cast<std::size_t>(kProcesses));
  for (const auto& [c, n] : count) EXPECT_EQ(n, kLines) << c;
}

} // namespace
} // namespace varnok

namespace varnok {
namespace {

TEST(StartProcessPosix, WaitGivesTheStatusInWords) {
  test::TempDir tmp;
  struct Row {
    const char* script;
    // Holds the expected error text for a failed wait.
    std::string outcome; // empty: success
  } rows[] = {
      {"exit 0", ""},
      {"exit 7", "exit status 7"},
      {"kill -9 $$", "signal: killed"},
      {"[ \"$VARNOK_X\" = \"only this\" ] && [ \"$(pwd)\" = \"$EXPECTED\" ] || exit 3", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    // Each row rewrites prog.sh with its own body.
    const auto program = tmp.write("prog.sh", std::string("#!/bin/sh\n") + r.script + "\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto child = startProcess(program, tmp.path(),
                              {"VARNOK_X=only this", "EXPECTED=" + tmp.path().string()});
    ASSERT_TRUE(child) << child.error().text();
    auto ended = child->wait();
    EXPECT_EQ(ended ? "" : ended.error().text(), r.outcome);
  }
  // The missing program's name should appear in the error text.
  auto missing = startProcess(tmp / "missing", tmp.path(), {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing"), std::string::npos);
}

} // namespace
} // namespace varnok
