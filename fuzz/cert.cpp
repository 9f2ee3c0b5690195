// A phone certificate, the payload of a "cert" document: the target signs the input with the
// test organisation key, so the certificate decoding behind the signature is fuzzed. What
// opens encodes, signs and opens again to the same certificate.
#include "agent/bundle_test_fixture.h"
#include "core/json.h"
#include "fuzz.h"
#include "protocol/signed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  static const agent::test::Org org = agent::test::TestOrg();
  protocol::SignedDoc doc = org.Doc("cert", fuzz::Text(data, size));
  protocol::Cert cert;
  if (!doc.Open(org.pub, "cert", cert)) return 0;
  cert.Valid(cert.IssuedAt);
  cert.Valid(cert.ExpiresAt);
  protocol::ParsePublicKey(cert.PublicKey);
  protocol::Cert again;
  fuzz::Require(org.DocOf("cert", cert).Open(org.pub, "cert", again).has_value(),
                "a certificate signed again opens");
  fuzz::Require(core::json::Encode(again) == core::json::Encode(cert),
                "a certificate signed again opens as it was");
  return 0;
}
