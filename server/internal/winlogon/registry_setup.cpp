/*
 * Reads and changes the registry keys that switch the logon integration on and off. Enable starts
 * from ReadSetup's module path, and both Enable and Disable change keys through the small helpers,
 * which succeed when the wanted state is already there. That makes a repeated run harmless.
 * Settings are written before the tile and filter keys, so a failed write of them leaves those two
 * untouched.
 */
#include "winlogon/registry_setup.h"

#include <vector>

#include "core/files.h"
#include "core/format.h"
#include "platform/registry.h"
#include "winlogon/clsid.h"

namespace quilo::winlogon {

namespace {
// Has to stand above the keys below: they are built from it at start-up, in order of definition,
// as kSettingsKey is from kProductKey.
const std::string kAuthentication =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\";
}  // namespace

const std::string kModuleKey =
    std::string("SOFTWARE\\Classes\\CLSID\\") + kProviderCLSID + "\\InprocServer32";
const std::string kProviderKey = kAuthentication + "Credential Providers\\" + kProviderCLSID;
const std::string kFilterKey = kAuthentication + "Credential Provider Filters\\" + kFilterCLSID;
const std::string kProductKey = "SOFTWARE\\Quilo ID";
const std::string kSettingsKey = kProductKey + "\\CredentialProvider";

bool keyExists(std::string_view path) { return platform::RegistryKeyExists(path); }

core::Result<> setDefault(std::string_view path, std::string_view text) {
  auto key = platform::RegistryKey::Create(path);
  if (!key) return core::Fail(key.error());
  return key->SetString("", text);
}

core::Result<> deleteKey(std::string_view path) {
  auto r = platform::DeleteRegistryKey(path);
  // Other failures are passed on, such as that of a key which still has subkeys.
  if (!r && !core::Is(r.error(), core::ErrNotExist)) return r;
  return {};
}

SetupState ReadSetup() {
  SetupState s;
  if (auto key = platform::RegistryKey::Open(kModuleKey))
    s.ModulePath = key->GetString("").value_or("");
  s.TileOn = keyExists(kProviderKey);
  s.FilterOn = keyExists(kFilterKey);
  if (auto key = platform::RegistryKey::Open(kSettingsKey)) {
    auto v = key->GetDword("SafeModeBypass");
    // A missing value, or one that cannot be read as a DWORD, leaves the bypass on, and so does
    // any number but 0.
    s.SafeModeBypass = !v || *v != 0;
  }
  return s;
}

core::Result<> Enable(bool filter, bool safeModeBypass) {
  SetupState s = ReadSetup();
  if (s.ModulePath.empty())
    return core::Fail("QuiloCredProv.dll не зарегистрирована — переустановите Quilo ID (MSI)");
  // A registered path whose file is gone stops here, before the tile could point at a module that
  // cannot load.
  if (auto st = core::StatFile(s.ModulePath); !st)
    return core::Fail(core::Errorf("модуль входа %s: %w", s.ModulePath, st.error()));
  {
    auto key = platform::RegistryKey::Create(kSettingsKey);
    if (!key) return core::Fail(key.error());
    // Both values are attempted even if the first fails, and the errors are reported together.
    std::vector<core::Error> failed;
    if (auto r = key->SetDword("Filter", filter ? 1 : 0); !r) failed.push_back(r.error());
    if (auto r = key->SetDword("SafeModeBypass", safeModeBypass ? 1 : 0); !r)
      failed.push_back(r.error());
    if (!failed.empty()) return core::Fail(core::Join(std::move(failed)));
  }
  if (auto r = setDefault(kProviderKey, "Quilo ID"); !r) return r;
  // Turning the filter off deletes its key, since ReadSetup takes the key's mere existence as on.
  return filter ? setDefault(kFilterKey, "Quilo ID") : deleteKey(kFilterKey);
}

core::Result<> Disable() {
  std::vector<core::Error> failed;
  // A failure does not end the loop, so one stuck key does not keep the others in place. The
  // settings key lies under the product key and must go before it.
  for (const std::string* key : {&kFilterKey, &kProviderKey, &kSettingsKey})
    if (auto r = deleteKey(*key); !r) failed.push_back(r.error());
  (void)platform::DeleteRegistryKey(kProductKey);  // fails while other subkeys remain
  if (!failed.empty()) return core::Fail(core::Join(std::move(failed)));
  return {};
}

}  // namespace quilo::winlogon
