// The envelope of a signed document as it arrives. Its own signature is checked as it stands;
// then the target signs the envelope's payload with the test organisation key, so that Open
// gets past the signature to the certificate decoding. An envelope that Open accepts
// verifies again after a round trip through its JSON.
#include "agent/bundle_test_fixture.h"
#include "core/encoding.h"
#include "core/json.h"
#include "fuzz.h"
#include "protocol/signed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  auto doc = core::json::Decode<protocol::SignedDoc>(fuzz::Text(data, size));
  if (!doc) return 0;
  static const agent::test::Org org = agent::test::TestOrg();
  protocol::Cert cert;
  doc->Open(org.pub, doc->Kind, cert);
  auto payload = core::Base64Decode(doc->Payload);
  if (!payload) return 0;
  protocol::SignedDoc signedDoc = org.Doc(doc->Kind, *payload);
  auto opened = signedDoc.openPayload(org.pub, doc->Kind);
  fuzz::Require(opened && *opened == *payload, "a signed payload opens as it was");
  fuzz::Require(!signedDoc.openPayload(org.pub, doc->Kind + "x"),
                "a document opens only as its own kind");
  if (!signedDoc.Open(org.pub, doc->Kind, cert)) return 0;
  auto back = core::json::Decode<protocol::SignedDoc>(core::json::Encode(signedDoc));
  protocol::Cert again;
  fuzz::Require(back && back->Open(org.pub, doc->Kind, again).has_value(),
                "an envelope verifies again after a round trip");
  fuzz::Require(core::json::Encode(again) == core::json::Encode(cert),
                "the round trip opens to the same document");
  cert.Valid(1700000000);
  return 0;
}
