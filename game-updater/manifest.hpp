#pragma once
// The signed release manifest: its records, the checks that make it trusted, and the content
// identity helpers shared by the whole updater.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace varnok {

inline constexpr std::int64_t kMaxFiles = 20'000;
inline constexpr std::int64_t kMaxFileSize = 268'435'456;      // 256 MiB
inline constexpr std::int64_t kMaxPatchSize = 33'554'432;      // 32 MiB
inline constexpr std::int64_t kMaxReleaseSize = 1'073'741'824; // 1 GiB
inline constexpr std::size_t kMaxDeltas = 8;
inline constexpr const char kDeltaFormat[] = "varnok-copy-v1";
inline constexpr const char* kRequiredFiles[] = {"init.lua", "modules/corelib/corelib.otmod",
                                                 "modules/game_interface/interface.otmod"};

inline constexpr const char kSignatureInvalid[] = "update signature is invalid";
inline constexpr const char kManifestInvalid[] = "invalid update manifest";
inline constexpr const char kUpdateTooLarge[] = "update is too large";

struct Envelope {
  std::string Payload;
  std::string Signature;
};

struct Delta {
  std::string Format;
  std::string BaseSHA256;
  std::int64_t BaseSize = 0;
  std::string SHA256;
  std::int64_t Size = 0;
};

struct File {
  std::string SHA256;
  std::int64_t Size = 0;
  std::vector<Delta> Deltas;
};

struct Manifest {
  std::int64_t Schema = 0;
  std::string Version;
  std::string Channel;
  // Keyed by file name; std::map keeps the names in ascending byte order.
  std::map<std::string, File> Files;
};

// 64 lower-case hexadecimal characters.
bool validHash(std::string_view s);
// 1 to 80 of A-Z a-z 0-9 . _ -
bool validVersion(std::string_view s);
// Which file names a manifest may hold.
bool validPath(std::string_view name);

Result<Envelope> decodeEnvelope(const json::Value& v);
Result<Envelope> parseEnvelope(std::string_view text);
// Reads the whole file (bounded) and decodes it as an Envelope; texts are returned as they stand.
Result<Envelope> readEnvelope(const std::filesystem::path& path);

Result<Manifest> decodeManifest(std::string_view jsonText);

// The checks that make a manifest trusted, in order; the first failure ends them.
Result<Manifest> verify(std::string_view payload, std::string_view signature, const PublicKey& key,
                        std::string_view channel);

// JSON forms, compact, keys in field order ("deltas" left out when empty, files by name).
std::string envelopeJSON(const Envelope& e);
std::string manifestJSON(const Manifest& m);

} // namespace varnok
