// varnok-release: makes and checks what the updater consumes, and serves it on loopback.
//   keygen  --out FILE
//   publish --site DIR --channel stable|stable-full --version V --key FILE --client DIR
//   verify  --site DIR --channel C --public-key KEY
//   serve   --site DIR --listen 127.0.0.1:PORT [--reports DIR]
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/flags.hpp"
#include "tools/varnok-release/keys.hpp"
#include "tools/varnok-release/publish.hpp"
#include "tools/varnok-release/serve.hpp"
#include "tools/varnok-release/verify_site.hpp"

namespace {

using namespace varnok;
using namespace varnok::release;

// Printed to stderr with status 2 when no command is given, and to stdout with status 0 for a help
// request.
constexpr const char kUsage[] =
    "usage: varnok-release <command> [options]\n"
    "  keygen  --out FILE\n"
    "  publish --site DIR --channel stable|stable-full --version V --key FILE --client DIR\n"
    "  verify  --site DIR --channel C --public-key KEY\n"
    "  serve   --site DIR --listen 127.0.0.1:PORT [--reports DIR]\n";

// Every command reports a runtime failure through here, with exit status 1, unlike the status 2
// used for usage errors.
int failed(const std::string& what) {
  std::fprintf(stderr, "varnok-release: %s\n", what.c_str());
  return 1;
}

// Parses a command's options; -1 when parsing went on fine, else the exit status.
int parse(FlagSet& flags, const std::vector<std::string>& args,
          std::initializer_list<std::pair<const char*, const std::string*>> required) {
  std::string diag;
  // For a help request, diag holds the help text and the exit status is 0; for a bad flag, it
  // holds the message and the status is 2.
  switch (flags.parse(args, diag)) {
  case FlagSet::Outcome::Help: std::fputs(diag.c_str(), stderr); return 0;
  case FlagSet::Outcome::Error: std::fputs(diag.c_str(), stderr); return 2;
  case FlagSet::Outcome::Ok: break;
  }
  // No command takes positional arguments, so any leftover argument is a usage error.
  if (!flags.rest().empty()) {
    std::fprintf(stderr, "unexpected argument %s\n%s", flags.rest().front().c_str(),
                 flags.usage().c_str());
    return 2;
  }
  // Each pair names a flag and the string it fills; an empty string counts as missing, so a flag
  // given an explicitly empty value is rejected too.
  for (const auto& [name, value] : required)
    if (value->empty()) {
      std::fprintf(stderr, "-%s is required\n%s", name, flags.usage().c_str());
      return 2;
    }
  // Callers test rc >= 0, so -1 is the only value that lets the command go on.
  return -1;
}

int keygen(const std::vector<std::string>& args) {
  std::string out;
  FlagSet flags("varnok-release keygen");
  flags.text("out", &out, "file for the new private key (created, mode 0600)");
  if (int rc = parse(flags, args, {{"out", &out}}); rc >= 0) return rc;
  auto pub = generateKey(out);
  if (!pub) return failed(pub.error().text());
  // Only the public key goes to stdout, so it can be captured on its own.
  std::printf("%s\n", pub->c_str());
  return 0;
}

int publishCommand(const std::vector<std::string>& args) {
  PublishOptions o;
  std::string site, key, client;
  FlagSet flags("varnok-release publish");
  flags.text("site", &site, "site directory to publish into");
  flags.text("channel", &o.channel, "update channel: stable or stable-full");
  flags.text("version", &o.version, "release version");
  flags.text("key", &key, "private key file (from keygen)");
  flags.text("client", &client, "client tree to publish");
  if (int rc = parse(flags, args,
                     {{"site", &site},
                      {"channel", &o.channel},
                      {"version", &o.version},
                      {"key", &key},
                      {"client", &client}});
      rc >= 0)
    return rc;
  o.site = site;
  o.key = key;
  o.client = client;
  ProgressDisplay progress;
  auto sum = publish(o, progress);
  if (!sum) return failed(sum.error().text());
  // The counts are cast to long long to match the %lld conversions whatever their declared types.
  std::printf("published %s on channel %s: %lld files, %lld bytes; %lld new objects, %lld new "
              "patches, %lld patches listed\npackaged release: %s\n",
              o.version.c_str(), o.channel.c_str(), static_cast<long long>(sum->files),
              static_cast<long long>(sum->bytes), static_cast<long long>(sum->objectsWritten),
              static_cast<long long>(sum->patchesWritten), static_cast<long long>(sum->deltas),
              sum->packaged.string().c_str());
  return 0;
}

int verifyCommand(const std::vector<std::string>& args) {
  std::string site, channel, keyText;
  FlagSet flags("varnok-release verify");
  flags.text("site", &site, "site directory");
  flags.text("channel", &channel, "update channel: stable or stable-full");
  flags.text("public-key", &keyText, "public key in Base64 (44 characters)");
  if (int rc =
          parse(flags, args, {{"site", &site}, {"channel", &channel}, {"public-key", &keyText}});
      rc >= 0)
    return rc;
  // The key is parsed before the site is touched, so a malformed key fails without reading
  // anything.
  auto key = parsePublicKey(keyText);
  if (!key) return failed(key.error().text());
  ProgressDisplay progress;
  auto report = verifySite(Site{site}, channel, *key, progress);
  if (!report) return failed(report.error().text());
  // Every problem is listed on stdout before the run fails with their count.
  for (const auto& p : report->problems) std::printf("%s\n", p.c_str());
  if (!report->problems.empty())
    return failed(std::to_string(report->problems.size()) + " problems in release " +
                  report->version);
  std::printf("ok: release %s on channel %s, %lld files, %lld patches\n", report->version.c_str(),
              channel.c_str(), static_cast<long long>(report->files),
              static_cast<long long>(report->patches));
  return 0;
}

int serveCommand(const std::vector<std::string>& args) {
  ServeOptions o;
  std::string site, reports;
  FlagSet flags("varnok-release serve");
  flags.text("site", &site, "site directory to serve");
  flags.text("listen", &o.listen, "loopback address, 127.0.0.1:PORT (port 0: any free port)");
  flags.text("reports", &reports, "directory for received diagnostic reports");
  // Only site and listen are required; reports stays empty when not given.
  if (int rc = parse(flags, args, {{"site", &site}, {"listen", &o.listen}}); rc >= 0) return rc;
  o.site = site;
  o.reports = reports;

  // SIGINT and SIGTERM end the service: blocked here (and so in every thread started later),
  // taken by one waiting thread that cancels the context. SIGUSR2 only releases that thread
  // when the service ends on its own.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR2);
  // With the signals blocked in every thread, their default action never ends the process and
  // sigwait in the waiter receives them instead.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto [ctx, cancel] = Context::withCancel(Context());
  // stop is captured by reference; it is declared before the jthread, so it outlives the thread,
  // which is joined when the jthread is destroyed.
  std::jthread waiter([&stop, cancel = cancel] {
    int sig = 0;
    sigwait(&stop, &sig);
    // SIGUSR2 only wakes the thread, so a normal end of service does not record a cancellation
    // error.
    if (sig != SIGUSR2) cancel(Error("stopped by signal " + std::to_string(sig)));
  });
  auto r = serveSite(o, ctx, [&](std::uint16_t port) {
    // The port is printed as reported by the callback, which gives the real port when 0 was asked
    // for; the flush makes the line visible at once through a pipe.
    std::printf("serving %s on http://127.0.0.1:%u\n", site.c_str(), port);
    std::fflush(stdout);
  });
  // Wakes the waiter after serveSite returns, so that joining the jthread at scope end does not
  // block on a signal that never comes.
  pthread_kill(waiter.native_handle(), SIGUSR2);
  if (!r) return failed(r.error().text());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string cmd = args.front();
  args.erase(args.begin());
  if (cmd == "keygen") return keygen(args);
  if (cmd == "publish") return publishCommand(args);
  if (cmd == "verify") return verifyCommand(args);
  if (cmd == "serve") return serveCommand(args);
  // Help spellings are checked only after the real commands, and they exit with status 0 after
  // printing to stdout.
  if (cmd == "-h" || cmd == "-help" || cmd == "--help" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // An unknown command is a usage error, status 2, with the usage text.
  std::fprintf(stderr, "unknown command %s\n%s", cmd.c_str(), kUsage);
  return 2;
}
