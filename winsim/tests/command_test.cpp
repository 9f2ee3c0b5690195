// The winsim command: reg.exe-like output and clear errors with non-zero exit codes.
#include "fixture.h"
#include "winsim/registry.h"

namespace winsim {
namespace {

using testing::RunWinsim;

class Command : public testing::SysrootTest {};

TEST_F(Command, RegAddQueryDelete) {
  const std::string key = "HKLM\\SOFTWARE\\Quilo ID\\CredentialProvider";
  auto add =
      RunWinsim({"reg", "add", key, "/v", "SafeModeBypass", "/t", "REG_DWORD", "/d", "0x1", "/f"});
  EXPECT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "The operation completed successfully.\n");
  ASSERT_EQ(RunWinsim({"reg", "add", key, "/ve", "/d", "Quilo ID"}).code, 0);
  ASSERT_EQ(RunWinsim({"reg", "add", key, "/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}).code,
            0);
  ASSERT_EQ(RunWinsim({"reg", "add", key + "\\Sub"}).code, 0);
  EXPECT_EQ(GetValue("SOFTWARE\\Quilo ID\\CredentialProvider", "List")->strings,
            (std::vector<std::string>{"a", "b"}));

  auto q = RunWinsim({"reg", "query", "hklm\\software\\quilo id\\credentialprovider"});
  EXPECT_EQ(q.code, 0) << q.err;
  EXPECT_EQ(q.out,
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quilo ID\\CredentialProvider\n"
            "    (Default)    REG_SZ    Quilo ID\n"
            "    List    REG_MULTI_SZ    a\\0b\n"
            "    SafeModeBypass    REG_DWORD    0x1\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quilo ID\\CredentialProvider\\Sub\n");
  auto one = RunWinsim({"reg", "query", key, "/v", "safemodebypass"});
  EXPECT_EQ(one.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Quilo ID\\CredentialProvider\n"
            "    SafeModeBypass    REG_DWORD    0x1\n\n");

  EXPECT_EQ(RunWinsim({"reg", "delete", key, "/v", "List", "/f"}).code, 0);
  EXPECT_EQ(RunWinsim({"reg", "delete", "HKLM\\SOFTWARE\\Quilo ID", "/f"}).code, 0);
  EXPECT_FALSE(OpenKey("SOFTWARE\\Quilo ID"));
}

TEST_F(Command, RegErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"reg", "query", "HKLM\\SOFTWARE\\Nobody"},
       1,
       "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"reg", "delete", "HKLM\\SOFTWARE\\Nobody", "/f"},
       1,
       "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"reg", "add", "HKLM\\SOFTWARE\\X", "/v", "a", "/t", "REG_BINARY", "/d", "00"},
       1,
       "ERROR: Invalid value type \"REG_BINARY\" (REG_SZ, REG_EXPAND_SZ, REG_DWORD or "
       "REG_MULTI_SZ).\n"},
      {{"reg", "add", "HKLM\\SOFTWARE\\X", "/v", "a", "/t", "REG_DWORD", "/d", "-1"},
       1,
       "ERROR: Invalid data \"-1\" for REG_DWORD (a number 0..4294967295, decimal or 0x "
       "hexadecimal).\n"},
      {{"reg", "query", "HKCU\\Software"},
       1,
       "ERROR: Invalid key name \"HKCU\\Software\": the stand-in keeps HKLM (HKEY_LOCAL_MACHINE) "
       "only.\n"},
  };
  for (const Case& c : cases) {
    auto r = RunWinsim(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[2];
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(OpenKey("SOFTWARE\\X"));
  EXPECT_EQ(RunWinsim({"reg", "query", "HKLM", "/x"}).code, 2);
  EXPECT_EQ(RunWinsim({"nonsense"}).code, 2);
}

}  // namespace
}  // namespace winsim
