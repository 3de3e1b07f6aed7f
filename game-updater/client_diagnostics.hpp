#pragma once
// Collection of the game client's own traces (error logs, crash dumps, error events) into the
// diagnostic queue. Engine::collectDiagnostics is defined in client_diagnostics.cpp.

#include <cstdint>
#include <string_view>

namespace varnok {

inline constexpr std::int64_t kProfileFileLimit = 32'768;
inline constexpr std::int64_t kContextLimit = 4'096;
inline constexpr std::int64_t kEventLimit = 524'288;
inline constexpr std::int64_t kDumpLimit = 5'242'880;
inline constexpr std::size_t kBuildCut = 200;

// Whether a file's bytes are a minidump worth reporting: a well-formed header whose stream
// directory lies inside the file, and not a dump of the full process memory.
bool minidumpAccepted(std::string_view data);

} // namespace varnok
