// Runs one update transaction of an installation against an origin, the way the direct update
// mode does, for tests that need the run in a process of its own (to kill it).
//   update-probe <root> <origin>
// The channel comes from the installation's channel.txt; the key is the development key the
// programs are built with. Exit status 0 after a complete run, 1 after a failed one.
#include <cstdio>
#include <string>

#include "game-updater/http_client.hpp"
#include "tests/e2e/probe_engine.hpp"

int main(int argc, char** argv) {
  using namespace varnok;
  if (argc != 3) {
    std::fprintf(stderr, "usage: update-probe <root> <origin>\n");
    return 2;
  }
  auto probe = test::probeEngine(argv[1]);
  if (!probe) return 1;
  Engine& e = *probe;
  e.Origin = argv[2];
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
