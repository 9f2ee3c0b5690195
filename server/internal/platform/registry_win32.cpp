// The registry port over the Win32 registry functions, in the 64-bit view of
// HKEY_LOCAL_MACHINE. Registry calls return their error instead of setting the last error.
#include "core/format.h"
#include "platform/os_win32.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace quilo::platform {
namespace {

using win32::Narrow;
using win32::Wide;

// LSTATUS is signed, so the cast turns it into the unsigned code WinFailure takes. The code has to
// be passed in, because GetLastError says nothing about a failed registry call.
core::Error fail(std::string_view op, std::string_view path, LSTATUS code) {
  return WinFailure(core::Sprintf("%s %s", op, path), static_cast<uint32_t>(code));
}

// Adds the value name to the key path, so a failure on one value can be told from a failure on the
// key itself.
core::Error failValue(std::string_view op, std::string_view path, std::string_view name,
                      LSTATUS code) {
  return WinFailure(core::Sprintf("%s %s %q", op, path, name), static_cast<uint32_t>(code));
}

// The raw bytes of a value restricted to the types in flags.
core::Result<std::wstring> readWide(HKEY key, const std::string& path, std::string_view name,
                                    DWORD flags) {
  // Kept in a local because the loop may call RegGetValueW several times with the same name.
  std::wstring wname = Wide(name);
  std::wstring buf;
  DWORD bytes = 0;
  // The first pass has no buffer and only learns the size, the next one reads. If the value grows
  // in between, ERROR_MORE_DATA brings the new size and the loop goes round again.
  for (;;) {
    LSTATUS rc = RegGetValueW(key, nullptr, wname.c_str(), flags, nullptr,
                              buf.empty() ? nullptr : buf.data(), &bytes);
    // Success with an empty buffer was only the size query, so it does not end the loop.
    if (rc == ERROR_SUCCESS && !buf.empty()) break;
    if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
      // The extra unit keeps the buffer non-empty even for a value of 0 bytes, or the size query
      // would repeat forever. For a reported size of 6 bytes the buffer gets 6 / 2 + 1 = 4 units,
      // and bytes becomes 8.
      buf.assign(bytes / sizeof(wchar_t) + 1, L'\0');
      bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
      continue;
    }
    return core::Fail(failValue("RegGetValue", path, name, rc));
  }
  // bytes now holds what was really read, so the spare unit goes. Terminating zeros that were read
  // stay in the result, and the callers deal with them.
  buf.resize(bytes / sizeof(wchar_t));
  return buf;
}

core::Result<void> setRaw(HKEY key, const std::string& path, std::string_view name, DWORD type,
                          const void* data, size_t bytes) {
  // The size is in bytes, not characters, and the data is stored as given, so callers of the
  // string types must count the terminating zeros themselves.
  LSTATUS rc = RegSetValueExW(key, Wide(name).c_str(), 0, type, static_cast<const BYTE*>(data),
                              static_cast<DWORD>(bytes));
  if (rc != ERROR_SUCCESS) return core::Fail(failValue("RegSetValueEx", path, name, rc));
  return {};
}

core::Result<void> setWide(HKEY key, const std::string& path, std::string_view name, DWORD type,
                           std::string_view value) {
  std::wstring w = Wide(value);
  // The + 1 stores the terminating zero with the text: "ab" is written as 3 units, 6 bytes. An
  // empty value still writes one zero.
  return setRaw(key, path, name, type, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
}

}  // namespace

// The header only declares this type, which keeps the Win32 handle out of it. The destructor and
// moves are defaulted below this definition because unique_ptr needs the complete type there.
struct RegistryKey::Handle {
  win32::UniqueKey key;
};

RegistryKey::RegistryKey() = default;
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;

core::Result<RegistryKey> RegistryKey::Open(std::string_view path, bool write) {
  RegistryKey k;
  k.path_ = std::string(path);
  k.h_ = std::make_unique<Handle>();
  // KEY_WOW64_64KEY makes a 32-bit process see the same keys as a 64-bit one. Write access is
  // asked for only on demand, so a process without that right can still read.
  REGSAM access = KEY_READ | KEY_WOW64_64KEY | (write ? KEY_WRITE : 0);
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, access, k.h_->key.put());
  if (rc != ERROR_SUCCESS) return core::Fail(fail("RegOpenKeyEx", path, rc));
  return k;
}

// Opens the key if it exists already and creates it otherwise, along with missing parents in the
// path. The caller is not told which happened, since no disposition is requested.
core::Result<RegistryKey> RegistryKey::Create(std::string_view path) {
  RegistryKey k;
  k.path_ = std::string(path);
  k.h_ = std::make_unique<Handle>();
  LSTATUS rc =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, nullptr, k.h_->key.put(), nullptr);
  if (rc != ERROR_SUCCESS) return core::Fail(fail("RegCreateKeyEx", path, rc));
  return k;
}

// Accepts both plain and expandable strings. RRF_NOEXPAND returns text such as %SystemRoot% as it
// is stored, without replacing the variable. Zeros at the end are stripped, since readWide keeps
// them.
core::Result<std::string> RegistryKey::GetString(std::string_view name) const {
  auto w =
      readWide(h_->key.get(), path_, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND);
  if (!w) return core::Fail(w.error());
  while (!w->empty() && w->back() == L'\0') w->pop_back();
  return Narrow(*w);
}

// The size is fixed, so one call is enough. A value of another type is an error and is not
// converted.
core::Result<uint32_t> RegistryKey::GetDword(std::string_view name) const {
  DWORD value = 0, bytes = sizeof value;
  LSTATUS rc = RegGetValueW(h_->key.get(), nullptr, Wide(name).c_str(), RRF_RT_REG_DWORD, nullptr,
                            &value, &bytes);
  if (rc != ERROR_SUCCESS) return core::Fail(failValue("RegGetValue", path_, name, rc));
  return static_cast<uint32_t>(value);
}

core::Result<std::vector<std::string>> RegistryKey::GetMultiString(std::string_view name) const {
  auto w = readWide(h_->key.get(), path_, name, RRF_RT_REG_MULTI_SZ);
  if (!w) return core::Fail(w.error());
  // Strings each ended by a zero; an empty string (the second zero) ends the list.
  std::vector<std::string> out;
  size_t start = 0;
  // For the units a, 0, b, c, 0, 0 the first round takes "a" and moves start to 2, the second
  // takes "bc" and moves it to 5, and the third finds a zero at 5 itself and stops.
  while (start < w->size()) {
    size_t end = w->find(L'\0', start);
    // A last string without its zero is still taken, up to the end of the data.
    if (end == std::wstring::npos) end = w->size();
    if (end == start) break;
    out.push_back(Narrow(std::wstring_view(*w).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

core::Result<void> RegistryKey::SetString(std::string_view name, std::string_view value) {
  return setWide(h_->key.get(), path_, name, REG_SZ, value);
}

core::Result<void> RegistryKey::SetExpandString(std::string_view name, std::string_view value) {
  return setWide(h_->key.get(), path_, name, REG_EXPAND_SZ, value);
}

core::Result<void> RegistryKey::SetDword(std::string_view name, uint32_t value) {
  DWORD v = value;
  return setRaw(h_->key.get(), path_, name, REG_DWORD, &v, sizeof v);
}

// Writes the layout GetMultiString reads: {"a", "bc"} becomes 6 units, 12 bytes. An empty list is
// a single zero, which reads back as an empty list.
core::Result<void> RegistryKey::SetMultiString(std::string_view name,
                                               const std::vector<std::string>& value) {
  std::wstring data;
  for (const std::string& s : value) {
    data += Wide(s);
    data += L'\0';
  }
  data += L'\0';
  return setRaw(h_->key.get(), path_, name, REG_MULTI_SZ, data.data(),
                data.size() * sizeof(wchar_t));
}

// Deleting a value that is not there is an error too, so a caller that does not mind must check
// the code.
core::Result<void> RegistryKey::DeleteValue(std::string_view name) {
  LSTATUS rc = RegDeleteValueW(h_->key.get(), Wide(name).c_str());
  if (rc != ERROR_SUCCESS) return core::Fail(failValue("RegDeleteValue", path_, name, rc));
  return {};
}

core::Result<std::vector<std::string>> RegistryKey::SubKeys() const {
  std::vector<std::string> out;
  for (DWORD i = 0;; ++i) {
    // A key name has at most 255 characters, so 256 units hold any name with its zero.
    wchar_t name[256];
    // Set again in each round: the call takes the capacity in len and overwrites it with the
    // length of the name, without the zero.
    DWORD len = static_cast<DWORD>(std::size(name));
    LSTATUS rc = RegEnumKeyExW(h_->key.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return core::Fail(fail("RegEnumKeyEx", path_, rc));
    out.push_back(Narrow(std::wstring_view(name, len)));
  }
  return out;
}

// False means that the key could not be opened for reading, whatever the reason, a denied access
// included.
bool RegistryKeyExists(std::string_view path) { return RegistryKey::Open(path).has_value(); }

// Removes one key with its values. RegDeleteKeyExW refuses a key that still has subkeys, so those
// have to be deleted first.
core::Result<void> DeleteRegistryKey(std::string_view path) {
  LSTATUS rc = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), KEY_WOW64_64KEY, 0);
  if (rc != ERROR_SUCCESS) return core::Fail(fail("RegDeleteKeyEx", path, rc));
  return {};
}

}  // namespace quilo::platform
