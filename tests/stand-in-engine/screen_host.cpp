/*
 * Loads every file of the pack into memory, runs init.lua in a fresh Lua state whose primitives
 * are bound to this host, then loops until the scripts ask to exit, a crash action comes or the
 * watchdog runs out. Each turn fires due timers, advances libcurl's multi handle, hands finished
 * transfers to their Lua callbacks and then presses the scripted actions whose moment has come.
 * The loop then sleeps in curl_multi_poll until the next timer, for at most 200 ms. Lua callbacks
 * are held as registry references and released right after their single call. Widget snapshots
 * follow init, each answer, each press and the exit.
 */
#include "tests/stand-in-engine/screen_host.hpp"

#include "tests/stand-in-engine/primitives.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "common/zip.hpp"

namespace varnok::standin {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// 32 << 20 is 33554432 bytes (32 MiB), passed to readAll as the size limit for any single entry.
constexpr std::uint64_t kMaxEntry = 32u << 20; // no file of a pack is larger

// Needs more than eight bytes plus the fixed eight-byte signature at the start, so data that is
// only the signature is not taken as an image.
bool isPng(const std::string& data) {
  return data.size() > 8 && std::memcmp(data.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
}

} // namespace

// Items are split on commas, and empty items are skipped, so "close,,retry" and a trailing comma
// are accepted. The part before '@' must be one of the four known actions, and an item without '@'
// is due at idle. The first bad item returns an empty list and sets error, so no action of a
// malformed list ever runs.
std::vector<Action> parseActions(const std::string& text, std::string& error) {
  std::vector<Action> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (item.empty()) continue;
    auto at = item.find('@');
    Action a;
    a.what = item.substr(0, at);
    // With no '@', substr(0, npos) keeps the whole item as the action name.
    std::string when = at == std::string::npos ? "idle" : item.substr(at + 1);
    static const std::set<std::string> known{"close", "retry", "escape", "crash"};
    if (!known.count(a.what)) {
      error = "unknown action " + a.what;
      return {};
    }
    if (when == "idle") {
      a.when = Action::When::Idle;
    } else if (when.rfind("phase:", 0) == 0 && when.size() > 6) {
      // Everything after "phase:" is kept, colons included, so "phase:downloading:world.otbm"
      // matches the "NAME:FILE" entries that finishTransfers adds to phasesSeen. A bare "phase:"
      // is refused by the size check.
      a.when = Action::When::Phase;
      a.phase = when.substr(6);
    } else if ((when.rfind("poll", 0) == 0 || when.rfind("sent", 0) == 0) && when.size() > 4 &&
               when.find_first_not_of("0123456789", 4) == std::string::npos) {
      // The first letter tells the two prefixes apart, and atoi reads the digits after the
      // four-letter prefix: "sent3" gives Sent with count 3. "poll" alone and "poll3x" fail the
      // checks above.
      a.when = when[0] == 'p' ? Action::When::Poll : Action::When::Sent;
      a.count = std::atoi(when.c_str() + 4);
    } else {
      error = "unknown moment " + when;
      return {};
    }
    out.push_back(a);
  }
  return out;
}

// Frees only the easy handle and the header list, without detaching the easy handle from the multi
// handle, so callers detach it first (finishTransfers and ~ScreenHost do).
ScreenHost::Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  if (headers) curl_slist_free_all(headers);
}

// The actions are copied into pending_, which runActions consumes from the front. The root widget
// is pushed first, so it gets handle 1 (handle = index + 1). Its parent 0 ends the upward walk in
// shown().
ScreenHost::ScreenHost(Trace& t, ScreenOptions o)
    : trace(t), options(std::move(o)), pending_(options.actions) {
  widgets.push_back(Widget{0, "widget", "", json::object(), {}});
  multi = curl_multi_init();
}

// Each easy handle is detached before clearing the map destroys its Transfer and cleans the handle
// up. The Lua state is closed before the multi handle is cleaned up.
ScreenHost::~ScreenHost() {
  for (auto& [id, t] : transfers) curl_multi_remove_handle(multi, t->easy);
  transfers.clear();
  if (L) lua_close(L);
  curl_multi_cleanup(multi);
}

// Leading slashes are stripped, then the name is tried as given and then under "data/":
// "/images/x.png" finds "images/x.png" if present, else "data/images/x.png". The result points
// into files.
const std::string* ScreenHost::find(const std::string& path) const {
  std::string rel = path;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  for (const std::string& name : {rel, "data/" + rel}) {
    auto it = files.find(name);
    if (it != files.end()) return &it->second;
  }
  return nullptr;
}

// The path is tried unchanged and then with ".png" appended, returning the first that exists and
// passes isPng. So "/images/clienticon" reaches "data/images/clienticon.png" through find's
// "data/" fallback.
const std::string* ScreenHost::findImage(const std::string& path) const {
  for (const std::string& p : {path, path + ".png"}) {
    const std::string* data = find(p);
    if (data && isPng(*data)) return data;
  }
  return nullptr;
}

// A directory exists only when list finds something below it, so a path naming a file, or nothing,
// counts as missing.
bool ScreenHost::dirExists(const std::string& path) const { return !list(path).empty(); }

// Slashes are stripped at both ends, then the first component below the prefix is gathered,
// deduplicated and sorted by the set: files "a/b/c" and "a/d" listed as "/a/" give {"b", "d"}. The
// plain name wins, and "data/" is tried only when it yields nothing. An empty dir lists the top
// level of the archive.
std::vector<std::string> ScreenHost::list(const std::string& dir) const {
  std::string rel = dir;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  for (const std::string& base : {rel, "data/" + rel}) {
    std::string prefix = base.empty() ? "" : base + "/";
    std::set<std::string> names;
    for (const auto& [name, data] : files) {
      if (name.rfind(prefix, 0) != 0) continue;
      std::string rest = name.substr(prefix.size());
      names.insert(rest.substr(0, rest.find('/')));
    }
    if (!names.empty()) return {names.begin(), names.end()};
  }
  return {};
}

// Returns empty when no application name is set yet, or when the path does not start with '/' or
// contains ".." or a backslash. Otherwise "/config.otml" maps to home/appName/config.otml.
std::filesystem::path ScreenHost::userPath(const std::string& path) const {
  if (appName.empty() || path.empty() || path.front() != '/' ||
      path.find("..") != std::string::npos || path.find('\\') != std::string::npos)
    return {};
  return options.home / appName / path.substr(1);
}

// The line goes to the trace and is appended, with the level upper-cased ("error" becomes "ERROR:
// ..."), to appName.log in logDir, or to engine.log before the scripts name the application. The
// file is reopened on every call.
void ScreenHost::log(const std::string& level, const std::string& text) {
  trace.write({{"ev", "log"}, {"level", level}, {"text", text}});
  std::string upper = level;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::ofstream out(options.logDir / ((appName.empty() ? "engine" : appName) + ".log"),
                    std::ios::app);
  out << upper << ": " << text << "\n";
}

// With base just below the arguments, the handler goes to base+1 and the function to base+2,
// giving handler, function, args. lua_pcall consumes the function and arguments and uses base+1 as
// its message handler, so a Lua error becomes a logged traceback instead of propagating into C++.
// The final pop leaves the stack as it was before the arguments were pushed.
void ScreenHost::callRef(int ref, int nargs) {
  // Stack: arguments only. Put the handler and the function below them.
  int base = lua_gettop(L) - nargs;
  lua_pushcfunction(L, traceback);
  lua_insert(L, base + 1);
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
  lua_insert(L, base + 2);
  if (lua_pcall(L, nargs, 0, base + 1) != 0) {
    std::string err = toString(L, -1);
    lua_pop(L, 1);
    log("error", err);
  }
  lua_pop(L, 1); // the handler
}

// Only widgets with a non-empty id appear, keyed by id, so the root and unnamed widgets never
// show. Each entry is the props plus "kind", which overwrites any prop of that name.
void ScreenHost::snapshot(const std::string& after) {
  json state = json::object();
  for (const auto& w : widgets) {
    if (w.id.empty()) continue;
    json entry = w.props;
    entry["kind"] = w.kind;
    state[w.id] = std::move(entry);
  }
  trace.write({{"ev", "state"}, {"after", after}, {"widgets", std::move(state)}});
}

// Names ending in '/' are directory entries and are skipped. Every other entry is stored whole
// under its archive name. The first entry that cannot be read logs an error and stops the load,
// keeping the files read so far.
bool ScreenHost::loadPack() {
  auto zip = ZipReader::open(options.pack);
  if (!zip) {
    log("error", "cannot open the pack: " + zip.error().text());
    return false;
  }
  for (const auto& entry : zip->entries()) {
    if (!entry.name.empty() && entry.name.back() == '/') continue;
    auto data = zip->readAll(entry, kMaxEntry);
    if (!data) {
      log("error", "cannot read " + entry.name + " from the pack: " + data.error().text());
      return false;
    }
    files[entry.name].assign(data->begin(), data->end());
  }
  return true;
}

// Fires one timer per pass, always the earliest due one, until none is due or the scripts ask to
// exit. The timer is erased before its callback runs, so the callback may add or cancel timers
// freely. Its registry reference is released after the single call.
void ScreenHost::fireTimers() {
  while (!exitRequested) {
    auto now = Clock::now();
    auto next = std::min_element(timers.begin(), timers.end(), [](const auto& a, const auto& b) {
      return a.second.due < b.second.due;
    });
    if (next == timers.end() || next->second.due > now) return;
    int id = next->first, ref = next->second.ref;
    timers.erase(next);
    trace.write({{"ev", "fire"}, {"n", id}});
    callRef(ref, 0);
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
  }
}

// On success the callback gets (status, body, nil), so an HTTP 409 still arrives as a status. On a
// libcurl failure it gets (nil, nil, error text). The Transfer is moved out of the map and
// detached before the callback runs, and is freed at the end of the iteration.
void ScreenHost::finishTransfers() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    CURLcode result = msg->data.result;
    auto it = transfers.find(raw->id);
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (result == CURLE_OK) {
      trace.write({{"ev", "response"}, {"n", t->id}, {"status", status}, {"body", t->response}});
      lua_pushinteger(L, status);
      lua_pushlstring(L, t->response.data(), t->response.size());
      lua_pushnil(L);
    } else {
      std::string err = curl_easy_strerror(result);
      trace.write({{"ev", "response"}, {"n", t->id}, {"error", err}});
      lua_pushnil(L);
      lua_pushnil(L);
      lua_pushlstring(L, err.data(), err.size());
    }
    callRef(t->ref, 3);
    luaL_unref(L, LUA_REGISTRYINDEX, t->ref);
    // A GET whose URL ends in "/status" counts as a poll even when it failed or its body is not
    // JSON. A JSON object with a string "phase" records that phase, and also "phase:file" when
    // "file" is a string; Phase actions wait for these entries.
    bool isPoll = t->method == "GET" && t->url.size() >= 7 &&
                  t->url.compare(t->url.size() - 7, 7, "/status") == 0;
    if (isPoll) {
      ++statusPolls;
      auto answer = nlohmann::json::parse(t->response, nullptr, false);
      if (answer.is_object() && answer.contains("phase") && answer["phase"].is_string()) {
        const std::string phase = answer["phase"].get<std::string>();
        phasesSeen.insert(phase);
        if (answer.contains("file") && answer["file"].is_string())
          phasesSeen.insert(phase + ":" + answer["file"].get<std::string>());
      }
    }
    // Actions are checked after every answer, so a pollN or phase action is pressed right after
    // the answer that meets it. Returning on exit or crash leaves later messages unread, and the
    // main loop's first check then ends the run.
    snapshot("response " + std::to_string(t->id) + " " + t->method + " " + t->url);
    runActions();
    if (exitRequested || crashed) return;
  }
}

// Walks from the widget up through its parents until parent 0, returning false when it or any
// ancestor has "visible" set to boolean false. A missing or non-boolean "visible" counts as shown.
bool ScreenHost::shown(int handle) const {
  for (int h = handle; h != 0; h = widgets[h - 1].parent) {
    auto it = widgets[h - 1].props.find("visible");
    if (it != widgets[h - 1].props.end() && it->is_boolean() && !it->get<bool>()) return false;
  }
  return true;
}

// "crash" only sets the flag, so the main loop exits with status 1 without snapshot or clean-up.
// "escape" sends "Escape" to the focused widget's "key" handler. Any other action clicks the
// widget whose id equals its name. Every press is traced, with "ignored" telling whether a handler
// ran.
void ScreenHost::press(const Action& a) {
  if (a.what == "crash") {
    trace.write({{"ev", "crash"}});
    crashed = true;
    return;
  }
  if (a.what == "escape") {
    int handle = focused;
    auto& handlers = widgets[handle - 1].handlers;
    auto it = handlers.find("key");
    trace.write(
        {{"ev", "press"}, {"target", "Escape"}, {"w", handle}, {"ignored", it == handlers.end()}});
    if (it != handlers.end()) {
      lua_pushstring(L, "Escape");
      callRef(it->second, 1);
    }
    snapshot("press Escape");
    return;
  }
  int handle = 0;
  for (std::size_t i = 0; i < widgets.size(); ++i)
    if (widgets[i].id == a.what) handle = static_cast<int>(i + 1);
  bool usable = handle != 0 && shown(handle) && widgets[handle - 1].handlers.count("click");
  trace.write({{"ev", "press"}, {"target", a.what}, {"w", handle}, {"ignored", !usable}});
  if (usable) callRef(widgets[handle - 1].handlers["click"], 0);
  snapshot("press " + a.what);
}

// Presses strictly in list order, so when the front action is not yet due, later ones wait even if
// their own moment has passed. Idle means no timer and no transfer pending. The action is copied
// before the erase because erasing invalidates the reference a.
void ScreenHost::runActions() {
  while (!pending_.empty() && !exitRequested && !crashed) {
    const Action& a = pending_.front();
    bool due = a.when == Action::When::Idle   ? timers.empty() && transfers.empty()
               : a.when == Action::When::Poll ? statusPolls >= a.count
               : a.when == Action::When::Sent ? sentRequests >= a.count
                                              : phasesSeen.count(a.phase) > 0;
    if (!due) return;
    Action now = a;
    pending_.erase(pending_.begin());
    press(now);
  }
}

// "timers" and "requests" count what was still pending, so a clean app exit traces 0 and 0.
int ScreenHost::exitWith(int status, const char* why) {
  trace.write({{"ev", "exit"},
               {"status", status},
               {"why", why},
               {"timers", timers.size()},
               {"requests", transfers.size()}});
  return status;
}

int ScreenHost::run() {
  deadline_ = Clock::now() + options.watchdog;
  if (!loadPack()) return exitWith(1, "no pack");
  L = luaL_newstate();
  luaL_openlibs(L);
  registerPrimitives(L, this);
  auto init = files.find("init.lua");
  if (init == files.end()) {
    log("error", "the pack has no init.lua");
    return exitWith(1, "no init.lua");
  }
  lua_pushcfunction(L, traceback);
  if (luaL_loadbuffer(L, init->second.data(), init->second.size(), "@init.lua") != 0 ||
      lua_pcall(L, 0, 0, -2) != 0) {
    log("error", toString(L, -1));
    return exitWith(1, "init.lua failed");
  }
  lua_pop(L, 1);
  snapshot("init");

  // Exit checks come first in each turn: app exit (status 0, with a final snapshot), then crash
  // (1), then the watchdog (3).
  while (true) {
    if (exitRequested) {
      snapshot("exit");
      return exitWith(0, "app_exit");
    }
    if (crashed) return exitWith(1, "crash");
    auto now = Clock::now();
    if (now >= deadline_) return exitWith(3, "watchdog");
    fireTimers();
    // These use continue rather than return, so the checks at the top of the loop choose the exit
    // status and take the final snapshot.
    if (exitRequested || crashed) continue;
    int running = 0;
    curl_multi_perform(multi, &running);
    finishTransfers();
    if (exitRequested || crashed) continue;
    runActions();
    if (exitRequested || crashed) continue;
    // Sleeps at most 200 ms, less when a timer is due sooner, and never a negative amount: a timer
    // due in 30 ms gives a 30 ms wait, an overdue one gives 0. curl_multi_poll also returns early
    // on transfer activity.
    auto wait = std::chrono::milliseconds(200);
    for (const auto& [id, t] : timers) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - Clock::now());
      wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

} // namespace varnok::standin
