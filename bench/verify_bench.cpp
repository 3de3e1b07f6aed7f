// verify() of a large signed manifest: 20,000 files with 8 patches each.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "game-updater/manifest.hpp"

namespace {

using namespace varnok;

// Formats four 16-digit hex words (`a`, `b`, `a^b`, `a+b`) into 64 digits, the length of a SHA-256
// hex string. For example, `hex64(3, 1)` ends its words in 3, 1, 2 and 4. The 65th byte holds the
// terminator.
std::string hex64(std::uint64_t a, std::uint64_t b) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%016llx%016llx%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b), static_cast<unsigned long long>(a ^ b),
                static_cast<unsigned long long>(a + b));
  return buf;
}

struct Signed {
  std::string payload, signature;
  PublicKey key{};
};

// Builds a manifest of `files` entries with `deltas` patches each, then signs the JSON body with a
// fixed seed. The payload and signature are base64, as `verify` takes them.
Signed makeManifest(int files, int deltas) {
  Manifest m;
  m.Schema = 1;
  m.Version = "2026.12.16-1";
  m.Channel = "stable";
  for (int i = 0; i < files; ++i) {
    std::string name = i == 0   ? "init.lua"
                       : i == 1 ? "modules/corelib/corelib.otmod"
                       : i == 2 ? "modules/game_interface/interface.otmod"
                                : "data/things/" + std::to_string(i) + ".otb";
    File f;
    f.SHA256 = hex64(i, 1);
    f.Size = 40'000;
    for (int d = 0; d < deltas; ++d)
      f.Deltas.push_back({"varnok-copy-v1", hex64(i, 100 + d), 39'000, hex64(i, 200 + d), 1'000});
    // Every `i` gives a distinct name, so the map ends up with exactly `files` entries.
    m.Files[name] = f;
  }
  std::string body = manifestJSON(m);
  // The fixed seed makes the key and signature identical on every run, since Ed25519 signing is
  // deterministic.
  PrivateSeed seed{};
  seed[0] = 7;
  Signed s;
  s.key = *ed25519PublicKey(seed);
  s.payload = base64Encode(asBytes(body));
  s.signature = base64Encode(*ed25519Sign(seed, asBytes(body)));
  return s;
}

void BM_VerifyManifest(benchmark::State& state) {
  // Built once and shared across iterations, so making and signing the manifest stays outside the
  // timed loop.
  static const Signed s = makeManifest(20'000, 8);
  for (auto _ : state) {
    auto m = verify(s.payload, s.signature, s.key, "stable");
    if (!m) state.SkipWithError(m.error().message.c_str());
    benchmark::DoNotOptimize(m);
  }
  // Reports the base64 payload size alongside the time, so runs with different inputs can be
  // compared.
  state.counters["payload_bytes"] = static_cast<double>(s.payload.size());
}
BENCHMARK(BM_VerifyManifest)->Unit(benchmark::kMillisecond);

} // namespace
