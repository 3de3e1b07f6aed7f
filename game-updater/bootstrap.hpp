#pragma once
// The plain start: the update shown inside the game engine. Engine::bootstrap is defined in
// bootstrap.cpp.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_server.hpp"

namespace varnok {

inline constexpr const char kUpdateBridgeVar[] = "VARNOK_UPDATE_BRIDGE";
inline constexpr const char kReadyBridgeVar[] = "VARNOK_READY_BRIDGE";
inline constexpr std::chrono::seconds kBridgeRequestTimeout{5};
inline constexpr std::chrono::seconds kBridgeHeaderTimeout{3};
inline constexpr std::chrono::seconds kBridgeWriteTimeout{5};
inline constexpr std::size_t kBridgeHeaderLimit = 4'096;

// How the bridge's server is set up: its time-outs, header limit and threads.
http::ServerOptions bridgeServerOptions();

// The process's environment without either bridge variable, then name=value.
std::vector<std::string> launchEnvironment(std::string_view name, std::string_view value);

} // namespace varnok
