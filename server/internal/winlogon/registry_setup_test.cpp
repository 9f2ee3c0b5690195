// The registry switches of the logon integration, on the stand-in's registry (Linux) and on
// the registry of the Wine prefix (Windows build).
#include "winlogon/registry_setup.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "platform/registry.h"
#include "testing/testing.h"
#include "winlogon/clsid.h"
#include "winlogon/image_test_support.h"

namespace quilo::winlogon {
namespace {

class RegistrySetup : public ::testing::Test {
 protected:
  // dir comes before sysroot, whose value is a path inside it.
  testing::TempDir dir;
  testing::ScopedEnv sysroot{"QUILO_SYSROOT", dir.Join("sys")};
  const std::string module = test::ImagePath("provider.dll");

  // Under Wine the keys are the prefix's own: every test starts and ends without them.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Subkeys go before their parents, as a key with subkeys cannot be deleted: InprocServer32
  // before its CLSID, Update before the product key. Results are ignored because most of these
  // keys are usually absent.
  void clear() {
    (void)Disable();
    (void)deleteKey(kModuleKey);
    (void)deleteKey(std::string("SOFTWARE\\Classes\\CLSID\\") + kProviderCLSID);
    (void)deleteKey(kProductKey + "\\Update");
    (void)deleteKey(kProductKey);
  }
  // A failed ASSERT leaves only this helper; the calling test records the failure and goes on.
  void registerModule(const std::string& path) { ASSERT_TRUE(setDefault(kModuleKey, path)); }

  // What the integration wrote: the default values of the two switch keys and the settings.
  std::map<std::string, std::string> written() {
    // A switch key that is missing has no entry, while one whose default value cannot be read
    // shows as "?". Comparing whole maps thus also catches keys that should not be there.
    std::map<std::string, std::string> out;
    for (const std::string* k : {&kProviderKey, &kFilterKey})
      if (auto key = platform::RegistryKey::Open(*k)) out[*k] = key->GetString("").value_or("?");
    if (auto key = platform::RegistryKey::Open(kSettingsKey))
      for (const char* name : {"Filter", "SafeModeBypass"})
        if (auto v = key->GetDword(name)) out[name] = std::to_string(*v);
    return out;
  }
};

TEST_F(RegistrySetup, NothingRegistered) {
  SetupState s = ReadSetup();
  EXPECT_EQ(s.ModulePath, "");
  EXPECT_FALSE(s.TileOn);
  EXPECT_FALSE(s.FilterOn);
  EXPECT_TRUE(s.SafeModeBypass);  // no settings key

  auto r = Enable(true, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "QuiloCredProv.dll не зарегистрирована — переустановите Quilo ID (MSI)");
  // Now the registration exists but its file does not, which reaches Enable's second check.
  registerModule(dir.Join("gone.dll"));
  r = Enable(true, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("модуль входа " + dir.Join("gone.dll") + ": "))
      << r.error().Message();
  EXPECT_TRUE(written().empty());
  // Not even the parent key was created, so both refusals came before the first write.
  EXPECT_FALSE(keyExists(kProductKey));
}

TEST_F(RegistrySetup, EnableWritesSettingsTileAndFilterAndRepeatsToTheSameState) {
  registerModule(module);
  ASSERT_TRUE(Enable(true, false));
  // Enable(true, false) stores its arguments as the numbers 1 and 0.
  const std::map<std::string, std::string> want = {{kProviderKey, "Quilo ID"},
                                                   {kFilterKey, "Quilo ID"},
                                                   {"Filter", "1"},
                                                   {"SafeModeBypass", "0"}};
  EXPECT_EQ(written(), want);
  SetupState s = ReadSetup();
  EXPECT_EQ(s.ModulePath, module);
  EXPECT_TRUE(s.TileOn);
  EXPECT_TRUE(s.FilterOn);
  EXPECT_FALSE(s.SafeModeBypass);
  // The second run finds every key in place and must neither fail nor change a value.
  ASSERT_TRUE(Enable(true, false));
  EXPECT_EQ(written(), want);

  // Without the filter its key goes, and going again is no error.
  for (int i = 0; i < 2; ++i) {
    // The first pass deletes the filter key left by the runs above; the second finds it already
    // gone.
    ASSERT_TRUE(Enable(false, true));
    EXPECT_EQ(written(),
              (std::map<std::string, std::string>{
                  {kProviderKey, "Quilo ID"}, {"Filter", "0"}, {"SafeModeBypass", "1"}}));
  }
}

TEST_F(RegistrySetup, DisableRemovesEverythingAndKeepsAProductKeyInUse) {
  registerModule(module);
  ASSERT_TRUE(Enable(true, true));
  ASSERT_TRUE(Disable());
  EXPECT_TRUE(written().empty());
  EXPECT_FALSE(keyExists(kProductKey));
  EXPECT_EQ(ReadSetup().ModulePath, module);  // the module's own registration stays
  ASSERT_TRUE(Disable());                     // nothing left to remove

  ASSERT_TRUE(Enable(false, true));
  // This subkey stands for another user of the product key. Disable cannot delete the parent then,
  // ignores that failure and still reports success.
  ASSERT_TRUE(setDefault(kProductKey + "\\Update", "x"));
  ASSERT_TRUE(Disable());
  EXPECT_FALSE(keyExists(kSettingsKey));
  EXPECT_TRUE(keyExists(kProductKey));
}

// The text "0" counts as on because it is not a DWORD: the read fails, and a failed read means the
// bypass stays on.
TEST_F(RegistrySetup, SafeModeBypassIsOffOnlyForAZero) {
  struct Case {
    std::string name;
    std::optional<uint32_t> dword;
    std::optional<std::string> text;
    bool want;
  } cases[] = {
      {"0", 0u, std::nullopt, false},
      {"1", 1u, std::nullopt, true},
      {"2", 2u, std::nullopt, true},
      {"a text \"0\"", std::nullopt, "0", true},
      {"no value in the key", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)deleteKey(kSettingsKey);
    // The key was deleted just above, so a value from the case before cannot leak into this one;
    // the last case depends on an empty key.
    auto key = platform::RegistryKey::Create(kSettingsKey);
    ASSERT_TRUE(key);
    if (c.dword) {
      ASSERT_TRUE(key->SetDword("SafeModeBypass", *c.dword));
    }
    if (c.text) {
      ASSERT_TRUE(key->SetString("SafeModeBypass", *c.text));
    }
    EXPECT_EQ(ReadSetup().SafeModeBypass, c.want);
  }
}

TEST_F(RegistrySetup, DeleteKeyIgnoresOnlyAbsence) {
  EXPECT_TRUE(deleteKey(kSettingsKey));
  // Creating the settings key also creates the product key above it, which then cannot be deleted
  // while the subkey exists.
  ASSERT_TRUE(setDefault(kSettingsKey, "x"));
  auto r = deleteKey(kProductKey);  // it has a subkey
  // The refusal must come through as an error; if deleteKey swallowed it, a key still in place
  // would count as deleted.
  ASSERT_FALSE(r);
  EXPECT_TRUE(keyExists(kProductKey));
}

}  // namespace
}  // namespace quilo::winlogon
