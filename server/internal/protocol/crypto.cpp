#include "protocol/crypto.h"

#include <gcrypt.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/format.h"
#include "protocol/der.h"

namespace quilo::protocol {
namespace {

// Brings libgcrypt up once, in the order its manual demands: the version check first (it sets
// up the library's subsystems), then secure memory off before anything could allocate it, so
// that the library never warns about it on the console (keys live in ordinary memory), then
// the end of initialisation. The static's guarded initialisation runs this on one thread.
void ensureInit() {
  static const bool ready = [] {
    if (!gcry_check_version("1.10.0")) {
      std::fprintf(stderr, "libgcrypt %s is older than 1.10.0\n", gcry_check_version(nullptr));
      std::abort();
    }
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

// Owns an S-expression.
struct Sexp {
  gcry_sexp_t p = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(p); }
};

// Owners of a multi-precision integer, a curve point and a curve context.
struct Mpi {
  gcry_mpi_t p;
  explicit Mpi(gcry_mpi_t m) : p(m) {}
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  ~Mpi() { gcry_mpi_release(p); }
};
struct Point {
  gcry_mpi_point_t p;
  explicit Point(gcry_mpi_point_t q = gcry_mpi_point_new(0)) : p(q) {}
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ~Point() { gcry_mpi_point_release(p); }
};
struct Ctx {
  gcry_ctx_t p = nullptr;
  Ctx() = default;
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  ~Ctx() { gcry_ctx_release(p); }
};

// A little-endian unsigned integer; null on failure.
gcry_mpi_t fromLittleEndian(std::string_view le) {
  std::string be(le.rbegin(), le.rend());
  gcry_mpi_t m = nullptr;
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr)) return nullptr;
  return m;
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The Ed25519 group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<uint8_t, 32> kEd25519Order = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// True when the little-endian 32-byte scalar is below L.
bool belowOrder(const uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kEd25519Order[i]) return s[i] < kEd25519Order[i];
  }
  return false;
}

// The P-256 field prime, big-endian.
constexpr std::array<uint8_t, 32> kP256Prime = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

bool belowPrime(const uint8_t* x) {
  for (size_t i = 0; i < 32; ++i) {
    if (x[i] != kP256Prime[i]) return x[i] < kP256Prime[i];
  }
  return false;
}

constexpr std::array<uint8_t, 32> kX25519Base = {9};

core::Result<std::string> mulPoint(std::string_view priv, const uint8_t* point) {
  ensureInit();
  std::string out(32, '\0');
  gcry_error_t err = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, reinterpret_cast<uint8_t*>(out.data()),
                                        bytes(priv), point);
  if (err) return core::Fail(core::Errorf("X25519: %s", gcry_strerror(err)));
  return out;
}

}  // namespace

std::string Sha256(std::string_view data) {
  ensureInit();
  std::string out(32, '\0');
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.data(), data.size());
  return out;
}

Sha256Stream::Sha256Stream() {
  ensureInit();
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHA256, 0) != 0) std::abort();  // only out of memory
  h_ = h;
}

Sha256Stream::~Sha256Stream() { gcry_md_close(static_cast<gcry_md_hd_t>(h_)); }

void Sha256Stream::Write(std::string_view data) {
  gcry_md_write(static_cast<gcry_md_hd_t>(h_), data.data(), data.size());
}

std::string Sha256Stream::Sum() const {
  gcry_md_hd_t copy = nullptr;
  std::string out(32, '\0');
  if (gcry_md_copy(&copy, static_cast<gcry_md_hd_t>(h_)) != 0) std::abort();
  std::memcpy(out.data(), gcry_md_read(copy, GCRY_MD_SHA256), 32);
  gcry_md_close(copy);
  return out;
}

void EnsureCrypto() { ensureInit(); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  ensureInit();
  // HMAC pads short keys with zeros, so one zero byte stands for the empty key, which the
  // library refuses.
  if (key.empty()) key = std::string_view("\0", 1);
  gcry_md_hd_t h = nullptr;
  std::string out(32, '\0');
  if (gcry_md_open(&h, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) == 0 &&
      gcry_md_setkey(h, key.data(), key.size()) == 0) {
    gcry_md_write(h, data.data(), data.size());
    if (const unsigned char* mac = gcry_md_read(h, GCRY_MD_SHA256))
      out.assign(reinterpret_cast<const char*>(mac), 32);
  } else {
    // Only allocation failure gets here; nothing sensible can continue.
    std::fprintf(stderr, "libgcrypt: HMAC-SHA256 unavailable\n");
    std::abort();
  }
  gcry_md_close(h);
  return out;
}

core::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt,
                                     std::string_view info, size_t length) {
  if (length > 255 * 32) return core::Fail("hkdf: output too long");
  std::string prk = HmacSha256(salt.empty() ? std::string(32, '\0') : std::string(salt), ikm);
  std::string out;
  std::string block;
  for (uint8_t i = 1; out.size() < length; ++i) {
    std::string input = block;
    input.append(info);
    input.push_back(static_cast<char>(i));
    block = HmacSha256(prk, input);
    out.append(block);
  }
  out.resize(length);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  // The volatile read keeps the compiler from ending the loop at the first difference.
  volatile uint8_t result = diff;
  return result == 0;
}

core::Result<X25519KeyPair> GenerateX25519() {
  auto priv = RandomBytes(32);
  if (!priv) return core::Fail(priv.error());
  auto pub = X25519PublicKey(*priv);
  if (!pub) return core::Fail(pub.error());
  return X25519KeyPair{std::move(*priv), std::move(*pub)};
}

core::Result<std::string> X25519PublicKey(std::string_view priv) {
  if (priv.size() != 32)
    return core::Fail(core::Errorf("X25519: private key must be 32 bytes, got %d", priv.size()));
  return mulPoint(priv, kX25519Base.data());
}

core::Result<std::string> X25519(std::string_view priv, std::string_view peer) {
  if (priv.size() != 32)
    return core::Fail(core::Errorf("X25519: private key must be 32 bytes, got %d", priv.size()));
  if (peer.size() != 32)
    return core::Fail(core::Errorf("X25519: public key must be 32 bytes, got %d", peer.size()));
  auto shared = mulPoint(priv, bytes(peer));
  if (!shared) return shared;
  if (ConstantTimeEqual(*shared, std::string(32, '\0')))
    return core::Fail("X25519: low-order public key");
  return shared;
}

bool Ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  // The library accepts S + L as well as S; only the canonical form is valid.
  if (!belowOrder(bytes(sig) + 32)) return false;
  ensureInit();
  // The library's own verification takes the message inside an S-expression, whose atoms hold
  // at most 65,535 bytes (a longer one aborts the process), and policy bundles are longer. So
  // [S]B - [k]A, k = SHA-512(R || A || M), is computed with its curve arithmetic and its
  // encoding compared with R, as the library does.
  Ctx ctx;
  if (gcry_mpi_ec_new(&ctx.p, nullptr, "Ed25519")) return false;
  Point g(gcry_mpi_ec_get_point("g", ctx.p, 1)), a, sb, ka;
  Mpi encA(gcry_mpi_set_opaque_copy(nullptr, pub.data(), 256));
  if (!g.p || !a.p || !sb.p || !ka.p || !encA.p || gcry_mpi_ec_decode_point(a.p, encA.p, ctx.p) ||
      !gcry_mpi_ec_curve_point(a.p, ctx.p))
    return false;
  unsigned char digest[64];
  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA512, 0)) return false;
  gcry_md_write(md, sig.data(), 32);
  gcry_md_write(md, pub.data(), pub.size());
  gcry_md_write(md, msg.data(), msg.size());
  std::memcpy(digest, gcry_md_read(md, GCRY_MD_SHA512), sizeof digest);
  gcry_md_close(md);
  Mpi k(fromLittleEndian({reinterpret_cast<const char*>(digest), sizeof digest}));
  Mpi s(fromLittleEndian(sig.substr(32)));
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (!k.p || !s.p) return false;
  gcry_mpi_ec_mul(sb.p, s.p, g.p, ctx.p);
  gcry_mpi_ec_mul(ka.p, k.p, a.p, ctx.p);
  gcry_mpi_ec_sub(sb.p, sb.p, ka.p, ctx.p);
  if (gcry_mpi_ec_get_affine(x.p, y.p, sb.p, ctx.p)) return false;
  unsigned char be[32];
  size_t n = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, be, sizeof be, &n, y.p)) return false;
  uint8_t enc[32] = {};
  for (size_t i = 0; i < n; ++i) enc[i] = be[n - 1 - i];
  if (gcry_mpi_test_bit(x.p, 0)) enc[31] |= 0x80;
  return std::memcmp(enc, sig.data(), 32) == 0;
}

core::Result<P256PublicKey> NewP256PublicKey(std::string_view point) {
  const core::Error invalid("invalid P-256 point");
  if (point.size() != 65 || point[0] != 0x04) return core::Fail(invalid);
  if (!belowPrime(bytes(point) + 1) || !belowPrime(bytes(point) + 33)) return core::Fail(invalid);
  ensureInit();
  Sexp key;
  if (gcry_sexp_build(&key.p, nullptr, "(public-key(ecc(curve \"NIST P-256\")(q %b)))", 65,
                      point.data()))
    return core::Fail(invalid);
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, key.p, nullptr)) return core::Fail(invalid);
  gcry_mpi_point_t q = gcry_mpi_ec_get_point("q", ctx, 1);
  bool on = q && gcry_mpi_ec_curve_point(q, ctx);
  gcry_mpi_point_release(q);
  gcry_ctx_release(ctx);
  if (!on) return core::Fail(invalid);
  return P256PublicKey{std::string(point)};
}

bool EcdsaP256Verify(const P256PublicKey& key, std::string_view digest, std::string_view der) {
  if (key.Point.size() != 65 || digest.size() != 32) return false;
  auto sig = ParseEcdsaSignature(der);
  if (!sig || sig->R.size() > 32 || sig->S.size() > 32) return false;
  ensureInit();
  Sexp pub, sigval, data;
  if (gcry_sexp_build(&pub.p, nullptr, "(public-key(ecc(curve \"NIST P-256\")(q %b)))", 65,
                      key.Point.data()) ||
      gcry_sexp_build(&sigval.p, nullptr, "(sig-val(ecdsa(r %b)(s %b)))",
                      static_cast<int>(sig->R.size()), sig->R.data(),
                      static_cast<int>(sig->S.size()), sig->S.data()) ||
      gcry_sexp_build(&data.p, nullptr, "(data(flags raw)(value %b))", 32, digest.data()))
    return false;
  return gcry_pk_verify(sigval.p, data.p, pub.p) == 0;
}

}  // namespace quilo::protocol
