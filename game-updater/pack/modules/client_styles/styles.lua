-- Loads the fonts first (styles name them), then the cursors, then the widget styles: the
-- common ones and after them the selected layout's.

for _, path in ipairs(resources.filesIn("/data/fonts", ".otfont")) do
  native.font_load(path)
end

local cursors = otml.read("/data/cursors/cursors.otml")
for _, node in ipairs(cursors.children) do
  if node.tag == "cursor" and node.args[1] then
    local x, y = (node.props.hotspot or "0 0"):match("^(%d+)%s+(%d+)$")
    native.cursor_define(node.args[1], node.props.image, tonumber(x) or 0, tonumber(y) or 0)
  end
end
if cursors.props.default then
  native.cursor_set(cursors.props.default)
end

ui.loadStyles()
