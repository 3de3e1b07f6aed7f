-- The update screen. game-updater starts the engine on this pack with the address of its
-- update bridge in VARNOK_UPDATE_BRIDGE; the screen polls the bridge for the update's
-- progress, asks it to open the game once the update is ready, and closes when the game is up.

local APP_NAME = "varnokia_launcher" -- settings of its own: the game's stay untouched
local APP_VERSION = 501600
local LAYOUT = "retro"
local FIRST_POLL_MS = 100
local POLL_MS = 150

local function boot(path)
  local text, err = __native.res_read(path)
  if not text then
    error("cannot read " .. path .. ": " .. tostring(err), 0)
  end
  local chunk, perr = loadstring(text, "@" .. path)
  if not chunk then
    error(perr, 0)
  end
  chunk()
end
boot("/modules/corelib/native.lua")
boot("/modules/corelib/loader.lua")

modules.discover()
modules.load("corelib")
app.configure(APP_NAME, APP_VERSION)
settings.load("/config.otml")
resources.setLayout(LAYOUT)
modules.load("client_styles")
modules.load("client_background")

-- The window: its size and place come from the settings, never off the top or left edge.
local MIN_W, MIN_H = 800, 600
local width, height = settings.getPair("window-size")
width, height = math.max(width or 1024, MIN_W), math.max(height or 600, MIN_H)
local x, y = settings.getPair("window-pos")
if not x then
  local dw, dh = window.displaySize()
  x, y = math.floor((dw - width) / 2), math.floor((dh - height) / 2)
end
window.setMinimumSize(MIN_W, MIN_H)
window.resize(width, height)
window.move(math.max(x, 0), math.max(y, 0))
if settings.getBoolean("window-maximized", false) then
  window.maximize()
end
window.setTitle("Varnokia")
window.setIcon("/images/clienticon")
window.show()

local LABELS = {
  ["checking"] = "Checking for updates",
  ["downloading"] = "Downloading new content",
  ["downloading-patch"] = "Downloading changed sprites",
  ["patching"] = "Applying sprite changes",
  ["verifying-file"] = "Checking installed content",
  ["installing"] = "Installing your update",
  ["verifying"] = "Verifying your update",
  ["ready"] = "Everything is ready",
  ["opening"] = "Opening Varnokia",
  ["complete"] = "Your adventure awaits",
}

local screen = ui.display("/bootstrap/updater.otui")
local heading = ui.get("heading")
local status = ui.get("status")
local progress = ui.get("progress")
local percent = ui.get("percent")
local closeButton = ui.get("close")
local retryButton = ui.get("retry")

local address = native.env_get("VARNOK_UPDATE_BRIDGE") or ""
local pollEvent = nil
local pollRequest = nil
local openRequest = nil
local retryRequest = nil
local askedToOpen = false

local function stopPolling()
  events.cancel(pollEvent)
  pollEvent = nil
  http.cancel(pollRequest)
  pollRequest = nil
end

local function showFailure(message)
  heading:setText("Unable to update")
  if message == nil or message == "" then
    message = "Check your connection and try again."
  end
  status:setText(tostring(message))
  retryButton:show()
  progress:hide()
  percent:hide()
  closeButton:setMarginRight(136) -- room for the retry button at its right
end

local function statusText(answer)
  local text = LABELS[answer.phase] or LABELS["checking"]
  local file = answer.file
  if type(file) == "string" and file ~= "" then
    text = text .. " - " .. util.lastSegment(file)
  end
  if type(answer.total) == "number" and answer.total > 0 then
    local bytes = tonumber(answer.bytes) or 0
    text = text .. string.format(" (%.1f / %.1f MB)", bytes / 1000000, answer.total / 1000000)
  end
  return text
end

local poll

local function schedulePoll(ms)
  events.cancel(pollEvent)
  pollEvent = events.schedule(ms, poll)
end

local function askToOpen()
  askedToOpen = true
  openRequest = http.postJSON(address .. "/open", json.object(), function(ok)
    openRequest = nil
    if not ok then
      showFailure("Varnokia could not open. Please try again.")
    end
  end)
end

local function handleStatus(ok, answer)
  if not ok then
    stopPolling()
    showFailure("The updater stopped responding. Please reopen Varnokia.")
    return
  end
  local value = tonumber(answer.percent) or 0
  value = math.min(math.max(value, 0), 100)
  progress:setValue(value)
  if value == math.floor(value) then
    percent:setText(string.format("%d%%", value))
  else
    percent:setText(tostring(value) .. "%")
  end
  status:setText(statusText(answer))

  local phase = answer.phase
  if phase == "error" then
    stopPolling()
    showFailure(answer.message)
    return
  end
  if phase == "complete" then
    app.exit()
    return
  end
  if phase == "ready" and not askedToOpen then
    askToOpen()
  end
  -- A failed open shows the failure state but the polling goes on, so the status keeps
  -- following the bridge.
  schedulePoll(POLL_MS)
end

poll = function()
  pollEvent = nil
  pollRequest = http.getJSON(address .. "/status", function(ok, answer)
    pollRequest = nil
    local handled, problem = pcall(handleStatus, ok, answer)
    if not handled then
      log.error("Updater UI: " .. tostring(problem))
      stopPolling()
      showFailure("The update screen encountered an error. Please reopen Varnokia.")
    end
  end)
end

local function retry()
  askedToOpen = false
  heading:setText("Preparing your adventure")
  retryButton:hide()
  progress:show()
  percent:show()
  closeButton:setMarginRight(18)
  retryRequest = http.postJSON(address .. "/retry", json.object(), function(ok)
    retryRequest = nil
    if ok then
      stopPolling()
      poll()
    else
      showFailure("The update could not restart. Please reopen Varnokia.")
    end
  end)
end

app.onExit(function()
  events.cancel(pollEvent)
  pollEvent = nil
  http.cancelAll()
  pollRequest, openRequest, retryRequest = nil, nil, nil
  local gx, gy, gw, gh, maximized = window.geometry()
  if not maximized then
    settings.set("window-size", gw .. " " .. gh)
    settings.set("window-pos", gx .. " " .. gy)
  end
  settings.set("window-maximized", maximized and "true" or "false")
  settings.save()
end)

closeButton:onClick(app.exit)
retryButton:onClick(retry)
screen:onKey("Escape", app.exit)

if not address:match("^http://127%.0%.0%.1:%d+/%x+$") then
  showFailure("Please open Varnokia using its launcher.")
  retryButton:hide()
  closeButton:setMarginRight(18)
else
  schedulePoll(FIRST_POLL_MS)
end
