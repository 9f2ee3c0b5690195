// Sessions, machine facts and credential protection of the stand-in.
#include <unistd.h>

#include "fixture.h"
#include "winsim/lsa.h"
#include "winsim/machine.h"
#include "winsim/sessions.h"

namespace winsim {
namespace {

using testing::ReadText;
using testing::WriteText;

class Facts : public testing::SysrootTest {};

// Without a sessions file any id is accepted, here 7, and the empty client address becomes 24 zero
// bytes.
TEST_F(Facts, SessionsWithoutAFileAreConsoleSessions) {
  auto s = QuerySession(7);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->protocol, kProtocolConsole);
  EXPECT_EQ(s->user, "");
  EXPECT_EQ(ClientAddressBytes(*s), std::vector<uint8_t>(24, 0));
}

TEST_F(Facts, ListedSessionsAndTheirClientAddresses) {
  ASSERT_TRUE(AddSession({2, kProtocolRdp, "192.0.2.7", "alice", "CORP"}));
  ASSERT_TRUE(AddSession({3, kProtocolRdp, "2001:db8::1", "bob", ""}));
  ASSERT_TRUE(AddSession({1, kProtocolConsole, "", "", ""}));

  auto rdp = QuerySession(2);
  ASSERT_TRUE(rdp);
  EXPECT_EQ(rdp->protocol, kProtocolRdp);
  EXPECT_EQ(rdp->user, "alice");
  EXPECT_EQ(rdp->domain, "CORP");
  // The layout follows Windows: the address family starts at byte 0 and the IPv4 address takes
  // bytes 6 to 9.
  std::vector<uint8_t> v4(24, 0);
  v4[0] = 2;
  v4[6] = 192, v4[7] = 0, v4[8] = 2, v4[9] = 7;
  EXPECT_EQ(ClientAddressBytes(*rdp), v4);
  auto v6 = ClientAddressBytes(*QuerySession(3));
  // 23 is the IPv6 family number of Windows; Linux uses 10, so the host's own constant would be
  // wrong here. The 16 address bytes run from 6 to 21.
  EXPECT_EQ(v6[0], 23);
  EXPECT_EQ(v6[6], 0x20);
  EXPECT_EQ(v6[7], 0x01);
  EXPECT_EQ(v6[21], 0x01);

  // With a file, an id it does not list fails as Windows fails for an unknown session.
  auto missing = QuerySession(9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kErrorSessionNotFound);
  ASSERT_TRUE(RemoveSession(2));
  EXPECT_EQ(QuerySession(2).error().code, kErrorSessionNotFound);
  EXPECT_EQ(RemoveSession(2).error().code, kErrorSessionNotFound);
  EXPECT_EQ(ListSessions()->size(), 2u);

  // Nothing is stored for an unsupported protocol number or for a host name: the address must be a
  // numeric one.
  EXPECT_EQ(AddSession({4, 1, "", "", ""}).error().code, kErrorInvalidParameter);
  EXPECT_EQ(AddSession({4, kProtocolRdp, "host.example", "", ""}).error().code,
            kErrorInvalidParameter);
}

TEST_F(Facts, BadStandInFilesAreErrorsNamingTheFile) {
  struct Case {
    const char* file;
    const char* text;
    std::function<uint32_t()> read;
  };
  // Turns the result into a plain code, with 0 for success, so that a bad file accepted by mistake
  // fails the comparison instead of reading a missing error.
  auto sessionCode = [] {
    auto r = QuerySession(1);
    return r ? 0u : r.error().code;
  };
  auto machineCode = [] {
    auto r = ComputerName();
    return r ? 0u : r.error().code;
  };
  // "1" and "01" are different JSON keys but the same session id, so the pair is refused as a
  // duplicate. The safe_mode row is read through ComputerName, which shows that one bad fact makes
  // the whole file unusable.
  const Case cases[] = {
      {"sessions.json", "{\"sessions\": [", sessionCode},
      {"sessions.json", "{\"sessions\": {\"one\": {}}}", sessionCode},
      {"sessions.json", "{\"sessions\": {\"1\": {\"protocol\": 1}}}", sessionCode},
      {"sessions.json", "{\"sessions\": {\"1\": {\"client_address\": \"nowhere\"}}}", sessionCode},
      {"sessions.json", "{\"sessions\": {\"1\": {}, \"01\": {\"protocol\": 2}}}", sessionCode},
      {"machine.json", "{\"safe_mode\": 3}", machineCode},
      {"machine.json", "{\"computer_name\": 5}", machineCode},
      {"machine.json", "[1]", machineCode},
  };
  for (const Case& c : cases) {
    WriteText(Path(c.file), c.text);
    EXPECT_EQ(c.read(), kErrorBadDatabase) << c.text;
  }
  // A session change over a bad file leaves the file as it was.
  WriteText(Path("sessions.json"), "{\"sessions\": [");
  EXPECT_EQ(AddSession({1, kProtocolRdp, "", "", ""}).error().code, kErrorBadDatabase);
  EXPECT_EQ(ReadText(Path("sessions.json")), "{\"sessions\": [");
}

TEST_F(Facts, MachineFactsDefaultToTheHostAndAWorkgroup) {
  // The zeroed buffer and the size less one keep the name terminated even if the call cuts it
  // short.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string expect(host);
  // Only the first label counts, cut to 15 characters and then upper-cased:
  // build-server-number1.example gives BUILD-SERVER-NU.
  expect = expect.substr(0, expect.find('.')).substr(0, 15);
  for (char& c : expect) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*ComputerName(), expect);
  EXPECT_EQ(*JoinedDomain(), "");
  EXPECT_EQ(SafeModeBoot(), 0u);

  ASSERT_TRUE(SetMachineFacts("PC01", "CORP", 1));
  EXPECT_EQ(*ComputerName(), "PC01");
  EXPECT_EQ(*JoinedDomain(), "CORP");
  EXPECT_EQ(SafeModeBoot(), 1u);
  // An empty string clears the domain, while nullopt leaves a fact alone, so the computer name set
  // above survives.
  ASSERT_TRUE(SetMachineFacts(std::nullopt, "", std::nullopt));  // leaves the domain
  EXPECT_EQ(*JoinedDomain(), "");
  EXPECT_EQ(*ComputerName(), "PC01");
  // 16 characters, one over the limit.
  EXPECT_EQ(SetMachineFacts("A-NAME-TOO-LONG-", std::nullopt, std::nullopt).error().code,
            kErrorInvalidParameter);
  EXPECT_EQ(SetMachineFacts(std::nullopt, std::nullopt, 3).error().code, kErrorInvalidParameter);
}

// Needs no system root, because protection works on the string alone. Text that was never marked
// is refused by UnprotectCredential, not handed back unchanged.
TEST(Lsa, ProtectionIsAReversibleMarking) {
  std::u16string pw = u"пароль";
  EXPECT_FALSE(IsCredentialProtected(pw));
  std::u16string p = ProtectCredential(pw);
  EXPECT_TRUE(IsCredentialProtected(p));
  EXPECT_NE(p, pw);
  EXPECT_EQ(*UnprotectCredential(p), pw);
  EXPECT_EQ(UnprotectCredential(pw).error().code, kErrorInvalidParameter);
}

// The variable belongs to the whole process, so the test unsets it at the end to keep it from
// later tests.
TEST(Sessions, TheCurrentSessionComesFromTheEnvironment) {
  ::unsetenv("QUILO_SESSION");
  EXPECT_EQ(CurrentSessionId(), 1u);
  ::setenv("QUILO_SESSION", "3", 1);
  EXPECT_EQ(CurrentSessionId(), 3u);
  ::setenv("QUILO_SESSION", "x", 1);
  // A value that is not a number falls back to session 1, just as an unset variable does.
  EXPECT_EQ(CurrentSessionId(), 1u);
  ::unsetenv("QUILO_SESSION");
}

}  // namespace
}  // namespace winsim
