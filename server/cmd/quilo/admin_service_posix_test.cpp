// setup and doctor through the real program against the real service, installed and started
// through the stand-in's service manager (with a configuration of its own), with the built
// logon module registered: the way-back-in rules, the options, the portal notice and sync,
// and the doctor's everything-in-order run, its exact -json line and its version warning.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "agent/bundle.h"
#include "quilo/cmd_test_fixture.h"
#include "testing/peer.h"
#include "winlogon/pipe.h"
#include "winlogon/probe.h"

namespace quilo::cmd {
namespace {

using namespace std::chrono_literals;
using core::json::Value;

class ServiceBacked : public CommandTest {
 protected:
  void SetUp() override {
    testing::WriteFile(dir.path() / "service.json", R"({"relay_url":"http://127.0.0.1:9"})");
    auto installed = quilo({"-config", dir.Join("service.json"), "service", "install"});
    // A fatal failure here skips the test body, but TearDown still runs, so it has to cope with a
    // half-finished set-up.
    ASSERT_EQ(installed.code, 0) << installed.err;
    // Ready once it answers on the pipe.
    core::Context ctx = core::Context::Background();
    // Installing returns before the pipe is sure to answer, so this asks every 20 ms and leaves at
    // the first reply. After 15 s without one the assertion ends SetUp with the last error, and
    // the module is not registered.
    for (auto giveUp = core::Clock::now() + 15s;; std::this_thread::sleep_for(20ms)) {
      auto v = winlogon::Ping(ctx, winlogon::kPipeName);
      if (v) break;
      ASSERT_LT(core::Clock::now(), giveUp) << v.error().Message();
    }
    registerModule(builtModule());
  }
  void TearDown() override {
    (void)winlogon::Disable();
    removeService();
  }

  // The arguments are taken by value, so putting the subcommand in front leaves the caller's list
  // as it was: {"--dry-run"} runs as {"setup", "--dry-run"}.
  testing::Ran setup(Args args) {
    args.insert(args.begin(), "setup");
    return quiloWithConfig(args);
  }
  // A phone of the account that runs the tests (root, the stand-in's SYSTEM).
  void pairAdministrator() {
    // The pairing is saved through the configuration that the commands read, so a test writes its
    // configuration before calling this. A failed assertion only leaves this helper; the test
    // itself goes on.
    agent::Config c = loadConfig();
    agent::UserFile f{"system", {agent::Enrollment{}}};
    // One device with nothing but a link ID is enough for the doctor to report that SYSTEM has a
    // phone.
    f.Devices[0].LinkID = "L1";
    ASSERT_TRUE(c.SaveUser(f));
  }
};

TEST_F(ServiceBacked, DoctorEverythingInOrder) {
  writeConfig(R"({"relay_url":"https://relay.example.com","windows":{"exempt":["backup"]}})");
  pairAdministrator();
  // No --exempt is given, so "backup" in the output comes from the configuration file. Switching
  // the filter off is what gives the doctor its single warning below.
  auto applied = setup({"--filter=false"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(applied.out,
            "Плитка Quilo ID: консоль, RDP и разблокировка; фильтр других плиток: false; "
            "безопасный режим без Quilo: true\n"
            "Без телефона (по паролю): backup\n"
            "Готово. Не выходите из этого сеанса, пока не проверите вход: заблокируйте экран "
            "(Win+L) или войдите по RDP.\n"
            "Откат: quilo setup --rollback;  проверка: quilo doctor\n"
            "quilo-setup: changed\n");

  auto r = quiloWithConfig({"doctor"});
  EXPECT_EQ(r.code, 0) << r.out;
  // The whole report is compared, so a line added, dropped or moved fails here.
  EXPECT_EQ(r.out,
            "Quilo ID 0.3.0\n"
            "  ОК       конфиг " +
                configPath +
                "\n"
                "  ОК       служба «Quilo ID» запущена\n"
                "  ОК       служба отвечает (версия 0.3.0)\n"
                "  ОК       модуль входа зарегистрирован: " +
                builtModule() +
                "\n"
                "  ОК       файл модуля на месте\n"
                "  ОК       модуль входа загрузится (PE, архитектура, DllGetClassObject)\n"
                "  ОК       плитка Quilo ID включена\n"
                "  ВНИМАНИЕ фильтр выключен: плиткой «Пароль» можно войти без телефона\n"
                "  —        где спрашивать телефон: консоль, RDP, разблокировка\n"
                "  —        без телефона: backup\n"
                "  ОК       у SYSTEM есть телефон\n"
                "Всё в порядке.\n");

  auto json = quiloWithConfig({"doctor", "-json"});
  EXPECT_EQ(json.code, 0);
  // The counts follow the text report: one ВНИМАНИЕ line (the filter) gives warn 1, no ОШИБКА line
  // gives fail 0, and the lines marked with a dash count as neither.
  EXPECT_EQ(json.out, "{\"fail\":0,\"warn\":1,\"failures\":[],\"version\":\"0.3.0\"}\n");
  EXPECT_EQ(json.err, "");

  // A newer quilo.exe than the running service: a warning, the exit code unchanged.
  auto newer = testing::RunProgram(
      testing::BinPath("test-programs/" + platform::LookupEnv("QUILO_TEST_NEXT_VERSION").value() +
                       "/quilo"),
      {"-config", configPath, "doctor"});
  EXPECT_EQ(newer.code, 0) << newer.out;
  EXPECT_NE(newer.out.find("  ВНИМАНИЕ версия службы 0.3.0, а quilo.exe — " +
                           platform::LookupEnv("QUILO_TEST_NEXT_VERSION").value() +
                           ": перезапустите службу\n"),
            std::string::npos)
      << newer.out;
}

// SYSTEM has no phone throughout this test, so each setup that succeeds does so by another way in:
// an exempt account or a console left alone. The steps build on each other, from a refusal through
// dry runs to applied settings that later runs change.
TEST_F(ServiceBacked, WayBackInAndOptions) {
  const std::string bare = R"({"relay_url":"https://relay.example.com"})";
  writeConfig(bare);
  auto locked = setup({});
  EXPECT_EQ(locked.code, 1);
  EXPECT_EQ(locked.err,
            "quilo: у SYSTEM нет телефона в Quilo ID, и нет запасной учётной записи: после "
            "setup вы не войдёте.\nПривяжите телефон (портал или quilo pair system) или задайте "
            "--exempt <запасной администратор>\n");
  EXPECT_EQ(locked.out, "");

  // The cases share one configuration and change nothing, so their order is free. In the second, "
  // a , ,b " splits into " a ", " " and "b "; trimming and dropping the empty part leaves a and b.
  // In the third, the phone warning goes away because the account itself is exempt.
  struct Case {
    std::string name;
    Args args;
    std::string out;
  } dryRuns[] = {
      {"remote only, nobody exempt",
       {"--scope", "remote", "--dry-run"},
       "Предупреждение: у SYSTEM нет телефона — входите запасной учётной записью ().\n"
       "Плитка Quilo ID: консоль — нет, только RDP; фильтр других плиток: true; безопасный "
       "режим без Quilo: true\n"
       "Это --dry-run: ничего не изменено.\n"},
      {"exempt list with blanks and an empty part",
       {"--exempt", " a , ,b ", "--dry-run"},
       "Предупреждение: у SYSTEM нет телефона — входите запасной учётной записью (a, b).\n"
       "Плитка Quilo ID: консоль, RDP и разблокировка; фильтр других плиток: true; безопасный "
       "режим без Quilo: true\n"
       "Без телефона (по паролю): a, b\n"
       "Это --dry-run: ничего не изменено.\n"},
      {"the account itself exempt",
       {"--exempt", "system", "--safe-mode-bypass=false", "--dry-run"},
       "Плитка Quilo ID: консоль, RDP и разблокировка; фильтр других плиток: true; безопасный "
       "режим без Quilo: false\n"
       "Без телефона (по паролю): system\n"
       "Это --dry-run: ничего не изменено.\n"},
  };
  for (const Case& c : dryRuns) {
    SCOPED_TRACE(c.name);
    auto r = setup(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // This covers the refused run as well as the dry runs: the file is the same byte for byte. The
  // missing provider key also shows that registering the module in SetUp does not by itself enable
  // the tile.
  EXPECT_EQ(testing::ReadFile(configPath), bare);
  EXPECT_FALSE(winlogon::keyExists(winlogon::kProviderKey));

  auto applied = setup({"--exempt", " a , ,b "});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(loadConfig().Windows->Exempt, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(winlogon::keyExists(winlogon::kFilterKey));
  // The mode is recorded as applied even though this configuration names no portal.
  EXPECT_EQ(agent::AppliedMode(where), "password+phone");

  // An empty value clears the list; without --scope the stored scope stays; the filter's key
  // goes with --filter=false.
  ASSERT_EQ(setup({"--scope", "remote"}).code, 0);
  // This run also proves that the scope was kept: with the console included, no phone and nobody
  // exempt, it would be refused like the first setup above.
  auto cleared = setup({"--exempt", "", "--filter=false"});
  ASSERT_EQ(cleared.code, 0) << cleared.err;
  // Empty parentheses show the cleared list; the earlier names would stand there as (a, b).
  EXPECT_TRUE(cleared.out.starts_with(
      "Предупреждение: у SYSTEM нет телефона — входите запасной учётной записью ().\n"
      "Плитка Quilo ID: консоль — нет, только RDP; фильтр других плиток: false;"))
      << cleared.out;
  agent::Config c = loadConfig();
  EXPECT_TRUE(c.Windows->Exempt.empty());
  EXPECT_EQ(c.Windows->Scope, "remote");
  EXPECT_FALSE(winlogon::keyExists(winlogon::kFilterKey));
  EXPECT_TRUE(winlogon::keyExists(winlogon::kProviderKey));
}

TEST_F(ServiceBacked, PortalNoticeSyncAndBundleAge) {
  testing::Peer portal{"portal"};
  // The portal knows a device for "system", so the bare setup below passes without an exempt
  // account.
  portal.control("POST", "portal/users", {{"unix_user", "system"}});
  portal.control("POST", "portal/devices", {{"unix_user", "system"}});
  portal.control("POST", "portal/bundle", {{"login_mode", "password"}});
  std::string token =
      portal.control("POST", "portal/join_tokens", Value::object())["token"].get<std::string>();
  ASSERT_EQ(quiloWithConfig({"join", portal.url(), "--token", token}).code, 0);
  // The join's own requests are cleared, so that the count below sees only what setup sends.
  portal.control("DELETE", "requests");

  auto applied = setup({});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_TRUE(
      applied.out.starts_with("Режим группы «Тестовая группа» — password; на Windows "
                              "вход всегда «пароль + телефон».\n"))
      << applied.out;
  Value syncs = portal.control("GET", "requests?endpoint=sync")["requests"];
  ASSERT_EQ(syncs.size(), 1u);  // the sync after applying tells the portal the applied mode
  // The group's mode is "password", yet the portal is told the mode that is really in force on
  // this machine.
  EXPECT_EQ(syncs[0]["headers"]["x-quilo-mode"], "password+phone");

  // Each call starts the program again, so it sees the cache file as the test has just left it.
  auto doctor = [&] { return quiloWithConfig({"doctor"}).out; };
  EXPECT_TRUE(std::regex_search(
      doctor(), std::regex("\n  ОК       пакет портала #\\d+ получен \\d+s назад\n")));
  // Ten minutes old: the cache's fetch time set back.
  agent::Config c = loadConfig();
  auto cache = agent::readBundleCache(c.bundlePath()).value();
  // 600 s is 10m, and the seconds that have passed since the fetch make up the rest, which the
  // pattern leaves open. Rewriting the cache with its own encoder changes the age alone.
  cache.FetchedAt -= 600;
  testing::WriteFile(core::ToPath(c.bundlePath()), agent::encodeBundleCache(cache));
  EXPECT_TRUE(std::regex_search(doctor(), std::regex("\n  ОШИБКА   пакет портала получен 10m\\d+s "
                                                     "назад — служба не достаёт до портала\\?\n")));
  // A missing bundle is reported differently from an old one: the message names the command that
  // fetches it.
  std::filesystem::remove(core::ToPath(c.bundlePath()));
  EXPECT_NE(doctor().find("\n  ОШИБКА   пакета портала нет: quilo sync\n"), std::string::npos);
}

}  // namespace
}  // namespace quilo::cmd
