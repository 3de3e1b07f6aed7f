-- Small string helpers shared by the library.

util = {}

function util.trim(s)
  return (s:gsub("^%s+", ""):gsub("%s+$", ""))
end

function util.words(s)
  local out = {}
  for w in s:gmatch("%S+") do
    table.insert(out, w)
  end
  return out
end

function util.startsWith(s, prefix)
  return s:sub(1, #prefix) == prefix
end

-- The part of a path after its last slash.
function util.lastSegment(path)
  return path:match("([^/]*)$")
end

-- "12" -> 12, "true" -> true, "false" -> false, anything else stays text.
function util.value(text)
  local n = tonumber(text)
  if n and text:match("^%-?[%d%.]+$") then
    return n
  end
  if text == "true" then
    return true
  end
  if text == "false" then
    return false
  end
  return text
end
