#include "tests/support/fault_proxy.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/asio.hpp"

namespace varnok::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// What a server that does not speak HTTP might send: a TLS alert, then text.
constexpr char kGarbageBytes[] = "\x15\x03\x01\x00\x02\x02\x28 this is not HTTP at all\r\n\r\n";
constexpr std::string_view kGarbage(kGarbageBytes, sizeof kGarbageBytes - 1); // NUL included

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of a header in a head ("Name: value" lines), matched without regard to case.
std::optional<std::string_view> header(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(),
                                           [](char a, char b) { return lower(a) == lower(b); })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    }
    pos = end;
  }
  return std::nullopt;
}

std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The n-th blank-separated word of the head's first line.
std::string_view word(std::string_view head, int n) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  for (int i = 0; i < n; ++i) {
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return {};
    line.remove_prefix(sp + 1);
  }
  return line.substr(0, line.find(' '));
}

bool hasToken(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string v(*value);
  std::transform(v.begin(), v.end(), v.begin(), lower);
  return v.find(token) != std::string::npos;
}

} // namespace

struct FaultProxy::Impl {
  // Before the loop: sessions destroyed with the loop still record how far they got.
  mutable std::mutex mu;
  std::vector<Fault> faults;
  std::vector<int> matched; // per fault, the requests that matched its target so far
  std::vector<ProxiedRequest> log;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::endpoint upstream;
  std::uint16_t port = 0;
  int accepted = 0; // on the proxy's thread only
  std::thread thread;

  // Records the request; returns its place in the log and the fault it gets.
  std::pair<std::size_t, std::optional<Fault>> admit(int connection, std::string_view head) {
    std::lock_guard lk(mu);
    ProxiedRequest r;
    r.number = static_cast<int>(log.size()) + 1;
    r.connection = connection;
    r.target = std::string(word(head, 1));
    r.range = std::string(header(head, "Range").value_or(""));
    std::optional<Fault> chosen;
    for (std::size_t i = 0; i < faults.size(); ++i) {
      if (r.target.find(faults[i].target) == std::string::npos) continue;
      const int n = ++matched[i];
      if (!chosen && (faults[i].nth == 0 || faults[i].nth == n)) chosen = faults[i];
    }
    if (chosen) r.fault = chosen->kind;
    log.push_back(std::move(r));
    return {log.size() - 1, chosen};
  }

  void update(std::size_t index, bool struck, std::int64_t body) {
    std::lock_guard lk(mu);
    log[index].struck = log[index].struck || struck;
    log[index].bodyBytes = body;
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      sock.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io, session(std::move(sock), ++accepted), asio::detached);
    }
  }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(io);
    if (d.count() > 0)
      t.expires_after(d);
    else
      t.expires_at(asio::steady_timer::time_point::max()); // ends with the proxy
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Reads more into buf; false at the end of the stream or on an error.
  static asio::awaitable<bool> readMore(tcp::socket& s, std::string& buf) {
    const std::size_t had = buf.size();
    buf.resize(had + kReadChunk);
    boost::system::error_code ec;
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf.data() + had, kReadChunk),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    buf.resize(had + n);
    co_return n > 0;
  }

  // Reads up to the end of a head; its length including the blank line, or 0 when the stream
  // ended first.
  static asio::awaitable<std::size_t> readHead(tcp::socket& s, std::string& buf) {
    for (;;) {
      if (auto end = buf.find(kHeadEnd); end != std::string::npos) co_return end + kHeadEnd.size();
      if (buf.size() > kMaxHead || !co_await readMore(s, buf)) co_return 0;
    }
  }

  // Writes bytes to the client, trickling them when the fault says so; strike() runs before
  // the first byte of a trickle goes out.
  asio::awaitable<void> send(tcp::socket& client, std::string_view bytes, const Fault* trickle,
                             const std::function<void()>& strike) {
    if (!trickle) {
      co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()),
                                 asio::use_awaitable);
      co_return;
    }
    const std::size_t step = std::max<std::size_t>(trickle->trickleBytes, 1);
    if (bytes.size() > step) strike();
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      const std::size_t n = std::min(step, bytes.size() - at);
      co_await asio::async_write(client, asio::buffer(bytes.data() + at, n), asio::use_awaitable);
      if (at + n < bytes.size()) co_await pause(trickle->trickleEvery);
    }
  }

  static void reset(tcp::socket& s) {
    boost::system::error_code ec;
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
  }

  static void finish(tcp::socket& s) {
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }

  // Relays one request and its response; false when the connection is done.
  asio::awaitable<bool> relay(tcp::socket& client, tcp::socket& server, std::string& fromClient,
                              std::string& fromServer, int connection) {
    const std::size_t headLen = co_await readHead(client, fromClient);
    if (headLen == 0) co_return false;
    std::string request = fromClient.substr(0, headLen);
    fromClient.erase(0, headLen);
    const auto requestBody = number(header(request, "Content-Length").value_or("0")).value_or(0);
    while (static_cast<std::int64_t>(fromClient.size()) < requestBody)
      if (!co_await readMore(client, fromClient)) co_return false;
    const bool headOnly = word(request, 0) == "HEAD";
    request += fromClient.substr(0, static_cast<std::size_t>(requestBody));
    fromClient.erase(0, static_cast<std::size_t>(requestBody));

    auto [index, fault] = admit(connection, request);
    const Fault* f = fault ? &*fault : nullptr;
    const auto is = [&](FaultKind k) { return f && f->kind == k; };
    std::int64_t forwarded = 0;
    struct Record { // the log learns how far the response got, on every way out
      Impl* self;
      std::size_t index;
      std::int64_t& forwarded;
      ~Record() { self->update(index, false, forwarded); }
    } record{this, index, forwarded};
    // The log learns of a strike before the client can see it: a client that gives up at once
    // may return before this coroutine gets to its end.
    const std::function<void()> strike = [&] { update(index, true, forwarded); };

    const bool early = f && f->at == Fault::kBeforeResponse;
    if (is(FaultKind::Garbage) || (early && (is(FaultKind::Reset) || is(FaultKind::Truncate)))) {
      strike();
      if (is(FaultKind::Garbage)) co_await send(client, kGarbage, nullptr, strike);
      if (is(FaultKind::Reset))
        reset(client);
      else
        finish(client);
      co_return false;
    }

    if (!server.is_open()) co_await server.async_connect(upstream, asio::use_awaitable);
    co_await asio::async_write(server, asio::buffer(request), asio::use_awaitable);
    const std::size_t respLen = co_await readHead(server, fromServer);
    if (respLen == 0) co_return false;
    const std::string response = fromServer.substr(0, respLen);
    fromServer.erase(0, respLen);
    const auto status = number(word(response, 1)).value_or(0);
    std::int64_t length = -1; // -1: until the server closes
    if (headOnly || status / 100 == 1 || status == 204 || status == 304)
      length = 0;
    else if (auto cl = header(response, "Content-Length"))
      length = number(*cl).value_or(-1);
    const bool closeAfter = length < 0 || hasToken(header(response, "Connection"), "close");

    const Fault* trickle = is(FaultKind::Trickle) ? f : nullptr;
    if (early && is(FaultKind::Stall)) {
      strike(); // a stall for good never returns
      co_await pause(f->stallFor);
    }
    co_await send(client, response, trickle, strike);

    bool stalled = false;
    for (;;) {
      if (length >= 0 && forwarded == length) break;
      if (fromServer.empty() && !co_await readMore(server, fromServer)) {
        if (length >= 0) co_return false; // cut short by the server: so is the client
        break;
      }
      std::size_t n = fromServer.size();
      if (length >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(length - forwarded));
      std::string piece = fromServer.substr(0, n);
      fromServer.erase(0, n);
      const std::int64_t end = forwarded + static_cast<std::int64_t>(n);
      if (is(FaultKind::Corrupt)) {
        bool corrupted = false;
        for (std::int64_t o : f->offsets)
          if (o >= forwarded && o < end) {
            piece[static_cast<std::size_t>(o - forwarded)] ^= 1;
            corrupted = true;
          }
        if (corrupted) strike();
      }
      const bool strikesHere =
          f && !early && !stalled && f->at >= forwarded && f->at < end &&
          (is(FaultKind::Reset) || is(FaultKind::Truncate) || is(FaultKind::Stall));
      if (!strikesHere) {
        co_await send(client, piece, trickle, strike);
        forwarded = end;
        continue;
      }
      const auto before = static_cast<std::size_t>(f->at - forwarded);
      co_await send(client, std::string_view(piece).substr(0, before), trickle, strike);
      forwarded += static_cast<std::int64_t>(before);
      strike();
      if (is(FaultKind::Reset)) {
        reset(client);
        co_return false;
      }
      if (is(FaultKind::Truncate)) {
        finish(client);
        co_return false;
      }
      stalled = true;
      co_await pause(f->stallFor);
      co_await send(client, std::string_view(piece).substr(before), trickle, strike);
      forwarded = end;
    }
    co_return !closeAfter;
  }

  asio::awaitable<void> session(tcp::socket client, int connection) {
    tcp::socket server(io);
    std::string fromClient, fromServer;
    try {
      while (co_await relay(client, server, fromClient, fromServer, connection)) {
      }
    } catch (const std::exception&) {
      // Either side went away; so does the other.
    }
    finish(client);
    finish(server);
  }
};

FaultProxy::FaultProxy(std::uint16_t upstreamPort) : impl_(std::make_unique<Impl>()) {
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  impl_->upstream = tcp::endpoint(loopback, upstreamPort);
  tcp::endpoint ep(loopback, 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FaultProxy::~FaultProxy() {
  // Stopping the loop and destroying it closes every socket, stalled ones included.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FaultProxy::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FaultProxy::schedule(std::vector<Fault> faults) {
  std::lock_guard lk(impl_->mu);
  impl_->matched.assign(faults.size(), 0);
  impl_->faults = std::move(faults);
}

std::vector<ProxiedRequest> FaultProxy::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

int FaultProxy::struck(FaultKind kind) const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const auto& r) {
    return r.struck && r.fault == kind;
  }));
}

} // namespace varnok::test
