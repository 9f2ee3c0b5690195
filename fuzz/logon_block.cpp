// Credentials that come with a Remote Desktop connection: the logon module's reading of a
// packed interactive logon (KERB_INTERACTIVE_UNLOCK_LOGON). Whatever it accepts names a user
// whose texts lie inside the block (the domain's and the user's may overlap).
#include "fuzz.h"
#include "packing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace credprov;
  if (size > 0xFFFFFFFF) return 0;
  Text user;
  HRESULT hr = UnpackLogon(data, static_cast<ULONG>(size), user);
  quilo::fuzz::Require(hr == S_OK || hr == E_INVALIDARG, "only success or a refusal");
  if (hr != S_OK) return 0;
  quilo::fuzz::Require(!user.empty(), "an accepted block names a user");
  // The domain, a backslash and the user, each text at most what follows the header.
  size_t room = (size - kPackedHeaderSize) / 2;
  quilo::fuzz::Require(user.size() <= 2 * room + 1, "the name comes from the block's texts");
  // The block without its last byte of header is refused.
  Text none;
  quilo::fuzz::Require(UnpackLogon(data, static_cast<ULONG>(kPackedHeaderSize - 1), none) ==
                           E_INVALIDARG,
                       "a block shorter than its header is refused");
  return 0;
}
