#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "cam-helper/platform.hpp"

namespace varnok::cam {

RootLock& RootLock::operator=(RootLock&& o) noexcept {
  if (this != &o) {
    release();
    handle_ = o.handle_;
    o.handle_ = kNone;
  }
  return *this;
}

// Closing the descriptor releases the lock.
void RootLock::release() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

// flock belongs to the open file, not the process: a second open of the file, even in the same
// process, is refused, and the system drops the lock when the process ends however it ends.
Result<RootLock> lockRoot(const std::filesystem::path& root) {
  const auto path = root / kLockName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(pathError("open", path, lastErrno()));
  RootLock held(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return fail(pathError("lock", path, lastErrno()));
  return held;
}

} // namespace varnok::cam
