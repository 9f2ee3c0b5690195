// QuiloCredential, the tile of the logon and unlock screens. The user types the Windows user
// name and password and submits; Connect checks the password with Windows, opens the channel to
// the quilo service and holds one conversation (BEGIN, then INFO texts shown while the phone is
// asked, a PROMPT that shows the answer field and waits for the next submit to send ANSWER, and
// RESULT). Only after "RESULT allow" or "RESULT password" does GetSerialization hand the
// packed credential to Windows; every failure ends in a Russian message shown with an error
// icon. A credential that came with a Remote Desktop connection is taken over: the tile skips
// the password check, sends the credential's user and returns its bytes unchanged on approval.
#pragma once

#include "channel.h"
#include "com.h"
#include "module.h"
#include "secret.h"

namespace credprov {

class QuiloCredential final
    : public ComObject<QuiloCredential, IConnectableCredentialProviderCredential> {
 public:
  static bool Serves(REFIID riid) {
    return SameGuid(riid, IID_ICredentialProviderCredential) ||
           SameGuid(riid, IID_IConnectableCredentialProviderCredential);
  }
  // usage is CPUS_LOGON or CPUS_UNLOCK_WORKSTATION; the user field starts with initialUser.
  QuiloCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO usage, std::u16string_view initialUser);

  // Takes over a Remote Desktop credential (the provider checked its CLSID and package): the
  // user field becomes its user, the user name and password fields disappear.
  HRESULT AdoptRemoteSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& s);
  bool HasRemoteSerialization() const { return hasRemote_; }

  // ICredentialProviderCredential
  HRESULT Advise(ICredentialProviderCredentialEvents* events) override;
  HRESULT UnAdvise() override;
  HRESULT SetSelected(BOOL* autoLogon) override;
  HRESULT SetDeselected() override;
  HRESULT GetFieldState(DWORD field, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) override;
  HRESULT GetStringValue(DWORD field, LPWSTR* text) override;
  HRESULT GetBitmapValue(DWORD, HBITMAP*) override { return E_NOTIMPL; }
  HRESULT GetCheckboxValue(DWORD, BOOL*, LPWSTR*) override { return E_NOTIMPL; }
  HRESULT GetSubmitButtonValue(DWORD field, DWORD* adjacentTo) override;
  HRESULT GetComboBoxValueCount(DWORD, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetComboBoxValueAt(DWORD, DWORD, LPWSTR*) override { return E_NOTIMPL; }
  HRESULT SetStringValue(DWORD field, LPCWSTR text) override;
  HRESULT SetCheckboxValue(DWORD, BOOL) override { return E_NOTIMPL; }
  HRESULT SetComboBoxSelectedValue(DWORD, DWORD) override { return E_NOTIMPL; }
  HRESULT CommandLinkClicked(DWORD) override { return E_NOTIMPL; }
  HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                           CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                           LPWSTR* statusText, CREDENTIAL_PROVIDER_STATUS_ICON* icon) override;
  HRESULT ReportResult(NTSTATUS status, NTSTATUS substatus, LPWSTR* statusText,
                       CREDENTIAL_PROVIDER_STATUS_ICON* icon) override;

  // IConnectableCredentialProviderCredential
  HRESULT Connect(IQueryContinueWithStatus* status) override;
  HRESULT Disconnect() override { return E_NOTIMPL; }

 private:
  enum class Outcome { None = 0, Prompt = 1, Allow = 2, Fail = 3 };

  friend class ComObject<QuiloCredential, IConnectableCredentialProviderCredential>;
  // Resets the tile, releases the events reference and closes the channel; the texts
  // zero-fill themselves.
  ~QuiloCredential();
  void fieldState(DWORD field, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                  CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) const;
  void refreshFields();
  void resetTile();
  void fail(std::u16string_view message);
  HRESULT beginAttempt(IQueryContinueWithStatus* status, bool* done);
  HRESULT readReplies(IQueryContinueWithStatus* status);

  CREDENTIAL_PROVIDER_USAGE_SCENARIO usage_;
  ComRef<ICredentialProviderCredentialEvents> events_;
  Text userName_;
  Text password_;
  Text answer_;
  Text status_;
  bool awaitingAnswer_ = false;
  Outcome outcome_ = Outcome::None;
  Text message_;
  LogonChannel channel_;
  // The Remote Desktop credential taken over, and its user.
  bool hasRemote_ = false;
  Bytes remote_;
  ULONG remotePackage_ = 0;
  Text remoteUser_;
  // The trimmed name that the password check and the service saw; the credential is packed
  // for this name, whatever the user field holds later.
  Text attemptUser_;
};

}  // namespace credprov
