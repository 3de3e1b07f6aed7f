#pragma once
// Delivery of queued diagnostic reports to the game web service. Engine::sendDiagnostics is
// defined in upload.cpp.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace varnok {

inline constexpr const char kReportPath[] = "/api/client-diagnostics.php";
inline constexpr const char kReportIdHeader[] = "X-Varnok-Report-Id";
inline constexpr std::size_t kUploadsPerPass = 3;
inline constexpr std::size_t kAckLimit = 4'096;
inline constexpr std::chrono::seconds kUploadWatchdog{90};
inline constexpr const char kUploadStalled[] = "diagnostic upload stopped progressing";

// Reports leave the machine only for an https origin, or for a plain service on this machine
// ("127.0.0.1" or "localhost", any port).
bool uploadOriginAllowed(std::string_view origin);

// Whether a response body that begins with `prefix` (its first kAckLimit bytes) acknowledges
// the report `id`: its first JSON value is an object with "accepted" true and "id" equal to it.
bool acknowledges(std::string_view prefix, std::string_view id);

} // namespace varnok
