// The signed envelope as it arrives from the update service or an installed state file: JSON
// decoding of the envelope, Base64 of payload and signature, and the signature check. Only
// the seeds carry a valid signature; fuzz-manifest signs what it fuzzes to reach the manifest
// rules.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "game-updater/install_state.hpp"
#include "game-updater/manifest.hpp"

using namespace varnok;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);

  if (auto env = parseEnvelope(input)) {
    // The texts come out as they went in: written again, they read back the same.
    auto again = parseEnvelope(envelopeJSON(*env));
    FUZZ_CHECK(again && again->Payload == env->Payload && again->Signature == env->Signature);
    if (auto m = verify(env->Payload, env->Signature, fuzz::devKey(), "stable")) {
      FUZZ_CHECK(m->Schema == 1 && m->Channel == "stable" && !m->Files.empty());
      for (const auto& [name, file] : m->Files) FUZZ_CHECK(validPath(name));
    }
  }

  // The installed state wraps the same envelope.
  if (auto st = parseState(input)) {
    auto again = parseState(stateJSON(*st));
    FUZZ_CHECK(again && again->Version == st->Version &&
               again->ArchiveSHA256 == st->ArchiveSHA256 &&
               again->Envelope.Payload == st->Envelope.Payload &&
               again->Envelope.Signature == st->Envelope.Signature);
  }
  return 0;
}
