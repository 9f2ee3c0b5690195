// The stand-in of HKEY_LOCAL_MACHINE: keys and typed values in one file,
// $QUILO_SYSROOT/registry/HKLM.json, shared by every process on the machine.
//
// Key paths are relative to HKEY_LOCAL_MACHINE and backslash-separated
// ("SOFTWARE\Quilo ID\CredentialProvider"); key and value names compare without regard to
// ASCII letter case and keep the case they were created with. The value name "" is the key's
// default value. Errors follow the Windows registry functions:
//   - a missing key or value:                 kErrorFileNotFound (2)
//   - deleting a key that still has subkeys:  kErrorAccessDenied (5), as RegDeleteKey
//   - a file or folder the process may not write (not root): kErrorAccessDenied
//   - an empty path component ("A\\B"):       kErrorBadPathname (161)
//   - a registry file that does not decode:   kErrorBadDatabase (1009), never an empty registry
//
// Every change takes registry/HKLM.lock, reads the file, changes it and replaces it whole by a
// rename, so concurrent writers in several processes lose nothing; readers read the file as it
// is. A missing file is an empty registry.
//
//   winsim::CreateKey("SOFTWARE\\Quilo ID\\CredentialProvider");      // parents too
//   winsim::SetValue("SOFTWARE\\Quilo ID\\CredentialProvider", "SafeModeBypass",
//                    winsim::Value::Dword(0));
//   auto v = winsim::GetValue("SOFTWARE\\Quilo ID\\CredentialProvider", "SafeModeBypass");
//   if (v && v->type == winsim::ValueType::kDword) use(v->dword);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winsim/error.h"

namespace winsim {

// The value types of the stand-in, numbered as the Windows REG_* constants.
enum class ValueType : uint32_t {
  kSz = 1,        // REG_SZ
  kExpandSz = 2,  // REG_EXPAND_SZ
  kDword = 4,     // REG_DWORD
  kMultiSz = 7,   // REG_MULTI_SZ
};

// "REG_SZ", "REG_EXPAND_SZ", "REG_DWORD", "REG_MULTI_SZ".
std::string_view TypeName(ValueType type);
// The type of one of those names (exact spelling); false for any other text.
bool ParseTypeName(std::string_view name, ValueType& type);

// A typed value. text serves REG_SZ and REG_EXPAND_SZ, dword REG_DWORD, strings REG_MULTI_SZ;
// the members of the other types stay empty. Texts are UTF-8.
struct Value {
  ValueType type = ValueType::kSz;
  std::string text;
  uint32_t dword = 0;
  std::vector<std::string> strings;

  static Value Sz(std::string s);
  static Value ExpandSz(std::string s);
  static Value Dword(uint32_t d);
  static Value MultiSz(std::vector<std::string> list);
  bool operator==(const Value&) const = default;
};

// True when the key exists; kErrorFileNotFound when it does not (as opening it fails).
Result<void> OpenKey(std::string_view path);

// Creates the key and its missing parents; an existing key is success.
Result<void> CreateKey(std::string_view path);

// Deletes a key that has no subkeys, with its values.
Result<void> DeleteKey(std::string_view path);

// The value of an existing key; the default value is name "".
Result<Value> GetValue(std::string_view path, std::string_view name);

// Sets a value of an existing key (kErrorFileNotFound when the key is absent). A value of the
// same name in another letter case is replaced and keeps its stored name.
Result<void> SetValue(std::string_view path, std::string_view name, const Value& value);

// Deletes one value of an existing key.
Result<void> DeleteValue(std::string_view path, std::string_view name);

// The key's path as it is stored (the case it was created with).
Result<std::string> KeyPath(std::string_view path);

// The names of the key's direct subkeys (stored case, sorted without regard to case).
Result<std::vector<std::string>> SubKeys(std::string_view path);

// The key's values with their stored names, sorted without regard to case (the default value,
// "", first).
Result<std::vector<std::pair<std::string, Value>>> Values(std::string_view path);

// One change of several steps made under a single lock and written once: all steps are
// applied, or none when one fails (the error of the first failing step is returned).
struct RegistryEdit {
  // kCreateNewKey is kCreateKey failing with kErrorAlreadyExists when the key exists.
  enum class Op { kCreateKey, kCreateNewKey, kDeleteKey, kSetValue, kDeleteValue, kDeleteTree };
  Op op = Op::kCreateKey;
  std::string path;
  std::string name;  // kSetValue, kDeleteValue
  Value value;       // kSetValue
};
Result<void> ApplyEdits(const std::vector<RegistryEdit>& edits);

// Deletes a key with all its subkeys and values (RegDeleteTree); kErrorFileNotFound when
// absent.
Result<void> DeleteTree(std::string_view path);

}  // namespace winsim
