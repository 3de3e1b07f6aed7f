/*
 * Implements waitForChange with inotify. One nonblocking descriptor watches dir for changes to its
 * entries, and the loop alternates between checking ready() and polling that descriptor until the
 * deadline. Events serve only as wake-ups: their content is read and thrown away.
 */
#include "tests/support/file_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace varnok::test {

bool waitForChange(const std::filesystem::path& dir, const std::function<bool()>& ready,
                   std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // Nonblocking, so the drain loop below ends once no event is queued instead of blocking.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) throw std::runtime_error("inotify_init1 failed");
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  // Watching starts before the first check, so no change between the two is missed.
  if (::inotify_add_watch(fd, dir.c_str(),
                          IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                              IN_DELETE | IN_ATTRIB) < 0)
    throw std::runtime_error("cannot watch " + dir.string());
  const auto end = Clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    // Truncated to whole milliseconds: with 1.5 ms left, poll waits 1 ms, and less than 1 ms
    // counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A timeout and EINTR both fall through to another check of ready() and of the deadline.
    if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    alignas(inotify_event) char buf[4096];
    // Queued events are emptied so that the next poll blocks until a new change arrives.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
}

} // namespace varnok::test
