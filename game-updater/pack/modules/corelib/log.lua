-- The engine log.

log = {}

function log.info(text)
  native.log_write("info", tostring(text))
end

function log.warning(text)
  native.log_write("warning", tostring(text))
end

function log.error(text)
  native.log_write("error", tostring(text))
end
