#pragma once
// The signed bootstrap and the migration of old installations to it. Engine::verifiedHelper and
// Engine::migrate are defined in migrate.cpp.

#include <chrono>
#include <cstdint>

namespace varnok {

inline constexpr const char kBootstrapKey[] = "data/bin/varnok-bootstrap.exe";
inline constexpr const char kBootstrapUnlisted[] =
    "signed bootstrap is not in the installed manifest";
inline constexpr const char kBootstrapMismatch[] =
    "bootstrap executable does not match signed update";
inline constexpr const char kMigratedLine[] =
    "Integrated launcher installed from signed content; settings and engine retained.";
inline constexpr int kReplaceAttempts = 40;
// Larger files are not the executables old shortcuts start; reading one whole could exhaust a
// 32-bit process's address space.
inline constexpr std::int64_t kExecutableLimit = 512 << 20;
inline constexpr std::chrono::milliseconds kReplacePause{300};
// The root executables that old shortcuts start, replaced in this order.
inline constexpr const char* kRootExecutables[] = {"Varnokia.exe", "otclient_gl.exe",
                                                   "otclient_dx.exe"};

} // namespace varnok
