// stand-in-engine: our replacement for the game engine in tests. It behaves as the engine does
// towards game-updater (environment, working directory, exit status, HTTP calls) and runs the
// real client pack where the update screen is under test.
//
// What it does, by its environment:
//   VARNOK_UPDATE_BRIDGE set      update screen: runs init.lua of ./data.zip (the working
//                                 directory's) with the engine primitives of the pack's
//                                 corelib, real timers and real HTTP; exit status 0 when the
//                                 scripts exit.
//   VARNOK_READY_BRIDGE set       the game: POSTs {} to the address followed by "/ready", as
//                                 the game's scripts do once it is up, then exits.
//   neither, ./data.zip present   update screen without an address.
//   neither, no ./data.zip        a plain game start: exits at once.
//
// Options for tests (all optional):
//   STANDIN_TRACE=path            appends the trace to this file (below)
//   STANDIN_CRASH=N               exits with status N right after the start line of the trace
//   STANDIN_ACTIONS=list          presses on the update screen, in order, each "what@when":
//                                 what: close | retry (click the button of that id; ignored
//                                 while it is hidden), escape (the Escape key to the focused
//                                 widget), crash (exit with status 1 on the spot, no clean-up);
//                                 when: idle (nothing scheduled and no request in flight: the
//                                 screen waits for the person), pollN (once N answers to
//                                 GET .../status have been handled), sentN (once N requests
//                                 have been sent) or phase:NAME[:FILE] (once a status answer
//                                 has shown that phase, for that file). Default "when": idle.
//   STANDIN_TIMEOUT_MS=N          watchdog: exit with status 3 after N ms (default 60000)
//   STANDIN_HOME=dir              where applications keep their settings (default
//                                 ./.standin-home); the update screen's are in
//                                 dir/varnokia_launcher/config.otml
//   STANDIN_DISPLAY=WxH           the display's size (default 1920x1080)
//   STANDIN_GAME=ready|quit       the game reports that it is up (default) or exits without
//   STANDIN_HOLD_FILE=path        the game stays up until this file exists (bounded by the
//                                 watchdog)
//   STANDIN_EXIT_STATUS=N         the game's exit status (default 0)
//
// The trace has one JSON object a line, each with "ev" and "pid":
//   start    {mode: "screen"|"game"|"plain", cwd, args, update_bridge, ready_bridge} (null
//            for an unset variable)
//   app      {name, version}; log {level, text}; window {op, value}; font {name, path};
//   cursor {name, path}; cursor-set {name}; user-write {path, ok}
//   create   {w, parent, kind}; ui {w, id?, prop, value}; focus {w}
//   timer    {n, ms}; fire {n}; timer-cancel {n}
//   request  {n, method, url, headers, body}; response {n, status, body} or {n, error};
//   cancel   {n}
//   press    {target, w, ignored}; crash {}
//   state    {after, widgets: {id: {kind, prop: value...}}}: the widgets that have an id, after
//            init, after each answer or press, and at exit
//   app-exit {}; exit {status, why, timers, requests}: timers and requests still pending
//   ready    {url, status} or {url, error}: the game's report
// Engine log lines also go to <application name>.log in the working directory.

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/stand-in-engine/screen_host.hpp"
#include "tests/stand-in-engine/trace.hpp"

namespace {

using namespace varnok::standin;
using nlohmann::json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

json envOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v ? json(v) : json(nullptr);
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

std::chrono::milliseconds watchdog() {
  std::string v = env("STANDIN_TIMEOUT_MS");
  return std::chrono::milliseconds(v.empty() ? 60000 : std::atol(v.c_str()));
}

int exitStatus() {
  std::string v = env("STANDIN_EXIT_STATUS");
  return v.empty() ? 0 : std::atoi(v.c_str());
}

int runGame(Trace& trace, const std::string& bridge) {
  auto deadline = std::chrono::steady_clock::now() + watchdog();
  if (env("STANDIN_GAME") != "quit") {
    std::string url = bridge + "/ready";
    CURL* e = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK)
      trace.write({{"ev", "ready"}, {"url", url}, {"status", status}});
    else
      trace.write({{"ev", "ready"}, {"url", url}, {"error", curl_easy_strerror(rc)}});
    curl_slist_free_all(headers);
    curl_easy_cleanup(e);
  }
  std::string hold = env("STANDIN_HOLD_FILE");
  while (!hold.empty() && !std::filesystem::exists(hold)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      trace.write({{"ev", "exit"}, {"status", 3}, {"why", "watchdog"}});
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a game does not hurry
  }
  int status = exitStatus();
  trace.write({{"ev", "exit"}, {"status", status}, {"why", "game"}});
  return status;
}

int runScreen(Trace& trace, const std::filesystem::path& cwd) {
  ScreenOptions o;
  o.pack = cwd / "data.zip";
  o.home = env("STANDIN_HOME").empty() ? cwd / ".standin-home"
                                       : std::filesystem::path(env("STANDIN_HOME"));
  o.logDir = cwd;
  o.watchdog = watchdog();
  std::string error;
  o.actions = parseActions(env("STANDIN_ACTIONS"), error);
  if (!error.empty()) {
    std::fprintf(stderr, "stand-in-engine: STANDIN_ACTIONS: %s\n", error.c_str());
    return 2;
  }
  std::string display = env("STANDIN_DISPLAY");
  int w = 0, h = 0;
  if (!display.empty() && std::sscanf(display.c_str(), "%dx%d", &w, &h) == 2) {
    o.displayWidth = w;
    o.displayHeight = h;
  }
  ScreenHost host(trace, std::move(o));
  return host.run();
}

} // namespace

int main(int argc, char**) {
  Trace trace(std::getenv("STANDIN_TRACE"));
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  std::string update = env("VARNOK_UPDATE_BRIDGE"), ready = env("VARNOK_READY_BRIDGE");
  bool hasPack = std::filesystem::exists(cwd / "data.zip", ec);
  const char* mode = std::getenv("VARNOK_UPDATE_BRIDGE") || (ready.empty() && hasPack) ? "screen"
                     : !ready.empty()                                                  ? "game"
                                                                                       : "plain";
  trace.write({{"ev", "start"},
               {"mode", mode},
               {"cwd", cwd.string()},
               {"args", argc - 1},
               {"update_bridge", envOrNull("VARNOK_UPDATE_BRIDGE")},
               {"ready_bridge", envOrNull("VARNOK_READY_BRIDGE")}});
  if (!env("STANDIN_CRASH").empty()) {
    int status = std::atoi(env("STANDIN_CRASH").c_str());
    trace.write({{"ev", "exit"}, {"status", status}, {"why", "crash"}});
    return status;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 0;
  std::string m = mode;
  if (m == "screen")
    status = runScreen(trace, cwd);
  else if (m == "game")
    status = runGame(trace, ready);
  else {
    status = exitStatus();
    trace.write({{"ev", "exit"}, {"status", status}, {"why", "plain"}});
  }
  curl_global_cleanup();
  return status;
}
