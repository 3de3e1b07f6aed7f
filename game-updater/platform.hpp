#pragma once
// Everything that talks to the operating system directly. platform_windows.cpp serves the
// Windows programs; platform_posix.cpp serves the native build used for development.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace varnok {

// A held cross-process lock. Released exactly once, by release() or the destructor, on the
// thread that took it.
class LockGuard {
public:
  LockGuard() = default;
  LockGuard(LockGuard&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  LockGuard& operator=(LockGuard&& o) noexcept {
    if (this != &o) {
      release();
      handle_ = o.handle_;
      o.handle_ = kNone;
    }
    return *this;
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { release(); }
  void release();
  bool held() const { return handle_ != kNone; }

private:
  friend Result<LockGuard> lockWithin(const std::string&, std::chrono::milliseconds);
  static constexpr std::intptr_t kNone = -1;
  explicit LockGuard(std::intptr_t h) : handle_(h) {}
  std::intptr_t handle_ = kNone; // file descriptor (POSIX) or mutex HANDLE (Windows)
};

inline constexpr std::chrono::milliseconds kLockWait{120'000};
inline constexpr const char kLockBusy[] = "another update is still running; please retry";

// The cross-process lock named by a path (the path only names it; nothing is created there).
Result<LockGuard> lock(const std::string& path);
// The same with another waiting limit; lock() passes kLockWait.
Result<LockGuard> lockWithin(const std::string& path, std::chrono::milliseconds limit);

// Waits until the process has ended. A process that does not exist counts as ended.
Result<> waitForProcess(std::uint32_t pid, std::chrono::nanoseconds limit);

// Moves `from` over `to` in one step and makes the move durable.
Result<> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Tells the user that the update screen could not be opened; returns once dismissed.
void showFailure(const Error& err);
// The text showFailure shows.
std::string failureText(const Error& err);

// The path of the running program.
Result<std::filesystem::path> executablePath();

// Starts a program with no arguments, a working directory, a full environment
// ("NAME=value" entries) and its standard handles on the null device. Not waited for.
Result<> startDetached(const std::filesystem::path& program, const std::filesystem::path& dir,
                       const std::vector<std::string>& environment);

// A started program that this process waits for. Destroying it without wait() lets the program
// go on by itself.
class ChildProcess {
public:
  ChildProcess(ChildProcess&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
      release();
      handle_ = o.handle_;
      o.handle_ = kNone;
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { release(); }

  // Waits for the end: an error for a status other than 0 ("exit status 3"), for an end by a
  // signal ("signal: killed"), or when the wait itself fails. Once only.
  Result<> wait();
  // The same, waiting at most about `limit`: nothing while the program still runs.
  std::optional<Result<>> waitFor(std::chrono::milliseconds limit);

private:
  friend Result<ChildProcess> startProcess(const std::filesystem::path&,
                                           const std::filesystem::path&,
                                           const std::vector<std::string>&);
  static constexpr std::intptr_t kNone = -1;
  explicit ChildProcess(std::intptr_t h) : handle_(h) {}
  void release();
  std::intptr_t handle_ = kNone; // process id (POSIX) or process HANDLE (Windows)
};

// Starts a program as startDetached does, but as a process to wait for.
Result<ChildProcess> startProcess(const std::filesystem::path& program,
                                  const std::filesystem::path& dir,
                                  const std::vector<std::string>& environment);

// The process's own environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

} // namespace varnok
