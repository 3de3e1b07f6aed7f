#pragma once
// Runs a program to its end and collects its output, for tests that drive whole programs.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnok::test {

struct RunResult {
  int status = -1; // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  std::optional<std::vector<std::string>> environment; // "NAME=value"; default: inherit
  std::filesystem::path workingDir;                    // default: the test's own
};

RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// A built program of this project, e.g. program("game-updater").
std::filesystem::path program(const std::string& name);

} // namespace varnok::test
