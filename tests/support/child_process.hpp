#pragma once
// A program run in the background by a test: started with its own environment and working
// directory, its standard handles on the null device; waited for with a bound, or killed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace varnok::test {

class ChildProcess {
public:
  // Throws std::runtime_error when the program cannot be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const RunOptions& options = {});
  ~ChildProcess(); // kills the program if it still runs, and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Its exit status once it has ended within `limit` (-1 when it did not exit normally);
  // nothing when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Ends it at once and reaps it.
  void kill();

private:
  std::intptr_t handle_ = -1; // process id (POSIX) or process HANDLE (Windows)
  std::optional<int> status_;
};

} // namespace varnok::test
