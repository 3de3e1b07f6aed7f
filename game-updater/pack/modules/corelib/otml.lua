-- Reader of the indented text the pack is written in (layouts, styles, settings, cursors).
--
-- One entry a line; two blanks of indentation make an entry the child of the one above it.
-- "key: value" is a property; a line without a colon is a node whose first word is its tag and
-- whose further words are its arguments. Blank lines and lines starting with "#" are skipped.
-- parse() returns the root node: { tag = "", args = {}, props = {}, order = {}, children = {} }
-- where props maps a key to its text and order keeps the keys as written.

otml = {}

local function newNode(tag, args, line)
  return { tag = tag, args = args, props = {}, order = {}, children = {}, line = line }
end

function otml.parse(text, source)
  source = source or "?"
  local root = newNode("", {}, 0)
  local stack = { { node = root, indent = -1 } }
  local lineNo = 0
  for raw in (text .. "\n"):gmatch("(.-)\r?\n") do
    lineNo = lineNo + 1
    local indentText, body = raw:match("^( *)(.-)%s*$")
    if body ~= "" and body:sub(1, 1) ~= "#" then
      local indent = #indentText
      if indent % 2 ~= 0 then
        error(source .. ":" .. lineNo .. ": indentation is not a multiple of two", 0)
      end
      while stack[#stack].indent >= indent do
        table.remove(stack)
      end
      local parent = stack[#stack]
      if indent > parent.indent + 2 then
        error(source .. ":" .. lineNo .. ": indented too far", 0)
      end
      local key, value = body:match("^([%w%-]+):%s*(.*)$")
      if key then
        if parent.node.props[key] == nil then
          table.insert(parent.node.order, key)
        end
        parent.node.props[key] = value
      else
        local words = util.words(body)
        local tag = table.remove(words, 1)
        local node = newNode(tag, words, lineNo)
        table.insert(parent.node.children, node)
        table.insert(stack, { node = node, indent = indent })
      end
    end
  end
  return root
end

function otml.read(path)
  local text, err = native.res_read(path)
  if not text then
    error("cannot read " .. path .. ": " .. tostring(err), 0)
  end
  return otml.parse(text, path)
end
