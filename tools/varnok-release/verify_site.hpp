#pragma once
// Checking a published site the way the updater will use it.

#include <cstdint>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "tools/varnok-release/progress_display.hpp"
#include "tools/varnok-release/site.hpp"

namespace varnok::release {

struct VerifyReport {
  std::string version;
  std::int64_t files = 0;
  std::int64_t patches = 0;
  std::vector<std::string> problems; // one line each; empty when the site is sound
};

// The channel's manifest must verify with the key (the updater's own checks); then every
// object must have its hash and size, and every patch must turn its base into its target.
// The packaged release of that version, when present, must match the manifest. An error is
// returned only when the manifest itself cannot be trusted or read; everything else is
// collected in the report.
Result<VerifyReport> verifySite(const Site& site, const std::string& channel, const PublicKey& key,
                                ProgressDisplay& progress);

} // namespace varnok::release
