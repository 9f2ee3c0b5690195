/*
 * Hands the logon screen one tile and passes a remote credential on to it. SetSerialization
 * validates and copies the credential, which reaches the tile in one of two ways:
 * GetCredentialCount passes it on when it creates the tile, or SetSerialization does so itself
 * when the tile already exists. The usage scenario has to be set before the first
 * GetCredentialCount, because the tile takes it at creation. GetCredentialAt works only after that
 * call.
 */
#include "provider.h"

#include <new>

#include "clsid.h"
#include "credential.h"
#include "fields.h"
#include "packing.h"
#include "sys/sys.h"

namespace credprov {
namespace {

// The unlock screen's tile starts with the session's user, as DOMAIN\user when the domain is
// known; the logon screen's with nothing.
void initialUser(CREDENTIAL_PROVIDER_USAGE_SCENARIO usage, Text& out) {
  out.Clear();
  if (usage != CPUS_UNLOCK_WORKSTATION) return;
  Text user, domain;
  if (!sys::CurrentSessionUser(user) || user.empty()) return;
  if (sys::CurrentSessionDomain(domain) && !domain.empty()) {
    // If memory runs out partway, the code falls through and the bare user replaces the partial
    // text.
    if (out.Assign(domain.view()) && out.Append(u'\\') && out.Append(user.view())) return;
  }
  out.Assign(user.view());
}

}  // namespace

QuiloProvider::QuiloProvider() = default;

QuiloProvider::~QuiloProvider() {
  tile_.Reset();
  events_.Reset();
  dropRemote();
}

HRESULT QuiloProvider::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD) {
  // A refused scenario leaves the earlier one in place.
  if (scenario != CPUS_LOGON && scenario != CPUS_UNLOCK_WORKSTATION) return E_NOTIMPL;
  usage_ = scenario;
  return S_OK;
}

HRESULT QuiloProvider::Advise(ICredentialProviderEvents* events, UINT_PTR context) {
  events_.Reset(events);
  adviseContext_ = context;
  return S_OK;
}

HRESULT QuiloProvider::UnAdvise() {
  events_.Reset();
  return S_OK;
}

HRESULT QuiloProvider::GetFieldDescriptorCount(DWORD* count) {
  if (!count) return E_POINTER;
  *count = kFieldCount;
  return S_OK;
}

HRESULT QuiloProvider::GetFieldDescriptorAt(DWORD index,
                                            CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) {
  if (index >= kFieldCount || !descriptor) return E_INVALIDARG;
  auto* d = static_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(
      sys::TaskAlloc(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR)));
  if (!d) return E_OUTOFMEMORY;
  d->dwFieldID = index;
  d->cpft = kFields[index].type;
  d->guidFieldType = GUID_NULL;
  // The label is a second allocation. If it fails, the descriptor is freed here, and *descriptor
  // is written only once both exist.
  if (Failed(TaskCopy(kFields[index].label, &d->pszLabel))) {
    sys::TaskFree(d);
    return E_OUTOFMEMORY;
  }
  *descriptor = d;
  return S_OK;
}

HRESULT QuiloProvider::GetCredentialCount(DWORD* count, DWORD* defaultIndex, BOOL* autoLogon) {
  if (!count || !defaultIndex || !autoLogon) return E_POINTER;
  // Later calls reuse the tile, so repeated enumerations keep its state.
  if (!tile_) {
    Text user;
    initialUser(usage_, user);
    tile_.Adopt(NewObject<QuiloCredential>(usage_, user.view()));
    if (!tile_) return E_OUTOFMEMORY;
    // Covers a credential that arrived before there was a tile to take it.
    if (hasRemote_) tile_->AdoptRemoteSerialization(remoteRecord());
  }
  *count = 1;
  *defaultIndex = 0;
  *autoLogon = tile_->HasRemoteSerialization() ? TRUE : FALSE;
  return S_OK;
}

HRESULT QuiloProvider::GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) {
  if (index != 0 || !credential || !tile_) {
    if (credential) *credential = nullptr;
    return E_INVALIDARG;
  }
  // QueryInterface adds the reference that the caller must release.
  return tile_->QueryInterface(IID_ICredentialProviderCredential,
                               reinterpret_cast<void**>(credential));
}

HRESULT QuiloProvider::SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* s) {
  if (!s || !SameGuid(s->clsidCredentialProvider, CLSID_QuiloProvider) || !s->rgbSerialization ||
      s->cbSerialization == 0) {
    return E_INVALIDARG;
  }
  // All checks come before dropRemote, so a refused serialization leaves the one already held
  // untouched.
  ULONG negotiate = 0;
  if (Failed(LookupNegotiate(&negotiate)) || s->ulAuthenticationPackage != negotiate) {
    return E_INVALIDARG;
  }
  Text user;
  // Unpacking serves only as validation here; the name it gives is discarded.
  if (Failed(UnpackLogon(s->rgbSerialization, s->cbSerialization, user))) return E_INVALIDARG;
  // From here the old credential is gone: if the copy then fails, the provider holds none and
  // hasRemote_ stays false.
  dropRemote();
  if (!remote_.Assign(reinterpret_cast<const char*>(s->rgbSerialization), s->cbSerialization)) {
    return E_OUTOFMEMORY;
  }
  hasRemote_ = true;
  remotePackage_ = s->ulAuthenticationPackage;
  remoteClsid_ = s->clsidCredentialProvider;
  if (tile_) tile_->AdoptRemoteSerialization(remoteRecord());
  return S_OK;
}

CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION QuiloProvider::remoteRecord() const {
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION r{};
  r.ulAuthenticationPackage = remotePackage_;
  r.clsidCredentialProvider = remoteClsid_;
  r.cbSerialization = static_cast<ULONG>(remote_.size());
  // The record borrows remote_'s memory, so it is valid only until remote_ changes or is released,
  // and its receiver must not free it. The cast is needed because the Windows structure has a
  // non-const pointer.
  r.rgbSerialization = reinterpret_cast<BYTE*>(const_cast<char*>(remote_.c_str()));
  return r;
}

void QuiloProvider::dropRemote() {
  // Release wipes the whole capacity and frees it, and the fields below are reset with it so that
  // no stale package or class outlives the bytes.
  remote_.Release();
  hasRemote_ = false;
  remotePackage_ = 0;
  remoteClsid_ = GUID_NULL;
}

}  // namespace credprov
