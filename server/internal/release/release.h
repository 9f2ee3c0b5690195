// The release source: the only code that talks to the release repository. It fetches the
// signed manifest of the latest release (or of one given version), trusts it only under one of
// the release keys, and downloads the package files that it lists, hashing them while they are
// written so that the destination only ever holds a complete file whose size and SHA-256
// digest match the manifest.
//
//   auto src = release::NewSource(policy.Source);       // "" = the default repository
//   auto got = src->Manifest(ctx, "");                    // latest release of "stable"
//   auto file = got->Release.File("windows", "amd64", "msi");
//   if (auto r = src->Download(ctx, dir + "/quilo.msi", *file); !r) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/http.h"
#include "protocol/release.h"
#include "protocol/signed.h"

namespace quilo::release {

// The default repository: its host is the product's release server.
inline constexpr std::string_view kDefaultRepository = "https://releases.quilo-id.net/repo";

// Bodies read: a manifest up to 1 MiB, a package up to its manifest size plus one byte.
inline constexpr size_t kMaxManifest = size_t{1} << 20;

// The release key texts built into the program (standard Base64 of 32 bytes). They are
// defined by the program's build, not by this package: the released program carries the
// release key and the optional second key of the build setting QUILO_RELEASE_KEY2; test
// programs carry the test key of their build folder.
extern const char* const kBuiltinKeyText;
extern const char* const kSecondKeyText;

// The built-in release keys that parse; texts that do not are left out silently.
std::vector<std::string> Keys();

// A manifest as received: the checked release and its envelope.
struct Manifest {
  protocol::Release Release;
  protocol::SignedDoc Envelope;
};

class Source {
 public:
  std::string Base;                              // without trailing slashes
  platform::HttpClient Client;                   // for every request
  std::optional<std::vector<std::string>> Keys;  // release keys; unset: the built-in ones

  Source(std::string base, platform::HttpClient client)
      : Base(std::move(base)), Client(std::move(client)) {}

  // The manifest of one version, or of the latest release of the channel for "".
  core::Result<release::Manifest> Manifest(const core::Context& ctx,
                                           std::string_view version) const;

  // Puts the package at dest unless a correct copy is already there.
  core::Result<> Download(const core::Context& ctx, const std::string& dest,
                          const protocol::ReleaseFile& file) const;

 private:
  std::string url(std::string_view path) const;
  std::vector<std::string> keys() const;
  core::Result<platform::HttpResponse> get(const core::Context& ctx, std::string_view path,
                                           size_t maxBody,
                                           std::shared_ptr<platform::BodySink> sink) const;
};

// A source for a base URL ("" for the default): HTTPS, or plain HTTP to this machine only.
core::Result<Source> NewSource(std::string_view base);

// No error when path is a regular file of exactly the file's size and SHA-256 digest.
core::Result<> VerifyFile(const std::string& path, const protocol::ReleaseFile& file);

}  // namespace quilo::release
