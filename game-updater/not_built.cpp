// Operations whose units have not been built yet. Each fails loudly, naming itself, so a
// mode that reaches one ends with a clear error instead of doing part of its work.

#include "game-updater/engine.hpp"

namespace varnok {

namespace {
Error notBuilt(const char* what) { return Error(std::string(what) + " is not built yet"); }
} // namespace

Result<> Engine::bootstrap() const { return std::unexpected(notBuilt("the update screen")); }

} // namespace varnok
