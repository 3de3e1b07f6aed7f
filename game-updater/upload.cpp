/*
 * Delivers queued diagnostic reports to the configured origin. Engine::sendDiagnostics takes the
 * upload lock and walks the pending directory in name order. It sends each report whose name, less
 * ".json", equals the hash of its content, one POST at a time under a watchdog timer. A file is
 * removed only after a 200 reply whose first JSON object acknowledges its id, and the first
 * failure ends the pass with the rest left pending. uploadOriginAllowed, built on urlHost, decides
 * whether anything is sent.
 */
#include "game-updater/upload.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/context.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/timer.hpp"
#include "game-updater/diagnostics_queue.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"
#include "game-updater/launcher_log.hpp"
#include "game-updater/layout.hpp"
#include "game-updater/platform.hpp"

namespace varnok {

namespace fs = std::filesystem;

namespace {

// Exactly 64 lowercase hex digits; uppercase digits make the name no report id.
bool reportId(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The host of a URL's authority without user information, port or IPv6 brackets; nothing when
// the text is not a URL with a scheme and a well-formed authority.
std::optional<std::string_view> urlHost(std::string_view url, std::string_view& scheme) {
  // A space, control character or DEL anywhere means the text is not taken as a URL.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return std::nullopt;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  // With no "//" there is no authority; the result is an empty host, not nothing.
  if (!rest.starts_with("//")) return std::string_view();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information ends at the last '@', so "a@b@host:1" leaves "host:1".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c);
  }
  // The port keeps its leading colon, so the digit check starts one past it; a bare "host:"
  // passes.
  if (!port.empty() &&
      !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return host;
}

// The position just past the first JSON object of the text, when the text starts (after
// white space) with one that is complete.
std::optional<std::size_t> firstObjectEnd(std::string_view s) {
  std::size_t i = s.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || s[i] != '{') return std::nullopt;
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if ((c == '}' || c == ']') && --depth == 0)
      return i + 1;
  }
  return std::nullopt;
}

} // namespace

bool uploadOriginAllowed(std::string_view origin) {
  std::string_view scheme;
  auto host = urlHost(origin, scheme);
  if (!host) return false;
  // Scheme names are case-insensitive; host names here are compared as written.
  std::string lower(scheme);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "https" || *host == "127.0.0.1" || *host == "localhost";
}

bool acknowledges(std::string_view prefix, std::string_view id) {
  auto end = firstObjectEnd(prefix);
  if (!end) return false;
  // Only the first object is parsed, so bytes after it in a cut-off prefix do not matter.
  auto doc = json::parse(prefix.substr(0, *end));
  if (!doc) return false;
  bool accepted = false;
  std::string ackId;
  json::Binder b("acknowledgement");
  b.field("accepted", accepted).field("id", ackId);
  return b.decode(*doc).has_value() && accepted && ackId == id;
}

void Engine::sendDiagnostics() const {
  // With no allowed origin or no client, the pass ends quietly and every report stays pending.
  if (!uploadOriginAllowed(Origin) || !Client) return;
  const fs::path dir = layout::at(Root, layout::kDiagnosticsDir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  auto held = lock(layout::lockName(Root, layout::kUploadLock));
  // Another pass holding the upload lock past the lock wait makes this one end without sending.
  if (!held) return;

  std::vector<std::string> names;
  for (fs::directory_iterator it(dir / "pending", ec), end; !ec && it != end; it.increment(ec))
    names.push_back(pathString(it->path().filename()));
  // A listing error, such as a missing pending directory, drops every name, so nothing is sent.
  if (ec) names.clear();
  std::sort(names.begin(), names.end());

  const std::chrono::nanoseconds watchdog =
      IdleTimeout > std::chrono::nanoseconds::zero() ? IdleTimeout : kUploadWatchdog;
  std::size_t delivered = 0;
  for (const std::string& name : names) {
    const std::string id = name.ends_with(".json") ? name.substr(0, name.size() - 5) : name;
    if (!reportId(id)) continue;
    const fs::path file = dir / "pending" / pathFromUtf8(name);
    auto body = safeFile(file, static_cast<std::int64_t>(kReportLimit));
    // An unreadable file, or one whose content does not hash to its name, is skipped and left in
    // place.
    if (!body || hash(*body) != id) continue;

    // Each request has its own context, never tied to the update run's: a report is worth
    // delivering even when the run that made it was cancelled.
    auto scope = ::varnok::Context::withCancel(::varnok::Context());
    const ::varnok::Context ctx = scope.first;
    const CancelFunc cancel = scope.second;
    // The timer cancels the request with kUploadStalled unless it is reset within the watchdog.
    // The reset comes after the body is sent and after each chunk read.
    Timer timer(watchdog, [cancel] { cancel(Error(kUploadStalled)); });
    HttpRequest req;
    req.method = "POST";
    req.url = Origin + kReportPath;
    req.headers = {{"Content-Type", "application/json"}, {kReportIdHeader, id}};
    req.body = std::move(*body);
    req.followRedirects = false;
    req.onBodySent = [&timer, watchdog] { timer.reset(watchdog); };

    auto resp = Client->send(req, ctx);
    if (!resp) {
      // The context's cause is preferred, so a watchdog stop is logged as a stall and not as the
      // transport error it causes.
      const Error err = ctx.cause().value_or(resp.error());
      timer.stop();
      cancel();
      appendLog(Root, "diagnostic_upload_pending " + redactLog(err.message));
      return;
    }
    std::string prefix;
    char buf[kAckLimit];
    // At most kAckLimit bytes are read, each read asking only for the room left; the rest of the
    // body is never read.
    while (prefix.size() < kAckLimit) {
      auto n = resp->read(std::span<char>(buf, kAckLimit - prefix.size()));
      if (!n || *n == 0) break;
      prefix.append(buf, *n);
      timer.reset(watchdog);
    }
    resp->close();
    timer.stop();
    cancel();

    // A non-200 reply or a missing acknowledgement keeps the file and ends the pass.
    if (resp->status != 200 || !acknowledges(prefix, id)) {
      appendLog(Root, "diagnostic_upload_pending HTTP=" + std::to_string(resp->status));
      return;
    }
    fs::remove(file, ec);
    appendLog(Root, "diagnostic_delivered id=" + id);
    // A pass delivers at most kUploadsPerPass reports; the rest wait for a later pass.
    if (++delivered == kUploadsPerPass) return;
  }
}

} // namespace varnok
