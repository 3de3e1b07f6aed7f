-- Where the pack's styles and images come from: the common ones in /data, and those of the
-- selected layout in /layouts/<name>, which come later and so win.

resources = { layout = nil }

function resources.setLayout(name)
  if native.res_exists("/layouts/" .. name) then
    resources.layout = name
    return true
  end
  log.warning("no layout named " .. name)
  return false
end

-- Directories of style files, in the order they are loaded.
function resources.styleDirs()
  local dirs = { "/data/styles" }
  if resources.layout then
    table.insert(dirs, "/layouts/" .. resources.layout .. "/styles")
  end
  return dirs
end

-- The files of a directory whose names end in suffix, sorted.
function resources.filesIn(dir, suffix)
  local out = {}
  if not native.res_exists(dir) then
    return out
  end
  for _, name in ipairs(native.res_list(dir)) do
    if name:sub(-#suffix) == suffix then
      table.insert(out, dir .. "/" .. name)
    end
  end
  return out
end
