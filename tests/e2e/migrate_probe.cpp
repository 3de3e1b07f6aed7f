// Runs the migration of an installation from a process of its own, for tests that kill it at
// random moments. The probe itself plays the signed bootstrap: the test lists its bytes in the
// installed manifest.
//   migrate-probe <root>
// The channel comes from the installation's channel.txt; the key is the development key the
// programs are built with. Exit status 0 after a complete migration, 1 after a failed one.
#include <cstdio>

#include "tests/e2e/probe_engine.hpp"

int main(int argc, char** argv) {
  using namespace varnok;
  if (argc != 2) {
    std::fprintf(stderr, "usage: migrate-probe <root>\n");
    return 2;
  }
  auto probe = test::probeEngine(argv[1]);
  if (!probe) return 1;
  Engine& e = *probe;
  if (auto r = e.migrate(); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}
