/*
 * Turns a typed name and password into the packed logon block, and reads the user's name back out
 * of such a block. PackLogon protects the password first because the protected length decides the
 * block's size, then writes domain, user and password through one running offset, and looks up the
 * package number last. UnpackLogon goes the other way through getString, which checks a text's
 * header against the block's size before copying. The multi-byte numbers go through byte-wise
 * helpers, so neither direction depends on alignment. PackLogon hands the block over only on S_OK;
 * a failure after the allocation wipes and frees it.
 */
#include "packing.h"

#include <cstring>

#include "clsid.h"
#include "sys/sys.h"

namespace credprov {
namespace {

// The domain for "." and for a bare user outside a domain: the computer name, or "." when even
// that cannot be had.
bool computerName(Text& out) {
  if (sys::ComputerName(out)) return true;
  return out.Assign(u".", 1);
}

// Any code without its own case gets the wrong-name-or-password text, so a new specific message
// needs a new case here.
const char16_t* passwordMessage(uint32_t error) {
  switch (error) {
    case ERROR_NO_LOGON_SERVERS:
      return u"Нет связи с контроллером домена.";
    case ERROR_ACCOUNT_DISABLED:
      return u"Учётная запись отключена.";
    case ERROR_ACCOUNT_EXPIRED:
      return u"Срок действия учётной записи истёк.";
    case ERROR_ACCOUNT_LOCKED_OUT:
      return u"Учётная запись заблокирована.";
    default:
      return u"Неверное имя пользователя или пароль.";
  }
}

void put16(BYTE* at, uint16_t v) {
  at[0] = static_cast<BYTE>(v);
  at[1] = static_cast<BYTE>(v >> 8);
}
void put32(BYTE* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(v >> (8 * i));
}
void put64(BYTE* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<BYTE>(v >> (8 * i));
}
uint16_t get16(const BYTE* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
uint32_t get32(const BYTE* at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}
uint64_t get64(const BYTE* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

// Writes one UNICODE_STRING header at field and its text at *offset, which moves on.
void putString(BYTE* block, size_t field, const Text& text, uint64_t* offset) {
  // The cast loses nothing because PackLogon has refused texts over kMaxChars: 32767 characters
  // make 65534 bytes, which still fits 16 bits.
  auto bytes = static_cast<uint16_t>(text.size() * sizeof(char16_t));
  // Length and MaximumLength are equal since no terminating zero is stored. The four bytes after
  // them are padding, left zero by PackLogon's memset.
  put16(block + field, bytes);
  put16(block + field + 2, bytes);
  put64(block + field + 8, *offset);
  std::memcpy(block + *offset, text.c_str(), bytes);
  *offset += bytes;
}

// Reads the text of the UNICODE_STRING header at field, checked against the block's size.
bool getString(const BYTE* block, ULONG size, size_t field, Text& out) {
  uint16_t bytes = get16(block + field);
  uint64_t offset = get64(block + field + 8);
  if (bytes % 2 != 0) return false;
  out.Clear();
  // An empty text is accepted whatever its offset says, since nothing is read through it.
  if (bytes == 0) return true;
  // The order matters: offset > size is ruled out before size - offset is computed, so the
  // unsigned subtraction cannot wrap. With size 100 and offset 82, 18 bytes pass and 20 are
  // refused. Offsets below 64 would read the headers as text.
  if (offset < kPackedHeaderSize || offset > size || size - offset < bytes) return false;
  if (!out.Resize(bytes / 2)) return false;
  std::memcpy(out.data(), block + offset, bytes);
  return true;
}

// Longest text whose byte length fits UNICODE_STRING's 16-bit fields.
constexpr size_t kMaxChars = 0xFFFF / sizeof(char16_t);

}  // namespace

// The backslash is looked for before the at sign, so "CORP\bob@x" gives CORP and "bob@x". Only the
// first backslash splits; later ones stay in the user part.
bool SplitUserName(std::u16string_view name, Text& domain, Text& user) {
  if (size_t slash = name.find(u'\\'); slash != std::u16string_view::npos) {
    std::u16string_view d = Head(name, slash);
    if (!user.Assign(From(name, slash + 1))) return false;
    if (d == u".") return computerName(domain);
    return domain.Assign(d);
  }
  if (!user.Assign(name)) return false;
  if (name.find(u'@') != std::u16string_view::npos) {
    domain.Clear();
    return true;
  }
  if (sys::JoinedDomain(domain)) return true;
  return computerName(domain);
}

HRESULT CheckPassword(const Text& domain, const Text& user, const Text& password,
                      const char16_t** message) {
  *message = nullptr;
  // An empty domain, which SplitUserName gives for "user@domain", is passed as null.
  uint32_t error =
      sys::LogonNetwork(user.c_str(), domain.empty() ? nullptr : domain.c_str(), password.c_str());
  switch (error) {
    case 0:
    case ERROR_PASSWORD_EXPIRED:
    case ERROR_LOGON_TYPE_NOT_GRANTED:
    case ERROR_PASSWORD_MUST_CHANGE:
      return S_OK;
    default:
      *message = passwordMessage(error);
      return HresultFromWin32(error);
  }
}

// *package is written only on success.
HRESULT LookupNegotiate(ULONG* package) {
  uint32_t number = 0;
  if (int32_t status = sys::LookupAuthPackage("Negotiate", &number); status != 0) {
    return HresultFromNt(status);
  }
  *package = number;
  return S_OK;
}

HRESULT ProtectPassword(const Text& password, Text& out) {
  out.Clear();
  if (password.empty()) return S_OK;
  bool isProtected = false;
  // This test comes first so that a protected password is not wrapped a second time. When the
  // query itself fails, the password counts as unprotected.
  if (sys::IsCredentialProtected(password.c_str(), &isProtected) && isProtected) {
    return out.Assign(password.view()) ? S_OK : E_OUTOFMEMORY;
  }
  // The count includes the terminating zero.
  auto chars = static_cast<uint32_t>(password.size() + 1);
  uint32_t room = 0, error = 0;
  // The sizing call has no buffer, so the expected outcome is a failure with
  // ERROR_INSUFFICIENT_BUFFER and the needed length in room. Anything else, even success, leaves
  // no usable size.
  if (sys::ProtectCredential(password.c_str(), chars, nullptr, &room, &error) ||
      error != ERROR_INSUFFICIENT_BUFFER || room == 0) {
    return E_FAIL;
  }
  if (!out.Resize(room)) return E_OUTOFMEMORY;
  if (!sys::ProtectCredential(password.c_str(), chars, out.data(), &room, &error)) {
    out.Clear();
    return error == 0 ? E_FAIL : HresultFromWin32(error);
  }
  // The count reported by the second call is capped at the buffer's size, and a final zero is
  // dropped because packed texts carry none: 50 characters ending in a zero leave 49.
  size_t n = room < out.size() ? room : out.size();
  if (n > 0 && out[n - 1] == u'\0') --n;
  out.Resize(n);
  return S_OK;
}

HRESULT PackLogon(CREDENTIAL_PROVIDER_USAGE_SCENARIO usage, const Text& domain, const Text& user,
                  const Text& password, CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* out) {
  *out = {};
  Text protectedPassword;
  if (HRESULT hr = ProtectPassword(password, protectedPassword); Failed(hr)) return hr;
  // The protected form is measured, not the typed password, because it is what goes into the
  // block. These limits also keep total at or below 64 + 3 * 65534 = 196666, so the later cast to
  // ULONG is exact.
  if (domain.size() > kMaxChars || user.size() > kMaxChars ||
      protectedPassword.size() > kMaxChars) {
    return E_INVALIDARG;
  }
  size_t total = kPackedHeaderSize +
                 (domain.size() + user.size() + protectedPassword.size()) * sizeof(char16_t);
  auto* block = static_cast<BYTE*>(sys::TaskAlloc(total));
  if (!block) return E_OUTOFMEMORY;  // protectedPassword zero-fills itself
  std::memset(block, 0, total);
  put32(block,
        usage == CPUS_UNLOCK_WORKSTATION ? KerbWorkstationUnlockLogon : KerbInteractiveLogon);
  // For CORP and alice the texts start at 64, 72 and 82: each putString moves the offset on by the
  // bytes it wrote.
  uint64_t offset = kPackedHeaderSize;
  putString(block, 8, domain, &offset);
  putString(block, 24, user, &offset);
  putString(block, 40, protectedPassword, &offset);
  protectedPassword.Clear();

  ULONG package = 0;
  if (HRESULT hr = LookupNegotiate(&package); Failed(hr)) {
    // The block already holds the user's name and the protected password, so it is wiped before it
    // goes back to the allocator.
    SecureZero(block, total);
    sys::TaskFree(block);
    return hr;
  }
  out->ulAuthenticationPackage = package;
  out->clsidCredentialProvider = CLSID_QuiloProvider;
  out->cbSerialization = static_cast<ULONG>(total);
  out->rgbSerialization = block;
  return S_OK;
}

HRESULT UnpackLogon(const BYTE* block, ULONG size, Text& qualifiedUser) {
  qualifiedUser.Clear();
  if (!block || size < kPackedHeaderSize) return E_INVALIDARG;
  uint32_t type = get32(block);
  if (type != KerbInteractiveLogon && type != KerbWorkstationUnlockLogon) return E_INVALIDARG;
  Text domain, user;
  // An empty domain is allowed but an empty user is not. The password's header is not checked
  // here.
  if (!getString(block, size, 8, domain) || !getString(block, size, 24, user) || user.empty()) {
    return E_INVALIDARG;
  }
  // The arguments are already validated at this point, so false can only mean that memory ran out.
  bool ok = user.view().find(u'@') != std::u16string_view::npos || domain.empty()
                ? qualifiedUser.Assign(user.view())
                : qualifiedUser.Assign(domain.view()) && qualifiedUser.Append(u'\\') &&
                      qualifiedUser.Append(user.view());
  return ok ? S_OK : E_OUTOFMEMORY;
}

}  // namespace credprov
