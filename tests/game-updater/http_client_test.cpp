/*
 * Checks the HTTP layer through Engine against a local test HttpServer that records each request
 * and can delay, trickle, cut off or redirect its reply. The request tests cover the headers sent,
 * ranged reads, redirects, the idle watchdog, cancellation through the engine's Context, and
 * connections that end early. The fetchProgress tests cover its byte limit, its status check and
 * its progress callback. The remaining tests cover connection reuse and concurrent use of one
 * Engine from several threads, proxy settings read from the environment, and per-URL proxy choice.
 * engineFor builds each Engine, readAll drains a Response, and pattern makes bodies whose bytes
 * reveal their position.
 */
#include "game-updater/http_client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "game-updater/engine.hpp"
#include "tests/support/http_server.hpp"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::RecordedRequest;
using test::Reply;

// Exact error texts the watchdog and the size limit are expected to produce.
constexpr const char kStalled[] = "download stopped receiving data";
constexpr const char kTooBig[] = "download exceeds allowed size";

// Tests that want the client's default idle period pass 0ns. If HttpClient::create fails, the test
// is marked failed and the engine keeps a default Client.
Engine engineFor(const std::string& origin, std::chrono::nanoseconds idle = 0ns,
                 ProxyConfig proxy = {}) {
  Engine e;
  e.Origin = origin;
  e.IdleTimeout = idle;
  auto client = HttpClient::create(std::move(proxy));
  EXPECT_TRUE(client.has_value());
  if (client) e.Client = *client;
  return e;
}

// Reads in 4096-byte pieces until read returns 0, which marks the end of the body. The first read
// error is returned as it is, dropping what was read so far.
Result<std::string> readAll(Response& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Cycles a..z, so pattern(28) is "abcdefghijklmnopqrstuvwxyzab". A slice taken from the wrong
// offset would therefore not compare equal.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// ---- what goes out and comes back -------------------------------------------------------------

TEST(HttpRequest, SendsCacheEncodingAndRangeHeaders) {
  // Offset 0 sends no Range and gets 200 with the whole body. Offset 1500 sends "bytes=1500-" and
  // gets 206 with "bytes 1500-1999/2000" and the last 500 bytes. The lower-case "content-range"
  // lookup shows that header names are matched without regard to case.
  const std::string data = pattern(2000);
  HttpServer server([&](const RecordedRequest& r) { return Reply::object(r, data); });
  Engine e = engineFor(server.origin());

  struct Case {
    std::int64_t offset;
    std::string range; // expected Range header, empty: none
    long status;
    std::string contentRange;
  } cases[] = {
      {0, "", 200, ""},
      {1, "bytes=1-", 206, "bytes 1-1999/2000"},
      {1500, "bytes=1500-", 206, "bytes 1500-1999/2000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto resp = e.request("/downloads/updates/objects/abc", c.offset);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->header("content-range"), c.contentRange);
    auto body = readAll(*resp);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(*body, data.substr(static_cast<std::size_t>(c.offset)));

    // Every request, ranged or not, carries Cache-Control: no-cache and Accept-Encoding: identity.
    // With identity encoding the body is not compressed, so range offsets refer to the stored
    // bytes.
    RecordedRequest got = server.requests().back();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.target, "/downloads/updates/objects/abc");
    EXPECT_EQ(got.header("Cache-Control"), "no-cache");
    EXPECT_EQ(got.header("Accept-Encoding"), "identity");
    EXPECT_EQ(got.has("Range"), !c.range.empty());
    EXPECT_EQ(got.header("Range"), c.range);
  }
}

// /a redirects with 301 to the relative /b, which redirects with 307 to /c on a second server. The
// Range for offset 40 and the cache headers must be sent again on every hop, and only the final
// 206 response's headers are visible.
TEST(HttpRequest, FollowsRedirectsWithHeadersCarriedOver) {
  const std::string data = pattern(100);
  HttpServer target([&](const RecordedRequest& r) { return Reply::object(r, data); });
  HttpServer origin([&](const RecordedRequest& r) {
    if (r.target == "/a") return Reply::redirect(301, "/b");
    return Reply::redirect(307, target.origin() + "/c");
  });
  Engine e = engineFor(origin.origin());

  auto resp = e.request("/a", 40);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 206);
  EXPECT_EQ(resp->header("Location"), ""); // headers of the final response only
  EXPECT_EQ(resp->header("Content-Range"), "bytes 40-99/100");
  auto body = readAll(*resp);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, data.substr(40));

  // The origin saw /a and /b and the target saw /c, so after appending, index 1 is /b and index 2
  // is /c.
  auto hops = origin.requests();
  auto last = target.requests();
  ASSERT_EQ(hops.size(), 2u);
  ASSERT_EQ(last.size(), 1u);
  hops.push_back(last[0]);
  EXPECT_EQ(hops[1].target, "/b");
  EXPECT_EQ(hops[2].target, "/c");
  for (const auto& h : hops) {
    SCOPED_TRACE(h.target);
    EXPECT_EQ(h.header("Range"), "bytes=40-");
    EXPECT_EQ(h.header("Cache-Control"), "no-cache");
    EXPECT_EQ(h.header("Accept-Encoding"), "identity");
  }
}

// ---- idle watchdog and cancellation -----------------------------------------------------------

TEST(HttpRequest, StalledTransferFailsWithWatchdogError) {
  // The server sends 10 body bytes and then stalls, or stalls before sending headers at all. With
  // a 300 ms idle period, the stall before headers makes request itself fail. The stall mid-body
  // lets request succeed and makes the body read fail instead, and fetchProgress fails with the
  // same text.
  const std::string data = pattern(100);
  struct Case {
    const char* name;
    bool beforeHeaders;
  } cases[] = {{"before headers", true}, {"mid-body", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const RecordedRequest&) {
      Reply r = Reply::text(200, data);
      r.stallBeforeHeaders = c.beforeHeaders;
      r.stallAfter = 10;
      return r;
    });
    Engine e = engineFor(server.origin(), 300ms);

    auto resp = e.request("/x", 0);
    if (c.beforeHeaders) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().text(), kStalled);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().text();
    auto body = readAll(*resp);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text(), kStalled);

    auto fetched = e.fetchProgress("/x", 1000);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text(), kStalled);
  }
}

// Each gap of 60 ms is far below the 600 ms idle period, while 24 gaps take about 1.44 s. The
// watchdog must therefore time the silence since the last byte, not the whole transfer.
TEST(HttpRequest, TrickleFasterThanIdlePeriodIsNeverCutOff) {
  // 24 pieces, 60 ms apart: the transfer lasts more than twice the idle period.
  const std::string data = pattern(24);
  HttpServer server([&](const RecordedRequest&) {
    Reply r = Reply::text(200, data);
    r.trickleBytes = 1;
    r.trickleEvery = 60ms;
    return r;
  });
  Engine e = engineFor(server.origin(), 600ms);
  auto got = e.fetchProgress("/slow", 1000);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, data);
}

TEST(HttpRequest, BodyThatPausesAndResumesIsReadWhole) {
  const std::string data = pattern(5000);
  HttpServer server([&](const RecordedRequest&) {
    Reply r = Reply::text(200, data);
    r.stallAfter = 100;
    return r;
  });
  Engine e = engineFor(server.origin());
  auto resp = e.request("/x", 0);
  ASSERT_TRUE(resp) << resp.error().text();
  // read may return fewer bytes than asked for, so the loop collects exactly the 100 bytes sent
  // before the stall, then release lets the rest flow.
  std::string got(100, '\0');
  std::size_t have = 0;
  while (have < 100) {
    auto n = resp->read(std::span<char>(got.data() + have, 100 - have));
    ASSERT_TRUE(n && *n > 0);
    have += *n;
  }
  server.release();
  auto rest = readAll(*resp);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(got + *rest, data);
}

// Cancelling the parent context must fail the request with the cause's text. This holds if the
// context is cancelled before the call, in which case no request reaches the server at all. It
// also holds while the server holds back its headers, and while a body read is blocked.
TEST(HttpRequest, CancelledParentGivesItsCause) {
  const Error cause("update cancelled by user");
  struct Case {
    const char* name;
    enum { Already, BeforeHeaders, MidBody } when;
  } cases[] = {{"already cancelled", Case::Already},
               {"before headers", Case::BeforeHeaders},
               {"mid-body", Case::MidBody}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancel] = Context::withCancel(Context());
    HttpServer server([&, cancel = cancel](const RecordedRequest&) {
      Reply r = Reply::text(200, pattern(100));
      r.stallAfter = 10;
      if (c.when == Case::BeforeHeaders) {
        cancel(cause);
        r.stallBeforeHeaders = true;
      }
      return r;
    });
    // The default idle period is far longer than the test may take.
    Engine e = engineFor(server.origin());
    e.Context = parent;
    if (c.when == Case::Already) cancel(cause);

    auto resp = e.request("/x", 0);
    if (c.when != Case::MidBody) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().text(), cause.text());
      if (c.when == Case::Already) {
        EXPECT_TRUE(server.requests().empty());
      }
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().text();
    char buf[10];
    std::size_t have = 0;
    while (have < sizeof buf) {
      auto n = resp->read(std::span<char>(buf + have, sizeof buf - have));
      ASSERT_TRUE(n && *n > 0);
      have += *n;
    }
    // The server stalls after 10 bytes, so this read blocks until the other thread cancels. The
    // thread is joined before the result is checked.
    std::thread canceller([&, cancel = cancel] { cancel(cause); });
    auto n = resp->read(buf);
    canceller.join();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), cause.text());
  }
}

// The body ends after 40 of 100 bytes, either because the server closes the connection or because
// the server is destroyed while stalled. The default idle period is far longer than either case
// takes, so the error must come from the transport and not from the watchdog. The server is held
// in a unique_ptr so that it can be destroyed mid-read.
TEST(HttpRequest, ConnectionEndingEarlyIsATransportError) {
  const std::string data = pattern(100);
  struct Case {
    const char* name;
    bool stopServer;
  } cases[] = {{"truncated body", false}, {"server stopped while stalled", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<HttpServer>([&](const RecordedRequest&) {
      Reply r = Reply::text(200, data);
      if (c.stopServer)
        r.stallAfter = 40;
      else
        r.closeAfter = 40;
      return r;
    });
    Engine e = engineFor(server->origin());
    auto resp = e.request("/x", 0);
    ASSERT_TRUE(resp) << resp.error().text();
    char buf[40];
    std::size_t have = 0;
    while (have < sizeof buf) {
      auto n = resp->read(std::span<char>(buf + have, sizeof buf - have));
      ASSERT_TRUE(n && *n > 0);
      have += *n;
    }
    if (c.stopServer) server.reset();
    auto rest = readAll(*resp);
    ASSERT_FALSE(rest);
    EXPECT_NE(rest.error().text(), kStalled);
  }
}

// ---- fetchProgress ----------------------------------------------------------------------------

TEST(FetchProgress, LimitCountsReceivedBytesNotDeclaredLength) {
  // The 1000-byte limit applies to the bytes actually received under every framing. A declared
  // length above the limit does not refuse a 1000-byte body, and a declared length within it does
  // not let 1001 bytes through. The body size alone decides, and the error text is always kTooBig.
  constexpr std::int64_t kLimit = 1000;
  using F = Reply::Framing;
  struct Case {
    const char* name;
    std::size_t size;
    F framing;
    std::optional<std::uint64_t> declared;
    bool ok;
  } cases[] = {
      {"exactly the limit", kLimit, F::Length, {}, true},
      {"exactly the limit, declared larger", kLimit, F::Chunked, kLimit + 500, true},
      {"one byte over", kLimit + 1, F::Length, {}, false},
      {"one byte over, declared within", kLimit + 1, F::Chunked, kLimit, false},
      {"one byte over, undeclared", kLimit + 1, F::Close, {}, false},
      {"far over", 300'000, F::Chunked, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = pattern(c.size);
    HttpServer server([&](const RecordedRequest&) {
      Reply r = Reply::text(200, data);
      r.framing = c.framing;
      r.declaredLength = c.declared;
      return r;
    });
    Engine e = engineFor(server.origin());
    auto got = e.fetchProgress("/downloads/updates/stable.json", kLimit);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, data);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), kTooBig);
    }
  }
}

// fetchProgress accepts only 200. Even a 206 with a valid Content-Range fails, and the error text
// names the status code.
TEST(FetchProgress, StatusOtherThan200Fails) {
  const std::string data = pattern(50);
  HttpServer server([&](const RecordedRequest& r) {
    if (r.target == "/missing") return Reply::text(404, "not here");
    if (r.target == "/partial") {
      Reply p = Reply::text(206, data.substr(10));
      p.headers.emplace_back("Content-Range", "bytes 10-49/50");
      return p;
    }
    return Reply::text(500, "oops");
  });
  Engine e = engineFor(server.origin());
  for (auto [path, text] : {std::pair{"/missing", "update service returned HTTP 404"},
                            std::pair{"/partial", "update service returned HTTP 206"},
                            std::pair{"/broken", "update service returned HTTP 500"}}) {
    auto got = e.fetchProgress(path, 1000);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().text(), text);
  }
}

// The callback receives the running total after each read. A read delivers at most 65536 bytes, so
// 200000 bytes need at least four reads with data, and a final read that returns 0 repeats the
// last total. That makes at least five calls, with the last two equal.
TEST(FetchProgress, ReportsRunningTotalOncePerRead) {
  const std::string data = pattern(200'000);
  HttpServer server([&](const RecordedRequest&) { return Reply::text(200, data); });
  Engine e = engineFor(server.origin());
  std::vector<std::int64_t> totals;
  auto got = e.fetchProgress("/m", 1 << 20, [&](std::int64_t n) { totals.push_back(n); });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, data);

  // Every read but the last delivers 1..65536 bytes; the last finds the end and adds none.
  ASSERT_GE(totals.size(), 5u);
  EXPECT_EQ(totals.back(), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(totals[totals.size() - 2], totals.back());
  std::int64_t prev = 0;
  for (std::size_t i = 0; i + 1 < totals.size(); ++i) {
    EXPECT_GT(totals[i], prev) << i;
    EXPECT_LE(totals[i] - prev, 65536) << i;
    prev = totals[i];
  }
}

// ---- the shared client ------------------------------------------------------------------------

TEST(HttpClientTest, ReusesConnectionsAndServesThreadsConcurrently) {
  // Three fetches in a row must share one connection. Four threads then share the same Engine, and
  // each request starts at its own offset: thread 2's fourth request asks for offset 2003 and must
  // get data from byte 2003 to the end.
  const std::string data = pattern(30'000);
  HttpServer server([&](const RecordedRequest& r) { return Reply::object(r, data); });
  Engine e = engineFor(server.origin());
  for (int i = 0; i < 3; ++i) {
    auto got = e.fetchProgress("/o", 1 << 20);
    ASSERT_TRUE(got) << got.error().text();
  }
  EXPECT_EQ(server.connections(), 1);

  constexpr int kThreads = 4, kEach = 8;
  std::vector<std::thread> threads;
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto resp = e.request("/o", t * 1000 + i);
        if (!resp) continue;
        auto body = readAll(*resp);
        if (body && *body == data.substr(static_cast<std::size_t>(t * 1000 + i))) ++good[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kEach) << "thread " << t;
}

// Both proxy settings point at the proxy server. The remote host is sent there, with the full URL
// as the request target and the usual headers. The loopback origin of the direct server bypasses
// the proxy even though noProxy is empty, so the proxy's request count stays at one.
TEST(HttpClientTest, ProxyFromConfigForRemoteHostsOnly) {
  HttpServer proxy([](const RecordedRequest&) { return Reply::text(200, "via proxy"); });
  HttpServer direct([](const RecordedRequest&) { return Reply::text(200, "direct"); });
  ProxyConfig config{proxy.origin(), proxy.origin(), ""};

  auto remote = engineFor("http://example.invalid", 0ns, config).fetchProgress("/d/x.json", 100);
  ASSERT_TRUE(remote) << remote.error().text();
  EXPECT_EQ(*remote, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://example.invalid/d/x.json");
  EXPECT_EQ(proxy.requests()[0].header("Cache-Control"), "no-cache");

  auto local = engineFor(direct.origin(), 0ns, config).fetchProgress("/d/x.json", 100);
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(*local, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// The upper-case variable wins when both are present. https_proxy is used because no upper-case
// form exists. NO_PROXY is present but empty, so it counts as unset and no_proxy applies.
TEST(ProxyConfigTest, ReadsEnvironmentUpperCaseFirst) {
  std::map<std::string, std::string> env = {{"HTTP_PROXY", "upper:1"},
                                            {"http_proxy", "lower:1"},
                                            {"https_proxy", "lower:2"},
                                            {"NO_PROXY", ""},
                                            {"no_proxy", "corp.lan"}};
  auto lookup = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  ProxyConfig c = ProxyConfig::fromEnvironment(lookup);
  EXPECT_EQ(c.httpProxy, "upper:1");
  EXPECT_EQ(c.httpsProxy, "lower:2");
  EXPECT_EQ(c.noProxy, "corp.lan");
}

TEST(ProxyConfigTest, ChoosesProxyPerUrl) {
  struct Case {
    std::string noProxy;
    std::string url;
    std::string want;
  } cases[] = {
      {"", "http://cdn.example.com/a", "http://hp:1"},
      {"", "https://cdn.example.com/a", "socks5h://sp:2"},
      {"", "ftp://cdn.example.com/a", ""},
      {"", "http://localhost:8080/a", ""},
      {"", "http://127.3.2.1/a", ""},
      {"", "http://[::1]:80/a", ""},
      {"example.com", "http://example.com/a", ""},
      {"example.com", "http://cdn.example.com/a", ""},
      {"example.com", "http://badexample.com/a", "http://hp:1"},
      {".example.com", "http://example.com/a", "http://hp:1"},
      {"*.example.com", "http://cdn.example.com/a", ""},
      {" other.org , EXAMPLE.com ", "http://cdn.example.com/a", ""},
      {"example.com:8080", "http://example.com/a", "http://hp:1"},
      {"example.com:8080", "http://example.com:8080/a", ""},
      {"10.0.0.0/8", "http://10.20.30.40/a", ""},
      {"10.0.0.0/8", "http://11.0.0.1/a", "http://hp:1"},
      {"192.168.1.7", "http://192.168.1.7/a", ""},
      {"fd00::/8", "http://[fd12::1]/a", ""},
      {"*", "http://anything.example/a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noProxy + " " + c.url);
    ProxyConfig config{"hp:1", "socks5://sp:2", c.noProxy};
    EXPECT_EQ(config.proxyFor(c.url), c.want);
  }
}

} // namespace
} // namespace varnok
