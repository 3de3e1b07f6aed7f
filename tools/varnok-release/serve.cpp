/*
 * Serves a site directory over HTTP on loopback and takes in diagnostic reports. serveSite checks
 * the listen address and resolves the site and reports directories, then runs an http::Server with
 * four threads whose handler is Service::handle, and waits until the context ends it. handle sends
 * POSTs on the diagnostics path to report, and GETs or HEADs on any other path to file. file
 * decodes the path, resolves links, confines the result to the site and answers with the whole
 * file or one byte range. report checks the body's size, id, hash and JSON shape before writing it
 * under its id.
 */
#include "tools/varnok-release/serve.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/crypto.hpp"
#include "common/http_server.hpp"
#include "common/json.hpp"
#include "game-updater/install_state.hpp"

namespace varnok::release {
namespace {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

// The whole string must be decimal digits: "8080" gives 8080, while "", "12x" or an out-of-range
// value give nothing.
std::optional<std::uint64_t> parseUint(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<std::uint16_t> listenPort(std::string_view listen) {
  constexpr std::string_view kHost = "127.0.0.1:";
  auto port = listen.starts_with(kHost) ? parseUint(listen.substr(kHost.size())) : std::nullopt;
  if (!port || *port > 65535)
    return fail("invalid listen address \"" + std::string(listen) + "\" (want 127.0.0.1:PORT)");
  return static_cast<std::uint16_t>(*port);
}

// Whether p is base or lies below it; both absolute and normal.
bool within(const fs::path& base, const fs::path& p) {
  auto q = p.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++q)
    if (q == p.end() || *q != *b) return false;
  return true;
}

// Gives -1 for any character that is not a hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The segments of a request path, percent-decoded; nothing when the path is malformed or a
// segment could step out of the site or be read as something other than a plain name.
std::optional<std::vector<std::string>> pathSegments(std::string_view path) {
  // Percent-decoding runs before the split, so "%2F" also separates segments and an encoded ".."
  // is still caught below.
  if (!path.starts_with('/')) return std::nullopt;
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    // A '%' needs two characters after it: "/a%4" is refused.
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // A two-character string_view is needed so the NUL is part of the search set.
  if (decoded.find_first_of(std::string_view("\\\0", 2)) != std::string::npos) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  // Empty segments from "//" or a trailing '/' are dropped, so "/" gives no segments and maps to
  // the site root, a directory that file answers with 404.
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string seg = decoded.substr(start, end - start);
    if (seg == "." || seg == "..") return std::nullopt;
    if (!seg.empty()) out.push_back(std::move(seg));
    start = end + 1;
  }
  return out;
}

// first and last are inclusive positions, used only when kind is Part.
struct ByteRange {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  std::uint64_t first = 0, last = 0;
};

// One "bytes=" range of a file of `size` bytes. A header that is not of that form (another
// unit, several ranges, a last position before the first) is ignored and the whole file sent,
// as HTTP allows.
ByteRange byteRange(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  ByteRange r;
  if (!header.starts_with(kUnit)) return r;
  std::string_view spec = header.substr(kUnit.size());
  while (!spec.empty() && (spec.front() == ' ' || spec.front() == '\t')) spec.remove_prefix(1);
  while (!spec.empty() && (spec.back() == ' ' || spec.back() == '\t')) spec.remove_suffix(1);
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return r;
  const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // Example on a 1000-byte file: "bytes=-500" gives 500..999, and "bytes=-5000" gives 0..999.
  if (a.empty()) { // the last b bytes
    auto suffix = parseUint(b);
    if (!suffix) return r;
    // A suffix of zero, or any suffix on an empty file, selects no bytes and is answered 416.
    if (*suffix == 0 || size == 0) return {ByteRange::Unsatisfiable};
    return {ByteRange::Part, size - std::min(*suffix, size), size - 1};
  }
  auto first = parseUint(a);
  if (!first) return r;
  // Example: "bytes=100-" on 1000 bytes gives 100..999, and "bytes=0-99999" is clamped to 0..999.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = parseUint(b);
    if (!l || *l < *first) return r;
    last = std::min(*l, last);
  }
  // A first position at or past the end, including any position in an empty file, is
  // unsatisfiable.
  if (*first >= size) return {ByteRange::Unsatisfiable};
  return {ByteRange::Part, *first, last};
}

// Exactly 64 lowercase hex digits, so the id also names its file with a fixed shape.
bool isReportId(std::string_view id) {
  return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// JSON answers carry no-store so no cache keeps a report outcome.
Response jsonAnswer(int status, std::string body) {
  Response r = Response::text(status, std::move(body) + "\n", "application/json");
  r.headers.add("Cache-Control", "no-store");
  return r;
}

Response reportRefused(int status, std::string_view why) {
  return jsonAnswer(status,
                    json::ObjectWriter().field("accepted", false).field("error", why).finish());
}

Response methodNotAllowed(std::string allow) {
  Response r = Response::error(405, "Method Not Allowed");
  r.headers.add("Allow", std::move(allow));
  return r;
}

// The reports directory, owner-only when this creates it.
Result<> makeReportsDir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(pathError("mkdir", dir.parent_path(), ec));
  if (fs::create_directory(dir, ec)) fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) return fail(pathError("mkdir", dir, ec));
  return {};
}

class Service {
public:
  Service(fs::path site, fs::path reports) : site_(std::move(site)), reports_(std::move(reports)) {}

  // The diagnostics path is matched before any file lookup; other methods there get 405 with
  // Allow: POST.
  Response handle(const Request& r) const {
    const std::string_view path = r.path();
    if (path == kDiagnosticsPath) return r.method == "POST" ? report(r) : methodNotAllowed("POST");
    if (r.method != "GET" && r.method != "HEAD") return methodNotAllowed("GET, HEAD");
    return file(r, path);
  }

private:
  Response file(const Request& r, std::string_view path) const {
    auto segments = pathSegments(path);
    if (!segments) return Response::error(400, "Bad Request");
    fs::path p = site_;
    for (const auto& s : *segments) p /= pathFromUtf8(s);
    // Links are resolved, and whatever resolves outside the site is as good as missing.
    std::error_code ec;
    // canonical fails on a missing path, which is answered 404 like a path outside the site.
    const fs::path real = fs::canonical(p, ec);
    // site_ is canonical too, so the element comparison in within sees the same form on both
    // sides.
    if (ec || !within(site_, real) || !fs::is_regular_file(real, ec))
      return Response::error(404, "404 page not found");
    auto f = http::ResponseFile::open(real);
    // A file gone between the check and the open is answered 404; any other open error is answered
    // 500.
    if (!f)
      return f.error().notFound() ? Response::error(404, "404 page not found")
                                  : Response::error(500, "Internal Server Error");

    const std::uint64_t size = f->size();
    const std::string type =
        real.extension() == ".json" ? "application/json" : "application/octet-stream";
    const ByteRange range = byteRange(r.headers.get("Range"), size);
    Response res;
    switch (range.kind) {
    case ByteRange::Whole: res = Response::file(200, std::move(*f), 0, size); break;
    case ByteRange::Part:
      // The length is last-first+1: a range of 500..999 on 1000 bytes sends 500 bytes with "bytes
      // 500-999/1000".
      res = Response::file(206, std::move(*f), range.first, range.last - range.first + 1);
      res.headers.add("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                           std::to_string(range.last) + "/" + std::to_string(size));
      break;
    case ByteRange::Unsatisfiable:
      // A 416 returns at once, without the Content-Type and Accept-Ranges headers of the file
      // answers.
      res = Response::error(416, "Requested Range Not Satisfiable");
      res.headers.add("Content-Range", "bytes */" + std::to_string(size));
      return res;
    }
    res.headers.add("Content-Type", type);
    res.headers.add("Accept-Ranges", "bytes");
    return res;
  }

  Response report(const Request& r) const {
    // The server refuses larger bodies before they reach here; this keeps the rule local too.
    if (r.body.size() > kReportLimit) return reportRefused(413, "report too large");
    const std::string id = r.headers.get(kReportIdHeader);
    if (!isReportId(id)) return reportRefused(400, "missing or malformed report id");
    // The id must be the body's hash, so a resent identical report maps to the same file.
    if (hash(r.body) != id) return reportRefused(400, "report id does not match the body");
    auto doc = json::parse(r.body);
    if (!doc || !doc->isObject()) return reportRefused(400, "report is not a JSON object");
    // The reports directory is made on the first report, not at start-up.
    if (auto made = makeReportsDir(reports_); !made) return reportRefused(500, made.error().text());
    // The same report may arrive again after a lost acknowledgement: it simply replaces itself.
    if (auto w = atomicWrite(reports_ / (id + ".json"), r.body); !w)
      return reportRefused(500, w.error().text());
    return jsonAnswer(200, json::ObjectWriter().field("accepted", true).field("id", id).finish());
  }

  fs::path site_;    // canonical
  fs::path reports_; // absolute, normal, outside the site
};

} // namespace

Result<> serveSite(const ServeOptions& opts, const Context& ctx,
                   const std::function<void(std::uint16_t port)>& onListening) {
  auto port = listenPort(opts.listen);
  if (!port) return fail(port.error());
  std::error_code ec;
  // The site is canonical so that file() can compare canonical request paths against it.
  const fs::path site = fs::canonical(opts.site, ec);
  if (ec) return fail(pathError("site", opts.site, ec));
  if (!fs::is_directory(site, ec))
    return fail(pathError("site", opts.site, std::make_error_code(std::errc::not_a_directory)));
  fs::path reports = opts.reports.empty() ? site.parent_path() / "reports" : opts.reports;
  // weakly_canonical works although the reports directory may not exist yet.
  reports = fs::weakly_canonical(fs::absolute(reports, ec), ec);
  if (ec) return fail(pathError("reports", opts.reports, ec));
  // Reports inside the site would be served back to anyone through file().
  if (within(site, reports))
    return fail("reports directory " + pathString(reports) + " lies inside the site");

  http::ServerOptions so;
  so.port = *port;
  so.headerTimeout = std::chrono::seconds(10);
  so.requestTimeout = std::chrono::seconds(60);
  so.idleTimeout = std::chrono::seconds(60);
  // No write time-out: an object of hundreds of MiB to a slow reader takes as long as it takes.
  so.headerLimit = 16 * 1024;
  // The body limit equals kReportLimit, matching the check at the start of report.
  so.bodyLimit = kReportLimit;
  so.threads = 4;
  so.reuseAddress = true; // a restart on the same port need not wait for old connections
  const Service service(site, reports);
  auto server =
      http::Server::listen(so, [&service](const Request& r) { return service.handle(r); });
  if (!server) return fail(server.error());
  if (onListening) onListening(server->port());
  // Requests are handled on the server's threads; this thread only waits until ctx.sleep returns
  // false, then stops the server.
  while (ctx.sleep(std::chrono::hours(1))) {
  }
  server->stop();
  return {};
}

} // namespace varnok::release
