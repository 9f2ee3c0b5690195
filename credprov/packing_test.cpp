/*
 * Checks the packed logon block from both sides, and the splitting of typed names. The UnpackLogon
 * tests feed it blocks from a helper, either well formed or with single header bytes changed. The
 * PackLogon tests read the produced block at fixed offsets and, in one case, pass it back through
 * UnpackLogon. The PackLogon tests need real credential protection and are skipped under Wine.
 */
#include "packing.h"

#include <gtest/gtest.h>

#include <cstring>

#include "clsid.h"
#include "sys/sys.h"
#include "test_fakes.h"

namespace credprov {
namespace {

using testing::Narrow;
using testing::PackedBlock;

Text text(std::u16string_view s) {
  Text t;
  t.Assign(s);
  return t;
}

// Reads n little-endian bytes, the highest first, without using the module's own readers, so a
// mistake there cannot hide itself.
uint64_t read(const BYTE* b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

TEST(UnpackLogon, RefusesMalformedBlocks) {
  auto good = PackedBlock(2, u"CORP", u"alice", u"secret");
  struct Case {
    const char* name;
    // One byte short of the 64-byte header.
    std::vector<BYTE> block;
  } cases[] = {
      {"63 bytes", std::vector<BYTE>(good.begin(), good.begin() + 63)},
      {"message type 3",
       [&] {
         auto b = good;
         // The low byte of MessageType; only 2 and 7 are accepted.
         b[0] = 3;
         return b;
       }()},
      {"odd user length",
       [&] {
         auto b = good;
         // The low byte of the user's length: 9 bytes cannot be whole 16-bit characters.
         b[24] = 9;
         return b;
       }()},
      {"domain offset past the block",
       [&] {
         auto b = good;
         // The low byte of the domain's offset. An offset equal to the size would still be in
         // range, so one more is the smallest that is refused for itself.
         b[16] = static_cast<BYTE>(b.size() + 1);
         return b;
       }()},
      {"user text running past the block",
       [&] {
         auto b = good;
         // Length and MaximumLength are both raised to 200, more than these short texts leave room
         // for, while the offset stays valid; the remaining-bytes check has to catch it.
         b[24] = b[26] = 200;
         return b;
       }()},
      {"domain offset inside the header",
       [&] {
         auto b = good;
         // Offset 8 lies within the block but would make the domain's own header its text.
         b[16] = 8;
         return b;
       }()},
      {"empty user", PackedBlock(2, u"CORP", u"", u"secret")},
  };
  for (const Case& c : cases) {
    Text user;
    EXPECT_EQ(UnpackLogon(c.block.data(), static_cast<ULONG>(c.block.size()), user), E_INVALIDARG)
        << c.name;
  }
  Text user;
  // Size 100 passes the length check, so only the null check can refuse this call.
  EXPECT_EQ(UnpackLogon(nullptr, 100, user), E_INVALIDARG);
}

TEST(UnpackLogon, QualifiesTheUser) {
  struct Case {
    uint32_t type;
    std::u16string domain, user;
    const char* want;
  } cases[] = {
      {2, u"CORP", u"alice", "CORP\\alice"},
      {7, u"CORP", u"alice", "CORP\\alice"},
      {2, u"", u"alice", "alice"},
      {2, u"CORP", u"alice@corp.example", "alice@corp.example"},
      {2, u"PC01", u"Пётр", "PC01\\Пётр"},
  };
  for (const Case& c : cases) {
    auto b = PackedBlock(c.type, c.domain, c.user, u"pw");
    Text user;
    ASSERT_EQ(UnpackLogon(b.data(), static_cast<ULONG>(b.size()), user), S_OK) << c.want;
    EXPECT_EQ(Narrow(user.view()), c.want);
  }
}

// The block as the logon screen receives it: header fields at their offsets, texts after 64.
TEST(PackLogon, WritesTheInteractiveLogonLayout) {
  if (testing::MissingUnderWine("CredProtectW")) GTEST_SKIP();
  // The usage affects only MessageType, so every other expectation is the same in both rounds.
  for (auto usage : {CPUS_LOGON, CPUS_UNLOCK_WORKSTATION}) {
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION s{};
    ASSERT_EQ(PackLogon(usage, text(u"CORP"), text(u"alice"), text(u"secret"), &s), S_OK);
    const BYTE* b = s.rgbSerialization;
    EXPECT_EQ(read(b, 0, 4), usage == CPUS_UNLOCK_WORKSTATION ? 7u : 2u);
    EXPECT_EQ(read(b, 4, 4), 0u);
    EXPECT_EQ(read(b, 8, 2), 8u);  // "CORP"
    EXPECT_EQ(read(b, 10, 2), 8u);
    EXPECT_EQ(read(b, 16, 8), 64u);
    EXPECT_EQ(read(b, 24, 2), 10u);  // "alice"
    // The offsets add up: CORP takes 8 bytes from 64 and alice 10 bytes from 72, so the password
    // starts at 82. Its protected length is up to the system, hence only a check for more than
    // zero.
    EXPECT_EQ(read(b, 32, 8), 72u);
    uint64_t passwordBytes = read(b, 40, 2);
    EXPECT_GT(passwordBytes, 0u);
    EXPECT_EQ(read(b, 48, 8), 82u);
    EXPECT_EQ(read(b, 56, 8), 0u);  // LogonId
    EXPECT_EQ(s.cbSerialization, 82u + passwordBytes);
    EXPECT_TRUE(SameGuid(s.clsidCredentialProvider, CLSID_QuiloProvider));
    ULONG negotiate = 0;
    ASSERT_EQ(LookupNegotiate(&negotiate), S_OK);
    EXPECT_EQ(s.ulAuthenticationPackage, negotiate);
    // Nine characters of two bytes each, with no zero between the two names.
    EXPECT_EQ(std::memcmp(b + 64, u"CORPalice", 18), 0);

    // The password went in protected.
    std::u16string packed(passwordBytes / 2, u'\0');
    // Copied into a string because the block's text has no terminating zero, which the query below
    // needs.
    std::memcpy(packed.data(), b + 82, passwordBytes);
    bool isProtected = false;
    EXPECT_TRUE(sys::IsCredentialProtected(packed.c_str(), &isProtected));
    EXPECT_TRUE(isProtected);

    Text user;
    EXPECT_EQ(UnpackLogon(b, s.cbSerialization, user), S_OK);
    EXPECT_EQ(Narrow(user.view()), "CORP\\alice");
    sys::TaskFree(s.rgbSerialization);
  }
}

TEST(PackLogon, EmptyPasswordPointsAtTheEnd) {
  if (testing::MissingUnderWine("CredProtectW")) GTEST_SKIP();
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION s{};
  // The name has 18 characters, so the block is 64 + 36 = 100 bytes, and the empty password's
  // offset is 100 as well, just past the last byte.
  ASSERT_EQ(PackLogon(CPUS_LOGON, text(u""), text(u"alice@corp.example"), text(u""), &s), S_OK);
  EXPECT_EQ(read(s.rgbSerialization, 8, 2), 0u);
  EXPECT_EQ(read(s.rgbSerialization, 40, 2), 0u);
  EXPECT_EQ(read(s.rgbSerialization, 48, 8), s.cbSerialization);
  EXPECT_EQ(s.cbSerialization, 64u + 36u);
  sys::TaskFree(s.rgbSerialization);
}

TEST(PackLogon, KeepsAProtectedPasswordAsItIs) {
  if (testing::MissingUnderWine("CredProtectW")) GTEST_SKIP();
  // Protected by the system before it reaches the tile.
  const char16_t plain[] = u"secret";
  uint32_t room = 0, error = 0;
  // Seven counts the six letters and the terminating zero. The call without a buffer only fetches
  // the needed size, so its result is ignored.
  sys::ProtectCredential(plain, 7, nullptr, &room, &error);
  ASSERT_GT(room, 0u);
  std::u16string prot(room, u'\0');
  ASSERT_TRUE(sys::ProtectCredential(plain, 7, prot.data(), &room, &error));
  // Cut at the terminating zero so that the text's length covers the protected characters alone,
  // as ProtectPassword also leaves it.
  prot.resize(prot.find(u'\0'));

  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION s{};
  ASSERT_EQ(PackLogon(CPUS_LOGON, text(u"CORP"), text(u"alice"), text(prot), &s), S_OK);
  ASSERT_EQ(read(s.rgbSerialization, 40, 2), prot.size() * 2);
  EXPECT_EQ(std::memcmp(s.rgbSerialization + 82, prot.data(), prot.size() * 2), 0);
  sys::TaskFree(s.rgbSerialization);
}

TEST(PackLogon, RefusesTextsLongerThanTheStructureHolds) {
  if (testing::MissingUnderWine("CredProtectW")) GTEST_SKIP();
  // 40000 characters need 80000 bytes, above the 65535 that a 16-bit length can express.
  std::u16string longName(40000, u'a');
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION s{};
  EXPECT_EQ(PackLogon(CPUS_LOGON, text(u"CORP"), text(longName), text(u"pw"), &s), E_INVALIDARG);
  // PackLogon clears the record before anything can fail, so a refusal leaves no pointer to free.
  EXPECT_EQ(s.rgbSerialization, nullptr);
}

TEST(SplitUserName, QualifiedNames) {
  struct Case {
    std::u16string in;
    const char *domain, *user;
  } cases[] = {
      {u"CORP\\alice", "CORP", "alice"},
      {u"CORP\\", "CORP", ""},
      {u"alice@corp.example", "", "alice@corp.example"},
      {u"CORP\\bob@x", "CORP", "bob@x"},
  };
  for (const Case& c : cases) {
    Text domain, user;
    ASSERT_TRUE(SplitUserName(c.in, domain, user));
    EXPECT_EQ(Narrow(domain.view()), c.domain) << Narrow(c.in);
    EXPECT_EQ(Narrow(user.view()), c.user) << Narrow(c.in);
  }
}

}  // namespace
}  // namespace credprov
