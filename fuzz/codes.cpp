// Codes people type or paste: pairing codes, offline codes and challenges, join tokens, and
// the signature text the number to match comes from. Normal forms are stable.
#include "fuzz.h"
#include "protocol/codes.h"
#include "protocol/signed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  std::string_view text = fuzz::Text(data, size);
  std::string code = protocol::NormalizeCode(text);
  fuzz::Require(protocol::NormalizeCode(code) == code, "a pairing code's normal form is stable");
  std::string typed = protocol::NormalizeOfflineCode(text);
  fuzz::Require(protocol::NormalizeOfflineCode(typed) == typed,
                "an offline code's normal form is stable");
  protocol::FormatChallenge(text);
  protocol::SafetyCode(code, text);
  protocol::OfflineCode(std::string(32, 's'), typed, "alice@PC1", "L1");
  std::string n = protocol::MatchNumber(text);
  fuzz::Require(n.size() == 2, "the number to match is two digits", n);
  if (auto token = protocol::ParseJoinToken(text)) {
    std::string again = "pj1." + token->ID + "." + token->Secret + "." + token->Fingerprint;
    auto back = protocol::ParseJoinToken(again);
    fuzz::Require(back && back->ID == token->ID && back->Secret == token->Secret &&
                      back->Fingerprint == token->Fingerprint,
                  "a join token's parts make the same token", again);
  }
  return 0;
}
