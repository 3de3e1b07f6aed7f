#pragma once
// The built-in client pack: the ZIP archive that holds the update screen (start script,
// layout, script library, styles, fonts and images), zipped at build time and linked in.

#include <cstddef>
#include <span>

namespace varnok {

// The pack's bytes; empty when the build carries no pack (VARNOK_CLIENT_PACK off).
std::span<const unsigned char> clientPack();

} // namespace varnok
