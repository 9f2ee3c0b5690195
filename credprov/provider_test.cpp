/*
 * Drives the provider through its COM interface in the order a logon screen would: scenario,
 * optional serialization, count, then tile. Small holders create the provider and a remote
 * serialization, and the tests judge the outcome by return codes, the tile's user field and
 * reference counts. The takeover test needs a working LSA connection and is skipped under Wine.
 */
#include "provider.h"

#include <gtest/gtest.h>

#include "clsid.h"
#include "credential.h"
#include "packing.h"
#include "test_fakes.h"

namespace credprov {
namespace {

using testing::Narrow;
using testing::PackedBlock;
using testing::TakeText;

// A provider as the logon screen holds it; released at the end.
struct Provider {
  Provider() { p = NewObject<QuiloProvider>(); }
  // A result of zero shows that the test gave back every reference it took, since a tile or
  // provider reference kept by mistake would show up here.
  ~Provider() { EXPECT_EQ(p->Release(), 0u); }
  QuiloProvider* operator->() { return p; }
  QuiloProvider* p;
};

// A serialization from Remote Desktop after the filter named our provider.
struct Remote {
  // The defaults make a serialization that the provider accepts; tests then spoil one property at
  // a time.
  explicit Remote(std::u16string_view user, const CLSID& clsid = CLSID_QuiloProvider) {
    block = PackedBlock(2, u"CORP", user, u"secret");
    s.clsidCredentialProvider = clsid;
    EXPECT_EQ(LookupNegotiate(&s.ulAuthenticationPackage), S_OK);
    s.cbSerialization = static_cast<ULONG>(block.size());
    // s points into block, so the object must stay alive, and block must not be resized, while s
    // is in use.
    s.rgbSerialization = block.data();
  }
  std::vector<BYTE> block;
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION s{};
};

std::string userField(ICredentialProviderCredential* tile) {
  LPWSTR text = nullptr;
  // Field 2 is the user name's edit field, as the descriptor test confirms.
  EXPECT_EQ(tile->GetStringValue(2, &text), S_OK);
  return TakeText(text);
}

TEST(Provider, ServesLogonAndUnlockOnly) {
  Provider p;
  struct Case {
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
    HRESULT want;
  } cases[] = {{CPUS_LOGON, S_OK},
               {CPUS_UNLOCK_WORKSTATION, S_OK},
               {CPUS_CHANGE_PASSWORD, E_NOTIMPL},
               {CPUS_CREDUI, E_NOTIMPL},
               {CPUS_PLAP, E_NOTIMPL}};
  for (const Case& c : cases) EXPECT_EQ(p->SetUsageScenario(c.scenario, 0), c.want) << c.scenario;
}

TEST(Provider, DescribesTheSixFields) {
  Provider p;
  DWORD count = 0;
  ASSERT_EQ(p->GetFieldDescriptorCount(&count), S_OK);
  ASSERT_EQ(count, 6u);
  struct Want {
    CREDENTIAL_PROVIDER_FIELD_TYPE type;
    const char* label;
  } want[] = {{CPFT_LARGE_TEXT, "Quilo ID"},     {CPFT_SMALL_TEXT, "Состояние"},
              {CPFT_EDIT_TEXT, "Пользователь"},  {CPFT_PASSWORD_TEXT, "Пароль"},
              {CPFT_EDIT_TEXT, "Число или код"}, {CPFT_SUBMIT_BUTTON, "Войти"}};
  // The expectations are listed in field ID order, because the index doubles as the ID.
  for (DWORD i = 0; i < 6; ++i) {
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
    ASSERT_EQ(p->GetFieldDescriptorAt(i, &d), S_OK);
    EXPECT_EQ(d->dwFieldID, i);
    EXPECT_EQ(d->cpft, want[i].type);
    EXPECT_TRUE(SameGuid(d->guidFieldType, GUID_NULL));
    EXPECT_EQ(TakeText(d->pszLabel), want[i].label);
    // The descriptor and its label are separate allocations, so the label is taken before the
    // structure is freed.
    sys::TaskFree(d);
  }
  CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
  // Six is the first index past the end.
  EXPECT_EQ(p->GetFieldDescriptorAt(6, &d), E_INVALIDARG);
  EXPECT_EQ(p->GetFieldDescriptorAt(0, nullptr), E_INVALIDARG);
}

TEST(Provider, OneTileForEveryEnumeration) {
  Provider p;
  p->SetUsageScenario(CPUS_LOGON, 0);
  ICredentialProviderCredential* none = nullptr;
  EXPECT_EQ(p->GetCredentialAt(0, &none), E_INVALIDARG);  // before the count: no tile yet

  // The starting values 9 and TRUE differ from the expected ones, so the checks prove that the
  // call wrote them.
  DWORD count = 0, def = 9;
  BOOL autoLogon = TRUE;
  ASSERT_EQ(p->GetCredentialCount(&count, &def, &autoLogon), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(def, 0u);
  EXPECT_EQ(autoLogon, FALSE);
  ICredentialProviderCredential *first = nullptr, *second = nullptr;
  ASSERT_EQ(p->GetCredentialAt(0, &first), S_OK);
  ASSERT_EQ(p->GetCredentialCount(&count, &def, &autoLogon), S_OK);
  ASSERT_EQ(p->GetCredentialAt(0, &second), S_OK);
  // Equal pointers show that the second count did not build a new tile.
  EXPECT_EQ(first, second);
  EXPECT_EQ(userField(first), "");  // the logon screen starts empty
  EXPECT_EQ(p->GetCredentialAt(1, &none), E_INVALIDARG);
  EXPECT_EQ(none, nullptr);
  first->Release();
  second->Release();
}

TEST(Provider, TakesOverARemoteCredential) {
  if (testing::MissingUnderWine("LsaConnectUntrusted")) GTEST_SKIP();
  Provider p;
  p->SetUsageScenario(CPUS_LOGON, 0);
  Remote alice(u"alice");
  ASSERT_EQ(p->SetSerialization(&alice.s), S_OK);

  // Another provider's serialization is refused and the one held is kept.
  Remote other(u"mallory",
               {0x60b78e88, 0xead8, 0x445c, {0x9c, 0xfd, 0x0b, 0x87, 0xf7, 0x4e, 0xa6, 0xcd}});
  EXPECT_EQ(p->SetSerialization(&other.s), E_INVALIDARG);
  Remote otherPackage(u"mallory");
  // Any number other than Negotiate's must be refused, even with our class and a good block.
  otherPackage.s.ulAuthenticationPackage += 1;
  EXPECT_EQ(p->SetSerialization(&otherPackage.s), E_INVALIDARG);
  Remote malformed(u"mallory");
  // The record around it is acceptable, so this refusal comes from unpacking the block: message
  // type 3 is neither 2 nor 7.
  malformed.block[0] = 3;
  EXPECT_EQ(p->SetSerialization(&malformed.s), E_INVALIDARG);
  EXPECT_EQ(p->SetSerialization(nullptr), E_INVALIDARG);

  DWORD count = 0, def = 0;
  BOOL autoLogon = FALSE;
  ASSERT_EQ(p->GetCredentialCount(&count, &def, &autoLogon), S_OK);
  // Auto logon and the name below also prove that none of the five refusals disturbed alice's
  // credential.
  EXPECT_EQ(autoLogon, TRUE);
  ICredentialProviderCredential* tile = nullptr;
  ASSERT_EQ(p->GetCredentialAt(0, &tile), S_OK);
  EXPECT_EQ(userField(tile), "CORP\\alice");

  // A serialization arriving after the tile exists reaches it at once.
  Remote bob(u"bob");
  // There is no new GetCredentialCount after this, so the changed name can only have come through
  // SetSerialization itself.
  ASSERT_EQ(p->SetSerialization(&bob.s), S_OK);
  EXPECT_EQ(userField(tile), "CORP\\bob");
  BOOL selectedAutoLogon = FALSE;
  tile->SetSelected(&selectedAutoLogon);
  EXPECT_EQ(selectedAutoLogon, TRUE);
  tile->Release();
}

TEST(Provider, KeepsTheEventsReferenceUntilUnAdvise) {
  // Declared outside the inner block so that it outlives the provider, whose destructor still has
  // to release it.
  struct : testing::StackObject<ICredentialProviderEvents> {
    HRESULT CredentialsChanged(UINT_PTR) override { return S_OK; }
  } sink;
  {
    Provider p;
    EXPECT_EQ(p->Advise(&sink, 42), S_OK);
    EXPECT_EQ(sink.refs, 1u);
    EXPECT_EQ(p->UnAdvise(), S_OK);
    EXPECT_EQ(sink.refs, 0u);
    // Advised again without UnAdvise, which leaves the release to the destructor.
    p->Advise(&sink, 42);
  }
  EXPECT_EQ(sink.refs, 0u);  // released with the provider
}

}  // namespace
}  // namespace credprov
