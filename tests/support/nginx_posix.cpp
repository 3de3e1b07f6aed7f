/*
 * Starts and stops an nginx process for tests on POSIX. The constructor makes up to kStartTries
 * tries; each picks a free loopback port, fills the placeholders of nginx.conf.in, spawns nginx
 * with its output in the work directory, and waits, through waitForChange on that directory, until
 * the pid file exists and the port accepts connections, or the process exits. stop() sends
 * SIGTERM, waits on a pidfd and falls back to SIGKILL, then reaps the process. accessLog() rereads
 * access.log until it holds enough lines.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/file_watch.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/process.hpp"

extern char** environ;

namespace varnok::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartLimit = 20s;
constexpr auto kStopLimit = 20s;
constexpr auto kLogLimit = 20s;
constexpr int kStartTries = 5; // a port picked as free can be taken before nginx binds it

// The whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes after the inserted text, so a replacement that contains from is not replaced
// again.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A loopback port the system just handed out and nobody listens on.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot find a free port");
  return ntohs(a.sin_port);
}

// True once a connect succeeds, that is, something listens on the port.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Directives for the temporary paths of the optional modules this nginx was built with; the
// compiled-in defaults lie outside the work directory.
std::string tempPaths(const fs::path& work) {
  // nginx -V lists its configure arguments; both streams are searched, and a module counts as
  // built unless its --without flag appears.
  RunResult v = run(Nginx::kProgram, {"-V"});
  std::string built = v.out + v.err;
  std::string out;
  for (std::string m : {"proxy", "fastcgi", "uwsgi", "scgi"})
    if (built.find("--without-http_" + m + "_module") == std::string::npos)
      out += "  " + m + "_temp_path \"" + (work / m).string() + "\";\n";
  return out;
}

} // namespace

bool Nginx::installed() { return ::access(kProgram, X_OK) == 0; }

std::string Nginx::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Each failed try leaves its reason in why; the last one becomes the exception message.
Nginx::Nginx(const fs::path& site, const fs::path& work) : work_(fs::absolute(work)) {
  std::string why;
  for (int i = 0; i < kStartTries; ++i)
    if (start(fs::absolute(site), why)) return;
  throw std::runtime_error("nginx did not start: " + why);
}

Nginx::~Nginx() { stop(); }

bool Nginx::start(const fs::path& site, std::string& why) {
  port_ = freePort();
  std::string conf = slurp(fs::path(VARNOK_SOURCE_DIR) / "tests" / "support" / "nginx.conf.in");
  // An empty template is treated as unreadable.
  if (conf.empty()) throw std::runtime_error("cannot read nginx.conf.in");
  // Started by root, nginx wants a user to run as; any other user runs it as itself.
  replaceAll(conf, "@USER@", ::geteuid() == 0 ? "user root;" : "");
  replaceAll(conf, "@TEMP_PATHS@", tempPaths(work_));
  replaceAll(conf, "@WORK@", work_.string());
  replaceAll(conf, "@SITE@", site.string());
  replaceAll(conf, "@PORT@", std::to_string(port_));
  const fs::path confPath = work_ / "nginx.conf";
  const fs::path outPath = work_ / "nginx.out";
  std::ofstream(confPath, std::ios::binary | std::ios::trunc) << conf;
  // A pid file left by an earlier try would satisfy half of the readiness check below.
  fs::remove(work_ / "nginx.pid"); // from an earlier try

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin from /dev/null; stdout appended to nginx.out with stderr joined to it, so messages from
  // every try collect there.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // -p makes nginx resolve relative paths in the work directory, -c picks the filled-in
  // configuration and -e puts the error log there too.
  std::vector<std::string> args{kProgram,          "-p", work_.string() + "/",          "-c",
                                confPath.string(), "-e", (work_ / "error.log").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, kProgram, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // A failure to spawn throws at once instead of counting as a failed try.
  if (rc != 0) throw std::runtime_error(std::string("cannot run nginx: ") + std::strerror(rc));
  pid_ = pid;

  // nginx writes its pid file once its port listens; a failure ends the process, and its
  // messages land in the work directory too.
  bool exited = false;
  const bool up = waitForChange(
      work_,
      [&] {
        int status = 0;
        // Reaping here ends the wait as soon as nginx exits; exited tells that case from a
        // time-out.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return exited = true;
        return fs::exists(work_ / "nginx.pid") && accepts(port_);
      },
      kStartLimit);
  if (exited) {
    pid_ = -1;
    // The process is already reaped, so pid_ is cleared before stop() could signal it; the reason
    // is both logs.
    why = slurp(work_ / "error.log") + slurp(outPath);
    return false;
  }
  if (up) return true;
  // Running but not reachable: stopped so the next try starts from a clean state on a new port.
  stop();
  why = "no connection accepted on port " + std::to_string(port_);
  return false;
}

void Nginx::stop() {
  if (pid_ < 0) return;
  // The pidfd is opened before the signal, so the wait below is on this process; when pidfd_open
  // fails the process is killed at once.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  ::kill(pid_, SIGTERM);
  int status = 0;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    // POLLIN on a pidfd means the process has ended; after kStopLimit it is killed.
    const bool gone = ::poll(&p, 1, static_cast<int>(kStopLimit / 1ms)) > 0;
    ::close(pidfd);
    if (!gone) ::kill(pid_, SIGKILL);
  } else {
    ::kill(pid_, SIGKILL);
  }
  ::waitpid(pid_, &status, 0);
  // Cleared so a second stop(), as from the destructor, does nothing.
  pid_ = -1;
}

std::vector<std::string> Nginx::accessLog(std::size_t lines) const {
  std::vector<std::string> out;
  // Rereads the whole file each time the work directory changes, since nginx writes a line only
  // after finishing a request.
  auto read = [&] {
    out.clear();
    std::istringstream in(slurp(work_ / "access.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out.size() >= lines;
  };
  // out keeps the last read, so the message gives the count actually seen.
  if (!waitForChange(work_, read, kLogLimit))
    throw std::runtime_error("nginx logged " + std::to_string(out.size()) + " requests, not " +
                             std::to_string(lines));
  return out;
}

} // namespace varnok::test
