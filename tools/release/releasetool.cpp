/*
 * Makes and parses Ed25519 keys with libgcrypt, signs with them and writes signed releases into a
 * repository folder. Publish runs the whole path: it reads the packages, builds and validates the
 * release, writes the package files, has SignRelease encode and sign the release, and stores the
 * envelope through WriteManifest. Each step returns its error to the caller, and files written
 * before a failure stay in place.
 */
#include "releasetool.h"

#include <gcrypt.h>

#include <filesystem>
#include <memory>

#include "core/encoding.h"
#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/path.h"
#include "protocol/crypto.h"

namespace quilo::releasetool {
namespace {

// Frees a libgcrypt S-expression when its owner goes out of scope, so the early error returns
// below need no cleanup of their own.
struct SexpDeleter {
  void operator()(gcry_sexp* s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpDeleter>;

core::Error gcryError(std::string_view what, gcry_error_t err) {
  return core::Errorf("%s: %s", what, gcry_strerror(err));
}

// The bytes of the first element named token inside s.
std::string token(gcry_sexp_t s, const char* name) {
  // In a found list such as (d BYTES), element 0 is the name and element 1 the value. The data
  // belongs to t, so it is copied before t is released. A missing element gives an empty string,
  // which the callers catch with their length checks.
  Sexp t(gcry_sexp_find_token(s, name, 0));
  if (!t) return "";
  size_t n = 0;
  const char* data = gcry_sexp_nth_data(t.get(), 1, &n);
  return data ? std::string(data, n) : std::string();
}

}  // namespace

core::Result<SigningKey> GenerateKey() {
  protocol::EnsureCrypto();
  gcry_sexp_t params = nullptr, pair = nullptr;
  if (auto err = gcry_sexp_build(&params, nullptr, "(genkey(ecc(curve Ed25519)(flags eddsa)))"))
    return core::Fail(gcryError("genkey", err));
  Sexp p(params);
  if (auto err = gcry_pk_genkey(&pair, p.get())) return core::Fail(gcryError("genkey", err));
  Sexp kp(pair);
  SigningKey key{token(kp.get(), "d"), token(kp.get(), "q")};
  // libgcrypt can put the byte 0x40 before the compressed point; dropping it turns 33 bytes into
  // the plain 32-byte public key.
  if (key.Public.size() == 33 && key.Public[0] == 0x40) key.Public.erase(0, 1);
  if (key.Seed.size() != 32 || key.Public.size() != 32)
    return core::Fail("genkey: unexpected key layout");
  return key;
}

core::Result<SigningKey> ParseSigningKey(std::string_view text) {
  std::string_view t = text;
  // SigningKeyText has no line end, but keygen writes one after it, so a key read from its file
  // must be trimmed before decoding.
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' '))
    t.remove_suffix(1);
  auto raw = core::Base64Decode(t);
  if (!raw || raw->size() != 64)
    return core::Fail("signing key: expected Base64 of 64 bytes (seed and public key)");
  // Bytes 0 to 31 are the seed and 32 to 63 the public key, the order in which SigningKeyText
  // joins them.
  SigningKey key{raw->substr(0, 32), raw->substr(32)};
  // A pair whose halves do not belong together would sign what no program accepts.
  auto sig = Sign(key, "quilo-release key check");
  if (!sig || !protocol::Ed25519Verify(key.Public, "quilo-release key check", *sig))
    return core::Fail("signing key: the public key does not belong to the seed");
  return key;
}

std::string SigningKeyText(const SigningKey& key) {
  return core::Base64Encode(key.Seed + key.Public);
}

// Passes the message itself, not a digest, because Ed25519 does its own SHA-512 hashing. The
// result is r followed by s, 32 bytes each.
core::Result<std::string> Sign(const SigningKey& key, std::string_view message) {
  protocol::EnsureCrypto();
  gcry_sexp_t k = nullptr, data = nullptr, sig = nullptr;
  // Each %b takes an int length and then a pointer, hence the casts; a size_t in its place would
  // not match the variable arguments.
  if (auto err =
          gcry_sexp_build(&k, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))",
                          static_cast<int>(key.Public.size()), key.Public.data(),
                          static_cast<int>(key.Seed.size()), key.Seed.data()))
    return core::Fail(gcryError("sign", err));
  Sexp kp(k);
  if (auto err = gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                                 static_cast<int>(message.size()), message.data()))
    return core::Fail(gcryError("sign", err));
  Sexp d(data);
  if (auto err = gcry_pk_sign(&sig, d.get(), kp.get())) return core::Fail(gcryError("sign", err));
  Sexp s(sig);
  std::string r = token(s.get(), "r"), sv = token(s.get(), "s");
  if (r.size() != 32 || sv.size() != 32) return core::Fail("sign: unexpected signature layout");
  return r + sv;
}

core::Result<protocol::SignedDoc> SignRelease(const SigningKey& key, const protocol::Release& rel) {
  // Encoded once: the signature covers the very bytes that the envelope carries, so checking it
  // does not depend on encoding the JSON again in the same way.
  std::string payload = core::json::Encode(rel);
  auto sig = Sign(key, protocol::signedMessage(protocol::kReleaseSignedLabel, "release", payload));
  if (!sig) return core::Fail(sig.error());
  return protocol::SignedDoc{"release", core::Base64Encode(payload), core::Base64Encode(*sig)};
}

core::Result<> WriteManifest(const std::string& repo, std::string_view relative,
                             const protocol::SignedDoc& envelope) {
  std::string path = core::JoinPath(repo, relative);
  if (auto r = core::mkdirAll(core::DirName(path), 0755); !r) return r;
  return core::writeFileAtomic(path, core::json::EncodeIndent(envelope) + "\n", 0644);
}

// Writes the package files first, then the manifest of the version and last the channel's latest,
// so a manifest appears only after the files it lists. A failure on the way leaves the later
// manifests unwritten.
core::Result<protocol::Release> Publish(const std::string& repo, const SigningKey& key,
                                        protocol::Release rel, const std::vector<Package>& packages,
                                        bool latest) {
  if (rel.Product.empty()) rel.Product = std::string(protocol::kReleaseProduct);
  if (rel.Channel.empty()) rel.Channel = std::string(protocol::kReleaseChannel);
  // The release is checked whole before anything is written, so that a bad version or package
  // name neither writes outside the repository nor leaves files that no manifest lists.
  rel.Files.clear();
  // contents[i] holds the bytes of rel.Files[i], so both lists must grow together. Keeping the
  // bytes means that the size, the digest and the written file come from one read.
  std::vector<std::string> contents;
  for (const Package& p : packages) {
    auto data = core::ReadFile(p.File);
    if (!data) return core::Fail(data.error());
    std::string name = core::PathString(core::ToPath(p.File).filename());
    // Only the last part of the source path is kept: version 1.2.0 and out/a.deb give
    // agent/1.2.0/a.deb. The size and digest must be taken before the data is moved away below.
    rel.Files.push_back({p.OS, p.Arch, p.Format, "agent/" + rel.Version + "/" + name,
                         static_cast<int64_t>(data->size()),
                         core::HexEncode(protocol::Sha256(*data))});
    contents.push_back(std::move(*data));
  }
  if (auto ok = rel.Validate(); !ok) return core::Fail(ok.error());
  for (size_t i = 0; i < rel.Files.size(); ++i) {
    std::string dest = core::JoinPath(repo, rel.Files[i].Path);
    if (auto r = core::mkdirAll(core::DirName(dest), 0755); !r) return core::Fail(r.error());
    if (auto r = core::writeFileAtomic(dest, contents[i], 0644); !r) return core::Fail(r.error());
  }
  auto env = SignRelease(key, rel);
  if (!env) return core::Fail(env.error());
  if (auto r = WriteManifest(repo, protocol::ReleaseManifestPath(rel.Version), *env); !r)
    return core::Fail(r.error());
  if (latest) {
    // An empty version selects the channel's latest manifest, which receives the same envelope as
    // the versioned one.
    if (auto r = WriteManifest(repo, protocol::ReleaseManifestPath(""), *env); !r)
      return core::Fail(r.error());
  }
  return rel;
}

}  // namespace quilo::releasetool
