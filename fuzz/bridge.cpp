// The update bridge's HTTP handler in process: access checks (host, path prefix, origin),
// status, open, ready and retry, with update runs that finish at once. The first byte sets
// the scene: bit 0 starts an update before the requests, bit 1 makes the runs fail, bit 2
// makes opening the game fail, bit 3 reports the game's end after every "open".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "fuzz/fuzz_support.hpp"
#include "game-updater/bridge.hpp"

using namespace varnok;

namespace {

constexpr char kURL[] = "http://127.0.0.1:40123/0123456789abcdef0123456789abcdef";

// Waits for a run just started to end; runs take no time, so this is short.
void settle(const UpdateBridge& bridge) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const std::string phase = bridge.progress().Phase;
    if (phase != "checking" && phase != "downloading") return;
    if (std::chrono::steady_clock::now() > limit)
      fuzz::violated("an update run did not end", __FILE__, __LINE__);
    std::this_thread::yield();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned scene = data[0];
  const fuzz::fs::path root = fuzz::freshDir(fuzz::scratch() / "install");

  Engine engine; // no HTTP client: nothing leaves the process
  engine.Root = root;
  engine.Channel = "stable";
  const bool runsFail = scene & 2;
  UpdateBridge bridge(engine, kURL, [&](const Engine& e) -> Result<fuzz::fs::path> {
    Progress p;
    p.Phase = "downloading";
    p.File = "data/things/sprites.dat";
    p.Percent = 40;
    if (e.Report) e.Report(p);
    if (runsFail) return fail("update signature is invalid");
    return root / "releases" / "1.0.0";
  });
  const bool openFails = scene & 4;
  bridge.setOpenGame([&](const fuzz::fs::path&) -> Result<> {
    if (openFails) return fail("exec otclient_gl.exe: permission denied");
    return {};
  });
  if (scene & 1) {
    FUZZ_CHECK(bridge.start());
    settle(bridge);
  }

  for (const http::Request& req : fuzz::parseRequests(fuzz::text(data + 1, size - 1))) {
    const http::Response res = bridge.serveHTTP(req);
    const bool retried = req.method == "POST" && req.path().ends_with("/retry");
    if (retried && res.status == 200) settle(bridge);
    const std::string& body = fuzz::bodyText(res);
    if (res.status == 200) {
      auto doc = json::parse(body);
      FUZZ_CHECK(doc && doc->isObject());
    } else {
      FUZZ_CHECK(res.status == 403 || res.status == 404 || res.status == 405 || res.status == 409);
    }
    // Nothing is answered to a request from elsewhere.
    const std::string host = req.headers.get("Host");
    if (host != "127.0.0.1:40123" && host != "127.0.0.1") FUZZ_CHECK(res.status == 403);
    if (req.method == "POST" && req.path().ends_with("/open") && res.status == 200 && (scene & 8))
      bridge.gameEnded(std::nullopt);
  }
  return 0;
}
