#pragma once
// Runs a client pack the way the engine does: opens data.zip, publishes the engine primitives
// (modules/corelib/native.lua of the pack lists them) to Lua 5.1, runs init.lua and then an
// event loop of real timers and real HTTP requests (libcurl) until the scripts ask to exit.
// Widgets are kept as property records; the trace shows every change.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "tests/stand-in-engine/trace.hpp"

struct lua_State;

namespace varnok::standin {

// A press of the person in front of the screen, made when its moment comes.
struct Action {
  enum class When { Idle, Poll, Sent, Phase };
  std::string what; // "close", "retry", "escape" or "crash"
  When when = When::Idle;
  int count = 0; // Poll: after this many answered status polls; Sent: requests sent
  std::string phase; // Phase: once a status answer has shown this phase ("NAME" or "NAME:FILE")
};

// "what@idle", "what@pollN", "what@sentN" or "what@phase:NAME", separated by commas; an error
// text when malformed.
std::vector<Action> parseActions(const std::string& text, std::string& error);

struct ScreenOptions {
  std::filesystem::path pack;   // data.zip
  std::filesystem::path home;   // settings directories of the applications
  std::filesystem::path logDir; // where the engine log goes
  std::vector<Action> actions;
  std::chrono::milliseconds watchdog{60000};
  int displayWidth = 1920;
  int displayHeight = 1080;
};

class ScreenHost {
public:
  ScreenHost(Trace& trace, ScreenOptions options);
  ~ScreenHost();
  ScreenHost(const ScreenHost&) = delete;
  ScreenHost& operator=(const ScreenHost&) = delete;

  // The engine's exit status: 0 after app_exit, 1 when the pack cannot run or a "crash"
  // action came, 3 when the watchdog ran out.
  int run();

  // Called from the Lua primitives (screen_host.cpp); public only for them.
  struct Widget {
    int parent = 0;
    std::string kind;
    std::string id;
    nlohmann::json props = nlohmann::json::object();
    std::map<std::string, int> handlers; // event -> Lua registry reference
  };
  struct Timer {
    std::chrono::steady_clock::time_point due;
    int ref = 0;
  };
  struct Transfer {
    int id = 0;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string method, url, body, response;
    int ref = 0;
    ~Transfer();
  };

  Trace& trace;
  ScreenOptions options;
  lua_State* L = nullptr;
  CURLM* multi = nullptr;
  std::map<std::string, std::string> files; // the pack, by name inside the archive
  std::vector<Widget> widgets;              // handle = index + 1; handle 1 is the root
  int focused = 1;
  std::map<int, Timer> timers;
  int nextTimer = 0;
  std::map<int, std::unique_ptr<Transfer>> transfers;
  int nextTransfer = 0;
  std::string appName;
  std::map<std::string, std::string> fonts; // name -> descriptor path
  std::map<std::string, std::string> cursors;
  struct {
    std::string title, icon;
    int x = 0, y = 0, width = 0, height = 0, minWidth = 0, minHeight = 0;
    bool maximized = false, shown = false;
  } window;
  bool exitRequested = false;
  bool crashed = false;
  int statusPolls = 0;
  std::set<std::string> phasesSeen; // phases of the status answers so far
  int sentRequests = 0;

  // A pack file by absolute path ("/x/y"), also looked up below "/data"; null when missing.
  const std::string* find(const std::string& path) const;
  // An image by its path, with or without ".png"; null unless it is a PNG of the pack.
  const std::string* findImage(const std::string& path) const;
  bool dirExists(const std::string& path) const;
  std::vector<std::string> list(const std::string& dir) const;
  std::filesystem::path userPath(const std::string& path) const; // empty when refused
  void log(const std::string& level, const std::string& text);
  void callRef(int ref, int nargs); // the function below nargs arguments on the stack
  void snapshot(const std::string& after);

private:
  bool loadPack();
  void fireTimers();
  void finishTransfers();
  void runActions();
  void press(const Action& a);
  bool shown(int handle) const;
  int exitWith(int status, const char* why);
  std::vector<Action> pending_;
  std::chrono::steady_clock::time_point deadline_;
};

} // namespace varnok::standin
