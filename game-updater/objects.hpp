#pragma once
// The local object cache and resumable object downloads. Engine::downloadObject,
// Engine::downloadPart and Engine::pruneDownloadCache (engine.hpp) are defined in objects.cpp.
//
// updates/objects holds complete objects, named by the lower-case hex SHA-256 of their
// content, and "<name>.part" files of transfers in progress, whose length is the number of
// leading bytes received so far.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace varnok {

inline constexpr std::int64_t kDownloadCacheLimit = 536'870'912; // pruned down to this
inline constexpr int kDownloadAttempts = 3;
inline constexpr std::chrono::milliseconds kDownloadRetryStep{500}; // times attempts made
inline constexpr std::chrono::seconds kDownloadProgressEvery{5};    // log line rate
inline constexpr const char kObjectsUrlPath[] = "/downloads/updates/objects/";
inline constexpr const char kPartSuffix[] = ".part";

inline constexpr const char kCacheNotRegular[] = "download cache is not a regular file";
inline constexpr const char kUnexpectedPartial[] = "unexpected partial download";
inline constexpr const char kInvalidRange[] = "invalid download range";
inline constexpr const char kRangeExpired[] = "saved download range expired";
inline constexpr const char kDownloadTooLarge[] = "download exceeds allowed size";
inline constexpr const char kUnexpectedEof[] = "unexpected EOF";
inline constexpr const char kVerificationFailed[] = "download verification failed";

// Whether a 206 answer's Content-Range ("bytes <first>-<last>/<complete>") covers exactly the
// rest of an object of `size` bytes from `saved` on.
bool rangeMatches(std::string_view header, std::int64_t saved, std::int64_t size);

} // namespace varnok
