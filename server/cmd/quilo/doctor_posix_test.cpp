// The doctor through the real program on the stand-in, without a running service: which
// checks run after a failed one, the module check of the built module, the -json report.
#include <gtest/gtest.h>

#include <filesystem>

#include "quilo/cmd_test_fixture.h"
#include "setup/report.h"

namespace quilo::cmd {
namespace {

class DoctorCommand : public CommandTest {
 protected:
  testing::Ran doctor(Args args = {}) {
    args.insert(args.begin(), "doctor");
    return quiloWithConfig(args);
  }
};

TEST_F(DoctorCommand, StoppedServiceAndADeletedModule) {
  writeConfig(R"({"relay_url":"https://relay.example.com","windows":{"scope":""}})");
  installStoppedService();
  std::string module = dir.Join("QuiloCredProv.so");
  std::filesystem::copy_file(builtModule(), module);
  registerModule(module);
  ASSERT_TRUE(winlogon::setDefault(winlogon::kSettingsKey, ""));  // settings without a value

  auto r = doctor();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.out,
      "Quilo ID 0.3.0\n"
      "  ОК       конфиг " +
          configPath +
          "\n"
          "  ОШИБКА   служба «Quilo ID» не запущена \n"
          "  ОК       модуль входа зарегистрирован: " +
          module +
          "\n"
          "  ОК       файл модуля на месте\n"
          "  ОК       модуль входа загрузится (PE, архитектура, DllGetClassObject)\n"
          "  ВНИМАНИЕ плитка Quilo ID выключена — вход в Windows без телефона (включить: quilo "
          "setup)\n"
          "  —        где спрашивать телефон: консоль, RDP, разблокировка\n"
          "  ВНИМАНИЕ у SYSTEM нет телефона в Quilo ID\n"
          "Ошибок: 1\n");

  std::filesystem::remove(module);
  auto json = doctor({"-json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.err, "");
  auto report = core::json::Decode<setup::Report>(json.out);
  ASSERT_TRUE(report.has_value()) << json.out;
  ASSERT_EQ(report->Failures.size(), 2u) << json.out;
  EXPECT_EQ(report->Failures[0], (setup::Finding{"service", "служба «Quilo ID» не запущена "}));
  EXPECT_EQ(report->Failures[1].Key, "dll-file");  // and no module check after it
  EXPECT_TRUE(report->Failures[1].Text.starts_with("файл модуля: ")) << report->Failures[1].Text;
  EXPECT_EQ(report->Warn, 2);
  EXPECT_TRUE(json.out.ends_with("\"version\":\"0.3.0\"}\n")) << json.out;
}

TEST_F(DoctorCommand, NothingInstalled) {
  auto r = doctor({"-json"});
  EXPECT_EQ(r.code, 1);
  auto report = core::json::Decode<setup::Report>(r.out);
  ASSERT_TRUE(report.has_value()) << r.out;
  std::vector<std::string> keys;
  for (const setup::Finding& f : report->Failures) keys.push_back(f.Key);
  // Without a configuration the checks that read it do not run; without a module path, no
  // file or module check.
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "service", "dll"}));
  EXPECT_EQ(report->Failures[1].Text,
            "служба «Quilo ID» не запущена (служба «Quilo ID» не установлена)");
  EXPECT_EQ(report->Warn, 1);  // the tile
}

}  // namespace
}  // namespace quilo::cmd
