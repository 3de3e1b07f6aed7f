// Queues diagnostic reports into an installation's queue from a process of its own, for tests
// that run many writers at once or kill one at random moments.
//   queue-probe <root> own <writer>     queues one report of this writer's own
//   queue-probe <root> shared <writer>  queues the report every "shared" writer queues
//   queue-probe <root> churn <writer>   queues reports for ever, keeping at most five others in
//                                       the queue, as an upload would
// Exit status 0 when every report was queued (or refused because the queue is full), else 1.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "game-updater/diagnostics_queue.hpp"
#include "game-updater/engine.hpp"

int main(int argc, char** argv) {
  using namespace varnok;
  namespace fs = std::filesystem;
  if (argc != 4) {
    std::fprintf(stderr, "usage: queue-probe <root> own|shared|churn <writer>\n");
    return 2;
  }
  Engine e;
  e.Root = argv[1];
  e.Channel = "stable";
  const std::string mode = argv[2], writer = argv[3];
  auto queue = [&](const std::string& error) {
    Diagnostic d = newDiagnostic(e, "updater-error");
    d.Error = error;
    d.Log = std::string(1000 + hash(error)[0] * 500, 'l'); // sizes vary: writes take a while
    auto r = queueDiagnostic(e, d, hash(error));
    if (!r && r.error().message != kQueueFull) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      return false;
    }
    return true;
  };
  if (mode == "own") return queue("report of writer " + writer) ? 0 : 1;
  if (mode == "shared") return queue("the shared report") ? 0 : 1;
  if (mode != "churn") return 2;
  for (long i = 0;; ++i) {
    // Keeps the queue short, as an upload would, so that it never fills up.
    std::vector<fs::path> pending;
    std::error_code ec;
    for (fs::directory_iterator it(e.Root / "updates/diagnostics/pending", ec), end;
         !ec && it != end; it.increment(ec))
      pending.push_back(it->path());
    std::sort(pending.begin(), pending.end());
    for (std::size_t k = 0; k + 5 < pending.size(); ++k) fs::remove(pending[k], ec);
    if (!queue("report " + std::to_string(i) + " of writer " + writer)) return 1;
  }
}
