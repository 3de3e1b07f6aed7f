// Manifest decoding and the trust rules behind a valid signature: the input is the manifest
// JSON, signed here with the development key so that every input gets past the signature.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "game-updater/manifest.hpp"

using namespace varnok;

namespace {

bool sameManifest(const Manifest& a, const Manifest& b) {
  if (a.Schema != b.Schema || a.Version != b.Version || a.Channel != b.Channel ||
      a.Files.size() != b.Files.size())
    return false;
  for (auto i = a.Files.begin(), j = b.Files.begin(); i != a.Files.end(); ++i, ++j) {
    if (i->first != j->first || i->second.SHA256 != j->second.SHA256 ||
        i->second.Size != j->second.Size || i->second.Deltas.size() != j->second.Deltas.size())
      return false;
    for (std::size_t k = 0; k < i->second.Deltas.size(); ++k) {
      const Delta& x = i->second.Deltas[k];
      const Delta& y = j->second.Deltas[k];
      if (x.Format != y.Format || x.BaseSHA256 != y.BaseSHA256 || x.BaseSize != y.BaseSize ||
          x.SHA256 != y.SHA256 || x.Size != y.Size)
        return false;
    }
  }
  return true;
}

Result<Manifest> signAndVerify(std::string_view payload) {
  return verify(base64Encode(asBytes(payload)), fuzz::signature(payload), fuzz::devKey(), "stable");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);

  auto decoded = decodeManifest(input);
  auto m = signAndVerify(input);
  // A signed manifest fails to decode exactly when the JSON does.
  FUZZ_CHECK(decoded.has_value() || !m.has_value());
  if (!m) return 0;

  // What a trusted manifest promises the rest of the updater.
  FUZZ_CHECK(m->Schema == 1 && m->Channel == "stable" && validVersion(m->Version));
  FUZZ_CHECK(m->Version != "." && m->Version != "..");
  FUZZ_CHECK(!m->Files.empty() && static_cast<std::int64_t>(m->Files.size()) <= kMaxFiles);
  std::int64_t total = 0;
  for (const auto& [name, f] : m->Files) {
    FUZZ_CHECK(validPath(name) && validHash(f.SHA256));
    FUZZ_CHECK(f.Size >= 0 && f.Size <= kMaxFileSize && f.Deltas.size() <= kMaxDeltas);
    for (const Delta& d : f.Deltas) {
      FUZZ_CHECK(d.Format == kDeltaFormat && validHash(d.BaseSHA256) && validHash(d.SHA256));
      FUZZ_CHECK(d.BaseSHA256 != f.SHA256 && d.Size >= 1 && d.Size < f.Size);
      FUZZ_CHECK(d.Size <= kMaxPatchSize && d.BaseSize >= 0 && d.BaseSize <= kMaxFileSize);
    }
    total += f.Size;
  }
  FUZZ_CHECK(total <= kMaxReleaseSize);
  for (const char* required : kRequiredFiles) FUZZ_CHECK(m->Files.contains(required));

  // The canonical form is trusted as well and holds the same manifest.
  const std::string canonical = manifestJSON(*m);
  auto again = signAndVerify(canonical);
  FUZZ_CHECK(again && sameManifest(*m, *again));
  FUZZ_CHECK(manifestJSON(*again) == canonical);
  return 0;
}
