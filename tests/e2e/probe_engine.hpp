#pragma once
// The engine the probes run with: an installation's root, its channel from channel.txt, and the
// development key the programs are built with.

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "game-updater/build_config.hpp"
#include "game-updater/cli.hpp"
#include "game-updater/engine.hpp"

namespace varnok::test {

// Nothing (after saying why on standard error) when the channel or the key cannot be read.
inline std::optional<Engine> probeEngine(const char* root) {
  Engine e;
  e.Root = root;
  auto channel = readFile(e.Root / "channel.txt", 4096);
  if (!channel) {
    std::fprintf(stderr, "%s\n", channel.error().text().c_str());
    return std::nullopt;
  }
  e.Channel = trimSpace(*channel);
  auto key = base64Decode(build::kUpdatePublicKey);
  if (!key || key->size() != e.Key.size()) {
    std::fprintf(stderr, "the built-in key does not decode\n");
    return std::nullopt;
  }
  std::copy(key->begin(), key->end(), e.Key.begin());
  return e;
}

} // namespace varnok::test
