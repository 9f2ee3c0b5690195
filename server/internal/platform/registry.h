// Keys and values under HKEY_LOCAL_MACHINE (the 64-bit view): open, create and delete keys,
// read and write REG_SZ, REG_EXPAND_SZ, REG_DWORD and REG_MULTI_SZ values and the default
// value (name ""). Paths are backslash-separated and relative to HKEY_LOCAL_MACHINE; texts are
// UTF-8. The Linux build works on the stand-in's registry file ($QUILO_SYSROOT/registry).
//
// Errors carry the Win32 number (winerror.h): a missing key or value wraps core::ErrNotExist,
// a refused one (not elevated, or a key that still has subkeys) ErrAccessDenied; a value of
// another type than asked for is kErrorUnsupportedType.
//
//   auto key = platform::RegistryKey::Create("SOFTWARE\\Quilo ID\\CredentialProvider");
//   if (!key) return key.error();           // not elevated: ErrAccessDenied
//   key->SetDword("SafeModeBypass", 1);
//   platform::DeleteRegistryKey("SOFTWARE\\Quilo ID\\CredentialProvider");
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quilo::platform {

// An open key. Move-only; the handle is closed when the object goes.
class RegistryKey {
 public:
  // Opens an existing key for reading, or for reading and writing.
  static core::Result<RegistryKey> Open(std::string_view path, bool write = false);
  // Opens the key for reading and writing, creating it and its missing parents.
  static core::Result<RegistryKey> Create(std::string_view path);

  RegistryKey();
  ~RegistryKey();
  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;

  const std::string& Path() const { return path_; }

  // REG_SZ or REG_EXPAND_SZ (as stored, not expanded).
  core::Result<std::string> GetString(std::string_view name) const;
  core::Result<uint32_t> GetDword(std::string_view name) const;
  core::Result<std::vector<std::string>> GetMultiString(std::string_view name) const;

  core::Result<void> SetString(std::string_view name, std::string_view value);
  core::Result<void> SetExpandString(std::string_view name, std::string_view value);
  core::Result<void> SetDword(std::string_view name, uint32_t value);
  core::Result<void> SetMultiString(std::string_view name, const std::vector<std::string>& value);
  core::Result<void> DeleteValue(std::string_view name);

  // The names of the direct subkeys.
  core::Result<std::vector<std::string>> SubKeys() const;

 private:
  struct Handle;
  std::string path_;
  std::unique_ptr<Handle> h_;  // the OS handle (Windows); the path alone on Linux
};

// True when the key can be opened for reading.
bool RegistryKeyExists(std::string_view path);

// Deletes a key without subkeys (RegDeleteKeyEx): core::ErrNotExist when it is absent,
// ErrAccessDenied while it has subkeys.
core::Result<void> DeleteRegistryKey(std::string_view path);

}  // namespace quilo::platform
