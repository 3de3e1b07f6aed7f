/*
 * Checks the crypto helpers: the SHA-256 digest one-shot and in pieces, and Ed25519 key
 * derivation, signing and verification against fixed hex cases. It also covers `constantTimeEqual`
 * over equal and unequal inputs of several lengths, and verification of a multi-megabyte message
 * and of a signature made elsewhere.
 */
#include <gtest/gtest.h>

#include "common/crypto.hpp"

namespace varnok {
namespace {

// `key32` copies the decoded bytes into a zeroed 32-byte array. It dereferences the decode result
// unchecked, so each argument must be valid hex.
std::array<std::uint8_t, 32> key32(std::string_view hex) {
  auto b = *hexDecode(hex);
  std::array<std::uint8_t, 32> k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// The digest is lowercase hex. Feeding "a" then "bc" must give the same digest as "abc" in one
// call.
TEST(Sha256, KnownDigestsAndStreaming) {
  EXPECT_EQ(hash(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(h.hexDigest(), hash(std::string_view("abc")));
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  // Ed25519 signing is deterministic, so each case can compare the exact signature after deriving
  // the public key from the seed.
  for (const auto& c : cases) {
    auto seed = key32(c.seed);
    auto pub = ed25519PublicKey(seed);
    ASSERT_TRUE(pub);
    EXPECT_EQ(hexEncode(*pub), c.pub);
    auto msg = *hexDecode(c.msg);
    auto sig = ed25519Sign(seed, msg);
    ASSERT_TRUE(sig);
    EXPECT_EQ(hexEncode(*sig), c.sig);
    EXPECT_TRUE(ed25519Verify(*pub, msg, *sig));
    auto bad = *sig;
    // Flipping a single bit in the signature must make verification fail.
    bad[10] ^= 1;
    EXPECT_FALSE(ed25519Verify(*pub, msg, bad));
  }
}

TEST(ConstantTimeEqual, ComparesEveryByteAndTheLength) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const struct {
    std::string other;
    bool equal;
  } cases[] = {
      {token, true},
      {"1123456789abcdef0123456789abcdef", false}, // first byte
      {"0123456789abcdef0123456789abcdee", false}, // last byte
      {"0123456789abcdef0123456789abcde", false},  // a prefix
      {token + "0", false},                        // longer
      {"", false},
      {std::string("0123456789abcdef0123456789abcde\0", 32), false},
  };
  // Each pair is compared in both orders, so a length mismatch fails whichever argument is the
  // longer. The last case has the token's length but ends in a NUL byte.
  for (const auto& c : cases) {
    EXPECT_EQ(constantTimeEqual(c.other, token), c.equal) << c.other;
    EXPECT_EQ(constantTimeEqual(token, c.other), c.equal) << c.other;
  }
  EXPECT_TRUE(constantTimeEqual("", ""));
}

TEST(Ed25519, LargeMessagesAndForeignSignatures) {
  // Release manifests are megabytes long.
  PrivateSeed seed{};
  seed[3] = 9;
  // 3 << 20 is 3 MiB.
  std::string big(3 << 20, 'm');
  auto pub = *ed25519PublicKey(seed);
  auto sig = *ed25519Sign(seed, asBytes(big));
  EXPECT_TRUE(ed25519Verify(pub, asBytes(big), sig));
  big.back() = 'n';
  EXPECT_FALSE(ed25519Verify(pub, asBytes(big), sig));
  // Verification rejects a signature cut to 63 bytes.
  EXPECT_FALSE(ed25519Verify(pub, asBytes(big), std::span(sig).first(63)));

  // A signature made by another implementation (the development key, message "hello").
  auto devPub = *base64Decode("eBPSxAhEDUApBMiTueqPMLAQO2ACtMB7b5qDXSGqSNk=");
  PublicKey dk{};
  std::copy(devPub.begin(), devPub.end(), dk.begin());
  auto foreign = *hexDecode("b05a7c3b00f2bc275ecadcec619b4db9277c8de68450032ad51c6d6631d9be6a4df49b"
                            "bf65274e54799e2db23282d54d1b37912a9f417ecc4b7c810165c9dc0c");
  EXPECT_TRUE(ed25519Verify(dk, asBytes("hello"), foreign));
  EXPECT_FALSE(ed25519Verify(dk, asBytes("hellO"), foreign));
}

} // namespace
} // namespace varnok
