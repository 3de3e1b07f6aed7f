#pragma once
// The operating-system calls cam-helper makes itself: the records directory's lock, files read
// at a position and cut back, private files written whole, the command line as UTF-8.
// *_posix.cpp serves the native build, *_windows.cpp the Windows program.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace varnok::cam {

// An open file of the records directory. Reads take their offset, so that several readers can
// share one file without a common position.
class File {
public:
  File() = default;
  // Opens an existing file, never creating it; `write` adds write access (for truncate).
  // Others may go on writing, renaming or removing the file meanwhile.
  static Result<File> open(const std::filesystem::path& path, bool write);
  File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = kNone; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  bool isOpen() const { return handle_ != kNone; }
  const std::filesystem::path& path() const { return path_; }
  void close();

  // Up to n bytes from offset; fewer only at the end of the file.
  Result<std::size_t> readAt(void* buf, std::size_t n, std::int64_t offset) const;
  Result<std::int64_t> size() const;
  Result<> truncate(std::int64_t length);

private:
  static constexpr std::intptr_t kNone = -1;
  File(std::intptr_t h, std::filesystem::path p) : handle_(h), path_(std::move(p)) {}
  std::intptr_t handle_ = kNone; // file descriptor (POSIX) or HANDLE (Windows)
  std::filesystem::path path_;
};

// Writes the bytes to `path` so that readers see them whole or not at all: first to the same
// name with ".tmp" appended (created or truncated, mode 0600), then renamed over `path`.
// On Windows, where a reader holding `path` open blocks the rename, the rename is retried for
// up to kReplaceRetryFor before it fails.
inline constexpr std::chrono::milliseconds kReplaceRetryFor{2000};
Result<> writeWhole(const std::filesystem::path& path, std::string_view bytes);

// Creates the directory and any missing parents with mode 0700; an existing one is fine.
Result<> makePrivateDirs(const std::filesystem::path& dir);

// The exclusive hold on a records directory; released when the object goes, or by the system
// when the process ends.
class RootLock {
public:
  RootLock() = default;
  RootLock(RootLock&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  RootLock& operator=(RootLock&& o) noexcept;
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  ~RootLock() { release(); }
  void release();
  bool held() const { return handle_ != kNone; }

private:
  friend Result<RootLock> lockRoot(const std::filesystem::path& root);
  static constexpr std::intptr_t kNone = -1;
  explicit RootLock(std::intptr_t h) : handle_(h) {}
  std::intptr_t handle_ = kNone;
};

inline constexpr char kLockName[] = "helper.lock";

// Opens "helper.lock" in root (created with mode 0600 when missing) and takes an exclusive lock
// on its first byte without waiting. Fails when the file cannot be opened or another process
// holds the lock.
Result<RootLock> lockRoot(const std::filesystem::path& root);

// The program's arguments after its name, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);

} // namespace varnok::cam
