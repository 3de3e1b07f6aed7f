/*
 * Creates, reads and parses Ed25519 keys kept as Base64 text. generateKey puts a fresh random seed
 * into a newly created file, syncs it to disk and returns the matching public key as text.
 * readPrivateKey and parsePublicKey trim the text, decode it and accept only exactly 32 decoded
 * bytes.
 */
#include "tools/varnok-release/keys.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/encoding.hpp"
#include "common/file_platform.hpp"
#include "common/files.hpp"

namespace varnok::release {
namespace {

// Far above the 44 characters and line feed of a valid key file, so a longer file is rejected
// rather than read whole.
constexpr std::int64_t kKeyFileLimit = 4096;

// Strips trailing line feeds, carriage returns and spaces, but only leading spaces; a leading tab
// or line feed stays in the text.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

} // namespace

Result<std::string> generateKey(const std::filesystem::path& out) {
  PrivateSeed seed;
  randomBytes(seed);
  // The public key is derived before the file is created, so a failure here leaves no file behind.
  auto pub = ed25519PublicKey(seed);
  if (!pub) return fail(pub.error());
  const std::string text = base64Encode(seed) + "\n";
  // Cleared so that an error number reported below comes from these calls and not from an earlier
  // one.
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(platform::createExclusive(out), &std::fclose);
  if (!f) return fail(pathError("create", out, lastErrno()));
  if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size() ||
      platform::syncFile(f.get()) != 0)
    return fail(pathError("write", out, lastErrno()));
  // The handle is released first so that a close failure can be reported and the deleter does not
  // close it a second time.
  if (std::fclose(f.release()) != 0) return fail(pathError("close", out, lastErrno()));
  return publicKeyText(*pub);
}

Result<PrivateSeed> readPrivateKey(const std::filesystem::path& path) {
  auto text = readFile(path, kKeyFileLimit);
  if (!text) return fail(text.error());
  auto bytes = base64Decode(trimmed(*text));
  if (!bytes || bytes->size() != 32) return fail(pathString(path) + ": not an Ed25519 private key");
  PrivateSeed seed;
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

Result<PublicKey> parsePublicKey(std::string_view base64) {
  auto bytes = base64Decode(trimmed(base64));
  if (!bytes || bytes->size() != 32) return fail("not an Ed25519 public key");
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string publicKeyText(const PublicKey& key) { return base64Encode(key); }

} // namespace varnok::release
