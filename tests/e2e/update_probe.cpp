// Runs one update transaction of an installation against an origin, the way the direct update
// mode does, for tests that need the run in a process of its own (to kill it).
//   update-probe <root> <origin>
// The channel comes from the installation's channel.txt; the key is the development key the
// programs are built with. Exit status 0 after a complete run, 1 after a failed one.
#include <cstdio>
#include <string>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "game-updater/build_config.hpp"
#include "game-updater/cli.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"

int main(int argc, char** argv) {
  using namespace varnok;
  if (argc != 3) {
    std::fprintf(stderr, "usage: update-probe <root> <origin>\n");
    return 2;
  }
  Engine e;
  e.Root = argv[1];
  e.Origin = argv[2];
  auto channel = readFile(e.Root / "channel.txt", 4096);
  if (!channel) {
    std::fprintf(stderr, "%s\n", channel.error().text().c_str());
    return 1;
  }
  e.Channel = trimSpace(*channel);
  auto key = base64Decode(build::kUpdatePublicKey);
  if (!key || key->size() != e.Key.size()) return 2;
  std::copy(key->begin(), key->end(), e.Key.begin());
  auto client = HttpClient::create(ProxyConfig{});
  if (!client) return 2;
  e.Client = *client;
  auto dir = e.update();
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", dir->string().c_str());
  return 0;
}
