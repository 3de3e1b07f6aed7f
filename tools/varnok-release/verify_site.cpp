/*
 * Checks a published channel against its signed manifest, collecting problems rather than stopping
 * at the first. verifySite reads and verifies the manifest envelope, then passes each listed
 * file's object, each patch and each patch base through checkedObject, and rebuilds the target
 * from base and patch with applyDelta. Progress is counted in bytes of target files. Last, the
 * packaged release of the manifest's version, when present, is compared with the live manifest and
 * its archive is validated.
 */
#include "tools/varnok-release/verify_site.hpp"

#include <system_error>

#include "common/context.hpp"
#include "common/files.hpp"
#include "game-updater/delta.hpp"
#include "game-updater/install_state.hpp"
#include "game-updater/manifest.hpp"

namespace varnok::release {

namespace fs = std::filesystem;

namespace {

// The object's content when it has exactly the expected size and hash; else a problem line.
Result<std::string> checkedObject(const Site& site, const std::string& sha, std::int64_t size) {
  auto data = safeFile(site.object(sha), size);
  if (!data) return fail("object " + sha + ": " + data.error().text());
  if (static_cast<std::int64_t>(data->size()) != size)
    return fail("object " + sha + ": size " + std::to_string(data->size()) + ", want " +
                std::to_string(size));
  // Comparing the hash with the name catches content that was altered or swapped while keeping the
  // expected size.
  if (hash(*data) != sha) return fail("object " + sha + ": content does not match its name");
  return data;
}

} // namespace

Result<VerifyReport> verifySite(const Site& site, const std::string& channel, const PublicKey& key,
                                ProgressDisplay& progress) {
  auto env = readEnvelope(site.manifest(channel));
  if (!env) return fail(env.error());
  auto m = verify(env->Payload, env->Signature, key, channel);
  if (!m) return fail(m.error());

  VerifyReport report;
  report.version = m->Version;
  report.files = static_cast<std::int64_t>(m->Files.size());
  std::int64_t total = 0;
  for (const auto& [name, f] : m->Files) total += f.Size;
  progress.start("verify " + m->Version, total);
  for (const auto& [name, f] : m->Files) {
    auto target = checkedObject(site, f.SHA256, f.Size);
    // When the target object is bad, its patches are neither checked nor counted in
    // report.patches.
    if (!target) {
      report.problems.push_back(name + ": " + target.error().text());
    } else {
      for (const Delta& d : f.Deltas) {
        ++report.patches;
        auto patch = checkedObject(site, d.SHA256, d.Size);
        if (!patch) {
          report.problems.push_back(name + ": patch: " + patch.error().text());
          continue;
        }
        auto base = checkedObject(site, d.BaseSHA256, d.BaseSize);
        if (!base) {
          report.problems.push_back(name + ": patch base: " + base.error().text());
          continue;
        }
        auto rebuilt = applyDelta(Context(), *base, *patch, f);
        if (!rebuilt)
          report.problems.push_back(name + ": patch " + d.SHA256 + ": " + rebuilt.error().text());
      }
    }
    // Advanced by the file's size whether or not it passed, so the display reaches the total
    // summed above.
    progress.advance(f.Size, name);
  }
  progress.finish();

  const fs::path packaged = site.release(channel, m->Version);
  std::error_code ec;
  // An error from exists sets ec and yields false, so an unreadable directory counts as no
  // packaged release.
  if (fs::exists(packaged / "release.json", ec)) {
    auto text = readFile(packaged / "release.json", 64 << 20);
    auto live = readFile(site.manifest(channel), 64 << 20);
    // A failed read of either file is reported as the same mismatch.
    if (!text || !live || *text != *live)
      report.problems.push_back("packaged release " + m->Version +
                                ": release.json differs from the channel's manifest");
    if (auto r = validateArchive(packaged / "data.zip", *m); !r)
      report.problems.push_back("packaged release " + m->Version + ": " + r.error().text());
  }
  return report;
}

} // namespace varnok::release
