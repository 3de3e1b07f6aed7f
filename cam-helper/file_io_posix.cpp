/*
 * POSIX versions of the helper's file primitives: a `File` that owns one descriptor, a whole-file
 * replace that goes through a temporary file, private directory creation, and the argument list.
 * `File` closes its descriptor when it is reassigned or closed, and a moved-from `File` is left
 * holding `kNone`, so the descriptor has only one owner. `readAt` reads at a given offset with
 * `pread`, so it never moves the descriptor's own offset. `writeWhole` writes `path.tmp`, syncs it
 * and renames it over `path`, so readers see either the old contents or the whole new ones.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "cam-helper/platform.hpp"

namespace varnok::cam {

namespace fs = std::filesystem;

// The self-check matters because `close()` runs first and would otherwise close the very
// descriptor about to be taken over.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = kNone;
  }
  return *this;
}

// Setting `kNone` afterwards means a second call, or a later move-assignment, does not close the
// number again.
void File::close() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

Result<File> File::open(const fs::path& path, bool write) {
  // `O_CLOEXEC` keeps the descriptor from leaking into processes started by exec.
  const int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, lastErrno()));
  return File(fd, path);
}

// The loop retries on `EINTR` and on short reads, so fewer than `n` bytes come back only at end of
// file. For example, `n` = 100 at offset 950 of a 1000-byte file returns 50.
Result<std::size_t> File::readAt(void* buf, std::size_t n, std::int64_t offset) const {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r =
        ::pread(static_cast<int>(handle_), p + got, n - got, static_cast<off_t>(offset) + got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path_, lastErrno()));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

Result<std::int64_t> File::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0)
    return fail(pathError("stat", path_, lastErrno()));
  return static_cast<std::int64_t>(st.st_size);
}

Result<> File::truncate(std::int64_t length) {
  // The call is repeated only when a signal interrupts it.
  while (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(length)) != 0)
    if (errno != EINTR) return fail(pathError("truncate", path_, lastErrno()));
  return {};
}

Result<> writeWhole(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  // Mode 0600 takes effect only when the file is created; the fchmod below covers a file that
  // already exists.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(pathError("open", tmp, lastErrno()));
  auto failed = [&](std::string_view op) {
    const auto ec = lastErrno();
    ::close(fd);
    return fail(pathError(op, tmp, ec));
  };
  // A file left by an earlier run may have been created with other permissions.
  if (::fchmod(fd, 0600) != 0) return failed("chmod");
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return failed("write");
    }
    done += static_cast<std::size_t>(w);
  }
  // Data first: after a crash the new name must not point at an empty file.
  if (::fsync(fd) != 0) return failed("sync");
  if (::close(fd) != 0) return fail(pathError("close", tmp, lastErrno()));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto ec = lastErrno();
    return fail(
        Error("rename " + pathString(tmp) + " " + pathString(path) + ": " + systemMessage(ec), ec));
  }
  return {};
}

// Missing parents are created first by recursion, each with mode 0700, while existing directories
// keep their mode. The `parent != dir` test stops the recursion at the root, whose parent is
// itself. `EEXIST` is accepted in case the directory appears between the stat and the mkdir.
Result<> makePrivateDirs(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, std::make_error_code(std::errc::not_a_directory)));
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir)
    if (auto r = makePrivateDirs(parent); !r) return r;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(pathError("mkdir", dir, lastErrno()));
  return {};
}

// Skips `argv[0]` when it exists; `argc` 0 yields an empty vector.
std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

} // namespace varnok::cam
