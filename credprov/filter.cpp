/*
 * Narrows the provider list of the logon and unlock screens to one entry and readdresses incoming
 * remote credentials to that same provider. Both methods ask SafeModeBypass before they write
 * anything, so during a bypass the caller's data stays as it was.
 */
#include "filter.h"

#include <cstring>

#include "clsid.h"
#include "sys/sys.h"

namespace credprov {

bool SafeModeBypass() {
  if (sys::CleanBootMetric() == 0) return false;
  uint32_t bypass = 1;  // a missing or unreadable value leaves the emergency path open
  sys::RegGetDword(kSettingsKey, kSafeModeBypassValue, &bypass);
  return bypass != 0;
}

HRESULT QuiloFilter::Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD, GUID* providers,
                            BOOL* allow, DWORD count) {
  if (scenario != CPUS_LOGON && scenario != CPUS_UNLOCK_WORKSTATION) return S_OK;
  if (SafeModeBypass()) return S_OK;
  if (count == 0 || !providers || !allow) return S_OK;
  bool ours = false;
  // The whole list is searched before any flag is written; clearing flags along the way could
  // leave a screen with no tile.
  for (DWORD i = 0; i < count; ++i) ours = ours || SameGuid(providers[i], CLSID_QuiloProvider);
  if (!ours) return S_OK;  // without our own tile nothing is hidden
  for (DWORD i = 0; i < count; ++i) {
    allow[i] = SameGuid(providers[i], CLSID_QuiloProvider) ? TRUE : FALSE;
  }
  return S_OK;
}

HRESULT QuiloFilter::UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* in,
                                            CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* out) {
  if (!in || !out || in->cbSerialization == 0 || !in->rgbSerialization) return E_NOTIMPL;
  if (SafeModeBypass()) return E_NOTIMPL;
  // The receiver frees this block, so it must be a task memory copy. The package number is passed
  // on unchanged; only the class id is replaced.
  auto* copy = static_cast<BYTE*>(sys::TaskAlloc(in->cbSerialization));
  out->rgbSerialization = copy;
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(copy, in->rgbSerialization, in->cbSerialization);
  out->cbSerialization = in->cbSerialization;
  out->ulAuthenticationPackage = in->ulAuthenticationPackage;
  out->clsidCredentialProvider = CLSID_QuiloProvider;
  return S_OK;
}

}  // namespace credprov
