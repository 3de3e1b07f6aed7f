// The crash dump filter of the diagnostics collector, on whole files: a short or damaged header
// must be refused without reading past the data, and an accepted dump must have the header
// the collector reports on.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.hpp"
#include "game-updater/client_diagnostics.hpp"

using namespace varnok;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libFuzzer hands over a buffer of exactly the input's size: a read past it is caught.
  if (!minidumpAccepted(fuzz::text(data, size))) return 0;
  FUZZ_CHECK(size >= 32 && std::memcmp(data, "MDMP", 4) == 0);
  std::uint32_t streams = 0, directory = 0, flags = 0;
  std::memcpy(&streams, data + 8, 4); // little-endian machines only, like the dumps
  std::memcpy(&directory, data + 12, 4);
  std::memcpy(&flags, data + 24, 4);
  FUZZ_CHECK(streams >= 1 && streams <= 999);
  FUZZ_CHECK(std::uint64_t{directory} + 12u * streams <= size);
  FUZZ_CHECK((flags & 2) == 0);
  return 0;
}
