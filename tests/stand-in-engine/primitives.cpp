#include "tests/stand-in-engine/primitives.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <nlohmann/json.hpp>

namespace varnok::standin {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A reply larger than this fails the transfer, because collect then tells libcurl it wrote
// nothing.
constexpr std::size_t kMaxAnswer = 1u << 20; // the bridge's answers are small
// Longer messages are cut by snprintf to 511 characters plus the terminating zero.
constexpr std::size_t kMessageSize = 512;

ScreenHost& host(lua_State* L) {
  // Upvalue 1 is the ScreenHost pointer pushed by registerPrimitives, so this works only inside
  // the closures built there.
  return *static_cast<ScreenHost*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Lua 5.1 raises errors with longjmp, which skips C++ destructors: every primitive reads its
// arguments first, does its work in an inner scope, and raises only after that scope ended,
// with the message in a plain buffer.
struct Message {
  char text[kMessageSize] = {0};
  bool set = false;
  // Arguments go straight to snprintf, so they must be C values such as const char* or int, never
  // std::string.
  template <class... A> void operator()(const char* fmt, A... args) {
    std::snprintf(text, sizeof text, fmt, args...);
    set = true;
  }
};

// Passing the text as a %s argument keeps any percent sign in it from being read as a format.
// luaL_error does not return; the return only satisfies the C function signature.
int raise(lua_State* L, const Message& m) { return luaL_error(L, "%s", m.text); }

} // namespace

// Strings and numbers come back as text, and lua_tolstring converts a number on the stack in
// place. Any other type gives an empty string.
std::string toString(lua_State* L, int index) {
  std::size_t n = 0;
  const char* s = lua_tolstring(L, index, &n);
  return s ? std::string(s, n) : std::string();
}

namespace {

json toJson(lua_State* L, int index) {
  switch (lua_type(L, index)) {
  case LUA_TBOOLEAN: return lua_toboolean(L, index) != 0;
  case LUA_TNUMBER: {
    double d = lua_tonumber(L, index);
    // Integral values below 1e15 in magnitude become JSON integers, so 3.0 traces as 3 while 2.5
    // and 1e16 stay doubles. Nil, tables and functions become null.
    if (d == std::floor(d) && std::fabs(d) < 1e15) return static_cast<std::int64_t>(d);
    return d;
  }
  case LUA_TSTRING: return toString(L, index);
  default: return nullptr;
  }
}

void pushJson(lua_State* L, const json& v) {
  // Every JSON number returns to Lua as a double, and null, arrays and objects come back as nil.
  // So uiGet round-trips only booleans, numbers and strings.
  if (v.is_boolean())
    lua_pushboolean(L, v.get<bool>());
  else if (v.is_number())
    lua_pushnumber(L, v.get<double>());
  else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    lua_pushlstring(L, s.data(), s.size());
  } else
    lua_pushnil(L);
}

// ---- application, log, environment -------------------------------------------------------

int appConfigure(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_Integer version = luaL_checkinteger(L, 2);
  Message m;
  {
    auto& h = host(L);
    std::string n = name;
    // Names are refused when they are empty or contain a slash, backslash or dot, e.g. "my.app".
    // The version is only traced.
    if (n.empty() || n.find_first_of("/\\.") != std::string::npos) {
      m("application name \"%s\" is not a plain name", name);
    } else {
      h.appName = n;
      h.trace.write({{"ev", "app"}, {"name", n}, {"version", version}});
    }
  }
  if (m.set) return raise(L, m);
  return 0;
}

int appExit(lua_State* L) {
  auto& h = host(L);
  h.exitRequested = true;
  h.trace.write({{"ev", "app-exit"}});
  return 0;
}

int logWrite(lua_State* L) {
  const char* level = luaL_checkstring(L, 1);
  // A second argument is required but may be nil. Through toString, a nil or a table logs an empty
  // string and a number logs its text.
  luaL_checkany(L, 2);
  host(L).log(level, toString(L, 2));
  return 0;
}

int envGet(lua_State* L) {
  const char* v = std::getenv(luaL_checkstring(L, 1));
  if (v)
    lua_pushstring(L, v);
  else
    lua_pushnil(L);
  return 1;
}

// ---- pack files and the application's own files -----------------------------------------

int resRead(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  const std::string* data = host(L).find(path);
  // A missing pack file is reported as nil plus a message rather than raised, so scripts can test
  // for it.
  if (!data) {
    lua_pushnil(L);
    lua_pushfstring(L, "no file %s in the pack", path);
    return 2;
  }
  lua_pushlstring(L, data->data(), data->size());
  return 1;
}

int resList(lua_State* L) {
  const char* dir = luaL_checkstring(L, 1);
  lua_newtable(L);
  int i = 0;
  for (const auto& name : host(L).list(dir)) {
    lua_pushlstring(L, name.data(), name.size());
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

int resExists(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  auto& h = host(L);
  lua_pushboolean(L, h.find(path) != nullptr || h.dirExists(path));
  return 1;
}

int userRead(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  bool found = false;
  {
    auto file = host(L).userPath(path);
    std::ifstream in(file, std::ios::binary);
    // An empty userPath result means the path was refused. Like a missing or unreadable file, it
    // yields nil.
    if (!file.empty() && in) {
      std::ostringstream s;
      s << in.rdbuf();
      std::string text = s.str();
      lua_pushlstring(L, text.data(), text.size());
      found = true;
    }
  }
  if (!found) lua_pushnil(L);
  return 1;
}

int userWrite(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  std::size_t n = 0;
  const char* text = luaL_checklstring(L, 2, &n);
  bool ok = false;
  {
    auto& h = host(L);
    auto file = h.userPath(path);
    if (!file.empty()) {
      std::error_code ec;
      // Missing parent directories are created and any error there is ignored. A failure then
      // shows up in the stream state checked next.
      std::filesystem::create_directories(file.parent_path(), ec);
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(text, static_cast<std::streamsize>(n));
      ok = static_cast<bool>(out);
      // The trace records the attempt only when the path resolved. A refused path returns nil and
      // a message with no event.
      h.trace.write({{"ev", "user-write"}, {"path", path}, {"ok", ok}});
    }
  }
  if (ok) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushnil(L);
  lua_pushfstring(L, "cannot write %s", path);
  return 2;
}

// ---- timers and HTTP -----------------------------------------------------------------------

int timerStart(lua_State* L) {
  lua_Number ms = luaL_checknumber(L, 1);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  auto& h = host(L);
  lua_pushvalue(L, 2);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  int id = ++h.nextTimer;
  // Negative delays become 0 and fractions of a millisecond are dropped, e.g. 12.9 gives 12 ms.
  auto delay = std::chrono::milliseconds(static_cast<long long>(std::max<lua_Number>(ms, 0)));
  // The registry reference keeps the callback alive while the timer sits in host.timers.
  h.timers[id] = {Clock::now() + delay, ref};
  h.trace.write({{"ev", "timer"}, {"n", id}, {"ms", delay.count()}});
  lua_pushinteger(L, id);
  return 1;
}

int timerCancel(lua_State* L) {
  int id = static_cast<int>(luaL_checkinteger(L, 1));
  auto& h = host(L);
  auto it = h.timers.find(id);
  bool found = it != h.timers.end();
  if (found) {
    luaL_unref(L, LUA_REGISTRYINDEX, it->second.ref);
    h.timers.erase(it);
    h.trace.write({{"ev", "timer-cancel"}, {"n", id}});
  }
  lua_pushboolean(L, found);
  return 1;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<ScreenHost::Transfer*>(user);
  // libcurl treats any return value other than n as a write error and aborts the transfer.
  std::size_t n = size * count;
  if (t->response.size() + n > kMaxAnswer) return 0; // fails the transfer
  t->response.append(data, n);
  return n;
}

int httpStart(lua_State* L) {
  const char* method = luaL_checkstring(L, 1);
  const char* url = luaL_checkstring(L, 2);
  std::size_t bodySize = 0;
  // The body is optional and may contain zero bytes, since its length is taken from Lua.
  const char* body = luaL_optlstring(L, 3, "", &bodySize);
  luaL_checktype(L, 4, LUA_TTABLE);
  luaL_checktype(L, 5, LUA_TFUNCTION);
  auto& h = host(L);
  lua_pushvalue(L, 5);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  int id = ++h.nextTransfer;
  {
    auto t = std::make_unique<ScreenHost::Transfer>();
    t->id = id;
    t->method = method;
    t->url = url;
    t->body.assign(body, bodySize);
    t->ref = ref;
    json headers = json::object();
    lua_pushnil(L);
    while (lua_next(L, 4) != 0) {
      // Only string-to-string pairs become headers, and other pairs are skipped silently. Checking
      // the exact type keeps lua_tolstring from converting a number key in place, which would
      // break lua_next.
      if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TSTRING) {
        std::string line = toString(L, -2) + ": " + toString(L, -1);
        headers[toString(L, -2)] = toString(L, -1);
        t->headers = curl_slist_append(t->headers, line.c_str());
      }
      // Only the value is popped, so the key stays on the stack for the next lua_next call.
      lua_pop(L, 1);
    }
    t->easy = curl_easy_init();
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    // An empty proxy string makes libcurl ignore any proxy setting, including proxy environment
    // variables.
    curl_easy_setopt(e, CURLOPT_PROXY, ""); // the bridge is on this machine
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    if (t->method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      // libcurl does not copy POSTFIELDS, so the body must live in the Transfer. Its address stays
      // fixed because it is owned through unique_ptr.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->body.size()));
      // Other methods such as PUT reuse the POST body setup and replace only the method name.
      if (t->method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    }
    h.trace.write({{"ev", "request"},
                   {"n", id},
                   {"method", t->method},
                   {"url", t->url},
                   {"headers", headers},
                   {"body", t->body}});
    curl_multi_add_handle(h.multi, e);
    h.transfers[id] = std::move(t);
    ++h.sentRequests;
  }
  lua_pushinteger(L, id);
  return 1;
}

int httpCancel(lua_State* L) {
  int id = static_cast<int>(luaL_checkinteger(L, 1));
  auto& h = host(L);
  auto it = h.transfers.find(id);
  bool found = it != h.transfers.end();
  if (found) {
    // The easy handle is detached from the multi handle before erase destroys its Transfer.
    curl_multi_remove_handle(h.multi, it->second->easy);
    luaL_unref(L, LUA_REGISTRYINDEX, it->second->ref);
    h.transfers.erase(it);
    h.trace.write({{"ev", "cancel"}, {"n", id}});
  }
  lua_pushboolean(L, found);
  return 1;
}

// ---- window, fonts, cursors ------------------------------------------------------------------

int displaySize(lua_State* L) {
  auto& h = host(L);
  lua_pushinteger(L, h.options.displayWidth);
  lua_pushinteger(L, h.options.displayHeight);
  return 2;
}

void windowEvent(lua_State* L, const char* op, json value) {
  host(L).trace.write({{"ev", "window"}, {"op", op}, {"value", std::move(value)}});
}

int windowTitle(lua_State* L) {
  const char* t = luaL_checkstring(L, 1);
  host(L).window.title = t;
  windowEvent(L, "title", t);
  return 0;
}

int windowIcon(lua_State* L) {
  const char* p = luaL_checkstring(L, 1);
  auto& h = host(L);
  h.window.icon = p;
  windowEvent(L, "icon", p);
  // A missing icon is logged, not raised, and the path is still stored and traced.
  if (!h.findImage(p)) h.log("error", std::string("cannot load the window icon ") + p);
  return 0;
}

int windowMinSize(lua_State* L) {
  int w = static_cast<int>(luaL_checkinteger(L, 1)), ht = static_cast<int>(luaL_checkinteger(L, 2));
  auto& h = host(L);
  h.window.minWidth = w;
  h.window.minHeight = ht;
  windowEvent(L, "min-size", {w, ht});
  return 0;
}

int windowResize(lua_State* L) {
  int w = static_cast<int>(luaL_checkinteger(L, 1)), ht = static_cast<int>(luaL_checkinteger(L, 2));
  auto& h = host(L);
  // Requested sizes below the minimum are raised to it. E.g. with a minimum of 800x600, a resize
  // to 640x700 gives 800x700.
  h.window.width = std::max(w, h.window.minWidth);
  h.window.height = std::max(ht, h.window.minHeight);
  windowEvent(L, "size", {h.window.width, h.window.height});
  return 0;
}

int windowMove(lua_State* L) {
  int x = static_cast<int>(luaL_checkinteger(L, 1)), y = static_cast<int>(luaL_checkinteger(L, 2));
  auto& h = host(L);
  h.window.x = x;
  h.window.y = y;
  windowEvent(L, "pos", {x, y});
  return 0;
}

int windowMaximize(lua_State* L) {
  host(L).window.maximized = true;
  windowEvent(L, "maximized", true);
  return 0;
}

int windowShow(lua_State* L) {
  host(L).window.shown = true;
  windowEvent(L, "shown", true);
  return 0;
}

int windowGeometry(lua_State* L) {
  auto& w = host(L).window;
  lua_pushinteger(L, w.x);
  lua_pushinteger(L, w.y);
  lua_pushinteger(L, w.width);
  lua_pushinteger(L, w.height);
  lua_pushboolean(L, w.maximized);
  return 5;
}

// A descriptor names its font and glyph sheet ("font: x", "image: y"); the sheet lies beside it.
int fontLoad(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  Message m;
  {
    auto& h = host(L);
    const std::string* text = h.find(path);
    std::string name, image;
    if (text) {
      std::istringstream in(*text);
      for (std::string line; std::getline(in, line);) {
        // rfind with start 0 is a prefix test. A later line with the same key overrides an earlier
        // one.
        if (line.rfind("font: ", 0) == 0) name = line.substr(6);
        if (line.rfind("image: ", 0) == 0) image = line.substr(7);
      }
    }
    std::string dir(path);
    // The glyph image is looked up beside the descriptor: fonts/ui.txt gives fonts/. A path
    // without a slash gives an empty prefix because npos + 1 is 0.
    dir = dir.substr(0, dir.rfind('/') + 1);
    if (!text)
      m("no font descriptor %s", path);
    else if (name.empty() || image.empty())
      m("font descriptor %s names no font or image", path);
    else if (!h.findImage(dir + image))
      m("font %s: no glyph image %s", name.c_str(), image.c_str());
    else {
      // Loading another descriptor with the same font name replaces the path kept for it. The font
      // name is returned to Lua.
      h.fonts[name] = path;
      h.trace.write({{"ev", "font"}, {"name", name}, {"path", path}});
      lua_pushlstring(L, name.data(), name.size());
    }
  }
  if (m.set) return raise(L, m);
  return 1;
}

int cursorDefine(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* path = luaL_checkstring(L, 2);
  Message m;
  {
    auto& h = host(L);
    if (!h.findImage(path))
      m("cursor %s: no image %s", name, path);
    else {
      h.cursors[name] = path;
      h.trace.write({{"ev", "cursor"}, {"name", name}, {"path", path}});
    }
  }
  if (m.set) return raise(L, m);
  return 0;
}

int cursorSet(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  auto& h = host(L);
  if (!h.cursors.count(name)) return luaL_error(L, "no cursor named %s", name);
  h.trace.write({{"ev", "cursor-set"}, {"name", name}});
  return 0;
}

// ---- widgets ----------------------------------------------------------------------------------

int checkWidget(lua_State* L, int index) {
  int handle = static_cast<int>(luaL_checkinteger(L, index));
  // Handles are 1-based positions in host.widgets, so handle h is widgets[h - 1].
  if (handle < 1 || handle > static_cast<int>(host(L).widgets.size()))
    return luaL_error(L, "no widget %d", handle);
  return handle;
}

int uiRoot(lua_State* L) {
  lua_pushinteger(L, 1);
  return 1;
}

int uiCreate(lua_State* L) {
  // A missing or nil parent means handle 1, the handle uiRoot returns.
  int parent = lua_isnoneornil(L, 1) ? 1 : checkWidget(L, 1);
  const char* kind = luaL_checkstring(L, 2);
  static const std::set<std::string> kinds{"widget", "label", "button", "progress", "image"};
  if (!kinds.count(kind)) return luaL_error(L, "no widget kind %s", kind);
  auto& h = host(L);
  ScreenHost::Widget w;
  w.parent = parent;
  w.kind = kind;
  h.widgets.push_back(std::move(w));
  // Nothing here removes widgets, so each handle stays valid and equals the list size right after
  // its creation.
  int handle = static_cast<int>(h.widgets.size());
  h.trace.write({{"ev", "create"}, {"w", handle}, {"parent", parent}, {"kind", kind}});
  lua_pushinteger(L, handle);
  return 1;
}

int uiSet(lua_State* L) {
  int handle = checkWidget(L, 1);
  const char* prop = luaL_checkstring(L, 2);
  luaL_checkany(L, 3);
  {
    auto& h = host(L);
    auto& w = h.widgets[handle - 1];
    json value = toJson(L, 3);
    std::string p = prop;
    // The id is taken only from a string value. Because it is set before the event is built,
    // setting id traces the new id.
    if (p == "id" && value.is_string()) w.id = value.get<std::string>();
    // Unknown fonts, images and cursors are logged, not raised, and the value is still traced and
    // stored.
    if (p == "font" && (!value.is_string() || !h.fonts.count(value.get<std::string>())))
      h.log("error", "unknown font " + value.dump());
    if (p == "image" && (!value.is_string() || !h.findImage(value.get<std::string>())))
      h.log("error", "cannot load image " + value.dump());
    if (p == "cursor" && (!value.is_string() || !h.cursors.count(value.get<std::string>())))
      h.log("error", "unknown cursor " + value.dump());
    json event{{"ev", "ui"}, {"w", handle}, {"prop", p}, {"value", value}};
    if (!w.id.empty()) event["id"] = w.id;
    h.trace.write(std::move(event));
    w.props[p] = std::move(value);
  }
  return 0;
}

int uiGet(lua_State* L) {
  int handle = checkWidget(L, 1);
  const char* prop = luaL_checkstring(L, 2);
  const auto& props = host(L).widgets[handle - 1].props;
  auto it = props.find(prop);
  if (it == props.end())
    lua_pushnil(L);
  else
    pushJson(L, *it);
  return 1;
}

int uiFind(lua_State* L) {
  const char* id = luaL_checkstring(L, 1);
  const auto& widgets = host(L).widgets;
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    if (widgets[i].id == id) {
      lua_pushinteger(L, static_cast<lua_Integer>(i + 1));
      return 1;
    }
  }
  lua_pushnil(L);
  return 1;
}

int uiOn(lua_State* L) {
  int handle = checkWidget(L, 1);
  const char* event = luaL_checkstring(L, 2);
  luaL_checktype(L, 3, LUA_TFUNCTION);
  if (std::strcmp(event, "click") != 0 && std::strcmp(event, "key") != 0)
    return luaL_error(L, "no widget event %s", event);
  auto& handlers = host(L).widgets[handle - 1].handlers;
  lua_pushvalue(L, 3);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  auto it = handlers.find(event);
  // A new handler replaces the old one, whose registry reference is released so the old function
  // can be collected.
  if (it != handlers.end()) luaL_unref(L, LUA_REGISTRYINDEX, it->second);
  handlers[event] = ref;
  return 0;
}

int uiFocus(lua_State* L) {
  int handle = checkWidget(L, 1);
  auto& h = host(L);
  h.focused = handle;
  h.trace.write({{"ev", "focus"}, {"w", handle}});
  return 0;
}

} // namespace

int traceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");
  lua_getfield(L, -1, "traceback");
  lua_pushstring(L, msg ? msg : "(error object is not a string)");
  lua_pushinteger(L, 2);
  // Calls debug.traceback(msg, 2) and returns its text, which is the message followed by a stack
  // traceback.
  lua_call(L, 2, 1);
  return 1;
}

void registerPrimitives(lua_State* L, ScreenHost* host) {
  static const luaL_Reg primitives[] = {
      {"app_configure", appConfigure},
      {"app_exit", appExit},
      {"log_write", logWrite},
      {"env_get", envGet},
      {"res_read", resRead},
      {"res_list", resList},
      {"res_exists", resExists},
      {"user_read", userRead},
      {"user_write", userWrite},
      {"timer_start", timerStart},
      {"timer_cancel", timerCancel},
      {"http_start", httpStart},
      {"http_cancel", httpCancel},
      {"display_size", displaySize},
      {"window_title", windowTitle},
      {"window_icon", windowIcon},
      {"window_min_size", windowMinSize},
      {"window_resize", windowResize},
      {"window_move", windowMove},
      {"window_maximize", windowMaximize},
      {"window_show", windowShow},
      {"window_geometry", windowGeometry},
      {"font_load", fontLoad},
      {"cursor_define", cursorDefine},
      {"cursor_set", cursorSet},
      {"ui_root", uiRoot},
      {"ui_create", uiCreate},
      {"ui_set", uiSet},
      {"ui_get", uiGet},
      {"ui_find", uiFind},
      {"ui_on", uiOn},
      {"ui_focus", uiFocus},
  };
  lua_newtable(L);
  for (const auto& p : primitives) {
    // Each closure gets the host pointer as a light userdata upvalue, so the host must stay alive
    // as long as the Lua state may call these functions.
    lua_pushlightuserdata(L, host);
    lua_pushcclosure(L, p.func, 1);
    lua_setfield(L, -2, p.name);
  }
  lua_setglobal(L, "__native");
}

} // namespace varnok::standin
