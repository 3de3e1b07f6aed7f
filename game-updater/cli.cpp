/*
 * Validates the command line and the installation, builds one Engine for the installation, then
 * runs exactly one mode and, for most outcomes, ends the process. Steps run in a fixed order:
 * executable path, options, absolute root, built-in key, channel, then the HTTP client and engine.
 * After that come the checks on how options combine and the mode dispatch: diagnostics, waiting
 * for the client, migration, direct update, or bootstrap. Every failure goes through cli::fail,
 * which prints one prefixed line to standard error and exits with status 1 without unwinding.
 */
#include "game-updater/cli.hpp"
#include "game-updater/pack/client_pack.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/flags.hpp"
#include "game-updater/build_config.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"
#include "game-updater/launcher_log.hpp"
#include "game-updater/layout.hpp"
#include "game-updater/platform.hpp"

namespace varnok {

namespace fs = std::filesystem;

namespace {

// How long from-game mode waits for the client process given by wait-pid to end before failing.
constexpr std::chrono::nanoseconds kClientExitWait = std::chrono::seconds(30);
// Far more than "stable-full" with any amount of white space an editor might leave.
constexpr std::int64_t kChannelFileLimit = 64 * 1024;

// Length of the white-space character at s[i] (ASCII or Unicode space), or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  // Positions past the end read as 0, which matches no branch, so a multi-byte test near the end
  // never reads outside s.
  auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = b(i);
  // '\t'..'\r' covers tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2; // NEL, NBSP
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;   // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80) {
    unsigned t = b(i + 2); // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3; // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3; // U+3000
  return 0;
}

// Length of the white-space character that ends at s[end-1], or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  // Tries 1, 2 and 3 bytes back; for "x\xC2\xA0" with end 3, n=1 finds 0xA0 (not a start), n=2
  // finds the 2-byte NBSP and returns 2.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n)
    if (spaceAt(s, end - n) == n) return n;
  return 0;
}

Result<std::string> readChannel(const fs::path& root) {
  // An error with no code means the file exceeded kChannelFileLimit; any other error is passed on
  // unchanged.
  auto text = readFile(layout::at(root, layout::kChannelFile), kChannelFileLimit);
  if (!text) {
    if (text.error().code) return std::unexpected(text.error());
    return fail(kInvalidChannel); // too large to hold a channel name
  }
  std::string ch = trimSpace(*text);
  // Only these two names are accepted, after trimming, so "stable\r\n" is read as "stable".
  if (ch != "stable" && ch != "stable-full") return fail(kInvalidChannel);
  return ch;
}

// std::_Exit skips stdio flushing and exit handlers, so buffered output is flushed by hand first.
[[noreturn]] void exitWith(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Never returns: a failed update is logged, reported with phase "update" and followed by a
// diagnostics send before exiting 1; otherwise it exits 0, after starting the engine program
// detached with the updated directory unless checkOnly.
void directUpdate(const Engine& engine, bool checkOnly) {
  auto dir = engine.update();
  if (!dir) {
    appendLog(engine.Root, dir.error().message);
    Progress stage;
    stage.Phase = "update";
    engine.reportUpdateError(dir.error(), stage);
    engine.sendDiagnostics();
    cli::fail(dir.error());
  }
  if (checkOnly) exitWith(0);
  fs::path program = layout::at(engine.Root, layout::kEngineDir) / layout::kEngineProgram;
  if (auto r = startDetached(program, *dir, currentEnvironment()); !r) cli::fail(r.error());
  exitWith(0);
}

} // namespace

std::string trimSpace(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    std::size_t n = spaceAt(s.substr(0, end), begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t n = spaceBefore(s.substr(0, end), end);
    // Stops when removing a trailing space character would reach into the part already trimmed
    // from the front.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

void cli::fail(const Error& err) {
  std::string line = std::string(kFailurePrefix) + " " + err.message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  exitWith(1);
}

int runUpdater(const std::vector<std::string>& args) {
  // 1. The running program's path: the default installation directory is where it lives.
  auto self = executablePath();
  if (!self) cli::fail(self.error());

  // 2. Options.
  std::string install = pathString(self->parent_path());
  bool checkOnly = false, migrate = false, fromGame = false, diagnostics = false;
  std::string profile;
  std::uint32_t waitPid = 0;
  FlagSet flags(pathString(self->filename()));
  flags.text("install", &install, "installation directory");
  flags.flag("check-only", &checkOnly, "update without opening game");
  flags.flag("migrate", &migrate, "install this signed bootstrap in an existing installation");
  flags.flag("from-game", &fromGame, "update after an in-game version check");
  flags.flag("diagnostics", &diagnostics, "collect and send queued client diagnostics");
  flags.text("profile", &profile, "client diagnostics profile directory");
  flags.uint32("wait-pid", &waitPid, "client process to wait for before updating");
  std::string diag;
  // Help prints the usage text and exits 0; a parse error prints its text and exits 2.
  switch (flags.parse(args, diag)) {
  case FlagSet::Outcome::Ok: break;
  case FlagSet::Outcome::Help: std::fputs(diag.c_str(), stderr); return 0;
  case FlagSet::Outcome::Error: std::fputs(diag.c_str(), stderr); return 2;
  }

  // 3. The installation root, absolute.
  std::error_code ec;
  fs::path root = fs::absolute(pathFromUtf8(install), ec);
  if (ec) cli::fail(pathError("abs", pathFromUtf8(install), ec));
  root = root.lexically_normal();
  // Drops a trailing separator left by normalisation (empty filename), but not from a bare root
  // such as "/".
  if (root.has_relative_path() && root.filename().empty()) root = root.parent_path();

  // 4. The built-in key.
  auto key = base64Decode(build::kUpdatePublicKey);
  // The key must decode to exactly 32 bytes, the number copied into engine.Key below.
  if (!key || key->size() != 32) cli::fail(Error(kInvalidPublicKey));

  // 5. The channel.
  auto channel = readChannel(root);
  if (!channel) cli::fail(channel.error());

  // 6. The engine record, sharing the one HTTP client of the process.
  auto client = HttpClient::create();
  if (!client) cli::fail(client.error());
  Engine engine;
  engine.Root = root;
  engine.Origin = build::kOrigin;
  engine.Channel = *channel;
  std::copy(key->begin(), key->end(), engine.Key.begin());
  engine.Client = *client;

  // Diagnostics mode returns before the profile, from-game and wait-pid checks that follow.
  if (diagnostics) {
    if (auto h = engine.verifiedHelper(); !h) cli::fail(h.error());
    engine.collectDiagnostics(profile);
    engine.sendDiagnostics();
    return 0;
  }
  if (!profile.empty()) cli::fail(Error(kProfileNeedsDiagnostics));
  // from-game needs a nonzero pid and a verified helper before it waits for the client to exit;
  // wait-pid alone is rejected.
  if (fromGame) {
    if (waitPid == 0) cli::fail(Error(kInvalidClientProcess));
    if (auto h = engine.verifiedHelper(); !h) cli::fail(h.error());
    if (auto w = waitForProcess(waitPid, kClientExitWait); !w) cli::fail(w.error());
  } else if (waitPid != 0) {
    cli::fail(Error(kWaitPidNeedsFromGame));
  }
  if (migrate) {
    if (auto r = engine.migrate(); !r) cli::fail(r.error());
    return 0;
  }
  // With no client pack built in, or with check-only, the update runs directly; otherwise
  // bootstrap runs and shows any failure before exiting.
  if (checkOnly || clientPack().empty()) {
    directUpdate(engine, checkOnly);
    return 0;
  }
  if (auto r = engine.bootstrap(); !r) {
    showFailure(r.error());
    cli::fail(r.error());
  }
  return 0;
}

} // namespace varnok
