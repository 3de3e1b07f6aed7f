-- The application's settings: "key: value" lines in a file of its own directory, so that each
-- application name keeps settings apart from the others.

settings = { path = nil, values = {}, order = {} }

function settings.load(path)
  settings.path = path
  settings.values, settings.order = {}, {}
  local text = native.user_read(path)
  if not text then
    return false
  end
  local ok, root = pcall(otml.parse, text, path)
  if not ok then
    log.warning("settings ignored: " .. tostring(root))
    return false
  end
  settings.values, settings.order = root.props, root.order
  return true
end

function settings.save()
  if not settings.path then
    return
  end
  local lines = {}
  for _, key in ipairs(settings.order) do
    table.insert(lines, key .. ": " .. settings.values[key])
  end
  local ok, err = native.user_write(settings.path, table.concat(lines, "\n") .. "\n")
  if not ok then
    log.warning("settings not saved: " .. tostring(err))
  end
end

function settings.set(key, value)
  if settings.values[key] == nil then
    table.insert(settings.order, key)
  end
  settings.values[key] = tostring(value)
end

function settings.get(key, default)
  local v = settings.values[key]
  if v == nil then
    return default
  end
  return v
end

function settings.getBoolean(key, default)
  local v = settings.values[key]
  if v == nil then
    return default
  end
  return v == "true"
end

-- Two integers "a b", or nil when the setting is missing or malformed.
function settings.getPair(key)
  local a, b = tostring(settings.values[key] or ""):match("^%s*(%-?%d+)%s+(%-?%d+)%s*$")
  if not a then
    return nil
  end
  return tonumber(a), tonumber(b)
end
