/*
 * Calls the filter directly with made-up provider lists and one made-up credential record, then
 * checks both what it changes and what it must leave alone. The cases rely on outputs preset to
 * known values, so an unwanted write shows up as a difference.
 */
#include "filter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "clsid.h"
#include "sys/sys.h"

namespace credprov {
namespace {

constexpr CLSID kPasswordTile = {
    0x60b78e88, 0xead8, 0x445c, {0x9c, 0xfd, 0x0b, 0x87, 0xf7, 0x4e, 0xa6, 0xcd}};
constexpr CLSID kSmartCard = {
    0x8fd7e19c, 0x3bf7, 0x489b, {0xa7, 0x2c, 0x84, 0x6a, 0xb3, 0x67, 0x8c, 0x96}};

struct Filter {
  Filter() { f = NewObject<QuiloFilter>(); }
  // Zero shows that the filter's calls left no extra reference behind.
  ~Filter() { EXPECT_EQ(f->Release(), 0u); }
  QuiloFilter* operator->() { return f; }
  QuiloFilter* f;
};

// A normal boot (the test machine is not in Safe Mode).
TEST(Filter, LeavesOnlyOurTileOnLogonAndUnlock) {
  struct Case {
    const char* name;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
    std::vector<GUID> providers;
    std::vector<BOOL> want;
  } cases[] = {
      {"logon", CPUS_LOGON, {kPasswordTile, CLSID_QuiloProvider, kSmartCard}, {0, 1, 0}},
      {"unlock", CPUS_UNLOCK_WORKSTATION, {CLSID_QuiloProvider, kPasswordTile}, {1, 0}},
      {"without our tile", CPUS_LOGON, {kPasswordTile, kSmartCard}, {1, 1}},
      {"credential dialog", CPUS_CREDUI, {kPasswordTile, CLSID_QuiloProvider}, {1, 1}},
      {"password change", CPUS_CHANGE_PASSWORD, {kPasswordTile, CLSID_QuiloProvider}, {1, 1}},
  };
  // One filter serves all the cases in turn, so a result must not depend on the calls before it.
  Filter f;
  for (Case& c : cases) {
    // Every flag starts as TRUE, so {1, 1} in the table means that the filter wrote nothing or hid
    // nothing.
    std::vector<BOOL> allow(c.providers.size(), TRUE);
    EXPECT_EQ(f->Filter(c.scenario, 0, c.providers.data(), allow.data(),
                        static_cast<DWORD>(allow.size())),
              S_OK);
    EXPECT_EQ(allow, c.want) << c.name;
  }
  GUID one = kPasswordTile;
  BOOL allow = TRUE;
  // With a count of 0 the pointers are valid but the entry must not be touched.
  EXPECT_EQ(f->Filter(CPUS_LOGON, 0, &one, &allow, 0), S_OK);
  EXPECT_EQ(allow, TRUE);
}

TEST(Filter, RedirectsRemoteCredentialsToOurProvider) {
  Filter f;
  BYTE bytes[] = {2, 0, 0, 0, 1, 2, 3};
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{};
  in.ulAuthenticationPackage = 77;
  in.clsidCredentialProvider = kPasswordTile;
  in.cbSerialization = sizeof bytes;
  in.rgbSerialization = bytes;
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out{};
  ASSERT_EQ(f->UpdateRemoteCredential(&in, &out), S_OK);
  EXPECT_EQ(out.ulAuthenticationPackage, 77u);
  EXPECT_TRUE(SameGuid(out.clsidCredentialProvider, CLSID_QuiloProvider));
  ASSERT_EQ(out.cbSerialization, sizeof bytes);
  // The result must be a separate block: it is freed below, while bytes lives on the stack.
  EXPECT_NE(out.rgbSerialization, bytes);
  EXPECT_EQ(std::memcmp(out.rgbSerialization, bytes, sizeof bytes), 0);
  sys::TaskFree(out.rgbSerialization);

  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION untouched{};
  // The 5 is a marker: a refused call must leave the output record as it found it, even its size.
  untouched.cbSerialization = 5;
  in.cbSerialization = 0;
  EXPECT_EQ(f->UpdateRemoteCredential(&in, &untouched), E_NOTIMPL);
  EXPECT_EQ(untouched.cbSerialization, 5u);
  EXPECT_EQ(untouched.rgbSerialization, nullptr);
  EXPECT_EQ(f->UpdateRemoteCredential(nullptr, &untouched), E_NOTIMPL);
}

}  // namespace
}  // namespace credprov
