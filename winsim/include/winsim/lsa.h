// The stand-in of the LSA calls of the logon module: the number of the Negotiate
// authentication package, and credential protection (CredProtectW / CredIsProtectedW).
//
// Protection here is a reversible marking, not a secret: the protected text is the marker
// followed by the original text, so the test driver that plays the logon screen can see
// that a password was protected and undo it.
//
//   std::u16string p = winsim::ProtectCredential(password);   // marker + password
//   winsim::IsCredentialProtected(p);                          // true
//   winsim::UnprotectCredential(p);                            // password again
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "winsim/error.h"

namespace winsim {

// LsaLookupAuthenticationPackage("Negotiate") on the stand-in.
inline constexpr uint32_t kNegotiatePackage = 3;

// The marker that starts a protected credential.
inline constexpr std::u16string_view kProtectedMarker = u"@@WinsimProtected@@";

// CredIsProtectedW: true when text starts with the marker.
bool IsCredentialProtected(std::u16string_view text);
// CredProtectW (not as self): the marker and the text. A text that is already protected is
// protected once more, as Windows does.
std::u16string ProtectCredential(std::u16string_view text);
// CredUnprotectW: the original text; kErrorInvalidParameter when text is not protected.
Result<std::u16string> UnprotectCredential(std::u16string_view text);

}  // namespace winsim
