// The built QuiloCredProv.so as a host loads it: self-registration writes and removes exactly
// the module's keys, and the OS facts behind the provider, the filter and the name split come
// from the stand-in.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "clsid.h"
#include "com.h"
#include "filter.h"
#include "packing.h"
#include "provider.h"
#include "test_fakes.h"
#include "winsim/machine.h"
#include "winsim/registry.h"
#include "winsim/sessions.h"

namespace credprov {
namespace {

namespace fs = std::filesystem;
using testing::Narrow;

// Built from the class text that the layout test ties to the binary identifiers, so a changed
// identifier moves these keys along with it.
const std::string kProviderKey = "SOFTWARE\\Classes\\CLSID\\" + Narrow(kProviderClsidText);
const std::string kFilterKey = "SOFTWARE\\Classes\\CLSID\\" + Narrow(kFilterClsidText);
const std::string kAuthentication = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication";

// The module file loaded with dlopen from a path, unloaded at the end.
class LoadedModule {
 public:
  // RTLD_NOW resolves the module's symbols during the load, so an unresolved function shows up
  // here and not in the middle of a later call. A constructor cannot use the ASSERT macros, so a
  // failed load is recorded and leaves handle_ null.
  explicit LoadedModule(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  ~LoadedModule() {
    if (handle_) dlclose(handle_);
  }
  // Fits only exports that take no arguments and return an HRESULT. A missing export fails the
  // test by name and yields E_FAIL, so a test that expects E_FAIL still cannot pass by accident.
  HRESULT Call(const char* name) {
    auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(handle_, name));
    EXPECT_NE(fn, nullptr) << name;
    return fn ? fn() : E_FAIL;
  }

 private:
  void* handle_ = nullptr;
};

std::string value(const std::string& key, const std::string& name) {
  auto v = winsim::GetValue(key, name);
  return v && v->type == winsim::ValueType::kSz ? v->text
                                                : "<" + std::string(v ? "type" : "none") + ">";
}

using Registration = testing::Sandboxed;

TEST_F(Registration, WritesTheClassKeysAndRemovesEverythingOfTheModule) {
  // The module writes its own path into InprocServer32. Resolving links and relative parts first
  // lets the text be compared exactly.
  std::string path = fs::canonical(quilo::testing::BinPath("QuiloCredProv.so")).string();
  LoadedModule module(path);
  for (int run = 0; run < 2; ++run) {  // a second registration changes nothing
    ASSERT_EQ(module.Call("DllRegisterServer"), S_OK);
    EXPECT_EQ(value(kProviderKey, ""), "Quilo ID");
    EXPECT_EQ(value(kProviderKey + "\\InprocServer32", ""), path);
    EXPECT_EQ(value(kProviderKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(value(kFilterKey, ""), "Quilo ID Filter");
    EXPECT_EQ(value(kFilterKey + "\\InprocServer32", ""), path);
    EXPECT_EQ(value(kFilterKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    // The default value is the single one allowed on the class key, so a stray extra value is
    // caught, also after the second registration.
    auto values = winsim::Values(kProviderKey);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->size(), 1u);
  }
  // What the setup command adds, and what the module leaves alone.
  std::string providerOn =
      kAuthentication + "\\Credential Providers\\" + Narrow(kProviderClsidText);
  std::string filterOn =
      kAuthentication + "\\Credential Provider Filters\\" + Narrow(kFilterClsidText);
  // DllRegisterServer does not write these keys, so they are made by hand here. Unregistering must
  // still remove the two entries that switch the provider and the filter on, since they would
  // otherwise point at a class that is gone, while the settings have to survive.
  for (const std::string& key : {providerOn, filterOn, std::string(Narrow(kSettingsKey))}) {
    ASSERT_TRUE(winsim::CreateKey(key));
  }
  ASSERT_EQ(module.Call("DllUnregisterServer"), S_OK);
  for (const std::string& key : {kProviderKey, kFilterKey, providerOn, filterOn}) {
    EXPECT_FALSE(winsim::OpenKey(key)) << key;
  }
  // The parent key is shared with the other providers of the machine, so just the module's own
  // entry below it may go.
  EXPECT_TRUE(winsim::OpenKey(kAuthentication + "\\Credential Providers"));
  EXPECT_TRUE(winsim::OpenKey(Narrow(kSettingsKey)));
  EXPECT_EQ(module.Call("DllUnregisterServer"), S_OK);  // nothing left to remove
}

TEST_F(Registration, RefusesAModulePathThatMayBeCut) {
  // A copy of the module whose full path is longer than the 260 characters Windows gives.
  fs::path dir = root_.path();
  while (dir.string().size() < 260) dir /= std::string(40, 'd');
  fs::create_directories(dir);
  fs::path copy = dir / "QuiloCredProv.so";
  fs::copy_file(quilo::testing::BinPath("QuiloCredProv.so"), copy);
  {
    LoadedModule module(copy.string());
    // The path has to be judged before the first write, because a shortened one would register a
    // file that does not exist.
    EXPECT_EQ(module.Call("DllRegisterServer"), E_FAIL);
  }
  // The parent of both class keys is checked, so even a registration that was given up after its
  // first key would be noticed.
  EXPECT_FALSE(winsim::OpenKey("SOFTWARE\\Classes"));  // nothing written
}

using MachineFacts = testing::Sandboxed;

// A bare name gets the joined domain, or the computer's name in a workgroup. A leading ".\" means
// this computer even when it is joined, so ".\alice" on a CORP machine gives PC01. A domain that
// was typed wins over both, and a name with "@" stays whole with an empty domain.
TEST_F(MachineFacts, SplitUserNameFillsTheDomain) {
  struct Case {
    const char* joined;  // "" for a workgroup computer
    std::u16string in;
    const char *domain, *user;
  } cases[] = {
      {"", u".\\alice", "PC01", "alice"},
      {"", u"alice", "PC01", "alice"},
      {"CORP", u"alice", "CORP", "alice"},
      {"CORP", u".\\alice", "PC01", "alice"},
      {"CORP", u"OTHER\\alice", "OTHER", "alice"},
      {"CORP", u"alice@corp.example", "", "alice@corp.example"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(winsim::SetMachineFacts("PC01", std::string(c.joined), 0u));
    Text domain, user;
    ASSERT_TRUE(SplitUserName(c.in, domain, user));
    EXPECT_EQ(Narrow(domain.view()), c.domain) << Narrow(c.in) << " joined " << c.joined;
    EXPECT_EQ(Narrow(user.view()), c.user);
  }
}

// The setting is observed through its effects: while the filter works, the password tile is hidden
// and a remote credential is accepted; once bypassed, the tile stays and the call returns
// E_NOTIMPL. The bypass needs safe mode, and there a missing value counts as on.
TEST_F(MachineFacts, SafeModeBypassFollowsTheSetting) {
  const CLSID kPasswordTile = {
      0x60b78e88, 0xead8, 0x445c, {0x9c, 0xfd, 0x0b, 0x87, 0xf7, 0x4e, 0xa6, 0xcd}};
  std::string settings = Narrow(kSettingsKey);
  struct Case {
    const char* name;
    uint32_t safeMode;
    int bypass;  // -1: no value
    bool filters;
  } cases[] = {
      {"normal boot, bypass on", 0, 1, true},
      {"safe mode, no value", 1, -1, false},
      {"safe mode with networking, bypass 1", 2, 1, false},
      {"safe mode, bypass 0", 1, 0, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(winsim::SetMachineFacts(std::nullopt, std::nullopt, c.safeMode));
    (void)winsim::DeleteTree("SOFTWARE\\Quilo ID");
    // The tree was deleted just before, so the -1 row really runs without a value and no row
    // inherits the one before it.
    if (c.bypass >= 0) {
      ASSERT_TRUE(winsim::CreateKey(settings));
      ASSERT_TRUE(winsim::SetValue(settings, "SafeModeBypass",
                                   winsim::Value::Dword(static_cast<uint32_t>(c.bypass))));
    }
    // Made after the machine facts and the setting are in place, and anew for each row, so nothing
    // is carried over from the previous one.
    QuiloFilter* f = NewObject<QuiloFilter>();
    GUID providers[] = {kPasswordTile, CLSID_QuiloProvider};
    // Both start as TRUE, so a FALSE afterwards can come only from Filter.
    BOOL allow[] = {TRUE, TRUE};
    f->Filter(CPUS_LOGON, 0, providers, allow, 2);
    EXPECT_EQ(allow[0], c.filters ? FALSE : TRUE) << c.name;
    BYTE b = 1;
    // out starts zeroed, so the pointer freed below has a defined value on the rows where the call
    // refuses.
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{0, kPasswordTile, 1, &b}, out{};
    EXPECT_EQ(f->UpdateRemoteCredential(&in, &out), c.filters ? S_OK : E_NOTIMPL) << c.name;
    // On success the copied bytes belong to the caller, which is the test here.
    sys::TaskFree(out.rgbSerialization);
    f->Release();
  }
  // A value of another type counts as the bypass left on.
  ASSERT_TRUE(winsim::SetMachineFacts(std::nullopt, std::nullopt, 1u));
  // The last row left the number 0, which turns the bypass off. The text "0" replaces it and must
  // not be read as that number.
  ASSERT_TRUE(winsim::SetValue(settings, "SafeModeBypass", winsim::Value::Sz("0")));
  EXPECT_TRUE(SafeModeBypass());
}

TEST_F(MachineFacts, UnlockTileStartsWithTheSessionUser) {
  ::setenv("QUILO_SESSION", "5", 1);
  // The separator appears only when there is a domain, so "alice" with no domain stays "alice".
  // Without a user the field is empty, even though a domain is known.
  struct Case {
    const char *user, *domain, *want;
  } cases[] = {
      {"alice", "CORP", "CORP\\alice"},
      {"alice", "", "alice"},
      {"", "CORP", ""},
  };
  for (const Case& c : cases) {
    winsim::SessionInfo s;
    s.id = 5;
    s.user = c.user;
    s.domain = c.domain;
    ASSERT_TRUE(winsim::AddSession(s));
    // The same session is tried in both scenarios: unlocking offers its user, while an ordinary
    // logon must start empty although the session has one.
    for (auto usage : {CPUS_UNLOCK_WORKSTATION, CPUS_LOGON}) {
      QuiloProvider* p = NewObject<QuiloProvider>();
      // The scenario comes first, since it decides what the tile is filled with.
      p->SetUsageScenario(usage, 0);
      DWORD count, def;
      BOOL autoLogon;
      ASSERT_EQ(p->GetCredentialCount(&count, &def, &autoLogon), S_OK);
      ICredentialProviderCredential* tile = nullptr;
      ASSERT_EQ(p->GetCredentialAt(0, &tile), S_OK);
      LPWSTR text = nullptr;
      tile->GetStringValue(2, &text);
      EXPECT_EQ(testing::TakeText(text), usage == CPUS_LOGON ? "" : c.want) << c.want;
      // GetCredentialAt hands out a reference of its own, so the tile and the provider are each
      // released.
      tile->Release();
      p->Release();
    }
  }
  // The session query failing leaves the field empty.
  ::setenv("QUILO_SESSION", "6", 1);
  Text user;
  // No session 6 was added, so there is nothing to find.
  EXPECT_FALSE(sys::CurrentSessionUser(user));
  ::unsetenv("QUILO_SESSION");
}

}  // namespace
}  // namespace credprov
