#pragma once
// Publishing a release of the client to a site: content objects, patches from earlier
// releases, the packaged release, and last the signed manifest that makes it live.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "tools/varnok-release/progress_display.hpp"

namespace varnok::release {

struct PublishOptions {
  std::filesystem::path site;
  std::string channel;
  std::string version;
  std::filesystem::path key;    // private key file
  std::filesystem::path client; // client tree: init.lua, data/, modules/, layouts/ ...
};

struct PublishSummary {
  std::int64_t files = 0;
  std::int64_t bytes = 0;          // content of the release
  std::int64_t objectsWritten = 0; // content objects new to the site
  std::int64_t patchesWritten = 0; // patch objects new to the site
  std::int64_t deltas = 0;         // patches listed in the manifest
  std::filesystem::path packaged;  // directory holding release.json and data.zip
};

// Refuses what the updater would refuse, in its words ("invalid file: <name>", "update is too
// large", "missing required file <name>", "invalid update manifest"), before anything is
// written. The channel's manifest is replaced last, so clients never see a release whose
// objects are not all there.
Result<PublishSummary> publish(const PublishOptions& opts, ProgressDisplay& progress);

} // namespace varnok::release
