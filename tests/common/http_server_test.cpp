#include "common/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "tests/support/fixtures.hpp"

namespace varnok {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Only a broken server makes a client wait this long.
constexpr auto kBound = 30s;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A raw HTTP/1.1 client on one loopback connection; every wait is bounded by kBound.
class Client {
public:
  explicit Client(std::uint16_t port) {
    boost::system::error_code ec;
    sock_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  void send(std::string_view raw) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(raw.data(), raw.size()), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  // One response; for a HEAD request without reading a body. Nothing when the connection ended
  // (or the bound passed) first.
  std::optional<bhttp::response<bhttp::string_body>> read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(head);
    parser.body_limit(64u << 20);
    boost::system::error_code ec;
    bhttp::async_read(sock_, buf_, parser, [&](auto e, std::size_t) { ec = e; });
    if (!run() || ec) return std::nullopt;
    return parser.release();
  }

  // Reads until the server closes the connection; the bytes that came before the end, or
  // nothing when the connection was still open at the bound.
  std::optional<std::string> untilClosed() {
    std::string got(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    boost::system::error_code ec;
    asio::async_read(sock_, asio::dynamic_buffer(got), [&](auto e, std::size_t) { ec = e; });
    if (!run()) return std::nullopt;
    return got; // ended by EOF or a reset: closed either way
  }

private:
  bool run() {
    io_.restart();
    io_.run_for(kBound);
    if (io_.stopped()) return true;
    sock_.close();
    io_.restart();
    io_.run();
    return false;
  }

  asio::io_context io_;
  tcp::socket sock_{io_};
  boost::beast::flat_buffer buf_;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
         "\r\n";
}

// A server whose handler records every request and answers through `reply`.
class HttpServer : public ::testing::Test {
protected:
  void start(const http::ServerOptions& o = {}) {
    auto s = http::Server::listen(o, [this](const http::Request& r) {
      {
        std::lock_guard lk(mu_);
        seen_.push_back(r);
      }
      return reply(r);
    });
    ASSERT_TRUE(s) << s.error().text();
    server_.emplace(std::move(*s));
    ASSERT_NE(server_->port(), 0);
  }

  std::vector<http::Request> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  Client client() { return Client(server_->port()); }

  std::function<http::Response(const http::Request&)> reply = [](const http::Request&) {
    return http::Response::text(200, "ok");
  };
  std::optional<http::Server> server_;

private:
  std::mutex mu_;
  std::vector<http::Request> seen_;
};

// Whether a connection to the address and port is accepted.
bool accepts(const char* address, std::uint16_t port) {
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address_v4(address), port), ec);
  return !ec;
}

// The programs' loopback interfaces are for this machine's own programs: the server listens on
// 127.0.0.1 alone, not on every address (another loopback address stands for any other one).
TEST_F(HttpServer, ListensOnlyOn127001) {
  start();
  EXPECT_TRUE(accepts("127.0.0.1", server_->port()));
  EXPECT_FALSE(accepts("127.0.0.2", server_->port()));
}

TEST_F(HttpServer, HandsTheRequestOverAndSendsTheAnswer) {
  reply = [](const http::Request& r) {
    http::Response res = http::Response::text(201, "got " + r.body, "text/x-test");
    res.headers.add("X-Reply", "yes");
    res.headers.add("Content-Length", "999"); // the server's own framing wins
    return res;
  };
  start();
  Client c = client();
  c.send("POST /echo/a%20b?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Thing: v1\r\n"
         "Content-Length: 5\r\n\r\nhello");
  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 201);
  EXPECT_EQ(res->body(), "got hello");
  EXPECT_EQ((*res)["X-Reply"], "yes");
  EXPECT_EQ((*res)["Content-Type"], "text/x-test");
  EXPECT_EQ((*res)["Content-Length"], "9");

  auto reqs = seen();
  ASSERT_EQ(reqs.size(), 1u);
  const http::Request& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/echo/a%20b?x=1");
  EXPECT_EQ(r.path(), "/echo/a%20b");
  EXPECT_EQ(r.version, 11u);
  EXPECT_EQ(r.headers.get("x-THING"), "v1");
  EXPECT_FALSE(r.headers.has("X-Missing"));
  EXPECT_EQ(r.body, "hello");
  EXPECT_TRUE(r.remote.starts_with("127.0.0.1:")) << r.remote;
  EXPECT_FALSE(r.ctx.cancelled());
}

TEST_F(HttpServer, KeepsTheConnectionForTheNextRequest) {
  reply = [](const http::Request& r) { return http::Response::text(200, std::string(r.path())); };
  start();
  Client c = client();
  c.send(get("/one"));
  auto first = c.read();
  c.send(get("/two"));
  auto second = c.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body(), "/one");
  EXPECT_EQ(second->body(), "/two");
  EXPECT_TRUE(second->keep_alive());
  auto reqs = seen();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].remote, reqs[1].remote); // one connection

  c.send(get("/three", "Connection: close\r\n"));
  auto third = c.read();
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->keep_alive());
  EXPECT_EQ(c.untilClosed(), "");
}

TEST_F(HttpServer, RefusesRequestsOverTheLimits) {
  http::ServerOptions o;
  o.headerLimit = 1024;
  o.bodyLimit = 100;
  start(o);
  // A request whose header (request line to the empty line) is exactly n bytes.
  auto headerOf = [](std::size_t n) {
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n", field = "X-Fill: ", end = "\r\n\r\n";
    return head + field + std::string(n - head.size() - field.size() - end.size(), 'f') + end;
  };
  struct Row {
    const char* name;
    std::string request; // sent in two pieces, split after the first line
    int status;
    bool handled;
  };
  const Row rows[] = {
      {"header at the limit", headerOf(1024), 200, true},
      {"header over the limit", headerOf(1025), 431, false},
      {"body at the limit",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), 200,
       true},
      {"body over the limit",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'), 413,
       false},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n60\r\n" +
           std::string(96, 'b') + "\r\n10\r\n" + std::string(16, 'b') + "\r\n0\r\n\r\n",
       413, false},
      {"malformed request line", "GET\r\n\r\n", 400, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = seen().size();
    Client c = client();
    // The limit holds for the header as a whole, also when it arrives in pieces.
    const std::size_t split = row.request.find('\n') + 1;
    c.send(row.request.substr(0, split));
    c.send(row.request.substr(split));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), row.status);
    EXPECT_EQ(seen().size(), before + (row.handled ? 1 : 0));
    if (row.status != 200) {
      EXPECT_FALSE(res->keep_alive());
      EXPECT_EQ(c.untilClosed(), "");
    }
  }
}

TEST_F(HttpServer, ClosesConnectionsThatRunOutOfTime) {
  struct Row {
    const char* name;
    http::ServerOptions options;
    std::string request; // sent whole; the server answers it before timing out when complete
    bool answered;
  };
  auto with = [](auto field, std::chrono::milliseconds d) {
    http::ServerOptions o;
    o.*field = d;
    return o;
  };
  const Row rows[] = {
      {"header never finished", with(&http::ServerOptions::headerTimeout, 200ms),
       "GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"body never finished", with(&http::ServerOptions::requestTimeout, 200ms),
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", false},
      {"idle after an answer", with(&http::ServerOptions::idleTimeout, 200ms), get("/"), true},
      {"idle falls back to the request time-out", with(&http::ServerOptions::requestTimeout, 200ms),
       get("/"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.reset();
    start(row.options);
    const std::size_t before = seen().size();
    Client c = client();
    c.send(row.request);
    if (row.answered) {
      ASSERT_TRUE(c.read());
    }
    EXPECT_EQ(c.untilClosed(), "") << "no answer, and closed before the bound";
    EXPECT_EQ(seen().size(), before + (row.answered ? 1 : 0));
  }
}

TEST_F(HttpServer, StreamsAByteRangeOfAFile) {
  test::TempDir tmp;
  const std::string data = pattern((3u << 20) + 123); // several pieces of a file body
  const auto path = tmp.write("blob.bin", data);
  const std::uint64_t offset = 1'000'001, length = (2u << 20) + 7;
  reply = [&](const http::Request& r) {
    auto f = http::ResponseFile::open(path);
    if (!f) return http::Response::error(500, f.error().text());
    const std::uint64_t size = f->size();
    http::Response res = r.path() == "/whole"
                             ? http::Response::file(200, std::move(*f), 0, size)
                             : http::Response::file(206, std::move(*f), offset, length);
    res.headers.add("Content-Type", "application/octet-stream");
    return res;
  };
  start();
  Client c = client();

  c.send(get("/range"));
  auto ranged = c.read();
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->result_int(), 206);
  EXPECT_EQ((*ranged)["Content-Length"], std::to_string(length));
  EXPECT_TRUE(ranged->body() == data.substr(offset, length)) << "range differs";

  // A HEAD answer carries the length but no body: the next answer on the connection starts
  // right after its header.
  c.send("HEAD /whole HTTP/1.1\r\nHost: a\r\n\r\n");
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)["Content-Length"], std::to_string(data.size()));
  c.send(get("/whole"));
  auto whole = c.read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->result_int(), 200);
  EXPECT_TRUE(whole->body() == data) << "whole file differs";

  auto missing = http::ResponseFile::open(tmp.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound()) << missing.error().text();
}

TEST_F(HttpServer, StopCancelsHandlersAndClosesEveryConnection) {
  std::promise<void> entered;
  std::atomic<bool> sawCancel{false};
  reply = [&](const http::Request& r) {
    if (r.path() == "/wait") {
      entered.set_value();
      sawCancel = !r.ctx.sleep(kBound); // until the server stops
    }
    return http::Response::text(200, "ok");
  };
  start();
  const std::uint16_t port = server_->port();
  Client idle = client();
  idle.send(get("/"));
  ASSERT_TRUE(idle.read()); // now an open, idle, kept-alive connection
  Client busy = client();
  busy.send(get("/wait"));
  ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);

  server_->stop();

  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(server_->port(), 0);
  EXPECT_EQ(idle.untilClosed(), "");
  EXPECT_TRUE(busy.untilClosed()) << "still open at the bound";
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_TRUE(ec) << "the listener is still open";
}

} // namespace
} // namespace varnok
