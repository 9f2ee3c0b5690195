// The driver's system on Windows: LoadLibraryW, the registry, LSA and credential protection.
#include <windows.h>
// After windows.h.
#include <ntsecapi.h>
#include <objbase.h>
#include <wincred.h>

#include "core/format.h"
#include "core/utf8.h"
#include "host.h"

namespace logonui {
namespace {

// Copies unit by unit: wchar_t is 16 bits on Windows, so surrogate pairs survive and the result
// suits the W functions.
std::wstring wide(const std::string& s) {
  std::u16string w = quilo::core::ToUTF16(s);
  return std::wstring(w.begin(), w.end());
}

}  // namespace

const char* const kModuleFileName = "QuiloCredProv.dll";

// On success the handle belongs to the returned Library, whose destructor unloads the module.
// Objects obtained from the module must therefore be released before the Library goes.
quilo::core::Result<Library> Library::Load(const std::string& path) {
  HMODULE h = LoadLibraryW(wide(path).c_str());
  if (!h) return quilo::core::Fail(quilo::core::Sprintf("LoadLibraryW: error %d", GetLastError()));
  Library lib;
  lib.handle_ = h;
  return lib;
}

Library::~Library() {
  if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
}

Library& Library::operator=(Library&& o) noexcept {
  // Without this test a self-move would free the handle and then null it. For two different
  // objects, nulling the source keeps its destructor from freeing the handle a second time.
  if (this != &o) {
    if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

// CoTaskMemFree ignores null, so callers may pass a pointer that the module never set.
void FreeTaskMemory(void* p) { CoTaskMemFree(p); }

void* Library::Symbol(const char* name) const {
  return handle_ ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name))
                 : nullptr;
}

// An empty name reads the key's default value. A missing key, a value that is not a string and a
// text too long for buf all give nullopt; RegGetValueW terminates what it returns, so buf can be
// read as a C string.
std::optional<std::string> RegistryText(const std::string& key, const std::string& name) {
  wchar_t buf[1024];
  DWORD bytes = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, wide(key).c_str(),
                   name.empty() ? nullptr : wide(name).c_str(), RRF_RT_REG_SZ, nullptr, buf,
                   &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return quilo::core::FromUTF16(reinterpret_cast<const char16_t*>(buf));
}

bool RegistryKeyExists(const std::string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(key).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(h);
  return true;
}

std::optional<uint32_t> NegotiatePackage() {
  HANDLE lsa = nullptr;
  if (LsaConnectUntrusted(&lsa) != 0) return std::nullopt;
  char name[] = "Negotiate";
  // Length leaves the terminator out and MaximumLength counts it: "Negotiate" has 9 characters, 10
  // with the NUL.
  LSA_STRING s{9, 10, name};
  ULONG package = 0;
  NTSTATUS status = LsaLookupAuthenticationPackage(lsa, &s, &package);
  // Closed before the status is tested, so a failed lookup releases the connection too.
  LsaDeregisterLogonProcess(lsa);
  if (status != 0) return std::nullopt;
  return package;
}

// When the text is protected but cannot be unprotected here, matches stays unset, which the caller
// can tell apart from a mismatch.
PasswordCheck CheckPackedPassword(const std::u16string& packed, const std::string& typed) {
  PasswordCheck c;
  std::wstring text(packed.begin(), packed.end());
  CRED_PROTECTION_TYPE type = CredUnprotected;
  if (CredIsProtectedW(text.data(), &type)) c.isProtected = type != CredUnprotected;
  if (!c.isProtected) {
    c.matches = text == wide(typed);
    return c;
  }
  wchar_t plain[1024];
  DWORD n = 1024;
  if (CredUnprotectW(FALSE, text.data(), static_cast<DWORD>(text.size() + 1), plain, &n)) {
    c.matches = std::wstring(plain) == wide(typed);
    SecureZeroMemory(plain, sizeof plain);
  }
  return c;
}

// Opens no session of its own: it reports success at once and leaves a note for the screen to
// print.
RemoteSession::RemoteSession(const std::string& clientAddress, const std::string&,
                             const std::string&) {
  ok_ = true;
  note_ = quilo::core::Sprintf(
      "удалённый рабочий стол с %s: сеанс остаётся тем, который даёт Windows", clientAddress);
}

RemoteSession::~RemoteSession() = default;

}  // namespace logonui
