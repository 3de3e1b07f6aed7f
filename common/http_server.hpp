#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the programs' loopback interfaces. Each request is
// read whole (within the header and body limits and the time-outs of ServerOptions) and handed
// to one handler callback, which returns the response: a text body, or a byte range of a file
// that is streamed from disk. Connections are kept alive as the client asks.
//
// The server is owned by its Server object: destroying it (or stop) closes the listener and
// every connection, cancels the requests' context and joins the server's threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace varnok::http {

namespace detail {
struct FileAccess;
}

// Header fields in the order given; names are matched without regard to ASCII letter case.
class Headers {
public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field of that name by this one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The value of the first field of that name.
  std::optional<std::string_view> find(std::string_view name) const;
  // The value of the first field of that name, empty when there is none.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }
  const std::vector<Field>& fields() const { return fields_; }

private:
  std::vector<Field> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

struct Request {
  std::string method; // as sent: "GET", "POST", ...
  std::string target; // as sent: path and query, not decoded
  unsigned version = 11;
  Headers headers;
  std::string body;
  std::string remote; // the client's address and port, "127.0.0.1:54321"
  // Cancelled when the server stops, so that a handler that waits can give up.
  Context ctx;

  // The target up to its query.
  std::string_view path() const;
};

// A file opened to be sent, whole or in part, as a response body.
class ResponseFile {
public:
  // Opens a regular file for reading (links followed).
  static Result<ResponseFile> open(const std::filesystem::path& path);
  ResponseFile(ResponseFile&&) noexcept;
  ResponseFile& operator=(ResponseFile&&) noexcept;
  ~ResponseFile();

  std::uint64_t size() const;

  struct Impl;

private:
  friend struct detail::FileAccess;
  explicit ResponseFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `length` bytes of the file from `offset`, read from disk piece by piece while they are sent.
struct FileBody {
  ResponseFile file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  int status = 200;
  // The server sets "Content-Length" and "Connection" itself; fields of those names, and
  // "Transfer-Encoding", are not sent.
  Headers headers;
  std::variant<std::string, FileBody> body;

  // A body with its content type.
  static Response text(int status, std::string body,
                       std::string contentType = "text/plain; charset=utf-8");
  // A plain-text error answer in the usual form: the message followed by a line feed.
  static Response error(int status, std::string_view message);
  // `length` bytes of the file from `offset`.
  static Response file(int status, ResponseFile file, std::uint64_t offset, std::uint64_t length);
};

// Called for every complete request, on one of the server's threads; calls for requests of
// different connections can run at the same time. The response to a HEAD request is sent
// without its body, so a handler answers HEAD as it would GET. Exceptions thrown by the
// handler become a 500 answer.
using Handler = std::function<Response(const Request&)>;

// Time-outs of zero mean none.
struct ServerOptions {
  std::uint16_t port = 0; // on 127.0.0.1; 0: a free port the system chooses
  // From the start of a request (the connection's accept for the first request, the first
  // byte of the request for later ones) to the end of its header, and to the end of its body.
  std::chrono::milliseconds headerTimeout{0};
  std::chrono::milliseconds requestTimeout{0};
  // Writing one response, from its first byte to its last.
  std::chrono::milliseconds writeTimeout{0};
  // Waiting for the next request on a kept-alive connection. When zero, requestTimeout serves,
  // and when that is zero too, headerTimeout.
  std::chrono::milliseconds idleTimeout{0};
  // Request line and header fields together; a larger header is answered 431.
  std::size_t headerLimit = 8192;
  // A larger request body is answered 413.
  std::uint64_t bodyLimit = 1 << 20;
  // Threads that run the connections (and the handler).
  int threads = 2;
  // Binds even while connections of an earlier server on the same port are still closing
  // (SO_REUSEADDR); for a fixed port on POSIX systems. On Windows it would let another
  // program take the port as well, so it stays off there.
  bool reuseAddress = false;
};

class Server {
public:
  // Listens on 127.0.0.1 and starts serving at once.
  static Result<Server> listen(const ServerOptions& options, Handler handler);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server(); // stop()

  // The bound port; 0 once stopped.
  std::uint16_t port() const;
  // Cancels the requests' context, closes the listener and every connection, and returns once
  // the server's threads have ended (so after every running handler has returned). Must not be
  // called from a handler. Further calls do nothing.
  void stop();

  struct Impl;

private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace varnok::http
