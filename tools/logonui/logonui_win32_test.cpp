// The driver under the real API (Wine in the test run): regsvr32 registers the module, and the
// driver loads the registered file, enumerates the tile and runs it as far as the system goes.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "core/context.h"
#include "platform/env.h"
#include "platform/process.h"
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

// The real `quilo.exe service run` serves the pipe. Wine runs it under its own user, not as
// LocalSystem, so the module's identity check refuses the pipe before it sends anything: the
// rest of the conversation cannot be shown under Wine.
TEST(Driver, MeetsTheRealServiceOnItsPipe) {
  std::string dll = binFile("QuiloCredProv.dll");
  ASSERT_EQ(RunProgram("regsvr32", {"/s", dll}).code, 0);
  quilo::core::Context ctx = quilo::core::Context::Background().WithCancel();
  std::thread service([&] {
    quilo::platform::Command c;
    c.Program = binFile("quilo.exe");
    c.Args = {"service", "run"};
    (void)quilo::platform::Run(ctx, c);  // killed when ctx ends
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!WaitNamedPipeW(L"\\\\.\\pipe\\QuiloID-logon", 100) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the service is starting
  }
  auto r = RunProgram(binFile("logonui.exe"), {"--user", "alice", "--password", "secret"});
  ctx.Cancel();
  service.join();
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("  · Подключение к Quilo ID…\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ✖ Канал Quilo ID подменён. Вход запрещён.\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(RunProgram("regsvr32", {"/s", "/u", dll}).code, 0);
}

}  // namespace
}  // namespace logonui
