#pragma once
// Errors as values: every operation returns Result<T>; no exception crosses a unit boundary.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace varnok {

struct Error {
  std::string message;
  // The platform's error code when the error came from the system (file system, sockets,
  // processes); empty otherwise. Lets callers ask "not found?" without parsing text.
  std::error_code code{};

  Error() = default;
  explicit Error(std::string msg, std::error_code ec = {}) : message(std::move(msg)), code(ec) {}

  const std::string& text() const { return message; }
  bool notFound() const { return code == std::errc::no_such_file_or_directory; }
};

template <class T = void> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg) {
  return std::unexpected(Error(std::move(msg)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// "context: inner text"; the inner error's code stays so callers can still test it.
inline Error wrap(std::string_view context, const Error& inner) {
  std::string m;
  m.reserve(context.size() + 2 + inner.message.size());
  m.append(context).append(": ").append(inner.message);
  return Error(std::move(m), inner.code);
}

// Paths are UTF-8 inside the program; these convert at the std::filesystem boundary.
inline std::string pathString(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}
inline std::filesystem::path pathFromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

// The text of a system error code, without the trailing line break some platforms add.
std::string systemMessage(std::error_code ec);

// A platform error in the usual form: "open /path: No such file or directory".
Error pathError(std::string_view op, const std::filesystem::path& p, std::error_code ec);
// A platform error without a path: "op: text" (or just the text when op is empty).
Error systemError(std::string_view op, std::error_code ec);

// Converts a std::filesystem::filesystem_error-style failure (code plus the path) into an Error.
inline Error fsError(std::string_view op, const std::filesystem::path& p, std::error_code ec) {
  return pathError(op, p, ec);
}

// The last errno as an error_code.
std::error_code lastErrno();

} // namespace varnok
