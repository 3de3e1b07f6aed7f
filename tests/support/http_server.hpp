#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests. Each request is answered by a handler
// that returns a Reply; a Reply can also misbehave (stall, trickle, truncate, lie about its
// length). Every request is recorded. The destructor stops the server and drops every
// connection, stalled ones included.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnok::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target; // as sent: a path, or an absolute URL when sent to a proxy
  HeaderList headers;
  std::string body;

  // The first value of the header, matched without regard to case; empty when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

struct Reply {
  static constexpr std::size_t kNever = static_cast<std::size_t>(-1);
  // How the end of the body is marked: Content-Length, chunked encoding, or closing.
  enum class Framing { Length, Chunked, Close };

  int status = 200;
  HeaderList headers;
  std::string body;
  Framing framing = Framing::Length;
  // Content-Length to declare in place of the body's size. With Length framing the body is still
  // sent whole, so a larger value leaves the client waiting; with Chunked framing the header is
  // sent next to chunked encoding, which takes precedence, so the client gets the whole body.
  std::optional<std::uint64_t> declaredLength;

  bool stallBeforeHeaders = false; // send nothing until released
  std::size_t stallAfter = kNever; // body bytes sent before the response waits to be released
  std::size_t closeAfter = kNever; // body bytes sent before the connection is dropped
  std::size_t trickleBytes = 0;    // when set, the body goes out this many bytes at a time...
  std::chrono::milliseconds trickleEvery{0}; // ...with this pause between pieces

  static Reply text(int status, std::string body);
  static Reply redirect(int status, std::string location);
  // Serves `data` the way the update service serves an object: 200 with the whole object
  // without Range; for "bytes=a-" or "bytes=a-b" 206 with "Content-Range: bytes a-b/size", or
  // 416 when a lies past the end.
  static Reply object(const RecordedRequest& req, std::string_view data);
};

class HttpServer {
public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens at once (on a free port, or on the given one); the handler runs on the server's
  // thread.
  explicit HttpServer(Handler handler, std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  std::string origin() const; // "http://127.0.0.1:<port>"
  std::vector<RecordedRequest> requests() const;
  int connections() const; // connections accepted so far
  // Lets every stalled response go on; responses that would stall later do not stall.
  void release();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace varnok::test
