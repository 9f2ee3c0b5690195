// The registry switches of the logon integration, the only code of quilo that writes them:
// ReadSetup reports the module's registration and whether the tile, the filter and the Safe
// Mode bypass are on; Enable switches the integration on with the administrator's choices;
// Disable switches it off again. Each is a sequence of idempotent steps: running it again
// completes one that stopped part-way.
//
//   auto s = winlogon::ReadSetup();        // never fails: what cannot be read counts as off
//   if (s.TileOn || s.FilterOn) winlogon::Disable();
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quilo::winlogon {

// Keys under HKEY_LOCAL_MACHINE.
extern const std::string kModuleKey;    // the provider's InprocServer32 (module registration)
extern const std::string kProviderKey;  // "Credential Providers\<provider>": the tile is on
extern const std::string kFilterKey;    // "Credential Provider Filters\<filter>"
extern const std::string kSettingsKey;  // "SOFTWARE\Quilo ID\CredentialProvider"
extern const std::string kProductKey;   // "SOFTWARE\Quilo ID"

struct SetupState {
  std::string ModulePath;  // empty when the module is not registered (or unreadable)
  bool TileOn = false;
  bool FilterOn = false;
  bool SafeModeBypass = true;  // false only when the setting reads as 0
};

SetupState ReadSetup();

// Writes the settings (Filter, SafeModeBypass), then switches the tile on, then the filter on
// or off. Fails before writing anything when the module is not registered or its file is
// missing; a failure later leaves the steps before it in place.
core::Result<> Enable(bool filter, bool safeModeBypass);

// Removes the filter, the tile and the settings key (all three attempted), then the product
// key when it is empty.
core::Result<> Disable();

// The key can be opened for reading.
bool keyExists(std::string_view path);
// Creates or opens the key and sets its default value as REG_SZ.
core::Result<> setDefault(std::string_view path, std::string_view text);
// Deletes the key; a key that is not there counts as deleted.
core::Result<> deleteKey(std::string_view path);

}  // namespace quilo::winlogon
