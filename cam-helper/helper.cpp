/*
 * Turns each loopback HTTP request into a checked Request and passes it to the helper's command,
 * and runs the program around that service. Start-up makes the root absolute and private, takes
 * its lock and recovers sessions before anything listens. The bridge file with port and token is
 * written only once the server listens. The main thread then only polls idle(), and shutdown
 * undoes start-up in reverse.
 */
#include "cam-helper/helper.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <thread>

#include "cam-helper/platform.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/flags.hpp"
#include "common/json.hpp"

namespace varnok::cam {

namespace fs = std::filesystem;

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of the text ends, found without parsing it (the parser checks it
// afterwards). `more` says the body went on past the text, so a number or literal that runs to
// the text's end may not be complete.
std::optional<std::size_t> firstValueEnd(std::string_view text, bool more) {
  std::size_t i = 0;
  while (i < text.size() && jsonSpace(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  const char first = text[i];
  // Containers and strings are scanned by depth, with quotes tracked so brackets inside strings do
  // not count: for ` {"a":[1]}` depth runs 1, 2, 1, 0 and the result is 10.
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (inString) {
        // A backslash skips the next character, so an escaped quote does not end the string.
        if (c == '\\')
          ++i;
        else if (c == '"') {
          inString = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return std::nullopt;
  }
  for (; i < text.size(); ++i)
    if (jsonSpace(text[i]) || std::string_view(",:[]{}\"").find(text[i]) != std::string_view::npos)
      return i;
  // A number or literal ends at whitespace or punctuation (`42,` gives 2). If it runs to the
  // text's end while the body goes on, `42` may be the start of `420`, so there is no end yet.
  if (more) return std::nullopt;
  return text.size();
}

// Builds a local vector and assigns out only on success, so one bad element, such as -1 or
// 4294967296, fails the whole key and leaves out as it was.
Result<> decodeKey(const json::Value& v, std::vector<std::uint32_t>& out) {
  if (v.kind != json::Value::Kind::Array)
    return fail(json::typeError(v, "Request.key", "[]uint32"));
  std::vector<std::uint32_t> key;
  for (const auto& item : v.items) {
    if (item.kind == json::Value::Kind::Null) { // null leaves the element zero
      key.push_back(0);
      continue;
    }
    if (item.kind != json::Value::Kind::Int || item.i < 0 ||
        item.i > std::numeric_limits<std::uint32_t>::max())
      return fail(json::typeError(item, "Request.key", "uint32"));
    key.push_back(static_cast<std::uint32_t>(item.i));
  }
  out = std::move(key);
  return {};
}

// Takes any JSON number as a double and rejects a non-finite result; out changes only on success.
Result<> decodeSpeed(const json::Value& v, double& out) {
  double d = 0;
  switch (v.kind) {
  case json::Value::Kind::Int: d = static_cast<double>(v.i); break;
  case json::Value::Kind::Uint: d = static_cast<double>(v.u); break;
  case json::Value::Kind::Float: d = v.f; break;
  default: return fail(json::typeError(v, "Request.speed", "float64"));
  }
  if (!std::isfinite(d)) return fail(json::typeError(v, "Request.speed", "float64"));
  out = d;
  return {};
}

// Command errors also go out as 200; the body's field tells them apart.
http::Response jsonAnswer(std::string body) {
  http::Response res;
  res.status = 200;
  res.headers.add("Content-Type", "application/json");
  res.headers.add("Cache-Control", "no-store");
  body += '\n';
  res.body = std::move(body);
  return res;
}

void printError(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

} // namespace

std::string randomID() {
  std::array<std::uint8_t, 16> raw{};
  randomBytes(raw);
  return hexEncode(raw);
}

std::string bridgeJSON(const Bridge& b) {
  return json::ObjectWriter()
      .field("port", static_cast<std::int64_t>(b.Port))
      .field("token", b.Token)
      .finish();
}

// Only the first 8192 bytes count: a 9000-byte body whose value ends at byte 120 parses those 120
// bytes, while one still open at byte 8192 fails.
Result<Request> decodeRequest(std::string_view body) {
  const std::string_view head = body.substr(0, kMaxRequestBody);
  const auto end = firstValueEnd(head, body.size() > head.size());
  if (!end)
    return fail("json: the request does not end within " + std::to_string(kMaxRequestBody) +
                " bytes");
  auto v = json::parse(head.substr(0, *end));
  if (!v) return fail(v.error());
  Request r;
  json::Binder b("Request");
  b.field("token", r.Token)
      .field("client", r.Client)
      .field("command", r.Command)
      .field("id", r.ID)
      .custom("session", [&r](const json::Value& s) { return decodeSession(s, r.Session); })
      .custom("key", [&r](const json::Value& k) { return decodeKey(k, r.Key); })
      .custom("speed", [&r](const json::Value& s) { return decodeSpeed(s, r.Speed); })
      .field("seconds", r.Seconds)
      .field("paused", r.Paused);
  if (auto d = b.decode(*v); !d) return fail(d.error());
  return r;
}

Helper::Helper(fs::path rootDir, std::string accessToken)
    : root(std::move(rootDir)), token(std::move(accessToken)),
      last(std::chrono::steady_clock::now()) {}

// The order fixes the status: 405 for a non-POST, then 400 for an undecodable body before the
// token is even looked at, 401 for a wrong token, and 400 for a client name that is empty or over
// 64 bytes.
http::Response Helper::serve(const http::Request& req) {
  if (req.method != "POST") return http::Response::error(405, kPostRequired);
  auto r = decodeRequest(req.body);
  if (!r) return http::Response::error(400, kInvalidRequest);
  if (!constantTimeEqual(r->Token, token)) return http::Response::error(401, kUnauthorized);
  if (r->Client.empty() || r->Client.size() > kMaxClientName)
    return http::Response::error(400, kInvalidClient);
  auto result = command(*r);
  if (!result)
    return jsonAnswer(json::ObjectWriter().field("error", result.error().text()).finish());
  return jsonAnswer(json::ObjectWriter().raw("data", *result).finish());
}

std::chrono::steady_clock::duration Helper::idle() {
  std::lock_guard hold(mu);
  return std::chrono::steady_clock::now() - last;
}

void Helper::closeReplays() {
  std::lock_guard hold(mu);
  for (auto& [client, playback] : players) playback->close();
}

int runHelper(const std::vector<std::string>& args) {
  std::string rootFlag, bridgeFlag;
  FlagSet flags("cam-helper");
  flags.text("root", &rootFlag, "private records directory");
  flags.text("bridge", &bridgeFlag, "bridge filename");
  std::string diag;
  switch (flags.parse(args, diag)) {
  case FlagSet::Outcome::Ok: break;
  case FlagSet::Outcome::Help: std::fputs(diag.c_str(), stderr); return 0;
  case FlagSet::Outcome::Error: std::fputs(diag.c_str(), stderr); return 2;
  }
  // Any --bridge other than cam-bridge.json, or no --root, exits with status 1.
  if (rootFlag.empty() || bridgeFlag != kBridgeName) {
    printError(kInvalidPaths);
    return 1;
  }

  std::error_code ec;
  const fs::path root = fs::absolute(pathFromUtf8(rootFlag), ec);
  if (ec) {
    printError(pathError("abs", pathFromUtf8(rootFlag), ec).text());
    return 2;
  }
  if (auto r = makePrivateDirs(root); !r) {
    printError(r.error().text());
    return 2;
  }
  // Another helper owns the directory (or it cannot be locked): that one serves the engine.
  auto lock = lockRoot(root);
  if (!lock) return 0;
  // Recovery runs only under the lock, so two helpers never repair one directory at once.
  if (auto r = recoverSessions(root); !r) {
    printError(r.error().text());
    return 1;
  }

  const std::string token = randomID();
  Helper helper(root, token);
  http::ServerOptions options;
  options.requestTimeout = std::chrono::seconds(5);
  options.headerTimeout = std::chrono::seconds(3);
  options.writeTimeout = std::chrono::seconds(10);
  options.idleTimeout = std::chrono::seconds(10);
  options.headerLimit = 8192;
  // Only the first kMaxRequestBody bytes are decoded, but a body that goes on after a complete
  // value is still a valid request; the server reads bodies whole, so it may take more.
  options.bodyLimit = 64 * 1024;
  auto server =
      http::Server::listen(options, [&helper](const http::Request& r) { return helper.serve(r); });
  if (!server) {
    printError(server.error().text());
    return 2;
  }
  const fs::path bridgePath = root / kBridgeName;
  // The port is known only after listen; writeWhole lets the engine see the old bridge file or the
  // new one, never a mix.
  if (auto r = writeWhole(bridgePath, bridgeJSON({server->port(), token})); !r) {
    printError(r.error().text());
    return 2;
  }

  // Checked every 5 s against a 30 s limit, so the helper ends about 30 to 35 s after the last
  // command began.
  while (true) {
    std::this_thread::sleep_for(kIdleCheck);
    if (helper.idle() > kIdleLimit) break;
  }

  // With the server stopped, no command runs during teardown. The bridge file goes before the
  // lock, so a helper that takes the lock next cannot lose its new bridge file to this remove,
  // whose failure is ignored.
  server->stop();
  helper.closeReplays();
  fs::remove(bridgePath, ec);
  lock->release();
  return 0;
}

} // namespace varnok::cam
