-- Widgets: styles, layouts and the widget handle the scripts use.
--
-- A style file defines styles:
--   style Name extends Base
--     property: value
-- Base is another style or one of the engine's kinds ("widget", "label", "button", "progress",
-- "image"). A layout file is a tree of widgets, each line naming a style; the properties under
-- it override the style's. Later style files replace earlier definitions of the same name.
--
-- Properties the engine understands: id, text, font, color, background-color, border-width,
-- border-color, image, width, height, anchors (words: top bottom left right hcenter vcenter
-- center fill), margin-top, margin-bottom, margin-left, margin-right, align (left, center,
-- right), wrap, visible, value, minimum, maximum, cursor. Two more are shorthands here:
-- "size: w h" and "border: width color"; "focus: true" gives the widget the keyboard focus.

ui = { styles = {} }

local kinds = { widget = true, label = true, button = true, progress = true, image = true }
local numeric = { width = true, height = true, ["margin-top"] = true, ["margin-bottom"] = true,
                  ["margin-left"] = true, ["margin-right"] = true, ["border-width"] = true,
                  value = true, minimum = true, maximum = true }
local boolean = { visible = true, wrap = true, focus = true }

function ui.loadStyleFile(path)
  local root = otml.read(path)
  for _, node in ipairs(root.children) do
    if node.tag ~= "style" or #node.args ~= 3 or node.args[2] ~= "extends" then
      error(path .. ":" .. node.line .. ": expected 'style Name extends Base'", 0)
    end
    ui.styles[node.args[1]] = { base = node.args[3], props = node.props, order = node.order }
  end
end

function ui.loadStyles()
  for _, dir in ipairs(resources.styleDirs()) do
    for _, path in ipairs(resources.filesIn(dir, ".otui")) do
      ui.loadStyleFile(path)
    end
  end
end

-- The engine kind of a style and its properties, base first, as an ordered list.
local function resolve(name, seen)
  if kinds[name] then
    return name, {}
  end
  local style = ui.styles[name]
  if not style then
    error("no style named " .. name, 0)
  end
  seen = seen or {}
  if seen[name] then
    error("style " .. name .. " extends itself", 0)
  end
  seen[name] = true
  local kind, list = resolve(style.base, seen)
  for _, key in ipairs(style.order) do
    table.insert(list, { key, style.props[key] })
  end
  return kind, list
end

local function convert(key, text)
  if numeric[key] then
    local n = tonumber(text)
    if not n then
      error("property " .. key .. " needs a number, not '" .. text .. "'", 0)
    end
    return n
  elseif boolean[key] then
    return text == "true"
  end
  return text
end

local function apply(handle, list)
  local final, order = {}, {}
  for _, kv in ipairs(list) do
    if final[kv[1]] == nil then
      table.insert(order, kv[1])
    end
    final[kv[1]] = kv[2]
  end
  -- The id first, so that everything after it is reported against the widget's name.
  if final.id then
    native.ui_set(handle, "id", final.id)
  end
  local focus = false
  for _, key in ipairs(order) do
    local text = final[key]
    if key == "id" then
      -- set above
    elseif key == "size" then
      local w, h = text:match("^(%d+)%s+(%d+)$")
      if not w then
        error("size needs two numbers, not '" .. text .. "'", 0)
      end
      native.ui_set(handle, "width", tonumber(w))
      native.ui_set(handle, "height", tonumber(h))
    elseif key == "border" then
      local w, color = text:match("^(%d+)%s+(#%x+)$")
      if not w then
        error("border needs a width and a colour, not '" .. text .. "'", 0)
      end
      native.ui_set(handle, "border-width", tonumber(w))
      native.ui_set(handle, "border-color", color)
    elseif key == "focus" then
      focus = convert(key, text)
    else
      native.ui_set(handle, key, convert(key, text))
    end
  end
  if focus then
    native.ui_focus(handle)
  end
end

local function build(node, parent)
  local kind, list = resolve(node.tag)
  for _, key in ipairs(node.order) do
    table.insert(list, { key, node.props[key] })
  end
  local handle = native.ui_create(parent, kind)
  apply(handle, list)
  for _, child in ipairs(node.children) do
    build(child, handle)
  end
  return handle
end

-- Builds every top-level widget of a layout file inside parent (the root by default);
-- returns the first one.
function ui.display(path, parent)
  local root = otml.read(path)
  parent = parent or native.ui_root()
  local first
  for _, node in ipairs(root.children) do
    local handle = build(node, parent)
    first = first or handle
  end
  return first and ui.wrap(first)
end

local Widget = {}
Widget.__index = Widget

function ui.wrap(handle)
  return setmetatable({ handle = handle, keys = nil }, Widget)
end

-- The widget with this id; an error when there is none, since the scripts name only widgets
-- their own layouts define.
function ui.get(id)
  local handle = native.ui_find(id)
  if not handle then
    error("no widget with the id " .. id, 0)
  end
  return ui.wrap(handle)
end

function Widget:set(prop, value)
  native.ui_set(self.handle, prop, value)
end

function Widget:get(prop)
  return native.ui_get(self.handle, prop)
end

function Widget:setText(text)
  self:set("text", text)
end

function Widget:setVisible(visible)
  self:set("visible", visible and true or false)
end

function Widget:show()
  self:setVisible(true)
end

function Widget:hide()
  self:setVisible(false)
end

function Widget:setValue(value)
  self:set("value", value)
end

function Widget:setMarginRight(margin)
  self:set("margin-right", margin)
end

function Widget:focus()
  native.ui_focus(self.handle)
end

function Widget:onClick(fn)
  native.ui_on(self.handle, "click", function()
    events.guarded(fn)
  end)
end

-- Calls fn when the key arrives while this widget has the focus.
function Widget:onKey(key, fn)
  if not self.keys then
    self.keys = {}
    native.ui_on(self.handle, "key", function(name)
      local bound = self.keys[name]
      if bound then
        events.guarded(bound)
      end
    end)
  end
  self.keys[key] = fn
end
