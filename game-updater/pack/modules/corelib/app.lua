-- The application: its name and version, and an orderly exit.

app = { name = nil, version = nil }

local exitHandlers = {}
local exiting = false

-- The name gives the application a settings directory of its own.
function app.configure(name, version)
  app.name, app.version = name, version
  native.app_configure(name, version)
end

-- fn runs at exit, before the engine stops; the latest registered runs first.
function app.onExit(fn)
  table.insert(exitHandlers, 1, fn)
end

function app.exit()
  if exiting then
    return
  end
  exiting = true
  for _, fn in ipairs(exitHandlers) do
    events.guarded(fn)
  end
  native.app_exit()
end
