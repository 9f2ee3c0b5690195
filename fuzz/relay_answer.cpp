// Answers of the relay, read as the client reads them: the first JSON value of the body into
// the record of the call (the first byte picks which). A record read from an answer encodes
// and decodes again to the same record.
#include "agent/relay.h"
#include "core/json.h"
#include "fuzz.h"
#include "protocol/codes.h"

namespace {

template <class T>
void answer(std::string_view body) {
  using namespace quilo;
  T rec;
  if (!core::json::DecodeFirstInto(body, rec)) return;
  std::string encoded = core::json::Encode(rec);
  auto back = core::json::Decode<T>(encoded);
  fuzz::Require(back && core::json::Encode(*back) == encoded,
                "an answer record encodes and decodes to the same record", encoded);
  if constexpr (std::is_same_v<T, quilo::agent::LoginStatus>) {
    std::string n = protocol::MatchNumber(rec.Signature);
    fuzz::Require(n.size() == 2 && n[0] >= '0' && n[0] <= '9' && n[1] >= '0' && n[1] <= '9',
                  "the number to match is two digits", n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo::agent;
  if (size == 0) return 0;
  std::string_view body = quilo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: answer<CreatePairingResponse>(body); break;
    case 1: answer<PairingStatus>(body); break;
    case 2: answer<CreateLoginResponse>(body); break;
    case 3: answer<LoginStatus>(body); break;
    default: answer<ErrorResponse>(body); break;
  }
  return 0;
}
