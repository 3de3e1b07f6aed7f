-- Scheduled calls. An error inside one is logged and does not stop the engine.

events = {}

local function guarded(fn, ...)
  local ok, err = pcall(fn, ...)
  if not ok then
    log.error(err)
  end
end
events.guarded = guarded

-- Calls fn once, ms milliseconds from now; returns the event for cancel().
function events.schedule(ms, fn)
  local ev = {}
  ev.id = native.timer_start(ms, function()
    ev.done = true
    guarded(fn)
  end)
  return ev
end

function events.cancel(ev)
  if ev and not ev.done then
    ev.done = true
    native.timer_cancel(ev.id)
  end
end

function events.pending(ev)
  return ev ~= nil and not ev.done
end
