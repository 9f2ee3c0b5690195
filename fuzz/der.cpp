// The two DER structures the protocol receives: a phone's SubjectPublicKeyInfo and an ECDSA
// signature, raw and in their Base64 text forms as a phone's key and approval carry them.
#include "agent/bundle_test_fixture.h"
#include "core/encoding.h"
#include "fuzz.h"
#include "protocol/der.h"
#include "protocol/signed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  std::string_view der = fuzz::Text(data, size);
  if (auto spki = protocol::ParseSubjectPublicKeyInfo(der))
    fuzz::Require(spki->Algorithm.size() < size && spki->PublicKey.size() < size,
                  "the parts of a key lie inside it");
  if (auto sig = protocol::ParseEcdsaSignature(der)) {
    for (const std::string* v : {&sig->R, &sig->S})
      fuzz::Require(!v->empty() && (*v)[0] != '\0', "a signature integer is minimal and positive");
  }
  std::string text = core::Base64Encode(der);
  protocol::ParsePublicKey(text);
  protocol::VerifySignature(agent::test::kPhoneKey, "belvorin/v2\nmessage", text);
  return 0;
}
