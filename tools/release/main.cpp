// quilo-release: the release owner's tool. `keygen` makes a signing key pair; `publish` puts a
// release into a repository folder and signs its manifest with the private key, which comes
// from a file named on the command line or from the environment variable
// QUILO_RELEASE_SIGNING_KEY, never from the source tree.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "core/encoding.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/path.h"
#include "core/strings.h"
#include "platform/env.h"
#include "releasetool.h"

namespace {

using quilo::core::FlagSet;
namespace rt = quilo::releasetool;

const char* const kUsage =
    "usage:\n"
    "  quilo-release keygen -out DIR\n"
    "      writes DIR/signing.key (the secret, mode 0600) and DIR/signing.pub (the public key\n"
    "      text that the program is built with)\n"
    "  quilo-release publish -repo DIR -version V -seq N [-min-version V] [-notes TEXT]\n"
    "                        [-released-at UNIX] [-latest] [-key FILE] OS/ARCH/FORMAT=FILE...\n"
    "      copies the packages to DIR/agent/V/, writes and signs\n"
    "      DIR/agent/releases/V/manifest.json (with -latest also DIR/agent/stable/manifest.json);\n"
    "      the key comes from -key FILE or from QUILO_RELEASE_SIGNING_KEY\n";

// Returns 1, the exit code of a failed operation, so callers can report and leave in one return
// statement.
int fail(const std::string& message) {
  std::cerr << "quilo-release: " << message << "\n";
  return 1;
}

// Makes a key pair, writes the secret file before the public one and prints only the public key.
// An existing signing.key stops it; an existing signing.pub is written over.
int keygen(const std::vector<std::string>& args) {
  FlagSet fs("keygen");
  // The flag set hands out references that parsing fills in, so out must stay a reference: a copy
  // would keep the empty default.
  std::string& out = fs.String("out", "", "folder for signing.key and signing.pub");
  if (auto code = fs.ParseReporting(args)) return *code;
  if (out.empty()) return fail("keygen: -out is required");
  std::string keyPath = quilo::core::JoinPath(out, "signing.key");
  // Checked before a key is made: writing over the old secret would lose it, and with it the means
  // to sign for programs built with its public key.
  if (std::filesystem::exists(quilo::core::ToPath(keyPath)))
    return fail("keygen: " + keyPath + " exists; not replaced");
  auto key = rt::GenerateKey();
  if (!key) return fail(key.error().Message());
  if (auto r = quilo::core::mkdirAll(out, 0700); !r) return fail(r.error().Message());
  if (auto r = quilo::core::writeFileAtomic(keyPath, rt::SigningKeyText(*key) + "\n", 0600); !r)
    return fail(r.error().Message());
  std::string pub = quilo::core::Base64Encode(key->Public);
  if (auto r =
          quilo::core::writeFileAtomic(quilo::core::JoinPath(out, "signing.pub"), pub + "\n", 0644);
      !r)
    return fail(r.error().Message());
  std::cout << pub << "\n";
  return 0;
}

// Collects the options, the signing key and the package list before rt::Publish touches the
// repository, so a missing option, a bad key or a malformed package argument ends the command with
// nothing written.
int publish(const std::vector<std::string>& args) {
  FlagSet fs("publish");
  std::string& repo = fs.String("repo", "", "repository folder");
  std::string& version = fs.String("version", "", "release version");
  int64_t& seq = fs.Int("seq", 0, "release sequence number (higher than every earlier one)");
  std::string& minVersion =
      fs.String("min-version", "", "lowest version that may update to it automatically");
  std::string& notes = fs.String("notes", "", "release notes");
  int64_t& releasedAt = fs.Int("released-at", 0, "release time, Unix seconds (default: now)");
  bool& latest = fs.Bool("latest", false, "also the latest release of the channel");
  std::string& keyFile =
      fs.String("key", "", "file with the signing key (else QUILO_RELEASE_SIGNING_KEY)");
  if (auto code = fs.ParseReporting(args)) return *code;
  if (repo.empty() || version.empty()) return fail("publish: -repo and -version are required");

  std::string keyText;
  // A key file named on the command line wins over the environment; when it cannot be read the
  // command fails and does not fall back to the variable.
  if (!keyFile.empty()) {
    auto t = quilo::core::ReadFile(keyFile);
    if (!t) return fail(t.error().Message());
    keyText = *t;
  } else if (auto env = quilo::platform::LookupEnv("QUILO_RELEASE_SIGNING_KEY")) {
    keyText = *env;
  } else {
    return fail("publish: no signing key: -key FILE or QUILO_RELEASE_SIGNING_KEY");
  }
  auto key = rt::ParseSigningKey(keyText);
  if (!key) return fail(key.error().Message());

  std::vector<rt::Package> packages;
  for (const std::string& a : fs.Args()) {
    // The first '=' ends the kind, so the file name may contain others:
    // linux/amd64/deb=out/a=b.deb gives three kind parts and out/a=b.deb. Without '=' the kind is
    // split from empty text, and the check below refuses the argument before eq + 1 is used.
    size_t eq = a.find('=');
    auto kind = quilo::core::Split(a.substr(0, eq == std::string::npos ? 0 : eq), '/');
    if (eq == std::string::npos || kind.size() != 3)
      return fail("publish: a package is OS/ARCH/FORMAT=FILE, not " + a);
    packages.push_back({kind[0], kind[1], kind[2], a.substr(eq + 1)});
  }
  // Product, channel and files are not set here; rt::Publish fills in the first two when empty and
  // builds the files from the packages.
  quilo::protocol::Release rel;
  rel.Version = version;
  rel.Seq = seq;
  rel.MinVersion = minVersion;
  rel.Notes = notes;
  // Zero, the default of -released-at, stands for the current time.
  rel.ReleasedAt = releasedAt ? releasedAt : static_cast<int64_t>(std::time(nullptr));
  auto done = rt::Publish(repo, *key, rel, packages, latest);
  if (!done) return fail(done.error().Message());
  std::cout << "published " << done->Version << " (seq " << done->Seq << ", " << done->Files.size()
            << " packages)\n";
  return 0;
}

}  // namespace

// A missing or unknown command prints the usage and returns 2. The command word is removed so that
// keygen and publish parse only their own arguments.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "keygen") return keygen(args);
  if (cmd == "publish") return publish(args);
  std::cerr << kUsage;
  return 2;
}
