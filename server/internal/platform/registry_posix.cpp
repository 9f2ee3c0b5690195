// The registry port over the stand-in's registry file.
#include "core/format.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "winsim/registry.h"

namespace quilo::platform {
namespace {

// The message and the Win32 code are carried over, so that callers can ask for the number with
// IsWinError on Linux too.
core::Error fail(const winsim::Error& e) { return WinFailureMessage(e.message, e.code); }

core::Result<winsim::Value> typed(const std::string& path, std::string_view name,
                                  std::initializer_list<winsim::ValueType> types) {
  auto v = winsim::GetValue(path, name);
  if (!v) return core::Fail(fail(v.error()));
  for (winsim::ValueType t : types)
    if (v->type == t) return *v;
  return core::Fail(
      WinFailure(core::Sprintf("RegGetValue %s %q", path, name), kErrorUnsupportedType));
}

core::Result<void> result(const winsim::Result<void>& r) {
  if (!r) return core::Fail(fail(r.error()));
  return {};
}

}  // namespace

// Empty, since the path alone names the key here, but it must be complete before the defaulted
// destructor and moves below, where unique_ptr needs to delete it.
struct RegistryKey::Handle {};

RegistryKey::RegistryKey() = default;
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;

core::Result<RegistryKey> RegistryKey::Open(std::string_view path, bool) {
  if (auto r = winsim::OpenKey(path); !r) return core::Fail(fail(r.error()));
  RegistryKey k;
  k.path_ = std::string(path);
  return k;
}

core::Result<RegistryKey> RegistryKey::Create(std::string_view path) {
  if (auto r = winsim::CreateKey(path); !r) return core::Fail(fail(r.error()));
  RegistryKey k;
  k.path_ = std::string(path);
  return k;
}

core::Result<std::string> RegistryKey::GetString(std::string_view name) const {
  auto v = typed(path_, name, {winsim::ValueType::kSz, winsim::ValueType::kExpandSz});
  if (!v) return core::Fail(v.error());
  return v->text;
}

core::Result<uint32_t> RegistryKey::GetDword(std::string_view name) const {
  auto v = typed(path_, name, {winsim::ValueType::kDword});
  if (!v) return core::Fail(v.error());
  return v->dword;
}

core::Result<std::vector<std::string>> RegistryKey::GetMultiString(std::string_view name) const {
  auto v = typed(path_, name, {winsim::ValueType::kMultiSz});
  if (!v) return core::Fail(v.error());
  return v->strings;
}

core::Result<void> RegistryKey::SetString(std::string_view name, std::string_view value) {
  // The factory chosen here fixes the type that typed() checks on reading, so each setter must
  // match its getter.
  return result(winsim::SetValue(path_, name, winsim::Value::Sz(std::string(value))));
}

core::Result<void> RegistryKey::SetExpandString(std::string_view name, std::string_view value) {
  return result(winsim::SetValue(path_, name, winsim::Value::ExpandSz(std::string(value))));
}

core::Result<void> RegistryKey::SetDword(std::string_view name, uint32_t value) {
  return result(winsim::SetValue(path_, name, winsim::Value::Dword(value)));
}

core::Result<void> RegistryKey::SetMultiString(std::string_view name,
                                               const std::vector<std::string>& value) {
  return result(winsim::SetValue(path_, name, winsim::Value::MultiSz(value)));
}

core::Result<void> RegistryKey::DeleteValue(std::string_view name) {
  return result(winsim::DeleteValue(path_, name));
}

core::Result<std::vector<std::string>> RegistryKey::SubKeys() const {
  auto s = winsim::SubKeys(path_);
  if (!s) return core::Fail(fail(s.error()));
  return *s;
}

// Any failure to open gives false, not just a missing key.
bool RegistryKeyExists(std::string_view path) { return winsim::OpenKey(path).has_value(); }

core::Result<void> DeleteRegistryKey(std::string_view path) {
  // Subkeys are not looked for here: the refusal of a key that still has some comes from
  // winsim::DeleteKey.
  return result(winsim::DeleteKey(path));
}

}  // namespace quilo::platform
