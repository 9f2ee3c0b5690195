// Making releases: the release signing key pair, the signature of a manifest, and the
// publication of a release into a repository folder in the layout that the release source
// reads (the package files, agent/releases/<version>/manifest.json and, for the latest
// release, agent/stable/manifest.json). Used by the release tool and by tests; the program
// itself only ever verifies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "protocol/release.h"
#include "protocol/signed.h"

namespace quilo::releasetool {

// An Ed25519 key pair: the 32-byte seed (the secret) and the 32-byte public key. Its text form
// is standard Base64 of the seed followed by the public key (64 bytes).
struct SigningKey {
  std::string Seed;
  std::string Public;
};

core::Result<SigningKey> GenerateKey();
core::Result<SigningKey> ParseSigningKey(std::string_view text);
std::string SigningKeyText(const SigningKey& key);

// The 64-byte Ed25519 signature of message.
core::Result<std::string> Sign(const SigningKey& key, std::string_view message);

// The envelope of a manifest: the compact JSON of rel, signed under the release label.
core::Result<protocol::SignedDoc> SignRelease(const SigningKey& key, const protocol::Release& rel);

// One package file of a release and where it goes.
struct Package {
  std::string OS, Arch, Format;
  std::string File;  // the file to publish; in the repository as agent/<version>/<its name>
};

// Publishes a release into repo: copies the packages, fills rel's files with their paths,
// sizes and SHA-256 digests, checks the release, signs it and writes its manifest (also as the
// channel's latest when latest is set). Returns the release as published.
core::Result<protocol::Release> Publish(const std::string& repo, const SigningKey& key,
                                        protocol::Release rel, const std::vector<Package>& packages,
                                        bool latest);

// Writes an envelope as a manifest file at repo/<relative path>, creating folders.
core::Result<> WriteManifest(const std::string& repo, std::string_view relative,
                             const protocol::SignedDoc& envelope);

}  // namespace quilo::releasetool
