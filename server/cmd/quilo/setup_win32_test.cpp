// quilo.exe setup and doctor on the registry of the Wine prefix: the doctor's check of the
// built QuiloCredProv.dll and of the switches that Enable wrote, the rollback that removes
// them, and the refusal to apply without the service.
#include <gtest/gtest.h>

#include "quilo/cmd_test_fixture.h"

namespace quilo::cmd {
namespace {

class SetupWin32 : public CommandTest {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  void clear() {
    (void)winlogon::Disable();
    (void)winlogon::deleteKey(winlogon::kModuleKey);
  }
};

TEST_F(SetupWin32, DoctorRollbackAndRefusal) {
  writeConfig(R"({"relay_url":"https://relay.example.com","windows":{"exempt":["backup"]}})");
  const std::string module = builtModule();
  registerModule(module);
  ASSERT_TRUE(winlogon::Enable(true, false));

  auto doctor = quiloWithConfig({"doctor"});
  EXPECT_EQ(doctor.code, 1);  // the service is not installed here
  for (const std::string& line :
       {"  ОК       модуль входа зарегистрирован: " + module + "\n",
        std::string("  ОК       файл модуля на месте\n"),
        std::string("  ОК       модуль входа загрузится (PE, архитектура, DllGetClassObject)\n"),
        std::string("  ОК       плитка Quilo ID включена\n"),
        std::string("  ВНИМАНИЕ безопасный режим тоже с Quilo ID: аварийный вход — только кодом "
                    "или запасной учётной записью\n"),
        std::string("  —        без телефона: backup\n")})
    EXPECT_NE(doctor.out.find(line), std::string::npos) << line << doctor.out;
  EXPECT_EQ(doctor.out.find("фильтр выключен"), std::string::npos) << doctor.out;

  auto apply = quiloWithConfig({"setup", "--filter=false"});
  EXPECT_EQ(apply.code, 1);
  EXPECT_TRUE(apply.err.starts_with("quilo: служба «Quilo ID» не запущена (")) << apply.err;
  EXPECT_TRUE(winlogon::keyExists(winlogon::kFilterKey));  // nothing changed

  auto rollback = quiloWithConfig({"setup", "--rollback"});
  EXPECT_EQ(rollback.code, 0) << rollback.err;
  EXPECT_TRUE(rollback.out.ends_with("quilo-setup: changed\n")) << rollback.out;
  winlogon::SetupState s = winlogon::ReadSetup();
  EXPECT_FALSE(s.TileOn);
  EXPECT_FALSE(s.FilterOn);
  EXPECT_TRUE(s.SafeModeBypass);
  EXPECT_FALSE(winlogon::keyExists(winlogon::kProductKey));
  EXPECT_EQ(s.ModulePath, module);
}

}  // namespace
}  // namespace quilo::cmd
