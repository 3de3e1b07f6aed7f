#pragma once
// The process-wide HTTP client over libcurl, and the response whose body is pulled by read().
// Engine::request and Engine::fetchProgress (engine.hpp) are defined in http_client.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace varnok {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The proxy settings of the usual environment variables.
struct ProxyConfig {
  std::string httpProxy;  // for http URLs
  std::string httpsProxy; // for https URLs
  std::string noProxy;    // comma-separated hosts, domains, IPs, CIDR ranges, or "*"

  // HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy; the upper-case name
  // wins when both are set. `lookup` returns a variable's value, empty when unset.
  static ProxyConfig fromEnvironment(const std::function<std::string(const char*)>& lookup = {});

  // The proxy URL for a request URL, or empty to connect directly. Loopback hosts and
  // "localhost" are never proxied.
  std::string proxyFor(std::string_view url) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers; // sent as given, replacing the transport's own of the same name
  std::string body;    // sent when the method is not GET
  bool followRedirects = true;
  // Called on the sending thread whenever more of the body has gone out, so that a watchdog
  // can tell a slow upload from a stalled one.
  std::function<void()> onBodySent;
};

namespace detail {
struct Transfer;
}

// One HTTP response. Move-only; the body is read on demand and the destructor closes it, then
// runs the request's cancel function when the response came from Engine::request.
class Response {
public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status = 0;

  // A header of the final response (after redirects), matched without regard to case;
  // empty when absent.
  std::string header(std::string_view name) const;
  // Reads up to buf.size() bytes of the body; 0 at its end.
  Result<std::size_t> read(std::span<char> buf);
  // Releases the body and its connection. Further reads fail.
  void close();

private:
  friend class HttpClient;
  friend struct Engine;
  struct Watch;
  explicit Response(std::unique_ptr<detail::Transfer> t);
  void release();

  std::unique_ptr<detail::Transfer> transfer_;
  std::unique_ptr<Watch> watch_;
  HttpHeaders headers_;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
  static Result<std::shared_ptr<HttpClient>> create();
  static Result<std::shared_ptr<HttpClient>> create(ProxyConfig proxy);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns once the final response's headers are in. Cancelling ctx
  // aborts the wait and any later body read with the context's cause.
  Result<Response> send(const HttpRequest& req, const Context& ctx);

private:
  friend struct detail::Transfer;
  explicit HttpClient(ProxyConfig proxy) : proxy_(std::move(proxy)) {}
  void* acquireMulti();
  void releaseMulti(void* multi);

  ProxyConfig proxy_;
  std::mutex mu_;
  std::vector<void*> idle_; // CURLM handles; each keeps its own connection cache
};

} // namespace varnok
