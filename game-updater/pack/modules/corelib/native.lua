-- The engine primitives: every native function the pack's scripts rely on.
--
-- The engine publishes them in the global table `__native` before it runs "init.lua"; this
-- file is the one place that names them, and the rest of the library reaches the engine only
-- through the table `native` it leaves behind. A missing primitive stops the start here with
-- a clear message instead of failing later in the middle of the screen.
--
-- Paths of pack files are absolute inside the archive ("/modules/corelib/ui.lua"); a path not
-- found there is looked up again below "/data", so "/images/clienticon" names
-- "data/images/clienticon.png" (images and cursors may leave out ".png"). Callbacks
-- run on the engine's single thread, one at a time, never from inside the call that set them.
--
-- | primitive                          | result            | what it does                                |
-- |------------------------------------|-------------------|---------------------------------------------|
-- | app_configure(name, version)       |                   | names the application: its own settings     |
-- |                                    |                   | directory; version is a number              |
-- | app_exit()                         |                   | ends the engine with status 0 once the      |
-- |                                    |                   | running callback returns                    |
-- | log_write(level, text)             |                   | engine log; level "info", "warning", "error"|
-- | env_get(name)                      | string or nil     | the process environment                     |
-- | res_read(path)                     | string / nil, err | a pack file's bytes                         |
-- | res_list(dir)                      | array of names    | files and directories directly in dir,      |
-- |                                    |                   | sorted                                      |
-- | res_exists(path)                   | boolean           | a pack file or directory exists             |
-- | user_read(path)                    | string or nil     | a file of the application's own directory   |
-- | user_write(path, text)             | true / nil, err   | writes such a file                          |
-- | timer_start(ms, fn)                | id                | calls fn() once, ms milliseconds later      |
-- | timer_cancel(id)                   | boolean           | removes a timer that has not fired          |
-- | http_start(method, url, body,      | id                | sends a request; fn(status, body) on an     |
-- |            headers, fn)            |                   | answer, fn(nil, nil, err) on a failure      |
-- | http_cancel(id)                    | boolean           | drops a request in flight; fn is not called |
-- | display_size()                     | w, h              | the display the window opens on             |
-- | window_title(text)                 |                   |                                             |
-- | window_icon(path)                  |                   | an image of the pack                        |
-- | window_min_size(w, h)              |                   |                                             |
-- | window_resize(w, h)                |                   |                                             |
-- | window_move(x, y)                  |                   |                                             |
-- | window_maximize()                  |                   |                                             |
-- | window_show()                      |                   | shows the window once it is set up          |
-- | window_geometry()                  | x, y, w, h, max   | the window as it is now                     |
-- | font_load(path)                    | name              | registers a font from its descriptor        |
-- | cursor_define(name, path, x, y)    |                   | a cursor from an image and its hot spot     |
-- | cursor_set(name)                   |                   | the cursor shown over the window            |
-- | ui_root()                          | handle            | the widget that fills the window            |
-- | ui_create(parent, kind)            | handle            | kind: "widget", "label", "button",          |
-- |                                    |                   | "progress" or "image"                       |
-- | ui_set(handle, prop, value)        |                   | a property (see ui.lua for the names)       |
-- | ui_get(handle, prop)               | value or nil      |                                             |
-- | ui_find(id)                        | handle or nil     | the first widget whose "id" property is id  |
-- | ui_on(handle, event, fn)           |                   | "click": fn(); "key": fn(keyName), sent to  |
-- |                                    |                   | the focused widget                          |
-- | ui_focus(handle)                   |                   | gives the widget the keyboard focus         |

local names = {
  "app_configure", "app_exit", "log_write", "env_get",
  "res_read", "res_list", "res_exists", "user_read", "user_write",
  "timer_start", "timer_cancel", "http_start", "http_cancel",
  "display_size", "window_title", "window_icon", "window_min_size", "window_resize",
  "window_move", "window_maximize", "window_show", "window_geometry",
  "font_load", "cursor_define", "cursor_set",
  "ui_root", "ui_create", "ui_set", "ui_get", "ui_find", "ui_on", "ui_focus",
}

local provided = rawget(_G, "__native")
if type(provided) ~= "table" then
  error("the engine provides no primitives")
end

native = {}
for _, name in ipairs(names) do
  local fn = provided[name]
  if type(fn) ~= "function" then
    error("the engine lacks the primitive " .. name)
  end
  native[name] = fn
end
