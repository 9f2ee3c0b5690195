// The portal commands through the real program against the portal peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "quilo/cmd_test_fixture.h"
#include "testing/peer.h"

namespace quilo::cmd {
namespace {

using core::json::Value;

// Drives the portal commands (join, status, sync, leave) as a user would and compares their exit
// codes and texts with what a scripted portal peer was told to hold. Users, phones, tokens and
// faults are first set through the peer's control calls, then the program runs and saves its
// portal section in the configuration. Later commands in the same test build on that saved
// section, so the order of the calls matters. Values that differ from run to run, such as the
// fingerprint and the bundle number, are read back from the peer.
class PortalCommands : public CommandTest {
 protected:
  testing::Peer peer{"portal"};

  std::string newToken() {
    return peer.control("POST", "portal/join_tokens", Value::object())["token"].get<std::string>();
  }
  Value portal() { return peer.control("GET", "portal"); }
  // Returns the new phone's certificate ID, which is the handle that portal/revoke takes.
  std::string addDevice(const std::string& user) {
    return peer.control("POST", "portal/devices", {{"unix_user", user}})["cert_id"];
  }
  // Counts the join requests that reached the portal, so a test can tell a refusal made locally
  // from one made by the portal.
  size_t joins() { return peer.control("GET", "requests?endpoint=join")["requests"].size(); }
};

TEST_F(PortalCommands, JoinStatusSyncLeave) {
  peer.control("POST", "portal/users",
               {{"unix_user", "alice"},
                {"policy", {{"offline", true}, {"number", "ssh"}, {"timeout_seconds", 30}}}});
  peer.control("POST", "portal/users",
               {{"unix_user", "bob"}, {"policy", {{"number_matching", "never"}}}});
  // Two phones for alice and one revoked phone for bob give distinct numbers below: status shows 2
  // and 0 phones, and sync reports 1 revoked. Bob still counts as a user with access, hence 2
  // users.
  addDevice("alice");
  addDevice("alice");
  peer.control("POST", "portal/revoke", {{"cert_id", addDevice("bob")}});
  // A local pairing of the standalone past: listed as not in effect.
  agent::UserFile old{"dave", {agent::Enrollment{}}};
  // The link ID is filled in so that the file holds a pairing rather than a blank entry. The
  // portal knows no dave, so status has to list him apart from the bundle's users.
  old.Devices[0].LinkID = "L1";
  std::filesystem::create_directories(dir.path() / "users");
  testing::WriteFile(dir.path() / "users" / "dave.json", core::json::Encode(old));

  // The token comes from the environment here; the other tests pass it as an option.
  testing::ScopedEnv token("QUILO_JOIN_TOKEN", newToken());
  // The slash added to the address must not survive: the expected text has the address without it.
  auto joined = quiloWithConfig({"join", "--name", "pc1", peer.url() + "/"});
  ASSERT_EQ(joined.code, 0) << joined.err;
  const std::string fingerprint = portal()["fingerprint_text"];
  EXPECT_EQ(joined.out,
            "Сервер «pc1» подключён к порталу " + peer.url() +
                " (организация «Тестовая организация», группа «Тестовая группа»).\n"
                "Ключ организации закреплён: " +
                fingerprint +
                "\n"
                "Пакет получен: пользователей с доступом — 2.\n"
                "\n"
                "Дальше: quilo setup   (режим группы: password+phone; --dry-run — сначала "
                "посмотреть)\n"
                "Изменения из портала служба «Quilo ID» забирает раз в минуту и перед каждым "
                "входом.\n");
  EXPECT_EQ(joined.err, "");

  auto status = quiloWithConfig({"status"});
  ASSERT_EQ(status.code, 0) << status.err;
  // The server ID is not known beforehand, so it is taken from the configuration that join has
  // just saved.
  const std::string serverID = loadConfig().Portal->ServerID;
  // A pattern is needed because the bundle number, the time of receipt and its age vary. Literal
  // parentheses and the plus in password+phone are escaped. Bob's policy sets neither offline nor
  // a timeout, and the line shows these as false and 0.
  std::regex want(
      "Портал: " + peer.url() +
      ", организация «Тестовая организация»\n"
      "Ключ организации: " +
      fingerprint +
      "\n"
      "Сервер: pc1 \\(" +
      serverID +
      "\\)\n"
      "Пакет #\\d+ получен \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+s назад\\): группа "
      "«Тестовая группа», режим password\\+phone \\(на сервере: none\\)\n"
      "Пользователи:\n"
      "  alice                телефонов: 2, сверка числа: ssh, аварийный вход: true, ожидание 30 "
      "с\n"
      "  bob                  телефонов: 0, сверка числа: never, аварийный вход: false, ожидание "
      "0 с\n"
      "Старые привязки без портала \\(не действуют\\): dave — убрать: quilo unpair <user> all\n");
  // The whole output has to match, so an extra or missing line fails too.
  EXPECT_TRUE(std::regex_match(status.out, want)) << status.out;

  auto sync = quiloWithConfig({"sync"});
  ASSERT_EQ(sync.code, 0) << sync.err;
  // The number is read from the portal after the sync, so the text must name the bundle that the
  // portal holds now. The mode warning appears because the group wants password+phone while this
  // server has none.
  EXPECT_EQ(sync.out, core::Sprintf("Пакет #%d: группа «Тестовая группа», режим password+phone, "
                                    "пользователей с доступом — 2, отозванных телефонов — 1.\n"
                                    "Режим на сервере: none — не как в группе. Примените: quilo "
                                    "setup\n",
                                    portal()["seq"].get<int64_t>()));
  // Quiet mode also drops the warning about the differing mode, which still applies at this point.
  auto quiet = quiloWithConfig({"sync", "--quiet"});
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out + quiet.err, "");

  auto left = quiloWithConfig({"leave"});
  EXPECT_EQ(left.code, 0) << left.err;
  EXPECT_EQ(left.out,
            "Компьютер отключён от портала: телефоны из портала здесь больше не действуют.\n"
            "Удалите его и в портале. Вход Windows не менялся (откат: quilo setup --rollback).\n");
  // The first leave took effect, so a second one finds no portal to leave and must fail rather
  // than report success again.
  auto again = quiloWithConfig({"leave"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "quilo: сервер не подключён к порталу\n");
}

TEST_F(PortalCommands, FirstSyncFailureIsOnlyAWarning) {
  // The fault hits the sync endpoint alone: the join request still succeeds, and the bundle fetch
  // that follows it gets a 503.
  peer.control("POST", "faults", {{"endpoint", "sync"}, {"status", 503}, {"error", "на ремонте"}});
  auto joined = quiloWithConfig({"join", peer.url(), "-token", newToken()});
  ASSERT_EQ(joined.code, 0) << joined.err;
  EXPECT_NE(joined.out.find("Ключ организации закреплён: "), std::string::npos);
  EXPECT_EQ(joined.out.find("Пакет получен"), std::string::npos);
  EXPECT_TRUE(joined.err.starts_with("Предупреждение: первый пакет не получен: ")) << joined.err;
  EXPECT_TRUE(joined.err.ends_with(" (повторите: quilo sync)\n")) << joined.err;
  // The portal section is kept despite the failed fetch. Without it the advice to repeat quilo
  // sync could not work, since sync needs a joined server.
  EXPECT_TRUE(loadConfig().Portal.has_value());

  auto status = quiloWithConfig({"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(status.out.ends_with(")\nПакета ещё нет: quilo sync\n")) << status.out;

  // The fault is still in force for both runs. The quiet option silences success but not failure,
  // so both must give the same kind of error.
  for (const Args& args : {Args{"sync"}, Args{"sync", "-quiet"}}) {
    auto r = quiloWithConfig(args);
    // The argument count tells the two variants apart in a failure message: 1 is the plain sync, 2
    // the quiet one.
    EXPECT_EQ(r.code, 1) << args.size();
    EXPECT_TRUE(r.err.starts_with("quilo: портал: ")) << r.err;
    // The portal's own error text has to reach the user.
    EXPECT_NE(r.err.find("на ремонте"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(PortalCommands, RefusalsAndUsage) {
  const std::string usage =
      "quilo: использование: quilo join https://портал --token <токен из портала>\n";
  std::filesystem::create_directories(dir.path() / "user");
  // The unelevated runs must be able to enter these directories, and the join at the end has to
  // save its configuration in user/.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::filesystem::permissions(dir.path() / "user", std::filesystem::perms::all);
  std::string userConfig = dir.Join("user/config.json");
  // Each case is a command that must be refused with exactly this code and error text; asUser
  // picks the unelevated runner. In the case with an empty URL, the valid address after the
  // options must not be taken in its place.
  struct Case {
    std::string name;
    bool asUser;
    Args args;
    int code;
    std::string err;
  } cases[] = {
      {"no token", false, {"join", peer.url()}, 1, usage},
      {"no URL", false, {"join", "--token", "t"}, 1, usage},
      {"an empty URL before the options",
       false,
       {"join", "", "--token", "t", peer.url()},
       1,
       usage},
      {"insecure",
       false,
       {"join", peer.url(), "-insecure", "-token", "t"},
       1,
       "quilo: --insecure больше нет: портал — только по https:// (http — только для "
       "localhost)\n"},
      {"join of the default configuration, not elevated",
       true,
       {"join", peer.url(), "--token", "t"},
       1,
       "quilo: join нужно запускать в консоли администратора\n"},
      {"leave, not elevated",
       true,
       {"-config", userConfig, "leave"},
       1,
       "quilo: leave нужно запускать в консоли администратора\n"},
      {"sync, standalone",
       false,
       {"-config", configPath, "sync"},
       1,
       "quilo: сервер не подключён к порталу (quilo join)\n"},
  };
  // This configuration has a relay but no portal section, which is what the standalone sync case
  // needs.
  writeConfig(R"({"relay_url":"https://relay.example.com"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.asUser ? quiloAsUser(c.args) : quilo(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  // The refusals came before any request was sent, so no join token could have been used up.
  EXPECT_EQ(joins(), 0u);

  // Another configuration path needs no elevation.
  auto r = quiloAsUser({"-config", userConfig, "join", peer.url(), "--token", newToken()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Сервер «")) << r.out;
  // The count going from 0 to 1 also shows that the zero above was a real measurement.
  EXPECT_EQ(joins(), 1u);
}

}  // namespace
}  // namespace quilo::cmd
