/*
 * Writes and removes the registry keys through which COM finds the module's two classes.
 * RegisterServer gets the module's path, then registers the provider and after it the filter,
 * stopping at the first failure without undoing earlier writes. UnregisterServer goes through four
 * keys independently and ignores failures.
 */
#include "registration.h"

#include "clsid.h"
#include "secret.h"
#include "sys/sys.h"

namespace credprov {
namespace {

constexpr uint32_t kPathRoom = 260;

// The key name prefix followed by the CLSID text and an optional suffix; false when memory ran
// out.
bool keyName(Text& out, const char16_t* prefix, const char16_t* clsid,
             std::u16string_view suffix = {}) {
  return out.Assign(std::u16string_view(prefix)) && out.Append(std::u16string_view(clsid)) &&
         out.Append(suffix);
}

HRESULT written(uint32_t error) { return error == 0 ? S_OK : HresultFromWin32(error); }

HRESULT registerClass(const char16_t* clsid, const char16_t* friendlyName,
                      const char16_t* modulePath) {
  Text key, server;
  // Both key names are built before the first write, so running out of memory leaves this class
  // untouched.
  if (!keyName(key, kClassesKey, clsid) ||
      !keyName(server, kClassesKey, clsid, u"\\InprocServer32")) {
    return E_OUTOFMEMORY;
  }
  // A null value name addresses the key's default value.
  if (uint32_t e = sys::RegSetString(key.c_str(), nullptr, friendlyName); e != 0) {
    return written(e);
  }
  if (uint32_t e = sys::RegSetString(server.c_str(), nullptr, modulePath); e != 0) {
    return written(e);
  }
  return written(sys::RegSetString(server.c_str(), u"ThreadingModel", u"Apartment"));
}

}  // namespace

HRESULT RegisterServer() {
  char16_t path[kPathRoom];
  uint32_t n = sys::ModuleFileName(path, kPathRoom);
  // A length that fills the whole buffer means the path may be cut, and a cut path must not be
  // registered.
  if (n == 0 || n >= kPathRoom) return E_FAIL;
  if (HRESULT hr = registerClass(kProviderClsidText, u"Quilo ID", path); Failed(hr)) return hr;
  return registerClass(kFilterClsidText, u"Quilo ID Filter", path);
}

HRESULT UnregisterServer() {
  Text key;
  // The keys that switch the filter and provider on go first, so the logon screen is not left
  // pointing at classes already removed. A name that cannot be built skips only its own key.
  if (keyName(key, kFiltersKey, kFilterClsidText)) sys::RegDeleteKeyTree(key.c_str());
  if (keyName(key, kProvidersKey, kProviderClsidText)) sys::RegDeleteKeyTree(key.c_str());
  if (keyName(key, kClassesKey, kFilterClsidText)) sys::RegDeleteKeyTree(key.c_str());
  if (keyName(key, kClassesKey, kProviderClsidText)) sys::RegDeleteKeyTree(key.c_str());
  return S_OK;
}

}  // namespace credprov
