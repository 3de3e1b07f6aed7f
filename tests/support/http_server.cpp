/*
 * Scripted loopback HTTP/1.1 server for tests, built on Boost.Asio coroutines and Beast's request
 * parser. The constructor binds and listens, spawns acceptLoop and runs the io_context on one
 * thread; acceptLoop spawns a serve coroutine per connection, which parses requests one by one,
 * records each under mu, asks the handler for a Reply and writes it with send. send carries out
 * the Reply's misbehaviour: it can wait on the shared gate timer, pace the body, cut it short or
 * declare a false length. release() and the destructor reach the server thread only through post
 * and stop.
 */
#include "tests/support/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>
#include <thread>

#include "common/asio.hpp"

namespace varnok::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Compares with ASCII letters folded to lower case; every other byte must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Accepts only a whole string of decimal digits: "12" gives 12, while "", "12x", "-1" or a value
// past 64 bits give nothing.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Lowercase hex with no prefix, as chunk sizes are written: 255 gives "ff".
std::string hex(std::size_t n) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  (void)ec;
  return std::string(buf, end);
}

} // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return v;
  return {};
}

// True even when the value is empty, which header() cannot tell from absence.
bool RecordedRequest::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](auto& h) { return equalsIgnoreCase(h.first, name); });
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::object(const RecordedRequest& req, std::string_view data) {
  std::string range = req.header("Range");
  constexpr std::string_view kUnit = "bytes=";
  // No Range, or one in another unit, gets the whole object with 200.
  if (range.empty() || !range.starts_with(kUnit)) return text(200, std::string(data));
  std::string_view spec = std::string_view(range).substr(kUnit.size());
  auto dash = spec.find('-');
  auto first = parseNumber(spec.substr(0, dash));
  // A start is required: the suffix form "bytes=-500" parses to an empty start and falls back to
  // 200.
  if (dash == std::string_view::npos || !first) return text(200, std::string(data));
  const std::uint64_t size = data.size();
  if (*first >= size) {
    Reply r = text(416, "");
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  std::uint64_t last = size - 1;
  // A missing or unparsable end means the last byte, and a later end is clamped: with 10 bytes,
  // "bytes=4-99" serves bytes 4-9.
  if (auto l = parseNumber(spec.substr(dash + 1))) last = std::min(*l, last);
  Reply r = text(206, std::string(data.substr(*first, last - *first + 1)));
  r.headers.emplace_back("Content-Range", "bytes " + std::to_string(*first) + "-" +
                                              std::to_string(last) + "/" + std::to_string(size));
  return r;
}

struct HttpServer::Impl {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer gate{io}; // stalled responses wait on it until release() cancels it
  bool released = false;       // touched on the server thread only
  std::uint16_t port = 0;
  std::atomic<int> accepted{0};
  mutable std::mutex mu;
  std::vector<RecordedRequest> log;
  std::thread thread;

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Counted on accept, so connections() includes connections that never send a request.
      ++accepted;
      sock.set_option(tcp::no_delay(true), ec); // headers and body pieces go out at once
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }

  // Returns at once after release(); otherwise waits until release() cancels gate, and the
  // cancellation error is swallowed.
  asio::awaitable<void> stall() {
    if (released) co_return;
    boost::system::error_code ec;
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    try {
      boost::beast::flat_buffer buffer;
      for (;;) {
        http::request_parser<http::string_body> parser;
        // Bodies up to 64 MiB; a larger one makes async_read throw, which drops the connection.
        parser.body_limit(64u << 20);
        // buffer outlives each parser, so bytes read past one request stay for the next one on the
        // connection.
        co_await http::async_read(sock, buffer, parser, asio::use_awaitable);
        const auto& msg = parser.get();
        RecordedRequest rec;
        rec.method = std::string(msg.method_string());
        rec.target = std::string(msg.target());
        for (const auto& field : msg) rec.headers.emplace_back(field.name_string(), field.value());
        rec.body = msg.body();
        {
          std::lock_guard lk(mu);
          // Recorded before the handler runs, so requests() shows it even while its reply stalls.
          log.push_back(rec);
        }
        Reply reply = handler(rec);
        // Kept alive only when the client asked and the reply ends where its framing says:
        // truncation, Close framing or a Content-Length unequal to the body would misframe a
        // following response, so the connection closes instead.
        bool keep = msg.keep_alive() && reply.closeAfter == Reply::kNever &&
                    reply.framing != Reply::Framing::Close &&
                    !(reply.framing == Reply::Framing::Length && reply.declaredLength &&
                      *reply.declaredLength != reply.body.size());
        if (!co_await send(sock, reply, keep)) break;
      }
    } catch (const std::exception&) {
      // The client went away or sent garbage; drop the connection.
    }
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // Writes the reply; returns whether the connection can take another request.
  asio::awaitable<bool> send(tcp::socket& sock, const Reply& r, bool keep) {
    // Nothing is written before release(), so the client sees an open connection with no response.
    if (r.stallBeforeHeaders) co_await stall();
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(r.status))) +
                       "\r\n";
    for (auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
    const bool chunked = r.framing == Reply::Framing::Chunked;
    // Content-Length goes out for Length framing, and with any framing when declaredLength is set;
    // Close framing without it sends none, so the body ends with the connection.
    if (r.framing == Reply::Framing::Length || r.declaredLength)
      head +=
          "Content-Length: " + std::to_string(r.declaredLength.value_or(r.body.size())) + "\r\n";
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(head), asio::use_awaitable);

    // closeAfter caps the bytes written; kNever exceeds any body size, so by default the whole
    // body goes.
    const std::size_t limit = std::min(r.closeAfter, r.body.size());
    std::size_t sent = 0;
    bool stalled = false;
    for (;;) {
      // Checked before the break below, so stallAfter equal to the body size still stalls after
      // the last byte and before the chunked terminator, and stallAfter 0 stalls right after the
      // headers.
      if (!stalled && sent == r.stallAfter) {
        stalled = true;
        co_await stall();
      }
      if (sent >= limit) break;
      std::size_t n = limit - sent;
      // A piece never crosses the stall point: with 10 bytes and stallAfter 4, the pieces are 4
      // bytes, then 6.
      if (r.stallAfter != Reply::kNever && r.stallAfter > sent)
        n = std::min(n, r.stallAfter - sent);
      if (r.trickleBytes > 0) n = std::min(n, r.trickleBytes);
      std::string piece = r.body.substr(sent, n);
      if (chunked) piece = hex(n) + "\r\n" + piece + "\r\n";
      co_await asio::async_write(sock, asio::buffer(piece), asio::use_awaitable);
      sent += n;
      // No pause after the last piece.
      if (r.trickleBytes > 0 && sent < limit) {
        asio::steady_timer pause(io, r.trickleEvery);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    // Returning false drops the connection, and chunked replies lose their terminator.
    if (sent < r.body.size()) co_return false; // truncated on purpose
    if (chunked)
      co_await asio::async_write(sock, asio::buffer("0\r\n\r\n", 5), asio::use_awaitable);
    co_return keep;
  }
};

HttpServer::HttpServer(Handler handler, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  // A fixed port may still hold connections of an earlier server that are closing.
  if (port != 0) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // With port 0 the system picks a free port, read back here.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // gate never expires on its own, so only release() ends a stall.
  impl_->gate.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  // The loop keeps running while acceptLoop waits, until the destructor stops it.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpServer::~HttpServer() {
  // Stopping the loop and destroying it closes every socket, so stalled clients see the
  // connection end at once.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

// A copy taken under the lock, since serve appends from the server thread.
std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

int HttpServer::connections() const { return impl_->accepted.load(); }

// Posted so that released and gate are touched on the server thread only; responses stalled now
// wake through the cancel, later ones see released.
void HttpServer::release() {
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->released = true;
    impl->gate.cancel();
  });
}

} // namespace varnok::test
