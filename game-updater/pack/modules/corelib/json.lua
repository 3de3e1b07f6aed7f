-- JSON for the HTTP module: decode() and encode().
--
-- Decoded objects carry a marker so that json.isObject() tells them from arrays; members whose
-- value is null are left out, nulls inside arrays become json.null.

json = {}
json.null = setmetatable({}, { __tostring = function() return "null" end })

local objectMeta = { __json = "object" }
local arrayMeta = { __json = "array" }

function json.object(t)
  return setmetatable(t or {}, objectMeta)
end

function json.array(t)
  return setmetatable(t or {}, arrayMeta)
end

function json.isObject(v)
  return type(v) == "table" and getmetatable(v) == objectMeta
end

local escapes = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n",
                  r = "\r", t = "\t" }

local function utf8(code)
  if code < 0x80 then
    return string.char(code)
  elseif code < 0x800 then
    return string.char(0xC0 + math.floor(code / 0x40), 0x80 + code % 0x40)
  elseif code < 0x10000 then
    return string.char(0xE0 + math.floor(code / 0x1000), 0x80 + math.floor(code / 0x40) % 0x40,
                       0x80 + code % 0x40)
  end
  return string.char(0xF0 + math.floor(code / 0x40000), 0x80 + math.floor(code / 0x1000) % 0x40,
                     0x80 + math.floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
end

local Decoder = {}
Decoder.__index = Decoder

function Decoder:fail(what)
  error("json: " .. what .. " at byte " .. self.pos, 0)
end

function Decoder:space()
  self.pos = self.text:find("[^ \t\r\n]", self.pos) or (#self.text + 1)
end

function Decoder:string()
  local text, pos, parts = self.text, self.pos + 1, {}
  while true do
    local stop = text:find('["\\%c]', pos)
    if not stop then
      self.pos = #text + 1
      self:fail("unterminated string")
    end
    table.insert(parts, text:sub(pos, stop - 1))
    local c = text:sub(stop, stop)
    if c == '"' then
      self.pos = stop + 1
      return table.concat(parts)
    elseif c == "\\" then
      local e = text:sub(stop + 1, stop + 1)
      if e == "u" then
        local hex = text:sub(stop + 2, stop + 5)
        if not hex:match("^%x%x%x%x$") then
          self.pos = stop
          self:fail("bad unicode escape")
        end
        local code = tonumber(hex, 16)
        pos = stop + 6
        local low = text:match("^\\u(%x%x%x%x)", pos)
        if code >= 0xD800 and code < 0xDC00 and low and tonumber(low, 16) >= 0xDC00
            and tonumber(low, 16) < 0xE000 then
          code = 0x10000 + (code - 0xD800) * 0x400 + (tonumber(low, 16) - 0xDC00)
          pos = pos + 6
        end
        table.insert(parts, utf8(code))
      elseif escapes[e] then
        table.insert(parts, escapes[e])
        pos = stop + 2
      else
        self.pos = stop
        self:fail("bad escape")
      end
    else
      self.pos = stop
      self:fail("control character in string")
    end
  end
end

function Decoder:value()
  self:space()
  local text, pos = self.text, self.pos
  local c = text:sub(pos, pos)
  if c == "{" then
    local obj = json.object()
    self.pos = pos + 1
    self:space()
    if text:sub(self.pos, self.pos) == "}" then
      self.pos = self.pos + 1
      return obj
    end
    while true do
      self:space()
      if text:sub(self.pos, self.pos) ~= '"' then
        self:fail("expected a member name")
      end
      local key = self:string()
      self:space()
      if text:sub(self.pos, self.pos) ~= ":" then
        self:fail("expected ':'")
      end
      self.pos = self.pos + 1
      local v = self:value()
      if v == json.null then
        obj[key] = nil
      else
        obj[key] = v
      end
      self:space()
      local d = text:sub(self.pos, self.pos)
      self.pos = self.pos + 1
      if d == "}" then
        return obj
      elseif d ~= "," then
        self.pos = self.pos - 1
        self:fail("expected ',' or '}'")
      end
    end
  elseif c == "[" then
    local arr = json.array()
    self.pos = pos + 1
    self:space()
    if text:sub(self.pos, self.pos) == "]" then
      self.pos = self.pos + 1
      return arr
    end
    while true do
      table.insert(arr, self:value())
      self:space()
      local d = text:sub(self.pos, self.pos)
      self.pos = self.pos + 1
      if d == "]" then
        return arr
      elseif d ~= "," then
        self.pos = self.pos - 1
        self:fail("expected ',' or ']'")
      end
    end
  elseif c == '"' then
    return self:string()
  end
  local number = text:match("^-?%d+%.?%d*[eE]?[-+]?%d*", pos)
  if number and number ~= "" and number ~= "-" then
    local n = tonumber(number)
    if n then
      self.pos = pos + #number
      return n
    end
  end
  for word, v in pairs({ ["true"] = true, ["false"] = false, ["null"] = json.null }) do
    if text:sub(pos, pos + #word - 1) == word then
      self.pos = pos + #word
      return v
    end
  end
  self:fail("unexpected input")
end

-- The value the text holds; an error for anything but one JSON value with white space around.
function json.decode(text)
  local d = setmetatable({ text = text, pos = 1 }, Decoder)
  local v = d:value()
  d:space()
  if d.pos <= #text then
    d:fail("trailing input")
  end
  return v
end

local function quote(s)
  return '"' .. s:gsub('[%c"\\]', function(c)
    local named = { ['"'] = '\\"', ["\\"] = "\\\\", ["\n"] = "\\n", ["\r"] = "\\r",
                    ["\t"] = "\\t" }
    return named[c] or string.format("\\u%04x", c:byte())
  end) .. '"'
end

-- Tables marked with json.array(), or with a first element, are arrays; other tables objects.
function json.encode(v)
  local t = type(v)
  if v == nil or v == json.null then
    return "null"
  elseif t == "boolean" then
    return tostring(v)
  elseif t == "number" then
    if v ~= v or v == math.huge or v == -math.huge then
      error("json: cannot encode " .. tostring(v), 0)
    end
    if v == math.floor(v) and math.abs(v) < 1e15 then
      return string.format("%d", v)
    end
    return string.format("%.17g", v)
  elseif t == "string" then
    return quote(v)
  elseif t == "table" then
    local parts = {}
    if getmetatable(v) == arrayMeta or (getmetatable(v) ~= objectMeta and v[1] ~= nil) then
      for _, item in ipairs(v) do
        table.insert(parts, json.encode(item))
      end
      return "[" .. table.concat(parts, ",") .. "]"
    end
    local keys = {}
    for k in pairs(v) do
      table.insert(keys, tostring(k))
    end
    table.sort(keys)
    for _, k in ipairs(keys) do
      table.insert(parts, quote(k) .. ":" .. json.encode(v[k]))
    end
    return "{" .. table.concat(parts, ",") .. "}"
  end
  error("json: cannot encode a " .. t, 0)
end
