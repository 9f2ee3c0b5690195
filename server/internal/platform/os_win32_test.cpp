// The Windows side of the platform ports.
#include "platform/os_win32.h"

#include <aclapi.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "platform/acl.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/os.h"
#include "testing/testing.h"

namespace quilo::platform {
namespace {

TEST(OsWin32, ProgramDataDefault) {
  std::optional<std::string> old = LookupEnv("ProgramData");
  SetEnv("ProgramData", "relative\\folder");
  EXPECT_EQ(ProgramDataFolder(), "C:\\ProgramData");
  SetEnv("ProgramData", std::nullopt);
  EXPECT_EQ(ProgramDataFolder(), "C:\\ProgramData");
  SetEnv("ProgramData", "\\rooted-without-drive");
  EXPECT_EQ(ProgramDataFolder(), "C:\\ProgramData");
  SetEnv("ProgramData", old);
}

TEST(OsWin32, LookupIgnoresLetterCaseOfNames) {
  SetEnv("QUILO_TEST_CASE", "x");
  EXPECT_EQ(LookupEnv("quilo_test_case"), std::optional<std::string>("x"));
  SetEnv("QUILO_TEST_CASE", std::nullopt);
}

TEST(OsWin32, ArgumentsComeFromTheWideCommandLine) {
  std::vector<std::string> args = Arguments(0, nullptr);
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("platform_test"), std::string::npos) << args[0];
}

// Wine derives a file's access list from Unix mode bits and keeps no other.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST(OsWin32, SecureDirectorySetsProtectedList) {
  testing::TempDir dir;
  std::string d = dir.Join("Quilo ID");
  ASSERT_TRUE(core::mkdirAll(d).has_value());
  ASSERT_TRUE(SecureDirectory(d, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)").has_value());
  EXPECT_FALSE(SecureDirectory(d, "not a descriptor").has_value());
  if (underWine()) GTEST_SKIP() << "Wine keeps no access lists of files";
  PACL dacl = nullptr;
  win32::LocalPtr<PSECURITY_DESCRIPTOR> sd;
  std::wstring w = win32::Wide(d);
  ASSERT_EQ(GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, sd.put()),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd.get(), &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 2);
}

}  // namespace
}  // namespace quilo::platform
