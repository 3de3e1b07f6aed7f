#include "game-updater/bootstrap.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "common/context.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/http_server.hpp"
#include "game-updater/bridge.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/install_state.hpp"
#include "game-updater/launcher_log.hpp"
#include "game-updater/layout.hpp"
#include "game-updater/pack/client_pack.hpp"
#include "game-updater/platform.hpp"

namespace varnok {

namespace fs = std::filesystem;

http::ServerOptions bridgeServerOptions() {
  http::ServerOptions options;
  options.requestTimeout = kBridgeRequestTimeout;
  options.headerTimeout = kBridgeHeaderTimeout;
  options.writeTimeout = kBridgeWriteTimeout;
  options.headerLimit = kBridgeHeaderLimit;
  options.threads = 4;
  return options;
}

std::vector<std::string> launchEnvironment(std::string_view name, std::string_view value) {
  const std::string update = std::string(kUpdateBridgeVar) + "=";
  const std::string ready = std::string(kReadyBridgeVar) + "=";
  std::vector<std::string> env;
  for (auto& e : currentEnvironment())
    if (!e.starts_with(update) && !e.starts_with(ready)) env.push_back(std::move(e));
  env.push_back(std::string(name) + "=" + std::string(value));
  return env;
}

Result<> Engine::bootstrap() const {
  // 1. The client's traces of earlier runs, collected and sent beside everything else.
  std::jthread diagnostics([engine = *this] {
    engine.collectDiagnostics("");
    engine.sendDiagnostics();
  });

  // 2-3. The pack, written once per content.
  const auto pack = clientPack();
  const std::string_view packBytes(reinterpret_cast<const char*>(pack.data()), pack.size());
  const std::string digest = hash(packBytes);
  const fs::path packDir = layout::at(Root, layout::kBootstrapDir) / digest.substr(0, 20);
  std::error_code ec;
  fs::create_directories(packDir, ec);
  if (ec) return fail(pathError("mkdir", packDir, ec));
  const fs::path zip = packDir / layout::kArchiveName;
  auto existing = readFile(zip, static_cast<std::int64_t>(packBytes.size()));
  if (!existing || hash(*existing) != digest)
    if (auto w = atomicWrite(zip, packBytes); !w) return fail(w.error());

  // 5. The token (drawn before listening: nothing to close on failure).
  std::array<std::uint8_t, 16> secret{};
  randomBytes(secret);
  const std::string token = hexEncode(secret);

  // Declared before the context's guard: the bridge's tasks are joined only after the run has
  // been cancelled.
  std::shared_ptr<UpdateBridge> bridge;

  // 6. The run's own context: cancelled on every way out, which stops an update still going.
  auto [runCtx, cancelRun] = ::varnok::Context::withCancel(::varnok::Context());
  struct CancelOnReturn {
    CancelFunc cancel;
    ~CancelOnReturn() { cancel(); }
  } cancelOnReturn{cancelRun};
  Engine engine = *this;
  engine.Context = runCtx;

  // 4, 7, 8. The bridge on a loopback port of the system's choosing.
  auto server = http::Server::listen(
      bridgeServerOptions(), [&bridge](const http::Request& r) { return bridge->serveHTTP(r); });
  if (!server) return fail(server.error());
  bridge = std::make_shared<UpdateBridge>(
      engine, "http://127.0.0.1:" + std::to_string(server->port()) + "/" + token);

  // 9. The game: the same engine, started in the release directory; a task waits for its end.
  const fs::path program = layout::at(Root, layout::kEngineDir) / layout::kEngineProgram;
  std::vector<std::jthread> gameWaits;
  std::mutex gameWaitsMu;
  bridge->setOpenGame([&, program](const fs::path& dir) -> Result<> {
    auto game = startProcess(program, dir, launchEnvironment(kReadyBridgeVar, bridge->url()));
    if (!game) return fail(game.error());
    std::lock_guard l(gameWaitsMu);
    // The game outlives this program: its task stops watching when the bootstrap returns.
    gameWaits.emplace_back(
        [game = std::make_shared<ChildProcess>(std::move(*game)), bridge](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (auto ended = game->waitFor(std::chrono::milliseconds(200))) {
              bridge->gameEnded(*ended ? std::nullopt : std::optional<Error>(ended->error()));
              return;
            }
          }
        });
    return {};
  });

  // Closing order on every way out: the server (so no handler runs), then the run's context,
  // then the bridge's tasks.
  struct StopServer {
    http::Server& server;
    ~StopServer() { server.stop(); }
  } stopServer{*server};

  // 10-12. The update screen, the run, and the wait for the screen.
  auto screen = startProcess(program, packDir, launchEnvironment(kUpdateBridgeVar, bridge->url()));
  if (!screen) return fail(screen.error());
  bridge->start();
  auto ended = screen->wait();
  if (ended) return {};

  // 13. The screen failed.
  appendLog(Root, "update_screen_error " + ended.error().message);
  Progress stage;
  stage.Phase = "update-screen";
  reportUpdateError(ended.error(), stage);
  collectDiagnostics("");
  return fail(wrap("update screen", ended.error()));
}

} // namespace varnok
