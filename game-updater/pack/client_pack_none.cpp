#include "game-updater/pack/client_pack.hpp"

namespace varnok {

// This build carries no pack, so the updater runs without its update screen.
std::span<const unsigned char> clientPack() { return {}; }

} // namespace varnok
