#pragma once
// SHA-256 (hardware-accelerated through libgcrypt), Ed25519 and random bytes.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "common/error.hpp"

namespace varnok {

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string hash(std::span<const std::uint8_t> data);
inline std::string hash(std::string_view data) { return hash(asBytes(data)); }

// Incremental SHA-256 for streamed content.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) { update(asBytes(data)); }
  std::array<std::uint8_t, 32> digest(); // finishes; call once
  std::string hexDigest();               // finishes; call once

private:
  void* h_;
};

using PublicKey = std::array<std::uint8_t, 32>;
using PrivateSeed = std::array<std::uint8_t, 32>;

// Plain Ed25519 (RFC 8032, no pre-hash, no context). False for a signature of any length
// other than 64 bytes, or whose S is not below the group order.
bool ed25519Verify(const PublicKey& key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature);
// For the publisher and test fixtures.
Result<std::array<std::uint8_t, 64>> ed25519Sign(const PrivateSeed& seed,
                                                 std::span<const std::uint8_t> message);
Result<PublicKey> ed25519PublicKey(const PrivateSeed& seed);

// True when both hold the same bytes. Takes the same time wherever they differ (only the
// lengths leak), for comparing secrets that an attacker may probe.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Cryptographically strong random bytes.
void randomBytes(std::span<std::uint8_t> out);
std::uint64_t randomUint64();

} // namespace varnok
