// The cached policy bundle portal-bundle.json, read before every logon of a joined machine.
// A cache that decodes is written back by its own encoder as exactly the compact JSON, and
// loading the state from it never fails in a way other than an error.
#include "agent/bundle.h"
#include "agent/bundle_test_fixture.h"
#include "core/json.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  agent::Config config;
  config.RuntimeDir = fuzz::ScratchDir();
  config.Portal = agent::test::NewMembership();
  fuzz::WriteFile(config.bundlePath(), fuzz::Text(data, size));
  auto cache = agent::readBundleCache(config.bundlePath());
  if (cache) {
    std::string encoded = agent::encodeBundleCache(*cache);
    fuzz::Require(encoded == core::json::Encode(*cache),
                  "the cache encoder writes the compact JSON", encoded);
    auto back = core::json::Decode<agent::bundleCache>(encoded);
    fuzz::Require(back && agent::encodeBundleCache(*back) == encoded,
                  "an encoded cache decodes to the same cache", encoded);
  }
  if (auto state = agent::LoadPortalState(config, 1700000000); state && *state) {
    (*state)->AllCerts(1700000000);
    (*state)->PolicyOf("bob");
  }
  return 0;
}
