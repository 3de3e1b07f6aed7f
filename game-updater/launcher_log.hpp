#pragma once
// The launcher log: one time-stamped, redacted line per event in updates/launcher.log under
// the installation root, plus the redaction filter every text passes before it leaves memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace varnok {

inline constexpr std::uintmax_t kLogRotateSize = 2'097'152; // rotated when larger than this
inline constexpr std::size_t kRedactWindow = 262'144;       // redactLog keeps the last bytes
inline constexpr std::size_t kLogTailSize = 262'144;        // logTail reads the last bytes

// Appends "<UTC time> <redacted text>\n" with one write. Never fails towards the caller: a
// line that cannot be written is lost.
void appendLog(const std::filesystem::path& root, std::string_view text);

// Removes credentials, user names in profile paths and the update bridge's secret address.
// Looks at no more than the last kRedactWindow bytes and returns at most that many.
std::string redactLog(std::string_view text);

// The redacted last kLogTailSize bytes of a regular file; empty for a missing, special,
// linked or unreadable file.
std::string logTail(const std::filesystem::path& path);

} // namespace varnok
