/*
 * Marks credential text by putting kProtectedMarker in front and takes it off again. The text
 * itself is unchanged, and text protected twice must be unprotected twice.
 */
#include "winsim/lsa.h"

namespace winsim {

bool IsCredentialProtected(std::u16string_view text) { return text.starts_with(kProtectedMarker); }

std::u16string ProtectCredential(std::u16string_view text) {
  std::u16string out(kProtectedMarker);
  out += text;
  return out;
}

Result<std::u16string> UnprotectCredential(std::u16string_view text) {
  if (!IsCredentialProtected(text))
    return Fail(MakeError(kErrorInvalidParameter, "CredUnprotect", "the text is not protected"));
  return std::u16string(text.substr(kProtectedMarker.size()));
}

}  // namespace winsim
