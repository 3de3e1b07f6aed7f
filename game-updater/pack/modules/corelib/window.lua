-- The engine's window.

window = {}

function window.setTitle(text)
  native.window_title(text)
end

function window.setIcon(path)
  native.window_icon(path)
end

function window.setMinimumSize(w, h)
  native.window_min_size(w, h)
end

function window.resize(w, h)
  native.window_resize(w, h)
end

function window.move(x, y)
  native.window_move(x, y)
end

function window.maximize()
  native.window_maximize()
end

function window.show()
  native.window_show()
end

function window.displaySize()
  return native.display_size()
end

-- x, y, width, height and whether it is maximised.
function window.geometry()
  return native.window_geometry()
end
