// quilo.exe update on Windows: a running update copy cannot be replaced, so a second
// `update apply` stops at the copy step while the first waits at its question.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/os_win32.h"
#include "quilo/cmd_test_fixture.h"

namespace quilo::cmd {
namespace {

using platform::win32::UniqueHandle;
using platform::win32::Wide;

// Reads from the pipe until the text has come or the writers are gone.
std::string readUntil(HANDLE pipe, std::string_view text, std::string seen = "") {
  char buf[512];
  DWORD n = 0;
  while (seen.find(text) == std::string::npos && ReadFile(pipe, buf, sizeof buf, &n, nullptr) &&
         n > 0)
    seen.append(buf, n);
  return seen;
}

TEST_F(CommandTest, ApplyWhileAnUpdateCopyRunsStopsAtTheCopy) {
  testing::ScopedEnv data("ProgramData", dir.Join("ProgramData"));
  const std::string source = "http://127.0.0.1:9";  // never reached

  // The first update waits at its question, running from the update copy.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueHandle inRead, inWrite, outRead, outWrite;
  ASSERT_TRUE(CreatePipe(inRead.put(), inWrite.put(), &inherit, 0));
  ASSERT_TRUE(CreatePipe(outRead.put(), outWrite.put(), &inherit, 0));
  SetHandleInformation(inWrite.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead.get();
  si.hStdOutput = si.hStdError = outWrite.get();
  std::wstring line = L"\"" + Wide(testing::BinPath("quilo")) + L"\" -config \"" +
                      Wide(configPath) + L"\" update apply -source " + Wide(source);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  inRead.reset();
  outWrite.reset();
  std::string first = readUntil(outRead.get(), "[y/N] ");
  ASSERT_NE(first.find("[y/N] "), std::string::npos) << first;

  auto second = quiloWithConfig({"update", "apply", "-yes", "-source", source});
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(second.err.starts_with("quilo: " + dir.Join("ProgramData"))) << second.err;
  EXPECT_NE(second.err.find("quilo-update.exe занят — обновление уже идёт? "), std::string::npos)
      << second.err;

  // The first one, told nothing, cancels.
  inWrite.reset();
  first = readUntil(outRead.get(), "\x01", first);
  EXPECT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  EXPECT_EQ(code, 1u);
  EXPECT_TRUE(first.ends_with("Отменено.\r\n") || first.ends_with("Отменено.\n")) << first;
}

}  // namespace
}  // namespace quilo::cmd
