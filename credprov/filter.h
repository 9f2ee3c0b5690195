// QuiloFilter, the credential provider filter: on the logon and unlock screens it leaves only
// the Quilo ID tile, so that nobody passes by the phone confirmation with another provider's
// tile, and it hands credentials that come with a Remote Desktop connection to the Quilo ID
// provider. In Safe Mode it stands aside unless the administrator set "SafeModeBypass" to 0
// under HKLM\SOFTWARE\Quilo ID\CredentialProvider.
#pragma once

#include "com.h"
#include "module.h"

namespace credprov {

inline constexpr char16_t kSettingsKey[] = u"SOFTWARE\\Quilo ID\\CredentialProvider";
inline constexpr char16_t kSafeModeBypassValue[] = u"SafeModeBypass";

class QuiloFilter final : public ComObject<QuiloFilter, ICredentialProviderFilter> {
 public:
  static bool Serves(REFIID riid) { return SameGuid(riid, IID_ICredentialProviderFilter); }

  HRESULT Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags, GUID* providers,
                 BOOL* allow, DWORD count) override;
  HRESULT UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* in,
                                 CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* out) override;
};

// True in Safe Mode unless the bypass value is present and 0.
bool SafeModeBypass();

}  // namespace credprov
