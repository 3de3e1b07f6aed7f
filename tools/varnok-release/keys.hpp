#pragma once
// The publisher's signing key: a file holding the 32-byte Ed25519 seed in standard Base64 (44
// characters) and a line feed, readable by its owner only.

#include <filesystem>
#include <string>

#include "common/crypto.hpp"
#include "common/error.hpp"

namespace varnok::release {

// Creates the key file (never replacing an existing one) with a fresh random seed; returns
// the public key in Base64, the form the updater is built with.
Result<std::string> generateKey(const std::filesystem::path& out);

Result<PrivateSeed> readPrivateKey(const std::filesystem::path& path);
Result<PublicKey> parsePublicKey(std::string_view base64);
std::string publicKeyText(const PublicKey& key);

} // namespace varnok::release
