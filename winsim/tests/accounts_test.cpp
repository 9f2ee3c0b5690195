/*
 * Checks logon results, account name matching, the accounts file and the mapping of process users
 * to Windows accounts. The fixture gives each test a fresh system root, so accounts and machine
 * facts written by one test are gone before the next. Tests whose results depend on the computer
 * name or domain set these facts before the lookups that need them.
 */
#include "winsim/accounts.h"

#include <sys/stat.h>

#include "fixture.h"
#include "winsim/machine.h"

namespace winsim {
namespace {

using testing::ReadText;
using testing::WriteText;

class Accounts : public testing::SysrootTest {};

TEST_F(Accounts, TheLogonCheckGivesTheStatusErrorOnlyForTheRightPassword) {
  ASSERT_TRUE(SetMachineFacts("PC01", std::nullopt, std::nullopt));
  struct Case {
    const char* status;
    uint32_t right, wrong;
  };
  // A wrong password gets the plain logon failure whatever the status, so a caller without the
  // password cannot tell a locked account from an active one. With no-logon-servers both passwords
  // get the same error.
  const Case cases[] = {
      {"ok", kErrorSuccess, kErrorLogonFailure},
      {"disabled", kErrorAccountDisabled, kErrorLogonFailure},
      {"expired", kErrorAccountExpired, kErrorLogonFailure},
      {"locked", kErrorAccountLockedOut, kErrorLogonFailure},
      {"password-expired", kErrorPasswordExpired, kErrorLogonFailure},
      {"must-change", kErrorPasswordMustChange, kErrorLogonFailure},
      {"logon-type-not-granted", kErrorLogonTypeNotGranted, kErrorLogonFailure},
      {"no-logon-servers", kErrorNoLogonServers, kErrorNoLogonServers},
  };
  auto code = [](const Result<void>& r) { return r ? kErrorSuccess : r.error().code; };
  for (const Case& c : cases) {
    AccountStatus status;
    ASSERT_TRUE(ParseStatusWord(c.status, status)) << c.status;
    EXPECT_EQ(StatusWord(status), c.status);
    // Each pass adds the same name and so replaces the record of the pass before.
    ASSERT_TRUE(AddAccount("alice", "Secret-1", status));
    EXPECT_EQ(code(LogonUser("", "alice", "Secret-1")), c.right) << c.status;
    // Only the case of the first letter differs: passwords are case-sensitive, though names are
    // not.
    EXPECT_EQ(code(LogonUser("", "alice", "secret-1")), c.wrong) << c.status;
  }
  // Relies on the last row of the table: its status is still stored for alice, so a row added
  // after it would change this message.
  EXPECT_EQ(LogonUser("", "alice", "x").error().message,
            "LogonUser alice: There are currently no logon servers available to service the "
            "logon request.");
}

TEST_F(Accounts, NamesMatchByDomainWithoutRegardToCase) {
  ASSERT_TRUE(SetMachineFacts("PC01", "CORP", std::nullopt));
  ASSERT_TRUE(AddAccount("alice", "local"));
  ASSERT_TRUE(AddAccount("CORP\\Bob", "domain"));
  ASSERT_TRUE(AddAccount("carol@corp.example", "upn"));
  struct Case {
    const char *domain, *user, *password;
    bool ok;
  };
  // An empty domain, "." and the computer name all mean a local account. A name stored with CORP
  // needs that domain, and a user@domain name matches only when the domain is left empty.
  const Case cases[] = {
      {"", "ALICE", "local", true},
      {".", "alice", "local", true},
      {"pc01", "alice", "local", true},
      {"CORP", "alice", "local", false},
      {"corp", "BOB", "domain", true},
      {"", "bob", "domain", false},
      {"PC01", "bob", "domain", false},
      {"", "carol@corp.example", "upn", true},
      {"CORP", "carol@corp.example", "upn", false},
      {"", "nobody", "x", false},
  };
  for (const Case& c : cases) {
    auto r = LogonUser(c.domain, c.user, c.password);
    EXPECT_EQ(r.has_value(), c.ok) << c.domain << "\\" << c.user;
    if (!r) {
      EXPECT_EQ(r.error().code, kErrorLogonFailure);
    }
  }
}

TEST_F(Accounts, TheFileHoldsHashesAndStaysPrivate) {
  ASSERT_TRUE(AddAccount("alice", "first"));
  ASSERT_TRUE(AddAccount("ALICE", "second", AccountStatus::kLocked));  // replaces
  ASSERT_TRUE(AddAccount("CORP\\bob", "third"));
  std::string text = ReadText(Path("accounts"));
  EXPECT_EQ(text.find("second"), std::string::npos);
  EXPECT_TRUE(text.starts_with("alice:$")) << text;
  // ALICE took over alice's line instead of adding one, so the new status stands right before
  // bob's line.
  EXPECT_NE(text.find(":locked\nCORP\\bob:$"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(Path("accounts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LogonUser("", "alice", "second").error().code, kErrorAccountLockedOut);

  ASSERT_TRUE(RemoveAccount("Alice"));
  EXPECT_EQ(RemoveAccount("alice").error().code, kErrorNoSuchUser);
  // The colon separates the fields of a line, so a name may not contain one.
  EXPECT_EQ(AddAccount("a:b", "x").error().code, kErrorInvalidParameter);

  // A hand-written line of the documented form is read; a broken one is an error.
  WriteText(Path("accounts"), text + "eve:" + "$1$salt$" + ":ok\n");
  // A logon failure, not kErrorBadDatabase, shows that the line was parsed.
  EXPECT_EQ(LogonUser("", "eve", "x").error().code, kErrorLogonFailure);
  WriteText(Path("accounts"), "alice:$6$x$y:sleepy\n");
  auto bad = LogonUser("", "alice", "x");
  EXPECT_EQ(bad.error().code, kErrorBadDatabase);
  EXPECT_NE(bad.error().message.find("line 1: unknown status \"sleepy\""), std::string::npos);
  // Adding must refuse an unreadable file, since rewriting it would lose the lines it could not
  // parse.
  EXPECT_EQ(AddAccount("bob", "x").error().code, kErrorBadDatabase);
  EXPECT_EQ(ReadText(Path("accounts")), "alice:$6$x$y:sleepy\n");
}

TEST_F(Accounts, TokensOfProcesses) {
  EXPECT_EQ(*ProcessUserId(static_cast<uint32_t>(::getpid())), ::geteuid());
  // The number is above the highest process id Linux gives out, so no process can have it.
  EXPECT_EQ(ProcessUserId(0x7FFFFFF0).error().code, kErrorInvalidParameter);
  EXPECT_TRUE(IsLocalSystemUser(0));
  EXPECT_FALSE(IsLocalSystemUser(1000));
  EXPECT_TRUE(IsAdministrator(1000, 0));
  EXPECT_FALSE(IsAdministrator(1000, 1000));
  auto system = LookupAccountOfUser(0);
  ASSERT_TRUE(system);
  EXPECT_EQ(system->domain, "NT AUTHORITY");
  EXPECT_EQ(system->name, "SYSTEM");
  // Users other than the system account get the computer name as their domain, which would
  // otherwise come from the test host.
  ASSERT_TRUE(SetMachineFacts("PC01", std::nullopt, std::nullopt));
  auto nobody = LookupAccountOfUser(65534);
  ASSERT_TRUE(nobody) << nobody.error().message;
  EXPECT_EQ(nobody->domain, "PC01");
  EXPECT_EQ(LookupAccountOfUser(0x7FFFFFF0).error().code, kErrorNoneMapped);
}

}  // namespace
}  // namespace winsim
