#pragma once
// The entry point of game-updater: options, start-up checks and the run modes.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace varnok {

inline constexpr const char kFailurePrefix[] = "Unable to update Varnokia:";
inline constexpr const char kInvalidPublicKey[] = "invalid updater public key";
inline constexpr const char kInvalidChannel[] = "invalid update channel";
inline constexpr const char kProfileNeedsDiagnostics[] = "profile requires diagnostics mode";
inline constexpr const char kInvalidClientProcess[] = "invalid client process";
inline constexpr const char kWaitPidNeedsFromGame[] = "wait-pid requires from-game";

// Runs the program with the arguments after its name; returns the exit status.
int runUpdater(const std::vector<std::string>& args);

namespace cli {
// Writes "Unable to update Varnokia: <text>" to standard error and ends with status 1.
[[noreturn]] void fail(const Error& err);
} // namespace cli

// The channel file's content trimmed of white space (ASCII and Unicode).
std::string trimSpace(std::string_view s);

} // namespace varnok
