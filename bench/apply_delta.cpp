// Probe for binary patches, driven by bench/compare.
//   bench-apply-delta make copy|ops|literal|max DIR
//       writes DIR/base, DIR/target (256 MiB) and DIR/patch.gz; prints the patch's figures
//   bench-apply-delta apply BASE PATCH SHA256 SIZE [OUT]
//       applyDelta timed alone; writes the output to OUT if given
//   bench-apply-delta updated ROOT BASE PATCH SHA256 SIZE
//       Engine::updatedFile with the patch waiting in the object cache under ROOT
// SHA256 and SIZE describe the target.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "game-updater/delta.hpp"
#include "game-updater/engine.hpp"

namespace {

using namespace varnok;
namespace fs = std::filesystem;

constexpr std::int64_t kLimit = 1ll << 31;
constexpr std::size_t kTarget = 268'435'456;

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

std::string randomBytes(std::size_t n, std::uint64_t seed) {
  Rng r{seed};
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = r.next();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// Compressible bytes, about as dense as packed game assets: words from a small vocabulary.
std::string assetBytes(std::size_t n, std::uint64_t seed) {
  Rng r{seed};
  const std::string vocab = randomBytes(4096, seed + 1);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    std::uint64_t v = r.next();
    const std::size_t at = (v & 0x3ff) * 4, len = 4 + ((v >> 10) & 7);
    s.append(vocab, at, std::min(len, n - s.size()));
    if ((v >> 13) & 1) s.push_back(static_cast<char>(v >> 24));
  }
  s.resize(n);
  return s;
}

bool writeAll(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

std::string load(const char* path) {
  auto r = readFile(path, kLimit);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    std::exit(1);
  }
  return std::move(*r);
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int make(std::string_view kind, const fs::path& dir) {
  fs::create_directories(dir);
  const std::string base = randomBytes(kTarget, 42);
  std::vector<DeltaOp> ops;
  std::string target;
  target.reserve(kTarget);
  Rng r{7};
  auto copy = [&](std::uint64_t len) {
    len = std::min<std::uint64_t>(len, kTarget - target.size());
    if (len == 0) return;
    const std::uint64_t off = r.next() % (base.size() - len);
    ops.push_back(DeltaOp::copy(off, len));
    target.append(base, off, len);
  };
  auto literal = [&](std::size_t len) {
    len = std::min(len, kTarget - target.size());
    if (len == 0) return;
    ops.push_back(DeltaOp::literal(assetBytes(len, r.next())));
    target += ops.back().data;
  };
  while (target.size() < kTarget) {
    if (kind == "copy") { // edits every few KiB: ~65,000 copies of 4 KiB, 64-byte literals
      copy(4'096);
      literal(64);
    } else if (kind == "ops") { // close to the most operations a patch may have: 994,206
      copy(524);
      literal(16);
    } else if (kind == "literal") { // new content: 1 MiB literals, 4 KiB copies
      literal(1'048'576);
      copy(4'096);
    } else if (kind == "max") { // a patch close to the largest allowed (32 MiB)
      literal(262'144);
      copy(716'800);
    } else {
      std::fprintf(stderr, "unknown kind %.*s\n", static_cast<int>(kind.size()), kind.data());
      return 2;
    }
  }
  const std::string stream = encodeDeltaOps(target.size(), ops);
  auto patch = gzipMember(stream);
  if (!patch) return std::fprintf(stderr, "%s\n", patch.error().message.c_str()), 1;
  if (!writeAll(dir / "base", base) || !writeAll(dir / "target", target) ||
      !writeAll(dir / "patch.gz", *patch))
    return std::fprintf(stderr, "cannot write to %s\n", dir.string().c_str()), 1;
  std::printf("%s: %zu operations, stream %zu bytes, patch %zu bytes\n", std::string(kind).c_str(),
              ops.size(), stream.size(), patch->size());
  return 0;
}

int apply(const char* basePath, const char* patchPath, const File& target, const char* outPath) {
  const std::string base = load(basePath), patch = load(patchPath);
  const auto start = std::chrono::steady_clock::now();
  auto out = applyDelta(Context(), base, patch, target);
  const double s = seconds(std::chrono::steady_clock::now() - start);
  if (!out) return std::fprintf(stderr, "%s\n", out.error().message.c_str()), 1;
  if (outPath && !writeAll(outPath, *out)) return std::fprintf(stderr, "cannot write\n"), 1;
  std::printf("applyDelta %.3f s, %.0f MB/s of output\n", s, out->size() / s / 1e6);
  return 0;
}

int updated(const fs::path& root, const char* basePath, const char* patchPath, File file) {
  const std::string base = load(basePath);
  auto patchHash = hashFile(patchPath);
  if (!patchHash) return std::fprintf(stderr, "%s\n", patchHash.error().message.c_str()), 1;
  // The patch waits in the object cache, as after an interrupted run; nothing is transferred.
  fs::create_directories(root / "updates" / "objects");
  fs::copy_file(patchPath, root / "updates" / "objects" / *patchHash,
                fs::copy_options::overwrite_existing);
  file.Deltas.push_back(Delta{kDeltaFormat, hash(base), static_cast<std::int64_t>(base.size()),
                              *patchHash, static_cast<std::int64_t>(fs::file_size(patchPath))});
  Engine e;
  e.Root = root;
  const auto start = std::chrono::steady_clock::now();
  auto out = e.updatedFile("data/bench.bin", file, base, 0, file.Size);
  const double s = seconds(std::chrono::steady_clock::now() - start);
  if (!out) return std::fprintf(stderr, "%s\n", out.error().message.c_str()), 1;
  std::printf("updatedFile %.3f s, %zu bytes\n", s, out->size());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && argc == 4) return make(argv[2], argv[3]);
  if (cmd == "apply" && (argc == 6 || argc == 7))
    return apply(argv[2], argv[3], File{argv[4], std::atoll(argv[5]), {}},
                 argc == 7 ? argv[6] : nullptr);
  if (cmd == "updated" && argc == 7)
    return updated(argv[2], argv[3], argv[4], File{argv[5], std::atoll(argv[6]), {}});
  std::fprintf(stderr, "usage: see the comment at the top of bench/apply_delta.cpp\n");
  return 2;
}
