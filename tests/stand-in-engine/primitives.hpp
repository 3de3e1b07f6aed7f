#pragma once
// The engine primitives of the stand-in, as Lua 5.1 C functions: the table "__native" that
// the pack's modules/corelib/native.lua lists and documents.

#include <string>

#include "tests/stand-in-engine/screen_host.hpp"

struct lua_State;

namespace varnok::standin {

// Sets the global "__native" of L; every primitive works on host.
void registerPrimitives(lua_State* L, ScreenHost* host);

// A Lua value as text (empty unless a string or number).
std::string toString(lua_State* L, int index);

// Message handler for lua_pcall: the error with a stack trace.
int traceback(lua_State* L);

} // namespace varnok::standin
