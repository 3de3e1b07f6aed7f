/*
 * Builds Error values from platform error codes, with the system message trimmed and prefixed by
 * an operation and a path, keeping the code for callers to test.
 */
#include "common/error.hpp"

#include <cerrno>

namespace varnok {

std::string systemMessage(std::error_code ec) {
  std::string m = ec.message();
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ' || m.back() == '.'))
    m.pop_back();
  return m;
}

Error pathError(std::string_view op, const std::filesystem::path& p, std::error_code ec) {
  std::string m(op);
  if (!m.empty()) m += ' ';
  m += pathString(p);
  m += ": ";
  m += systemMessage(ec);
  return Error(std::move(m), ec);
}

Error systemError(std::string_view op, std::error_code ec) {
  std::string m(op);
  if (!m.empty()) m += ": ";
  m += systemMessage(ec);
  return Error(std::move(m), ec);
}

// Must run before any other call that may change errno.
std::error_code lastErrno() { return std::error_code(errno, std::generic_category()); }

} // namespace varnok
