#pragma once
// The publisher's loopback web service: the files of a site for the updater (whole or by byte
// range), and the intake of diagnostic reports.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"

namespace varnok::release {

inline constexpr const char kDiagnosticsPath[] = "/api/client-diagnostics.php";
inline constexpr const char kReportIdHeader[] = "X-Varnok-Report-ID";
inline constexpr std::uint64_t kReportLimit = 8'388'608;

struct ServeOptions {
  std::filesystem::path site;    // document root
  std::string listen;            // "127.0.0.1:PORT"; port 0 = any free port
  std::filesystem::path reports; // where received diagnostic reports go; empty = "reports" beside
                                 // the site directory
};

// Serves until ctx is cancelled; onListening gets the bound port once the server accepts
// connections.
Result<> serveSite(const ServeOptions& opts, const Context& ctx,
                   const std::function<void(std::uint16_t port)>& onListening);

} // namespace varnok::release
