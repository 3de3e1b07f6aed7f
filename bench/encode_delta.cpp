// Probe for the patch encoder, driven by bench/compare encode.
//   bench-encode-delta [--no-check] BASE TARGET OUT
// Writes the patch that turns BASE into TARGET to OUT and prints its size and the time
// encodeDelta took. Unless --no-check is given, the patch is applied with applyDelta and the
// result compared with TARGET.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "game-updater/delta.hpp"
#include "tools/varnok-release/delta_encoder.hpp"

namespace {

using namespace varnok;

constexpr std::int64_t kLimit = 1ll << 31;

bool load(const char* path, std::string& out) {
  auto r = readFile(path, kLimit);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return false;
  }
  out = std::move(*r);
  return true;
}

} // namespace

int main(int argc, char** argv) {
  const bool check = !(argc == 5 && std::strcmp(argv[1], "--no-check") == 0);
  if (argc != (check ? 4 : 5)) {
    std::fprintf(stderr, "usage: bench-encode-delta [--no-check] BASE TARGET OUT\n");
    return 2;
  }
  char** paths = argv + (check ? 1 : 2);
  std::string base, target;
  if (!load(paths[0], base) || !load(paths[1], target)) return 1;

  const auto start = std::chrono::steady_clock::now();
  auto patch = release::encodeDelta(base, target);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!patch) return std::fprintf(stderr, "%s\n", patch.error().message.c_str()), 1;

  std::ofstream out(paths[2], std::ios::binary | std::ios::trunc);
  out.write(patch->data(), static_cast<std::streamsize>(patch->size()));
  if (!out.flush()) return std::fprintf(stderr, "cannot write %s\n", paths[2]), 1;

  if (check) {
    const File file{hash(target), static_cast<std::int64_t>(target.size()), {}};
    auto rebuilt = applyDelta(Context(), base, *patch, file);
    if (!rebuilt)
      return std::fprintf(stderr, "applyDelta: %s\n", rebuilt.error().message.c_str()), 1;
    if (*rebuilt != target) return std::fprintf(stderr, "applyDelta: output differs\n"), 1;
  }
  std::printf("patch %zu bytes, encodeDelta %.3f s%s\n", patch->size(), s,
              check ? ", applyDelta ok" : "");
  return 0;
}
