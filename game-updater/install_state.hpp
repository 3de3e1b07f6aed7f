#pragma once
// The installed state (updates/current.json), release archive checks and the atomic write.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "game-updater/manifest.hpp"

namespace varnok {

struct State {
  std::string Version;
  std::string ArchiveSHA256;
  ::varnok::Envelope Envelope;
};

std::string stateJSON(const State& s);
Result<State> parseState(std::string_view text);

// Replaces the file at path with exactly these bytes; readers see the old or the new content.
Result<> atomicWrite(const std::filesystem::path& path, std::string_view bytes);

// No error when the archive holds exactly the manifest's files with the right sizes and hashes.
Result<> validateArchive(const std::filesystem::path& archive, const Manifest& m);

inline constexpr const char kArchiveCountMismatch[] = "archive file count mismatch";
inline constexpr const char kArchiveInvalidEntry[] = "invalid archive entry";

} // namespace varnok
