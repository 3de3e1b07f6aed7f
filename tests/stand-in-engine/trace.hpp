#pragma once
// The stand-in engine's trace: one JSON object a line, appended to the file named by
// STANDIN_TRACE (nothing when unset). Two stand-ins may share one file (the update screen and
// the game it opens), so every line carries the process id and goes out in one write.

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace varnok::standin {

class Trace {
public:
  explicit Trace(const char* path);
  // Adds "pid" and writes the event as one line.
  void write(nlohmann::json event);

private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file_;
  std::string buffer_;
};

} // namespace varnok::standin
