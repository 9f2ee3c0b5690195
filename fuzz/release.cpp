// The release manifest: the input is the manifest's payload, which the target signs with the
// test key as a release signing key, so that decoding and validation behind the signature are
// fuzzed. A release that opens encodes, signs and opens again to the same release.
#include "agent/bundle_test_fixture.h"
#include "core/encoding.h"
#include "core/json.h"
#include "fuzz.h"
#include "protocol/release.h"

namespace {

quilo::protocol::SignedDoc releaseDoc(std::string_view payload) {
  using namespace quilo;
  static const agent::test::Org key = agent::test::TestOrg();
  return {"release", core::Base64Encode(payload),
          core::Base64Encode(
              key.Sign(protocol::signedMessage(protocol::kReleaseSignedLabel, "release", payload)))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  static const std::vector<std::string> keys = {"short", agent::test::TestOrg().pub};
  auto rel = protocol::OpenRelease(releaseDoc(fuzz::Text(data, size)), keys);
  if (!rel) return 0;
  fuzz::Require(rel->Validate().has_value(), "an opened release is valid");
  for (const protocol::ReleaseFile& f : rel->Files)
    fuzz::Require(rel->File(f.OS, f.Arch, f.Format).has_value(), "a listed file is found");
  std::string encoded = core::json::Encode(*rel);
  auto again = protocol::OpenRelease(releaseDoc(encoded), keys);
  fuzz::Require(again && core::json::Encode(*again) == encoded,
                "a release signed again opens as it was", encoded);
  protocol::ReleaseManifestPath(rel->Version);
  return 0;
}
