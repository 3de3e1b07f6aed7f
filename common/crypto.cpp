/*
 * Wraps libgcrypt for SHA-256 hashing, random bytes, a constant-time comparison, and Ed25519
 * signing and verifying. Each entry point that uses the library first calls initGcrypt, which sets
 * the library up once per process unless other code already finished that. Ed25519 is built from
 * raw curve arithmetic. Small holders own the numbers, points and curve context, little-endian
 * bytes are converted to and from the library's big-endian numbers, and points are encoded by
 * hand. Signing expands the seed into a clamped scalar and a nonce key, then builds R and S.
 * Verifying refuses a non-canonical S before it checks [S]B = R + [h]A.
 */
#include "common/crypto.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace varnok {

namespace {

void initGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Setup is skipped when the host process already declared initialization finished. Otherwise
    // secure memory is turned off before initialization is declared finished.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

// The order of the Ed25519 group, little-endian: 2^252 + 27742317777372353535851937790883648493.
constexpr std::uint8_t kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S (the second half of a signature, little-endian) must be below the group order; without
// this check a signature has a second, malleable form.
bool scalarCanonical(const std::uint8_t* s) {
  // Compares from the most significant byte down, as with digits of a number: the first byte that
  // differs decides.
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kGroupOrder[i]) return true;
    if (s[i] > kGroupOrder[i]) return false;
  }
  return false; // equal to L
}

} // namespace

std::string hash(std::span<const std::uint8_t> data) {
  initGcrypt();
  std::uint8_t digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, data.data(), data.size());
  return hexEncode(digest);
}

Sha256::Sha256() {
  initGcrypt();
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHA256, 0) != 0 || !h) std::abort(); // only out of memory
  h_ = h;
}

Sha256::~Sha256() { gcry_md_close(static_cast<gcry_md_hd_t>(h_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  gcry_md_write(static_cast<gcry_md_hd_t>(h_), data.data(), data.size());
}

std::array<std::uint8_t, 32> Sha256::digest() {
  std::array<std::uint8_t, 32> out;
  // The digest is copied out because the buffer that gcry_md_read returns belongs to the handle.
  std::memcpy(out.data(), gcry_md_read(static_cast<gcry_md_hd_t>(h_), GCRY_MD_SHA256), 32);
  return out;
}

std::string Sha256::hexDigest() { return hexEncode(digest()); }

// Ed25519 is computed on libgcrypt's curve arithmetic rather than its S-expression signing
// interface: S-expression data elements are limited to 64 KiB, and a release manifest is larger.
namespace {

struct Mpi {
  gcry_mpi_t m = nullptr;
  Mpi() = default;
  explicit Mpi(gcry_mpi_t x) : m(x) {}
  Mpi(Mpi&& o) noexcept : m(o.m) { o.m = nullptr; }
  // Swapping hands this holder's old number to the source, whose destructor then releases it.
  Mpi& operator=(Mpi&& o) noexcept {
    std::swap(m, o.m);
    return *this;
  }
  ~Mpi() { gcry_mpi_release(m); }
};

struct Point {
  gcry_mpi_point_t p = gcry_mpi_point_new(0);
  Point() = default;
  explicit Point(gcry_mpi_point_t x) : p(x) {}
  Point(const Point&) = delete;
  ~Point() { gcry_mpi_point_release(p); }
};

struct Curve {
  gcry_ctx_t ctx = nullptr;
  // When the curve cannot be made, ctx stays null, and every caller checks for that before use.
  Curve() { gcry_mpi_ec_new(&ctx, nullptr, "Ed25519"); }
  Curve(const Curve&) = delete;
  ~Curve() { gcry_ctx_release(ctx); }
};

// A little-endian byte string as a number.
Mpi fromLittleEndian(const std::uint8_t* p, std::size_t n) {
  // The USG format is big-endian, so the bytes are reversed first. For example, little-endian
  // {0x01, 0x02} becomes 0x0201 = 513.
  std::vector<std::uint8_t> be(p, p + n);
  std::reverse(be.begin(), be.end());
  gcry_mpi_t m = nullptr;
  gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr);
  return Mpi(m);
}

// x mod n for the 64-byte hash values of the scheme.
Mpi reduced(const std::uint8_t* digest64, gcry_mpi_t n) {
  Mpi h = fromLittleEndian(digest64, 64);
  gcry_mpi_mod(h.m, h.m, n);
  return h;
}

bool toLittleEndian32(gcry_mpi_t m, std::uint8_t* out) {
  std::uint8_t be[32];
  std::size_t n = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, be, sizeof be, &n, m) != 0) return false;
  std::fill(out, out + 32, 0);
  // Print writes only n significant big-endian bytes. They are reversed into the low end of out
  // and the rest stays zero, so 513 prints as {0x02, 0x01} and becomes {0x01, 0x02, 0, ...}. A
  // number needing more than 32 bytes makes print fail.
  for (std::size_t i = 0; i < n; ++i) out[i] = be[n - 1 - i];
  return true;
}

// The standard point encoding: y little-endian, the sign of x in the top bit.
bool encodePoint(const Point& pt, const Curve& c, std::uint8_t* out) {
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.m, y.m, pt.p, c.ctx) != 0) return false;
  if (!toLittleEndian32(y.m, out)) return false;
  // y is below 2^255, so the top bit of the last byte is free to carry the lowest bit of x.
  if (gcry_mpi_test_bit(x.m, 0)) out[31] |= 0x80;
  return true;
}

bool decodePoint(const std::uint8_t* enc, const Curve& c, Point& out) {
  // The 32 bytes are passed as an opaque 256-bit value, which the decoder reads as an encoded
  // point.
  Mpi v(gcry_mpi_set_opaque_copy(nullptr, enc, 256));
  return gcry_mpi_ec_decode_point(out.p, v.m, c.ctx) == 0;
}

// SHA-512 over several pieces, streamed.
std::array<std::uint8_t, 64> sha512(std::initializer_list<std::span<const std::uint8_t>> parts) {
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHA512, 0) != 0) std::abort(); // only out of memory
  for (auto p : parts) gcry_md_write(h, p.data(), p.size());
  std::array<std::uint8_t, 64> out;
  std::memcpy(out.data(), gcry_md_read(h, GCRY_MD_SHA512), 64);
  gcry_md_close(h);
  return out;
}

struct Secret {
  Mpi a;                               // the clamped scalar
  std::array<std::uint8_t, 32> prefix; // the nonce key
  std::array<std::uint8_t, 32> pub;    // the encoded public key
};

Result<Secret> expandSeed(const PrivateSeed& seed, const Curve& c) {
  auto d = sha512({seed});
  // Clamping clears the low three bits, so the scalar is a multiple of 8. It also clears bit 255
  // and sets bit 254.
  d[0] &= 248;
  d[31] &= 127;
  d[31] |= 64;
  Secret s;
  s.a = fromLittleEndian(d.data(), 32);
  // The second half of the seed's SHA-512 becomes the nonce key that signing hashes with the
  // message.
  std::memcpy(s.prefix.data(), d.data() + 32, 32);
  Point g(gcry_mpi_ec_get_point("g", c.ctx, 1));
  Point A;
  gcry_mpi_ec_mul(A.p, s.a.m, g.p, c.ctx);
  if (!encodePoint(A, c, s.pub.data())) return fail("ed25519: cannot encode public key");
  return s;
}

} // namespace

bool ed25519Verify(const PublicKey& key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  // Checked before any curve work, so the second form of a signature is refused without computing
  // anything.
  if (!scalarCanonical(signature.data() + 32)) return false;
  initGcrypt();
  Curve c;
  if (!c.ctx) return false;
  Point A, R;
  if (!decodePoint(key.data(), c, A) || !decodePoint(signature.data(), c, R)) return false;
  Mpi n(gcry_mpi_ec_get_mpi("n", c.ctx, 1));
  Point g(gcry_mpi_ec_get_point("g", c.ctx, 1));
  // h = SHA-512(R || A || message) mod n, the same challenge that signing computes from the same
  // three pieces.
  auto k = sha512({signature.first(32), key, message});
  Mpi h = reduced(k.data(), n.m);
  Mpi S = fromLittleEndian(signature.data() + 32, 32);
  // [S]B must equal R + [h]A.
  Point sb, ha, rha;
  gcry_mpi_ec_mul(sb.p, S.m, g.p, c.ctx);
  gcry_mpi_ec_mul(ha.p, h.m, A.p, c.ctx);
  gcry_mpi_ec_add(rha.p, R.p, ha.p, c.ctx);
  std::uint8_t left[32], right[32];
  // The two points are compared by their encodings.
  if (!encodePoint(sb, c, left) || !encodePoint(rha, c, right)) return false;
  return std::memcmp(left, right, 32) == 0;
}

Result<std::array<std::uint8_t, 64>> ed25519Sign(const PrivateSeed& seed,
                                                 std::span<const std::uint8_t> message) {
  initGcrypt();
  Curve c;
  if (!c.ctx) return fail("ed25519: no curve");
  auto sec = expandSeed(seed, c);
  if (!sec) return std::unexpected(sec.error());
  Mpi n(gcry_mpi_ec_get_mpi("n", c.ctx, 1));
  Point g(gcry_mpi_ec_get_point("g", c.ctx, 1));
  // The nonce depends only on the nonce key and the message, so the same seed and message always
  // give the same signature.
  auto rd = sha512({sec->prefix, message});
  Mpi r = reduced(rd.data(), n.m);
  Point R;
  gcry_mpi_ec_mul(R.p, r.m, g.p, c.ctx);
  std::array<std::uint8_t, 64> sig{};
  if (!encodePoint(R, c, sig.data())) return fail("ed25519: cannot encode signature");
  // Hashes the encoded R, which is already in the first half of sig, then the public key and the
  // message.
  auto kd = sha512({std::span<const std::uint8_t>(sig.data(), 32), sec->pub, message});
  Mpi k = reduced(kd.data(), n.m);
  Mpi S(gcry_mpi_new(0));
  // S = r + k·a mod n; it fills the second half of sig.
  gcry_mpi_mulm(S.m, k.m, sec->a.m, n.m);
  gcry_mpi_addm(S.m, S.m, r.m, n.m);
  if (!toLittleEndian32(S.m, sig.data() + 32)) return fail("ed25519: cannot encode signature");
  return sig;
}

Result<PublicKey> ed25519PublicKey(const PrivateSeed& seed) {
  initGcrypt();
  Curve c;
  if (!c.ctx) return fail("ed25519: no curve");
  auto sec = expandSeed(seed, c);
  if (!sec) return std::unexpected(sec.error());
  return sec->pub;
}

void randomBytes(std::span<std::uint8_t> out) {
  initGcrypt();
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

std::uint64_t randomUint64() {
  std::uint64_t v;
  randomBytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Volatile keeps the compiler from stopping at the first difference.
  volatile unsigned char diff = 0;
  // Every position is OR-ed in whatever the data, so the running time depends only on the length.
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

} // namespace varnok
