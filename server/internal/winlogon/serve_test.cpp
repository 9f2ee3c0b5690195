// The conversation up to the logon decision: the first line, PING, the caller check, the
// BEGIN line, the session and configuration, exempt accounts, unusable names and the scope.
#include <gtest/gtest.h>

#include "testing/testing.h"
#include "winlogon/serve_test_fixture.h"

namespace quilo::winlogon {
namespace {

using agent::Verdict;
using namespace std::chrono_literals;

// Each row is a whole conversation that ends at or just after the first line, compared by its full
// reply and full log. The keywords are case-sensitive, and a wrong PING version is treated as a
// bad BEGIN, not as a PING.
TEST_F(ServeTest, FirstLineDecidesWhoMayGoOn) {
  // One backslash in the version, so the doubled one in the PONG line shows that the text was
  // escaped.
  server.Version = "0.3\\x";
  // The session 4294967296 is 2^32, one more than a uint32_t holds. In the last row kMaxLine bytes
  // before the line feed are already too long, and the client gets no RESULT at all.
  struct {
    std::string line;
    bool system;
    std::string sent, logged;
  } cases[] = {
      {"PING 1\n", false, "PONG 1 0.3\\\\x\n", ""},
      {"PING 1\r\n", true, "PONG 1 0.3\\\\x\n", ""},
      {"BEGIN 1 1 logon alice\n", false, "RESULT deny Quilo ID: нет доступа.\n",
       "SECURITY: winlogon: not a SYSTEM client, only PING is allowed"},
      {"PING 2\n", true, "RESULT deny Quilo ID: ошибка модуля входа.\n",
       "winlogon: winlogon: protocol error: bad BEGIN"},
      {"ping 1\n", true, "RESULT deny Quilo ID: ошибка модуля входа.\n",
       "winlogon: winlogon: protocol error: bad BEGIN"},
      {"BEGIN 1 1 logon \n", true, "RESULT deny Quilo ID: ошибка модуля входа.\n",
       "winlogon: winlogon: protocol error: bad BEGIN"},
      {"BEGIN 2 1 logon alice\n", true, "RESULT deny Quilo ID: ошибка модуля входа.\n",
       "winlogon: winlogon: protocol error: unsupported version \"2\""},
      {"BEGIN 1 4294967296 logon alice\n", true, "RESULT deny Quilo ID: ошибка модуля входа.\n",
       "winlogon: winlogon: protocol error: bad session"},
      {"BEGIN 1 1 Logon alice\n", true, "RESULT deny Quilo ID: ошибка модуля входа.\n",
       "winlogon: winlogon: protocol error: bad usage \"Logon\""},
      {std::string(kMaxLine, 'P') + "\n", true, "",
       "winlogon: winlogon: protocol error: line too long"},
  };
  for (const auto& c : cases) {
    // No lock is needed: the previous row's task has finished, since its verdict was taken.
    logged.clear();
    auto conv = start(c.line, c.system);
    // Sent waits on the future, so it has to come before get(), which leaves the future without a
    // state.
    EXPECT_EQ(conv->Sent(), c.sent) << c.line;
    EXPECT_EQ(conv->verdict.get(), Verdict::Deny) << c.line;
    // The whole log is compared, so an extra line fails the row; a PING must log nothing.
    EXPECT_EQ(log(),
              c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged})
        << c.line;
  }
}

// Two ways to get no first line, an input that ends early and one that never comes. Neither earns
// a RESULT line, and the log tells them apart.
TEST_F(ServeTest, HangUpOrSilenceBeforeTheFirstLineGetsNothing) {
  auto hungUp = start("BEGIN 1 1 logon alice");  // no line feed, then the end of the input
  hungUp->pipe.client.Close();
  EXPECT_EQ(hungUp->Sent(), "");
  EXPECT_EQ(log(), std::vector<std::string>{"winlogon: unexpected EOF"});

  logged.clear();
  // Taken before the conversation starts, so the measured time covers the whole wait and cannot
  // fall short of kFirstLineWait.
  auto began = core::Clock::now();
  auto silent = start("");
  EXPECT_EQ(silent->Sent(), "");
  EXPECT_GE(core::Clock::now() - began, kFirstLineWait);
  EXPECT_EQ(log(), std::vector<std::string>{"winlogon: context deadline exceeded"});
}

// The number 7 from the BEGIN line must reach both the session lookup and the log line.
TEST_F(ServeTest, SessionAndConfigurationFailures) {
  sessionError = core::Error("WTSQuerySessionInformation(7, 16): no such session");
  auto noSession = start("BEGIN 1 7 logon alice\n");
  EXPECT_EQ(noSession->Sent(), "RESULT deny Quilo ID: не удалось определить сеанс.\n");
  EXPECT_EQ(log(), std::vector<std::string>{
                       "winlogon: session 7: WTSQuerySessionInformation(7, 16): no such session"});

  logged.clear();
  // The session is looked up before the configuration, so its error has to go, or the second
  // conversation would end there again.
  sessionError.reset();
  configError = core::Error("open C:\\ProgramData\\Quilo ID\\config.json: file does not exist");
  auto noConfig = start("BEGIN 1 7 logon alice\n");
  EXPECT_EQ(noConfig->Sent(), "RESULT deny Quilo ID не настроен на этом компьютере.\n");
  EXPECT_EQ(log(), std::vector<std::string>{"winlogon: config: open C:\\ProgramData\\Quilo "
                                            "ID\\config.json: file does not exist"});
}

// The logons that end before the decision with the password alone, or denied for the name.
TEST_F(ServeTest, ExemptAccountsNamesAndScope) {
  // The user is written as it travels in the BEGIN line, with the backslash escaped: the literal
  // "CORP\\\\Admin " is CORP\\Admin and a blank on the wire, and CORP\Admin and a blank once
  // unescaped.
  struct {
    std::string user;
    std::string unpaired, scope;
    bool remote;
    std::string sent, logged;
  } cases[] = {
      {"CORP\\\\Admin ", "", "", false, "RESULT password\n",
       "SECURITY: windows account \"admin\" (session 1, remote false): exempt from Quilo ID, "
       "password only"},
      {"Admin@corp.example", "", "remote", true, "RESULT password\n",
       "SECURITY: windows account \"admin\" (session 1, remote true): exempt from Quilo ID, "
       "password only"},
      {"Анна", "password", "", false, "RESULT password\n",
       "windows account \"анна\": not a Quilo user name, password only (unpaired_users: "
       "password)"},
      {"bad name", "allow", "", true, "RESULT password\n",
       "windows account \"bad name\": not a Quilo user name, password only (unpaired_users: "
       "allow)"},
      {"bad name", "", "", false, "RESULT deny Для этой учётной записи нет Quilo ID.\n",
       "SECURITY: windows login \"bad name\" denied: имя пользователя \"bad name\" не подходит "
       "для Quilo ID"},
      {"CORP\\\\Alice", "", "remote", false, "RESULT password\n",
       "user=alice service=windows: console login, Quilo ID is for RDP only"},
  };
  for (const auto& c : cases) {
    logged.clear();
    // The configuration is copied when Serve loads it, so each row sets its values before start;
    // the session is set then for the same reason.
    config.UnpairedUsers = c.unpaired;
    config.Windows = agent::WindowsConfig{c.scope, {"corp\\admin"}};
    session.Remote = c.remote;
    auto conv = start("BEGIN 1 1 logon " + c.user + "\n");
    // Each row ends before a relay client is made, so the relay address in the fixture is not
    // contacted.
    EXPECT_EQ(conv->Sent(), c.sent) << c.user;
    EXPECT_EQ(log(), std::vector<std::string>{c.logged}) << c.user;
  }
}

}  // namespace
}  // namespace quilo::winlogon
