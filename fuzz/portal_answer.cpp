// Answers of the portal: the join answer (first byte even) and the sync answer, read as the
// portal client reads them, then the checks a join makes of its answer. A record read from an
// answer encodes and decodes again to the same record.
#include "agent/bundle.h"
#include "agent/portal.h"
#include "core/encoding.h"
#include "core/json.h"
#include "fuzz.h"
#include "protocol/signed.h"
#include "protocol/transport.h"

namespace {

template <class T>
bool answer(std::string_view body, T& rec) {
  using namespace quilo;
  if (!core::json::DecodeFirstInto(body, rec)) return false;
  std::string encoded = core::json::Encode(rec);
  auto back = core::json::Decode<T>(encoded);
  fuzz::Require(back && core::json::Encode(*back) == encoded,
                "an answer record encodes and decodes to the same record", encoded);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  if (size == 0) return 0;
  std::string_view body = fuzz::Text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    agent::JoinResponse join;
    if (!answer(body, join)) return 0;
    if (auto key = core::Base64Decode(join.Org.PublicKey); key && key->size() == 32)
      protocol::OrgKeyFingerprint(*key);
    protocol::CheckSecureURL(join.RelayURL);
  } else {
    agent::SyncResponse sync;
    answer(body, sync);
  }
  return 0;
}
