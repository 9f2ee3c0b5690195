// The winsim command: reg.exe-like output and clear errors with non-zero exit codes.
#include "fixture.h"
#include "winsim/accounts.h"
#include "winsim/eventlog.h"
#include "winsim/machine.h"
#include "winsim/registry.h"
#include "winsim/sessions.h"

namespace winsim {
namespace {

using testing::RunWinsim;

// The command runs as a separate process, while the tests prepare or check state through the
// library in this one. Both work on the same root because the child inherits QUILO_SYSROOT.
class Command : public testing::SysrootTest {};

TEST_F(Command, RegAddQueryDelete) {
  const std::string key = "HKLM\\SOFTWARE\\Quilo ID\\CredentialProvider";
  auto add =
      RunWinsim({"reg", "add", key, "/v", "SafeModeBypass", "/t", "REG_DWORD", "/d", "0x1", "/f"});
  EXPECT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "The operation completed successfully.\n");
  // No /t is given here; the query below shows that the type then defaults to REG_SZ.
  ASSERT_EQ(RunWinsim({"reg", "add", key, "/ve", "/d", "Quilo ID"}).code, 0);
  // The argument holds a backslash and a zero as two characters, not a NUL byte. The command
  // splits the data there, which gives the two strings checked below.
  ASSERT_EQ(RunWinsim({"reg", "add", key, "/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}).code,
            0);
  ASSERT_EQ(RunWinsim({"reg", "add", key + "\\Sub"}).code, 0);
  EXPECT_EQ(GetValue("SOFTWARE\\Quilo ID\\CredentialProvider", "List")->strings,
            (std::vector<std::string>{"a", "b"}));

  // The key is asked for in lower case, but the output must show the stored spelling and the full
  // hive name. List comes before SafeModeBypass although it was added later, and the subkey is
  // listed by path only.
  auto q = RunWinsim({"reg", "query", "hklm\\software\\quilo id\\credentialprovider"});
  EXPECT_EQ(q.code, 0) << q.err;
  EXPECT_EQ(q.out,
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quilo ID\\CredentialProvider\n"
            "    (Default)    REG_SZ    Quilo ID\n"
            "    List    REG_MULTI_SZ    a\\0b\n"
            "    SafeModeBypass    REG_DWORD    0x1\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quilo ID\\CredentialProvider\\Sub\n");
  auto one = RunWinsim({"reg", "query", key, "/v", "safemodebypass"});
  EXPECT_EQ(one.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Quilo ID\\CredentialProvider\n"
            "    SafeModeBypass    REG_DWORD    0x1\n\n");

  EXPECT_EQ(RunWinsim({"reg", "delete", key, "/v", "List", "/f"}).code, 0);
  // Deletes the grandparent of Sub, so this covers removal of a whole tree and not just of an
  // empty key.
  EXPECT_EQ(RunWinsim({"reg", "delete", "HKLM\\SOFTWARE\\Quilo ID", "/f"}).code, 0);
  EXPECT_FALSE(OpenKey("SOFTWARE\\Quilo ID"));
}

TEST_F(Command, RegErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"reg", "query", "HKLM\\SOFTWARE\\Nobody"},
       1,
       "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"reg", "delete", "HKLM\\SOFTWARE\\Nobody", "/f"},
       1,
       "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"reg", "add", "HKLM\\SOFTWARE\\X", "/v", "a", "/t", "REG_BINARY", "/d", "00"},
       1,
       "ERROR: Invalid value type \"REG_BINARY\" (REG_SZ, REG_EXPAND_SZ, REG_DWORD or "
       "REG_MULTI_SZ).\n"},
      {{"reg", "add", "HKLM\\SOFTWARE\\X", "/v", "a", "/t", "REG_DWORD", "/d", "-1"},
       1,
       "ERROR: Invalid data \"-1\" for REG_DWORD (a number 0..4294967295, decimal or 0x "
       "hexadecimal).\n"},
      {{"reg", "query", "HKCU\\Software"},
       1,
       "ERROR: Invalid key name \"HKCU\\Software\": the stand-in keeps HKLM (HKEY_LOCAL_MACHINE) "
       "only.\n"},
  };
  for (const Case& c : cases) {
    auto r = RunWinsim(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[2];
    EXPECT_EQ(r.err, c.err);
  }
  // The refused REG_BINARY and REG_DWORD commands named this key, so a bad type or bad data must
  // be found before the key is created.
  EXPECT_FALSE(OpenKey("SOFTWARE\\X"));
  // Exit code 2 marks a command line that is itself wrong, 1 a well-formed request that failed.
  EXPECT_EQ(RunWinsim({"reg", "query", "HKLM", "/x"}).code, 2);
  EXPECT_EQ(RunWinsim({"nonsense"}).code, 2);
}

TEST_F(Command, EventLogListsTheNewestFirst) {
  EXPECT_EQ(RunWinsim({"eventlog"}).out, "There are no items to show in this view.\n");
  ASSERT_TRUE(ReportEvent("QuiloID", EventType::kInformation, 1, "служба запущена"));
  ASSERT_TRUE(ReportEvent("Other", EventType::kWarning, 5, "x"));
  ASSERT_TRUE(ReportEvent("QuiloID", EventType::kError, 1, "служба: сбой\nвторая строка"));
  // The limit counts entries after the source filter. The newest two entries of the whole log
  // include the one from Other, so limiting first would leave a single QuiloID entry.
  auto r = RunWinsim({"eventlog", "-n", "2", "-source", "QuiloID"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines;
  // Each pass stores the text before the first newline, then erases it together with the newline,
  // so r.out is used up by the loop.
  for (size_t p; (p = r.out.find('\n')) != std::string::npos; r.out.erase(0, p + 1))
    lines.push_back(r.out.substr(0, p));
  // The heading, two lines for the error with its two-line text, and one for the information
  // entry.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Level        Date and Time        Source   Event ID  Text");
  EXPECT_TRUE(lines[1].starts_with("Error        ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("  QuiloID  1         служба: сбой")) << lines[1];
  // Continuation lines start under the Text column: 13 for the level, 21 for the time, 9 for the
  // source and 10 for the event id make 53.
  EXPECT_EQ(lines[2], std::string(53, ' ') + "вторая строка");
  EXPECT_TRUE(lines[3].starts_with("Information  ")) << lines[3];
  EXPECT_EQ(RunWinsim({"eventlog", "-n", "x"}).code, 2);
}

TEST_F(Command, SessionsAccountsAndMachineFacts) {
  auto add = RunWinsim({"session", "add", "2", "-protocol", "rdp", "-address", "192.0.2.7", "-user",
                        "alice", "-domain", "CORP"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "Session 2 added.\n");
  EXPECT_EQ(QuerySession(2)->client_address, "192.0.2.7");
  EXPECT_EQ(RunWinsim({"session", "list"}).out,
            "ID      PROTOCOL  CLIENT ADDRESS              USER\n"
            "2       rdp       192.0.2.7                   CORP\\alice\n");
  EXPECT_EQ(RunWinsim({"session", "remove", "2"}).code, 0);
  auto gone = RunWinsim({"session", "remove", "2"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "ERROR: session 2: The specified session cannot be found.\n");
  EXPECT_EQ(RunWinsim({"session", "add", "3", "-protocol", "tcp"}).code, 2);
  // An unknown protocol word is refused as a usage error with 2, but an address that is not
  // numeric counts as a failed request and gives 1.
  EXPECT_EQ(RunWinsim({"session", "add", "3", "-address", "host"}).code, 1);

  auto acct = RunWinsim({"account", "add", "CORP\\alice", "pw", "locked"});
  ASSERT_EQ(acct.code, 0) << acct.err;
  EXPECT_EQ(acct.out, "Account CORP\\alice added (locked).\n");
  // The password is right and the domain matches in another case, so the locked status shows
  // through.
  EXPECT_EQ(LogonUser("corp", "alice", "pw").error().code, kErrorAccountLockedOut);
  EXPECT_EQ(RunWinsim({"account", "add", "bob", "pw", "sleepy"}).code, 2);

  auto m = RunWinsim({"machine", "-computer-name", "PC01", "-domain", "CORP", "-safe-mode", "2"});
  ASSERT_EQ(m.code, 0) << m.err;
  EXPECT_EQ(m.out,
            "Computer name: PC01\nDomain:        CORP\nSafe mode:     2 (safe mode with "
            "networking)\n");
  EXPECT_EQ(SafeModeBoot(), 2u);
  // A safe mode outside 0 to 2 is a usage error, whereas the 19-character name below is
  // well-formed and fails on the 15-character limit, hence 1.
  EXPECT_EQ(RunWinsim({"machine", "-safe-mode", "3"}).code, 2);
  auto longName = RunWinsim({"machine", "-computer-name", "NAME-LONGER-THAN-15"});
  EXPECT_EQ(longName.code, 1);
  EXPECT_NE(longName.err.find("longer than 15 characters"), std::string::npos);
}

}  // namespace
}  // namespace winsim
