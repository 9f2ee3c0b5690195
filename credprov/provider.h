// QuiloProvider, the credential provider that puts the Quilo ID tile on the logon and unlock
// screens: it describes the tile's six fields, creates the one tile (QuiloCredential) and takes
// over a credential that came with a Remote Desktop connection, which the filter redirected to
// it, so that the tile logs on at once without a second password and still asks the phone.
#pragma once

#include "com.h"
#include "module.h"
#include "secret.h"

namespace credprov {

class QuiloCredential;

class QuiloProvider final : public ComObject<QuiloProvider, ICredentialProvider> {
 public:
  static bool Serves(REFIID riid) { return SameGuid(riid, IID_ICredentialProvider); }
  QuiloProvider();

  HRESULT SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags) override;
  HRESULT SetSerialization(
      const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) override;
  HRESULT Advise(ICredentialProviderEvents* events, UINT_PTR context) override;
  HRESULT UnAdvise() override;
  HRESULT GetFieldDescriptorCount(DWORD* count) override;
  HRESULT GetFieldDescriptorAt(DWORD index,
                               CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) override;
  HRESULT GetCredentialCount(DWORD* count, DWORD* defaultIndex, BOOL* autoLogon) override;
  HRESULT GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) override;

 private:
  friend class ComObject<QuiloProvider, ICredentialProvider>;
  // Releases the tile and the events reference, and zero-fills the remote credential.
  ~QuiloProvider();
  // The held remote credential as a serialization record.
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION remoteRecord() const;
  void dropRemote();

  CREDENTIAL_PROVIDER_USAGE_SCENARIO usage_ = CPUS_INVALID;
  ComRef<ICredentialProviderEvents> events_;  // kept as Windows asks, never called
  UINT_PTR adviseContext_ = 0;
  ComRef<QuiloCredential> tile_;
  // A copy of the serialization given to SetSerialization.
  bool hasRemote_ = false;
  ULONG remotePackage_ = 0;
  CLSID remoteClsid_ = GUID_NULL;
  Bytes remote_;
};

}  // namespace credprov
