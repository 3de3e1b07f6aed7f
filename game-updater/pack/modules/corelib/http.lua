-- HTTP requests that send and receive JSON.
--
-- Every request ends in exactly one call of its callback, callback(ok, data, err), unless it is
-- cancelled first, in which case the callback is never called. ok is true only for a 2xx
-- answer whose body is a JSON object; data is that object. A request without an answer after
-- http.TIMEOUT_MS is dropped and fails with "request timed out".

http = { TIMEOUT_MS = 5000 }

local inFlight = {}

local function finish(req, status, body, err)
  if req.done then
    return
  end
  req.done = true
  inFlight[req] = nil
  events.cancel(req.timer)
  local ok, data
  if err then
    ok, data = false, nil
  elseif type(status) ~= "number" or status < 200 or status > 299 then
    err = "HTTP status " .. tostring(status)
  else
    ok, data = pcall(json.decode, body or "")
    if not ok then
      err = data
      data = nil
    elseif not json.isObject(data) then
      ok, data, err = false, nil, "the answer is not a JSON object"
    end
  end
  req.callback(err == nil, data, err)
end

-- options: method ("GET"), url, json (a value to send as the body), timeout (ms).
function http.request(options, callback)
  local req = { callback = callback, url = options.url }
  local headers = { Accept = "application/json" }
  local body = ""
  if options.json ~= nil then
    body = json.encode(options.json)
    headers["Content-Type"] = "application/json"
  end
  inFlight[req] = true
  req.id = native.http_start(options.method or "GET", options.url, body, headers,
                             function(status, text, err)
                               finish(req, status, text, err)
                             end)
  req.timer = events.schedule(options.timeout or http.TIMEOUT_MS, function()
    if not req.done then
      native.http_cancel(req.id)
      finish(req, nil, nil, "request timed out")
    end
  end)
  return req
end

function http.getJSON(url, callback)
  return http.request({ method = "GET", url = url }, callback)
end

function http.postJSON(url, value, callback)
  return http.request({ method = "POST", url = url, json = value }, callback)
end

-- Drops a request in flight; its callback is not called.
function http.cancel(req)
  if req and not req.done then
    req.done = true
    inFlight[req] = nil
    events.cancel(req.timer)
    native.http_cancel(req.id)
  end
end

function http.cancelAll()
  local all = {}
  for req in pairs(inFlight) do
    table.insert(all, req)
  end
  for _, req in ipairs(all) do
    http.cancel(req)
  end
end
