// The driver under the real API (Wine in the test run): regsvr32 registers the module, and the
// driver loads the registered file, enumerates the tile and runs it as far as the system goes.
#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/testing.h"

namespace logonui {
namespace {

using quilo::testing::RunProgram;

std::string binFile(const std::string& name) {
  std::string p = quilo::platform::LookupEnv("QUILO_BIN_DIR").value_or(".") + "/" + name;
  for (char& c : p) c = c == '/' ? '\\' : c;
  return p;
}

TEST(Driver, LoadsTheModuleThatRegsvr32Registered) {
  std::string dll = binFile("QuiloCredProv.dll");
  ASSERT_EQ(RunProgram("regsvr32", {"/s", dll}).code, 0);
  auto r = RunProgram(binFile("logonui.exe"), {"--user", "alice", "--password", "secret"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  for (const char* line : {
           "Экран Windows: вход в систему",
           "┌─ Quilo ID",
           "│ Вход с подтверждением на телефоне",
           "Пользователь вводит «Пароль»: ••••••",
           "  · Проверка пароля…",
           "Итог: вход не выполнен.",
       }) {
    EXPECT_NE(r.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("Модуль входа: " + dll + "\n"), std::string::npos) << r.out;
  // quilo's own check of the registered DLL finds it loadable.
  auto doctor = RunProgram(binFile("quilo.exe"), {"doctor"});
  EXPECT_NE(doctor.out.find("ОК       модуль входа загрузится"), std::string::npos) << doctor.out;
  EXPECT_EQ(RunProgram("regsvr32", {"/s", "/u", dll}).code, 0);
}

}  // namespace
}  // namespace logonui
