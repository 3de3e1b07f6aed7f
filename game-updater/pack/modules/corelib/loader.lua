-- Runs pack scripts and loads modules from their descriptors ("*.otmod").
--
-- A descriptor is otml text with these keys:
--   name: the module's name, unique in the pack
--   about: one line for people
--   depends: names of modules loaded first, separated by blanks
--   scripts: files of the module's directory, run in this order
-- Loading a module runs its scripts once; a script's top level does the module's work.

modules = { found = {}, loaded = {}, ran = {} }

-- Runs a pack file as Lua; errors carry the file name. The engine's own start already ran
-- native.lua and this file, so they are marked as run.
function modules.run(path)
  local text, err = native.res_read(path)
  if not text then
    error("cannot read " .. path .. ": " .. tostring(err), 0)
  end
  local chunk, perr = loadstring(text, "@" .. path)
  if not chunk then
    error(perr, 0)
  end
  modules.ran[path] = true
  return chunk()
end
modules.ran["/modules/corelib/native.lua"] = true
modules.ran["/modules/corelib/loader.lua"] = true

-- The descriptor's keys, read before otml.lua is loaded: corelib describes itself too.
local function readDescriptor(path)
  local text = native.res_read(path)
  if not text then
    return nil
  end
  local desc = { depends = {}, scripts = {} }
  for line in text:gmatch("[^\r\n]+") do
    local key, value = line:match("^([%w%-]+):%s*(.-)%s*$")
    if key == "depends" or key == "scripts" then
      for word in value:gmatch("%S+") do
        table.insert(desc[key], word)
      end
    elseif key then
      desc[key] = value
    end
  end
  return desc
end

-- Finds every module of the pack: one descriptor in each directory below /modules.
function modules.discover()
  for _, dir in ipairs(native.res_list("/modules")) do
    local base = "/modules/" .. dir
    for _, file in ipairs(native.res_list(base)) do
      if file:match("%.otmod$") then
        local desc = readDescriptor(base .. "/" .. file)
        if desc and desc.name and desc.name ~= "" then
          desc.dir = base
          modules.found[desc.name] = desc
        end
      end
    end
  end
end

function modules.load(name, loading)
  if modules.loaded[name] then
    return
  end
  local desc = modules.found[name]
  if not desc then
    error("no module named " .. name, 0)
  end
  loading = loading or {}
  if loading[name] then
    error("modules depend on each other: " .. name, 0)
  end
  loading[name] = true
  for _, dep in ipairs(desc.depends) do
    modules.load(dep, loading)
  end
  for _, script in ipairs(desc.scripts) do
    local path = desc.dir .. "/" .. script
    if not modules.ran[path] then
      modules.run(path)
    end
  end
  modules.loaded[name] = true
end
