// The module's dealings with the Windows logon machinery that do not depend on the tile's
// state: splitting a typed name into domain and user, checking the password with a network
// logon before any phone is asked (with the Russian message for each refusal), protecting the
// password, packing the interactive-logon credential that the logon screen receives, reading a
// packed credential that came with a Remote Desktop connection (untrusted input), and finding
// the number of the Negotiate package.
//
// Packed KERB_INTERACTIVE_UNLOCK_LOGON (little-endian, one block): MessageType at 0; the
// domain's, the user's and the password's UNICODE_STRING at 8, 24 and 40 with their Buffer
// holding an offset from the block's start; LogonId at 56; the three texts from offset 64 on,
// one after another, without terminating zeros.
#pragma once

#include <string_view>

#include "com.h"
#include "secret.h"

namespace credprov {

inline constexpr size_t kPackedHeaderSize = 64;

// "DOMAIN\user" gives the domain (the computer name for ".") and the user; "user@domain" gives
// an empty domain and the whole text; a bare user gets the joined domain's name, or else the
// computer name. False when memory ran out.
bool SplitUserName(std::u16string_view name, Text& domain, Text& user);

// Checks the password with a network logon. S_OK also when Windows refuses only because the
// password must be changed or the logon type is not granted (the real logon handles those);
// otherwise the Win32 error as an HRESULT with *message set to the text for the user.
HRESULT CheckPassword(const Text& domain, const Text& user, const Text& password,
                      const char16_t** message);

// The LSA package number of "Negotiate".
HRESULT LookupNegotiate(ULONG* package);

// The password in the protected form LSA can undo; an already protected or empty password is
// taken as it is.
HRESULT ProtectPassword(const Text& password, Text& out);

// Packs the credential for the usage scenario (MessageType 7 for unlock, 2 otherwise) into a
// CoTaskMemAlloc block that *out then names, with the Negotiate package and the provider CLSID.
// E_INVALIDARG when a text is too long for the structure's 16-bit lengths.
HRESULT PackLogon(CREDENTIAL_PROVIDER_USAGE_SCENARIO usage, const Text& domain, const Text& user,
                  const Text& password, CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* out);

// Validates a packed credential of size bytes and gives the qualified user name: the user
// alone when it holds an at sign or the domain is empty, else "domain\user". The password is
// not read. E_INVALIDARG for anything malformed.
HRESULT UnpackLogon(const BYTE* block, ULONG size, Text& qualifiedUser);

}  // namespace credprov
