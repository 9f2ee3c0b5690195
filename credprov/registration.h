// Self-registration of the module's two COM classes under HKEY_LOCAL_MACHINE: the class keys
// with the friendly name, the module path and the threading model, and on removal also the
// two keys that switch the provider and the filter on for the logon screen.
#pragma once

#include "com.h"

namespace credprov {

inline constexpr char16_t kClassesKey[] = u"SOFTWARE\\Classes\\CLSID\\";
inline constexpr char16_t kProvidersKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\";
inline constexpr char16_t kFiltersKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider "
    u"Filters\\";

// DllRegisterServer: E_FAIL, with nothing written, when the module path is unavailable or may
// have been cut; else S_OK or the first failed write's Win32 error as an HRESULT.
HRESULT RegisterServer();
// DllUnregisterServer: deletes what it can and always succeeds.
HRESULT UnregisterServer();

}  // namespace credprov
