// The logon screen's side of the tile's events interface, as a base that answers every call
// with S_OK and does nothing: hosts (the driver, the tests) override what they keep.
#pragma once

#include "com.h"

namespace credprov {

class CredentialEventsBase : public ICredentialProviderCredentialEvents {
 public:
  HRESULT SetFieldState(ICredentialProviderCredential*, DWORD,
                        CREDENTIAL_PROVIDER_FIELD_STATE) override {
    return S_OK;
  }
  HRESULT SetFieldInteractiveState(ICredentialProviderCredential*, DWORD,
                                   CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) override {
    return S_OK;
  }
  HRESULT SetFieldString(ICredentialProviderCredential*, DWORD, LPCWSTR) override { return S_OK; }
  HRESULT SetFieldCheckbox(ICredentialProviderCredential*, DWORD, BOOL, LPCWSTR) override {
    return S_OK;
  }
  HRESULT SetFieldBitmap(ICredentialProviderCredential*, DWORD, HBITMAP) override { return S_OK; }
  HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential*, DWORD, DWORD) override {
    return S_OK;
  }
  HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential*, DWORD, DWORD) override {
    return S_OK;
  }
  HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential*, DWORD, LPCWSTR) override {
    return S_OK;
  }
  HRESULT SetFieldSubmitButton(ICredentialProviderCredential*, DWORD, DWORD) override {
    return S_OK;
  }
  HRESULT OnCreatingWindow(HWND* window) override {
    if (window) *window = nullptr;
    return S_OK;
  }
};

}  // namespace credprov
