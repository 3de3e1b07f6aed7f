/*
 * Sends HTTP requests through libcurl, with the proxy chosen here from environment-style variables
 * rather than by the transport. HttpClient::send builds a Transfer around an easy handle, attaches
 * it to a multi handle leased from the client's pool and pumps it until the final response headers
 * arrive; Response::read then pumps the same transfer for body bytes, so the thread that waits is
 * the one that drives curl. Cancelling the request's context wakes the multi's poll.
 * Engine::request adds an idle watchdog that cancels a request when no body bytes arrive in time,
 * and fetchProgress reads a whole body up to a size limit.
 */
#include "game-updater/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/asio.hpp"
#include "common/timer.hpp"
#include "game-updater/engine.hpp"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutMs = 15'000;
constexpr auto kHeaderTimeout = 30s;
constexpr long kMaxRedirects = 10;
// Used when Engine::IdleTimeout is zero.
constexpr std::chrono::nanoseconds kDefaultIdle = 90s;
constexpr std::size_t kReadChunk = 65'536;
// Released multi handles beyond this count are destroyed instead of kept for reuse.
constexpr std::size_t kMaxIdleMultis = 4;
// Caps each wait so step returns at least once a second to recheck cancellation and the header
// deadline.
constexpr int kPollSliceMs = 1000;
constexpr const char kStalled[] = "download stopped receiving data";

// ASCII only, independent of locale.
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerChar);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerChar(x) == lowerChar(y);
         });
}

// Leading CR and LF are kept; trailing ones go, which strips the CRLF that ends each header line.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// ---- proxy selection -------------------------------------------------------------------------

struct UrlParts {
  std::string scheme, host, port;
};

// Parses with curl's own URL parser, so host and port are those the transport will use; with
// CURLU_DEFAULT_PORT an https URL without a port gets "443".
std::optional<UrlParts> splitUrl(std::string_view url, CURLUcode* err = nullptr) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0);
  if (rc != CURLUE_OK) {
    if (err) *err = rc;
    return std::nullopt;
  }
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
  };
  get(CURLUPART_SCHEME, parts.scheme, 0);
  get(CURLUPART_HOST, parts.host, 0);
  get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  parts.scheme = toLower(parts.scheme);
  // "[::1]" becomes "::1" so parseIp and NO_PROXY entries can match it.
  parts.host = toLower(unbracket(parts.host));
  return parts;
}

// An IPv4-mapped IPv6 address counts as its IPv4 address.
std::optional<boost::asio::ip::address> parseIp(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::address(
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
  return a;
}

bool isLoopback(std::string_view host) {
  // Only the literal name localhost counts; other names are not resolved.
  if (host == "localhost") return true;
  auto ip = parseIp(host);
  return ip && ip->is_loopback();
}

// Compares the first bits bits byte by byte. Example: bits 20 compares two whole bytes and the top
// four bits of the third (mask 0xf0); bits of 0 or less match every address of the same family,
// and bits past the address length compare all of it.
bool inNetwork(const boost::asio::ip::address& ip, const boost::asio::ip::address& net, int bits) {
  if (ip.is_v4() != net.is_v4()) return false;
  auto compare = [bits](const auto& a, const auto& b) {
    int left = bits;
    for (std::size_t i = 0; i < a.size() && left > 0; ++i, left -= 8) {
      unsigned mask = left >= 8 ? 0xffu : (0xffu << (8 - left)) & 0xffu;
      if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
  };
  if (ip.is_v4()) return compare(ip.to_v4().to_bytes(), net.to_v4().to_bytes());
  return compare(ip.to_v6().to_bytes(), net.to_v6().to_bytes());
}

// Splits "host:port" and "[v6]:port"; a bare IPv6 address has no port.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return {s, {}};
    std::string_view rest = s.substr(close + 1);
    // Example: "[::1]:8080" gives ("::1", "8080"); a missing ']' returns the whole text as host.
    return {s.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : std::string_view{}};
  }
  auto colon = s.find(':');
  // More than one colon means a bare IPv6 address, returned whole without a port.
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos)
    return {s.substr(0, colon), s.substr(colon + 1)};
  return {s, {}};
}

// Whether a NO_PROXY list exempts host:port. Entries: "*", an IP or CIDR range, or a domain
// ("example.com" also covers its subdomains, ".example.com" and "*.example.com" only them),
// each optionally with ":port".
bool exempt(std::string_view list, const std::string& host, const std::string& port) {
  // The host is lowercased and unbracketed by splitUrl and port is its default-port string, so an
  // entry "example.com:443" also matches https URLs that give no port.
  auto hostIp = parseIp(host);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = toLower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIp(std::string_view(entry).substr(0, slash));
      // A range entry takes no port; atoi reads only the leading digits of the prefix length.
      int bits = std::atoi(entry.c_str() + slash + 1);
      if (net && hostIp && inNetwork(*hostIp, *net, bits)) return true;
      continue;
    }
    auto [h, p] = splitHostPort(entry);
    if (h.empty() || (!p.empty() && p != port)) continue;
    if (auto ip = parseIp(h)) {
      if (hostIp && *ip == *hostIp) return true;
      continue;
    }
    // An IP host is matched only by IP or range entries, never by domain names.
    if (hostIp) continue;
    // "*.example.com" becomes ".example.com", which matches a.example.com but not example.com
    // itself.
    if (h.starts_with("*.")) h.remove_prefix(1);
    if (h.starts_with('.')) {
      if (host.ends_with(h)) return true;
    } else if (host == h || (host.size() > h.size() && host.ends_with(h) &&
                             host[host.size() - h.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// The same list in the form the transport understands, for the hops of a redirect: entries
// with a port are left out (the transport has no port rules) and loopback is added.
std::string transportNoProxy(std::string_view list) {
  std::string out;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = toLower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // A lone "*" replaces the whole list, turning the proxy off for every hop.
    if (entry == "*") return entry;
    if (entry.empty() || !splitHostPort(entry).second.empty()) continue;
    if (entry.starts_with("*.")) entry.erase(0, 1);
    out += entry;
    out += ',';
  }
  // Loopback is appended so redirect hops to local addresses skip the proxy, as proxyFor does for
  // the first request.
  return out + "localhost,127.0.0.0/8,::1";
}

// A proxy given without a scheme, or with one the client cannot use, is an HTTP proxy. A SOCKS5
// proxy resolves host names itself.
std::string normalizeProxy(std::string_view proxy) {
  auto sep = proxy.find("://");
  std::string scheme = sep == std::string_view::npos ? "" : toLower(proxy.substr(0, sep));
  if (scheme == "socks5") return "socks5h" + std::string(proxy.substr(sep));
  if (scheme == "http" || scheme == "https" || scheme == "socks5h") return std::string(proxy);
  return "http://" + std::string(proxy);
}

std::string defaultLookup(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

CURLcode globalInit() {
  // A function-local static runs curl_global_init once even with concurrent callers; a failed
  // result is returned to every later call.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

} // namespace

ProxyConfig ProxyConfig::fromEnvironment(const std::function<std::string(const char*)>& lookup) {
  // The uppercase name wins; the lowercase one is read only when the uppercase one is empty. A
  // given lookup replaces getenv.
  auto get = [&](const char* upper, const char* lower) {
    std::string v = lookup ? lookup(upper) : defaultLookup(upper);
    if (v.empty()) v = lookup ? lookup(lower) : defaultLookup(lower);
    return v;
  };
  return ProxyConfig{get("HTTP_PROXY", "http_proxy"), get("HTTPS_PROXY", "https_proxy"),
                     get("NO_PROXY", "no_proxy")};
}

std::string ProxyConfig::proxyFor(std::string_view url) const {
  auto parts = splitUrl(url);
  if (!parts) return {};
  // An empty result means a direct connection: for unparsable URLs, schemes other than http and
  // https, loopback hosts and exempt hosts.
  const std::string& proxy = parts->scheme == "https"  ? httpsProxy
                             : parts->scheme == "http" ? httpProxy
                                                       : std::string();
  if (proxy.empty() || isLoopback(parts->host) || exempt(noProxy, parts->host, parts->port))
    return {};
  return normalizeProxy(proxy);
}

// ---- one transfer -----------------------------------------------------------------------------

namespace detail {

// A request on its own easy handle, driven on a leased multi handle by whichever thread reads.
struct Transfer {
  // Keeps the client alive so the destructor can hand the multi handle back to it.
  std::shared_ptr<HttpClient> client;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  // Whether easy is attached to multi, so the destructor detaches it only then.
  bool added = false;
  std::string method, url, body;
  bool follow = true;
  bool proxied = false;
  std::function<void()> onBodySent;
  // Filled by the transport with a detailed message, which transportError prefers.
  char errbuf[CURL_ERROR_SIZE] = {};
  Context ctx;
  // Wakes the multi's poll when ctx is cancelled.
  Context::Registration wake;

  long status = 0;
  HttpHeaders headers;       // of the header block being received, in the end the final one
  bool blockEnded = false;   // the current header block is complete
  bool headersFinal = false; // the final response's header block is complete
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string buf; // body bytes delivered by the last perform, not yet read
  // Index of the next unread byte in buf.
  std::size_t pos = 0;

  // The response-header deadline runs from the moment a request has gone out.
  curl_off_t seenPretransfer = 0, seenUploaded = 0;
  // Start of the response-header deadline; unset until step sees the whole request sent.
  std::optional<Clock::time_point> sentAt;

  ~Transfer() {
    // The header list is freed only after the easy handle that refers to it, and the multi goes
    // back to the pool last.
    wake = Context::Registration(); // no wakeup may reach the multi once another uses it
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
    if (multi) client->releaseMulti(multi);
  }

  Error error(std::string_view text) const {
    return Error(method + " " + url + ": " + std::string(text));
  }
  Error transportError() const {
    return error(errbuf[0] ? std::string_view(errbuf) : curl_easy_strerror(result));
  }

  // Called by the transport for each header line of every response received, including interim,
  // redirect and proxy-login ones. Example: "HTTP/1.1 404 Not Found" sets status 404 from the
  // three characters after the first space; each status line starts a fresh header set.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::size_t len = size * n;
    if (t->headersFinal) return len; // trailers
    std::string_view line = trim(std::string_view(data, len));
    if (line.starts_with("HTTP/")) {
      t->headers.clear();
      t->blockEnded = false;
      auto sp = line.find(' ');
      t->status =
          sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      return len;
    }
    if (line.empty()) {
      t->blockEnded = true;
      bool hasLocation = std::any_of(t->headers.begin(), t->headers.end(),
                                     [](auto& h) { return equalsIgnoreCase(h.first, "Location"); });
      // A 1xx answer restarts the deadline only when it is already running.
      if (t->status >= 100 && t->status < 200) {
        if (t->sentAt) t->sentAt = Clock::now(); // an interim answer; the real one follows
      } else if ((t->follow && t->status >= 300 && t->status < 400 && hasLocation) ||
                 (t->proxied && t->status == 407)) {
        t->sentAt.reset(); // the transport sends another request (redirect, proxy login)
      } else {
        // Anything else is final, including a 3xx without Location or with following turned off.
        t->headersFinal = true;
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      t->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                              std::string(trim(line.substr(colon + 1))));
    return len;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    // Body bytes also prove the headers are final when no blank line was seen; buf grows until
    // read consumes it.
    t->headersFinal = true; // only the final response's body reaches here
    t->buf.append(data, size * n);
    return size * n;
  }

  Result<> setup(const HttpRequest& req, const ProxyConfig& proxyConfig) {
    // Kept in members because CURLOPT_POSTFIELDS keeps a pointer to the body rather than copying
    // it.
    method = req.method;
    url = req.url;
    body = req.body;
    follow = req.followRedirects;
    onBodySent = req.onBodySent;
    CURLUcode uc = CURLUE_OK;
    // The URL is checked with the same parser before any handle exists, giving curl's parse error
    // text.
    if (!splitUrl(url, &uc)) return fail(error(curl_url_strerror(uc)));
    easy = curl_easy_init();
    if (!easy) return fail(error("cannot create transfer"));
    std::string proxy = proxyConfig.proxyFor(url);
    proxied = !proxy.empty();

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    // Only http and https, both for the first request and for redirect targets.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // Behind intercepting proxies the revocation servers are often unreachable; a missing
    // answer must not fail the connection.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    // Set both explicitly so the transport's own reading of the environment never applies.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    // curl copies string options, so the temporary list need not outlive this call.
    curl_easy_setopt(easy, CURLOPT_NOPROXY,
                     proxied ? transportNoProxy(proxyConfig.noProxy).c_str() : "");
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    // Keeps proxy CONNECT responses out of onHeader, so status and headers come from the origin.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    auto given = [&](std::string_view name) {
      return std::any_of(req.headers.begin(), req.headers.end(),
                         [&](auto& h) { return equalsIgnoreCase(h.first, name); });
    };
    HttpHeaders headers = req.headers;
    if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
      // Points at the body member, which lives as long as the easy handle.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // No form content type or 100-continue round trip unless asked for.
      if (!given("Content-Type")) headers.emplace_back("Content-Type", "");
      if (!given("Expect")) headers.emplace_back("Expect", "");
    }
    for (auto& [name, value] : headers) {
      // Example: ("Range", "bytes=5-") becomes "Range: bytes=5-".
      std::string line = name + ":" + (value.empty() ? "" : " " + value);
      curl_slist* next = curl_slist_append(headerList, line.c_str());
      if (!next) return fail(error("out of memory"));
      headerList = next;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    return {};
  }

  // One round: let the transport work, then wait for the network or a wakeup.
  Result<> step(bool awaitingHeaders) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return fail(error(curl_multi_strerror(mc)));
    int queued = 0;
    // Drains all completion messages; only the one for this easy handle marks the transfer done.
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        done = true;
        result = m->data.result;
      }
    }
    // Returns without polling when there is already something for the caller to act on.
    if (done || pos < buf.size() || (awaitingHeaders && headersFinal)) return {};

    int timeoutMs = kPollSliceMs;
    if (awaitingHeaders) {
      curl_off_t pre = 0, up = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
      auto now = Clock::now();
      // A change in pretransfer time or uploaded bytes means the request has progressed;
      // onBodySent fires on each upload increase.
      if (pre != seenPretransfer || up != seenUploaded) {
        if (up > seenUploaded && onBodySent) onBodySent();
        seenPretransfer = pre;
        seenUploaded = up;
        // The wait for the answer starts once the whole request is out; a body that the
        // server stops taking is left to the caller's watchdog.
        if (up >= static_cast<curl_off_t>(body.size()) || method == "GET") sentAt = now;
      }
      if (sentAt) {
        auto left = *sentAt + kHeaderTimeout - now;
        if (left <= 0s) return fail(error("timeout awaiting response headers"));
        // Example: sent 29.4 s ago, 600 ms remain, so the poll waits 600 ms instead of the 1 s
        // slice.
        timeoutMs = static_cast<int>(std::min<std::int64_t>(
            timeoutMs, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
    }
    // Returns early when the network is ready or curl_multi_wakeup is called on cancellation.
    mc = curl_multi_poll(multi, nullptr, 0, timeoutMs, nullptr);
    if (mc != CURLM_OK) return fail(error(curl_multi_strerror(mc)));
    return {};
  }

  // Pumps the transfer until the final response headers, checking ctx before each round; a
  // transfer that ends without them succeeds only if some header block with a status was complete.
  Result<> awaitHeaders() {
    for (;;) {
      if (headersFinal) return {};
      if (done) {
        if (result != CURLE_OK) return fail(transportError());
        if (blockEnded && status > 0) return {}; // e.g. a proxy login that was not retried
        return fail(error("no response"));
      }
      if (auto c = ctx.cause()) return fail(*c);
      if (auto r = step(true); !r) return r;
    }
  }

  // Serves buffered bytes first, then steps for more; 0 means the body ended cleanly. A transport
  // error after data is reported only once the buffer is drained.
  Result<std::size_t> read(std::span<char> out) {
    for (;;) {
      if (pos < buf.size()) {
        std::size_t n = std::min(out.size(), buf.size() - pos);
        std::memcpy(out.data(), buf.data() + pos, n);
        pos += n;
        return n;
      }
      buf.clear();
      pos = 0;
      if (done) {
        if (result != CURLE_OK) return fail(transportError());
        return 0;
      }
      if (auto c = ctx.cause()) return fail(*c);
      if (auto r = step(false); !r) return fail(r.error());
    }
  }
};

} // namespace detail

// ---- client -----------------------------------------------------------------------------------

Result<std::shared_ptr<HttpClient>> HttpClient::create() {
  return create(ProxyConfig::fromEnvironment());
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(ProxyConfig proxy) {
  if (CURLcode rc = globalInit(); rc != CURLE_OK)
    return fail(std::string("initialize HTTP transport: ") + curl_easy_strerror(rc));
  // send relies on shared_from_this, so clients exist only through this shared_ptr.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(proxy)));
}

HttpClient::~HttpClient() {
  // Each live Transfer holds a shared_ptr to the client, so no leased multi is outstanding when
  // this runs.
  for (void* m : idle_) curl_multi_cleanup(static_cast<CURLM*>(m));
}

// The lock covers only the idle list; a new multi is created outside it and can be null, which
// send checks.
void* HttpClient::acquireMulti() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      void* m = idle_.back();
      idle_.pop_back();
      return m;
    }
  }
  return curl_multi_init();
}

void HttpClient::releaseMulti(void* multi) {
  {
    std::lock_guard lk(mu_);
    // At most kMaxIdleMultis (4) are kept; a fifth released one is destroyed.
    if (idle_.size() < kMaxIdleMultis) {
      idle_.push_back(multi);
      return;
    }
  }
  curl_multi_cleanup(static_cast<CURLM*>(multi));
}

Result<Response> HttpClient::send(const HttpRequest& req, const Context& ctx) {
  if (auto c = ctx.cause()) return fail(*c);
  // Owned by unique_ptr until the Response takes it, so any early return destroys it and its
  // destructor undoes only the steps done so far.
  auto t = std::make_unique<detail::Transfer>();
  t->client = shared_from_this();
  t->ctx = ctx;
  if (auto r = t->setup(req, proxy_); !r) return fail(r.error());
  t->multi = static_cast<CURLM*>(acquireMulti());
  if (!t->multi) return fail(t->error("cannot create transfer"));
  if (CURLMcode mc = curl_multi_add_handle(t->multi, t->easy); mc != CURLM_OK)
    return fail(t->error(curl_multi_strerror(mc)));
  t->added = true;
  // Registered after the handle is added, so a cancellation interrupts curl_multi_poll at once
  // instead of after the 1 s slice.
  t->wake = ctx.onCancel([m = t->multi] { curl_multi_wakeup(m); });
  if (auto r = t->awaitHeaders(); !r) return fail(r.error());
  Response resp(std::move(t));
  return resp;
}

// ---- response ---------------------------------------------------------------------------------

// The idle watchdog of a request made by Engine::request.
struct Response::Watch {
  // Fires after idle without body bytes and cancels ctx with kStalled.
  std::unique_ptr<Timer> timer;
  Context ctx;
  CancelFunc cancel;
  std::chrono::nanoseconds idle{};
};

Response::Response(std::unique_ptr<detail::Transfer> t)
    : status(t->status), transfer_(std::move(t)) {
  // Headers move out of the transfer; only the body is read from it afterwards.
  headers_ = std::move(transfer_->headers);
}

Response::Response(Response&& o) noexcept
    : status(o.status), transfer_(std::move(o.transfer_)), watch_(std::move(o.watch_)),
      headers_(std::move(o.headers_)) {}

Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    // Releases this response's transfer and watchdog before taking the other's.
    release();
    status = o.status;
    transfer_ = std::move(o.transfer_);
    watch_ = std::move(o.watch_);
    headers_ = std::move(o.headers_);
  }
  return *this;
}

Response::~Response() { release(); }

void Response::release() {
  // The transfer is closed before the watchdog stops, then the request context is cancelled.
  close();
  if (watch_) {
    watch_->timer->stop();
    watch_->cancel();
    watch_.reset();
  }
}

void Response::close() { transfer_.reset(); }

// First case-insensitive match; a missing header and an empty value both give an empty string.
std::string Response::header(std::string_view name) const {
  for (auto& [n, v] : headers_)
    if (equalsIgnoreCase(n, name)) return v;
  return {};
}

Result<std::size_t> Response::read(std::span<char> buf) {
  Result<std::size_t> r =
      transfer_ ? transfer_->read(buf) : Result<std::size_t>(fail("read on closed response body"));
  if (watch_) {
    // Each non-empty read re-arms the idle timer, so only a stall longer than idle cancels the
    // request.
    if (r && *r > 0) {
      watch_->timer->reset(watch_->idle);
    } else if (!r) {
      // After the watchdog or the parent context cancelled, the cause (such as kStalled) replaces
      // the transport's error.
      if (auto cause = watch_->ctx.cause()) return fail(*cause);
    }
  }
  return r;
}

// ---- Engine -----------------------------------------------------------------------------------

Result<Response> Engine::request(std::string_view path, std::int64_t offset) const {
  // A child context lets the watchdog cancel this request without touching the engine's context.
  auto [reqCtx, reqCancel] = Context::withCancel(ctx());
  auto watch = std::make_unique<Response::Watch>();
  watch->ctx = reqCtx;
  watch->cancel = reqCancel;
  watch->idle = IdleTimeout == 0ns ? kDefaultIdle : IdleTimeout;
  // Armed before anything is sent, so it also bounds connecting and the wait for headers.
  watch->timer =
      std::make_unique<Timer>(watch->idle, [cancel = reqCancel] { cancel(Error(kStalled)); });
  // Stops the timer and cancels the child context, returning the context's cause when there is
  // one, so a stall or parent cancellation wins over the send error.
  auto abandon = [&](const Error& err) -> std::unexpected<Error> {
    auto cause = watch->ctx.cause();
    watch->timer->stop();
    watch->cancel();
    return fail(cause ? *cause : err);
  };
  if (!Client) return abandon(Error("no HTTP client"));

  HttpRequest req;
  req.url = Origin + std::string(path);
  // identity keeps the body as stored, so Range offsets count stored bytes.
  req.headers = {{"Cache-Control", "no-cache"}, {"Accept-Encoding", "identity"}};
  // Open-ended range from offset; whether the server honoured it is left to the caller's status
  // check.
  if (offset > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  auto resp = Client->send(req, reqCtx);
  if (!resp) return abandon(resp.error());
  resp->watch_ = std::move(watch);
  return resp;
}

Result<std::string> Engine::fetchProgress(std::string_view path, std::int64_t limit,
                                          const std::function<void(std::int64_t)>& progress) const {
  auto resp = request(path, 0);
  if (!resp) return fail(resp.error());
  if (resp->status != 200)
    return fail("update service returned HTTP " + std::to_string(resp->status));

  std::string out;
  std::vector<char> chunk(kReadChunk);
  // Reading one byte past the limit tells an oversized body from one of exactly the limit.
  std::int64_t remaining = limit < std::numeric_limits<std::int64_t>::max() ? limit + 1 : limit;
  for (;;) {
    Result<std::size_t> r = std::size_t{0};
    // Example: limit 100 allows 101 bytes; once remaining hits 0 nothing more is read, r stays 0
    // and the loop ends, then a 101-byte result fails the size check below.
    if (remaining > 0) {
      auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(remaining, static_cast<std::int64_t>(kReadChunk)));
      r = resp->read(std::span<char>(chunk.data(), want));
      if (r) {
        out.append(chunk.data(), *r);
        remaining -= static_cast<std::int64_t>(*r);
      }
    }
    // Progress gets the total so far after every round, also one that failed.
    if (progress) progress(static_cast<std::int64_t>(out.size()));
    if (!r) return fail(r.error());
    if (*r == 0) break;
  }
  if (static_cast<std::int64_t>(out.size()) > limit) return fail("download exceeds allowed size");
  return out;
}

} // namespace varnok
