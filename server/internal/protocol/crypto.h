// The cryptographic primitives of the protocol, over libgcrypt: SHA-256, HMAC-SHA256,
// HKDF-SHA256, X25519, Ed25519 verification and ECDSA P-256 verification, plus the operating
// system's random source and constant-time comparison. Byte strings are std::string values.
// The library is initialised once, on first use, without secure memory (so it never prints
// warnings), and every function may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quilo::protocol {

// Fills n bytes from the operating system's cryptographic random source.
core::Result<std::string> RandomBytes(size_t n);

// 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);

// SHA-256 over data given in pieces (files and downloads that are not held in memory).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Write(std::string_view data);
  // The 32-byte digest of everything written so far.
  std::string Sum() const;

 private:
  void* h_ = nullptr;  // gcry_md_hd_t
};

// Starts libgcrypt (every function here does so itself); for tools that call it directly.
void EnsureCrypto();

// 32-byte HMAC-SHA256 of data under key (any key length).
std::string HmacSha256(std::string_view key, std::string_view data);

// HKDF over SHA-256 (RFC 5869): extract with salt (an empty salt stands for 32 zero bytes),
// expand with info to length bytes; more than 255 * 32 bytes is refused.
core::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt,
                                     std::string_view info, size_t length);

// True when a and b have the same length and no differing byte; the time taken depends only
// on the length.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

struct X25519KeyPair {
  std::string Private;  // 32 bytes
  std::string Public;   // 32 bytes
};

// A fresh key pair from the random source.
core::Result<X25519KeyPair> GenerateX25519();

// The public key of a 32-byte private key.
core::Result<std::string> X25519PublicKey(std::string_view priv);

// The 32-byte shared secret of RFC 7748. Fails for keys that are not 32 bytes and for a peer
// point of small order, whose result is all zero.
core::Result<std::string> X25519(std::string_view priv, std::string_view peer);

// Plain Ed25519 (RFC 8032: no pre-hash, no context) over msg. False for a key or signature of
// the wrong length and for a non-canonical signature (S not below the group order).
bool Ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig);

// A P-256 public key as its 65-byte uncompressed point (0x04, X, Y), known to be on the curve.
struct P256PublicKey {
  std::string Point;
};

// Checks a 65-byte uncompressed point: coordinates below the field prime, on the curve.
core::Result<P256PublicKey> NewP256PublicKey(std::string_view point);

// ECDSA over a 32-byte SHA-256 digest with an ASN.1 DER signature (SEQUENCE of r and s).
// False for any signature that does not parse strictly or does not verify.
bool EcdsaP256Verify(const P256PublicKey& key, std::string_view digest, std::string_view der);

}  // namespace quilo::protocol
