#include "tests/stand-in-engine/trace.hpp"

#include <unistd.h>

namespace varnok::standin {

Trace::Trace(const char* path) {
  if (path && *path) file_.reset(std::fopen(path, "a"));
}

void Trace::write(nlohmann::json event) {
  if (!file_) return;
  event["pid"] = static_cast<long>(::getpid());
  std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  // Unbuffered: the whole line in one write, so that lines of two processes never interleave.
  std::fflush(file_.get());
  ssize_t n = ::write(::fileno(file_.get()), line.data(), line.size());
  (void)n;
}

} // namespace varnok::standin
