// The module's four exports (Windows: QuiloCredProv.def; Linux: exports.map).
#include <new>

#include "clsid.h"
#include "factory.h"
#include "filter.h"
#include "provider.h"
#include "registration.h"

namespace credprov {
namespace {

// The new factory holds one reference. QueryInterface adds the caller's and Release drops the
// first, so a refused riid destroys the factory instead of leaking it.
template <class T>
HRESULT factoryFor(REFIID riid, void** ppv) {
  auto* factory = NewObject<ClassFactory<T>>();
  if (!factory) return E_OUTOFMEMORY;
  HRESULT hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

}  // namespace
}  // namespace credprov

using namespace credprov;

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The output is already null here, so an unknown class leaves the caller no stale pointer.
  if (SameGuid(rclsid, CLSID_QuiloProvider)) return factoryFor<QuiloProvider>(riid, ppv);
  if (SameGuid(rclsid, CLSID_QuiloFilter)) return factoryFor<QuiloFilter>(riid, ppv);
  return CLASS_E_CLASSNOTAVAILABLE;
}

// LockServer counts a lock like an object, so a lock also keeps the module loaded.
extern "C" HRESULT DllCanUnloadNow() { return ObjectCount() > 0 ? S_FALSE : S_OK; }

extern "C" HRESULT DllRegisterServer() { return RegisterServer(); }

extern "C" HRESULT DllUnregisterServer() { return UnregisterServer(); }
