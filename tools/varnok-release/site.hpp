#pragma once
// Where a published site keeps what the updater fetches and what the publisher remembers.
//
//   downloads/updates/<channel>.json        the signed manifest the updater fetches
//   downloads/updates/objects/<sha256>       every content file and patch, by the hash of its bytes
//   releases/<channel>/versions.txt          the versions published on the channel, oldest first
//   releases/<channel>/<version>/release.json, data.zip
//                                            the packaged release an installer puts into engine/
//   releases/patches.txt                     which patches were already made (or found not worth
//   it)

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "game-updater/manifest.hpp"

namespace varnok::release {

bool validChannel(std::string_view channel); // "stable" or "stable-full"

struct Site {
  std::filesystem::path root;

  std::filesystem::path objects() const;
  std::filesystem::path object(std::string_view sha256) const;
  std::filesystem::path manifest(std::string_view channel) const;
  std::filesystem::path releases(std::string_view channel) const;
  std::filesystem::path release(std::string_view channel, std::string_view version) const;
  std::filesystem::path versions(std::string_view channel) const;
  std::filesystem::path patchIndex() const;

  // The versions published on the channel, oldest first; none when the list does not exist.
  Result<std::vector<std::string>> publishedVersions(std::string_view channel) const;
  // The manifest of an earlier release, from its packaged release.json (signature not checked:
  // the publisher wrote it, possibly under an earlier key).
  Result<Manifest> publishedManifest(std::string_view channel, std::string_view version) const;

  // Stores content under its hash unless a file of that name and size is already there.
  // True when it was written.
  Result<bool> putObject(std::string_view sha256, std::string_view content) const;
};

// A patch from one content version to another: what it was stored as, or nothing when no patch
// was worth keeping. Keyed by "<base sha256>:<target sha256>".
struct PatchRecord {
  std::string sha256; // empty: no patch
  std::int64_t size = 0;
};
using PatchIndex = std::map<std::string, PatchRecord>;

Result<PatchIndex> readPatchIndex(const Site& site);
Result<> writePatchIndex(const Site& site, const PatchIndex& index);

// Writes a file whole: a temporary name in the same directory, then a rename over the target.
Result<> writeWhole(const std::filesystem::path& path, std::string_view bytes);

} // namespace varnok::release
