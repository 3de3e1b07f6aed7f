// Operations whose units have not been built yet. Each fails loudly, naming itself, so a
// mode that reaches one ends with a clear error instead of doing part of its work.

#include <cstdio>

#include "game-updater/engine.hpp"
#include "game-updater/launcher_log.hpp"

namespace varnok {

namespace {
Error notBuilt(const char* what) { return Error(std::string(what) + " is not built yet"); }
} // namespace

Result<Engine::HelperImage> Engine::verifiedHelper() const {
  return std::unexpected(notBuilt("bootstrap verification"));
}
Result<> Engine::migrate() const { return std::unexpected(notBuilt("migration")); }
Result<> Engine::bootstrap() const { return std::unexpected(notBuilt("the update screen")); }

void Engine::collectDiagnostics(const std::string&) const {
  std::fputs("client diagnostics collection is not built yet\n", stderr);
}
void Engine::sendDiagnostics() const {
  std::fputs("diagnostics upload is not built yet\n", stderr);
  appendLog(Root, "diagnostics upload is not built yet");
}

} // namespace varnok
