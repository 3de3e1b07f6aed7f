/*
 * Implements waitForChange with a Win32 change-notification handle on dir alone, not its
 * subdirectories. The handle is signalled on file name, size or last-write changes, and the loop
 * alternates between checking ready() and waiting on the handle until the deadline.
 */
#include "tests/support/file_watch.hpp"

#include <windows.h>

#include <stdexcept>

namespace varnok::test {

bool waitForChange(const std::filesystem::path& dir, const std::function<bool()>& ready,
                   std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // Watching starts before the first check, so no change between the two is missed.
  HANDLE h = ::FindFirstChangeNotificationW(dir.c_str(), FALSE,
                                            FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE |
                                                FILE_NOTIFY_CHANGE_LAST_WRITE);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot watch " + dir.string());
  struct Close {
    HANDLE h;
    ~Close() { ::FindCloseChangeNotification(h); }
  } closer{h};
  const auto end = Clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    // Truncated to whole milliseconds, so less than 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    // A signalled handle must be re-armed before the next wait. A timeout leaves it as it is, and
    // the loop then checks ready() once more before returning false.
    if (::WaitForSingleObject(h, static_cast<DWORD>(left.count())) == WAIT_OBJECT_0 &&
        !::FindNextChangeNotification(h))
      throw std::runtime_error("cannot watch " + dir.string());
  }
}

} // namespace varnok::test
