// The driver as a person at the logon screen sees it, against a scripted service on the
// stand-in's pipe.
#include <gtest/gtest.h>

#include "test_fakes.h"
#include "test_service_posix.h"
#include "testing/testing.h"
#include "winsim/accounts.h"
#include "winsim/machine.h"
#include "winsim/registry.h"
#include "winsim/sessions.h"

namespace logonui {
namespace {

using credprov::testing::FakeService;
using credprov::testing::HoldUntilHangUp;
using credprov::testing::ReadLine;
using credprov::testing::SendLine;
using quilo::testing::BinPath;
using quilo::testing::RunProgram;

// Every test starts with the machine PC01 and the account alice. A name typed without a domain is
// packed with the machine name, which is why the first test expects PC01 as the domain.
class Driver : public credprov::testing::Sandboxed {
 protected:
  void SetUp() override {
    ASSERT_TRUE(winsim::SetMachineFacts("PC01", "", 0u));
    ASSERT_TRUE(winsim::AddAccount("alice", "correct horse"));
  }
  // Adds --module to each call, so the driver loads the freshly built module whatever the registry
  // says. A test that needs the registered file has to call RunProgram itself.
  quilo::testing::Ran run(std::vector<std::string> args) {
    args.push_back("--module");
    args.push_back(BinPath("QuiloCredProv.so"));
    return RunProgram(BinPath("logonui"), args);
  }
};

TEST_F(Driver, ShowsTheWholeLogonAndTheCredential) {
  // The steps run in order as one conversation: the opening request is read, a status and a
  // question go out, the answer is read, and only then comes the verdict.
  FakeService service({ReadLine(), SendLine("INFO Запрос отправлен на телефон."),
                       SendLine("PROMPT Введите число с телефона:"), ReadLine(),
                       SendLine("RESULT allow")});
  quilo::testing::TempDir dir;
  quilo::testing::WriteFile(dir.path() / "answers", "answer 42\n");
  auto r = run({"--user", "alice", "--password", "correct horse", "--script", dir.Join("answers")});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(service.Received(), (std::vector<std::string>{"BEGIN 1 1 logon alice", "ANSWER 42"}));
  // Each line is looked for together with its newline, so nothing may follow the text, though
  // something may precede it. The password "correct horse" has 13 characters and must appear as 13
  // dots.
  for (const char* line : {
           "Фильтр Quilo ID не включён: экран показывает все плитки.",
           "Пользователь вводит «Пароль»: •••••••••••••",
           "  · Запрос отправлен на телефон.",
           "│ Введите число с телефона:",
           "│ Число или код: ▏",
           "Пользователь вводит «Число или код»: 42",
           "Итог: вход разрешён. Windows получает учётные данные:",
           "  вид: вход в систему (KerbInteractiveLogon)",
           "  домен: PC01",
           "  пользователь: alice",
           "  пароль: защищён, совпадает с введённым",
       }) {
    EXPECT_NE(r.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("correct horse"), std::string::npos);  // the password is never shown
}

TEST_F(Driver, FilterAndRemoteCredential) {
  // The driver only tests whether this key exists, so creating it is enough to turn the filter on.
  // It stays in place for the dialog run further down.
  ASSERT_TRUE(winsim::CreateKey(
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider "
      "Filters\\{B6444E4A-EF90-45E2-B42C-7402B11C8125}"));
  FakeService service({ReadLine(), SendLine("RESULT deny Вход отклонён на телефоне.")});
  auto r = run({"--user", "CORP\\carol", "--password", "rdp secret", "--rdp-from", "203.0.113.7"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // The backslash travels doubled: the user typed CORP\carol with one, and the literal here stands
  // for two on the pipe.
  EXPECT_EQ(service.Received(), (std::vector<std::string>{"BEGIN 1 2 logon CORP\\\\carol"}));
  for (const char* line : {
           "Удалённое подключение: сеанс 2, удалённый рабочий стол с 203.0.113.7",
           "Фильтр Quilo ID оставил только плитку «Quilo ID» и скрыл «Пароль», «Смарт-карта».",
           "Фильтр передал учётные данные удалённого подключения плитке Quilo ID.",
           "Плитка Quilo ID приняла учётные данные удалённого подключения.",
           "Вход начинается сам: учётные данные пришли с удалённым подключением.",
           "Итог: вход не выполнен.",
           "  ✖ Вход отклонён на телефоне.",
       }) {
    EXPECT_NE(r.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_FALSE(winsim::QuerySession(2));  // the session ended with the driver

  // The credential dialog keeps every tile, and ours does not appear there.
  auto dialog = run({"--credui", "--user", "alice", "--password", "x"});
  EXPECT_EQ(dialog.code, 1);
  for (const char* line : {
           "Окно Windows: ввод учётных данных",
           "Фильтр Quilo ID ничего не скрыл: плитки «Пароль», «Quilo ID», «Смарт-карта».",
           "Поставщик Quilo ID не показывает плитку здесь (0x80004001).",
       }) {
    EXPECT_NE(dialog.out.find(std::string(line) + "\n"), std::string::npos) << line << dialog.out;
  }
}

TEST_F(Driver, CancelFromTheStatusCallback) {
  // The service reads the request and then stays silent, so only the scripted cancel can end the
  // wait.
  FakeService service({ReadLine(), HoldUntilHangUp()});
  quilo::testing::TempDir dir;
  // The 0.2 seconds run from the moment Connect is called, not from the start of the program.
  quilo::testing::WriteFile(dir.path() / "answers", "cancel 0.2\n");
  auto r = run({"--user", "alice", "--password", "correct horse", "--script", dir.Join("answers")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(service.Received().size(), 1u);  // the pipe closed with the cancel
  // Both lines are matched as one string, which also checks their order: the status callback
  // prints the key press first, and the interruption is reported after Connect has returned.
  EXPECT_NE(r.out.find("  Пользователь нажимает «Отмена».\n  Ожидание прервано.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  ✖ Вход отменён.\n"), std::string::npos) << r.out;
}

TEST_F(Driver, RegistersTheModuleAndLoadsTheRegisteredOne) {
  // The helper passes the built module, so that file's own path is what gets registered.
  auto r = run({"--register"});
  EXPECT_EQ(r.code, 0) << r.out;
  // The empty value name selects the key's default value, where the module path is kept.
  auto path = winsim::GetValue(
      "SOFTWARE\\Classes\\CLSID\\{CA7D0A63-BC86-40ED-82BF-BB2F8AE6422C}\\InprocServer32", "");
  ASSERT_TRUE(path);
  // Without --module the driver takes the registered file, as the logon screen does.
  auto logon = RunProgram(BinPath("logonui"), {"--user", "nobody", "--password", "x"});
  EXPECT_NE(logon.out.find("Модуль входа: " + path->text + "\n"), std::string::npos) << logon.out;
  // quilo's own check of the registered file finds it loadable.
  auto doctor = RunProgram(BinPath("quilo"), {"doctor"});
  EXPECT_NE(doctor.out.find("ОК       модуль входа загрузится"), std::string::npos) << doctor.out;
  EXPECT_EQ(run({"--unregister"}).code, 0);
  // Unregistering must remove the whole class key, not just the path below it.
  EXPECT_FALSE(winsim::OpenKey("SOFTWARE\\Classes\\CLSID\\{CA7D0A63-BC86-40ED-82BF-BB2F8AE6422C}"));
}

}  // namespace
}  // namespace logonui
