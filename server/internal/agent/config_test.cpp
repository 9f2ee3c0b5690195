/*
 * Exercises the agent's configuration: how config.json is read, checked, given defaults and
 * written back, how account names are normalised, and how the pairing file of a user is kept. The
 * fixture gives a test a temporary folder with machine paths in where and a config file at path;
 * load() writes a text there and reads it back through LoadConfig. The pairing-file tests skip
 * that step and fill in a Config by hand, setting just StateDir. Several tests compare whole
 * messages or whole files, so a change of wording, key order or indentation in the code under test
 * fails them.
 */
#include "agent/config.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/format.h"
#include "testing/testing.h"

namespace quilo::agent {
namespace {

using namespace std::chrono_literals;

class ConfigTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers of where and path call dir.Join, and members are
  // initialised in declaration order.
  testing::TempDir dir;
  Locations where = Locations::Under(dir.Join("ProgramData"));
  std::string path = dir.Join("conf/config.json");

  // Rewrites the same file on each call, so one test can load several texts in turn; mkdirAll
  // therefore has to accept a folder that is already there.
  core::Result<Config> load(std::string_view text) {
    core::mkdirAll(dir.Join("conf"), 0700).value();
    testing::WriteFile(core::ToPath(path), text);
    return LoadConfig(path, where);
  }
};

TEST_F(ConfigTest, MinimalFileGetsDefaults) {
  auto c = load(R"({"relay_url": "https://relay.example.com"})");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // The two default folders have different origins: StateDir follows the folder of the config file
  // (conf/config.json gives conf/users), while RuntimeDir comes from the machine's Locations.
  EXPECT_EQ(c->StateDir, core::JoinPath(dir.Join("conf"), "users"));
  EXPECT_EQ(c->RuntimeDir, where.defaultRuntimeDir);
  EXPECT_EQ(c->OfflinePolicy(), "challenge");
  EXPECT_EQ(c->NumberMatchingPolicy(), "auto");
  EXPECT_EQ(c->Timeout(), 60s);
  EXPECT_EQ(c->WindowsScope(), "all");
  // Stays empty instead of being filled in; decision::withoutPhone treats any value but "allow"
  // and "password" as a denial.
  EXPECT_EQ(c->UnpairedUsers, "");
  EXPECT_EQ(c->guardPath(), core::JoinPath(where.defaultRuntimeDir, "guard.json"));
}

TEST_F(ConfigTest, TimeoutBelowOneMeansSixtySeconds) {
  for (auto [value, want] : {std::pair{0, 60s}, {-5, 60s}, {5, 5s}}) {
    Config c;
    c.TimeoutSeconds = value;
    EXPECT_EQ(c.Timeout(), want) << value;
  }
}

// Each text breaks one rule and is otherwise acceptable, so the message can come from that rule
// alone. Values are case-sensitive: "Challenge" and "Always" are refused. The exempt entry is CORP
// followed by a backslash, which leaves no name after the domain.
TEST_F(ConfigTest, ValidationMessagesNameTheFile) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {R"({})", path + ": relay_url is required"},
      {R"({"relay_url":"https://r","offline":"Challenge"})",
       path + ": offline must be challenge, deny or password"},
      {R"({"relay_url":"https://r","unpaired_users":"yes"})",
       path + ": unpaired_users must be deny, allow or password"},
      {R"({"relay_url":"https://r","windows":{"scope":"console"}})",
       path + ": windows.scope must be all or remote"},
      {R"({"relay_url":"https://r","windows":{"exempt":["CORP\\"]}})",
       path + ": windows.exempt: empty account name"},
      {R"({"relay_url":"https://r","number_matching":"Always"})",
       path + ": number_matching must be auto, always, never, ssh or sudo"},
      {R"({"relay_url": 1})",
       path + ": json: cannot unmarshal number 1 into field relay_url of type string"},
  };
  for (const auto& c : cases) {
    auto r = load(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // An absent file has to stay recognisable as ErrNotExist. Just the file name is looked for in
  // the message, because the rest may carry the system's own wording.
  auto missing = LoadConfig(dir.Join("none.json"), where);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(core::Is(missing.error(), core::ErrNotExist));
  EXPECT_NE(missing.error().Message().find("none.json"), std::string::npos);
}

TEST_F(ConfigTest, SaveWritesFilledDefaultsAndOmitsEmpty) {
  // Keys match regardless of case, and an unknown key is no error; neither the spelling RELAY_URL
  // nor the unknown key survives the save.
  auto c = load(R"({"RELAY_URL": "https://r", "unknown": 1, "windows": {"exempt": ["a"]}})");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // The folder "saved" does not exist yet, so SaveConfig has to create it.
  std::string out = dir.Join("saved/config.json");
  ASSERT_TRUE(SaveConfig(out, *c).has_value());
  // The two folders are written because loading filled them in. The offline, number-matching and
  // timeout defaults are absent, since their accessors supply them on reading. Dump escapes the
  // paths, which matters for backslashes.
  std::string want = "{\n  \"relay_url\": \"https://r\",\n  \"state_dir\": " +
                     core::json::Dump(c->StateDir) + ",\n  \"runtime_dir\": " +
                     core::json::Dump(c->RuntimeDir) +
                     ",\n  \"windows\": {\n    \"exempt\": [\n      \"a\"\n    ]\n  }\n}\n";
  EXPECT_EQ(testing::ReadFile(core::ToPath(out)), want);
  auto again = LoadConfig(out, where);
  ASSERT_TRUE(again.has_value());
  // Without the stored state_dir, a config in "saved" would default to saved/users; the stored
  // value keeps pointing to conf/users.
  EXPECT_EQ(again->StateDir, c->StateDir);
}

TEST_F(ConfigTest, ExemptAccountsInAnyForm) {
  auto c = load(R"({"relay_url":"https://r","windows":{"exempt":["  CORP\\Admin "]}})");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  for (const char* who : {"admin", "corp\\admin", "Admin@corp.example", "OTHER\\ADMIN"})
    EXPECT_TRUE(c->WindowsExempt(who)) << who;
  EXPECT_FALSE(c->WindowsExempt("administrator"));
  EXPECT_FALSE(c->WindowsExempt(" "));
}

TEST(Accounts, WindowsAccountAndUser) {
  EXPECT_EQ(WindowsAccount("  DOMAIN\\Alice "), "alice");
  EXPECT_EQ(WindowsAccount("Alice@corp.example"), "alice");
  EXPECT_EQ(WindowsAccount("Иван"), "иван");
  // Lower-casing reaches beyond ASCII and the basic Russian letters, and spaces inside the name
  // are kept.
  EXPECT_EQ(WindowsAccount("ӀӁӂ ΆΈ İ"), "ӏӂӂ άέ i");
  EXPECT_EQ(WindowsAccount("CORP\\"), "");
  EXPECT_EQ(WindowsUser("alice@corp.example").value(), "alice");
  // WindowsUser is stricter than WindowsAccount, which accepts "иван". The message quotes the
  // input as it was given.
  for (const char* bad : {"CORP\\alice@x", ".hidden", "", "a b", "иван"}) {
    auto r = WindowsUser(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(),
              "имя пользователя " + core::Quote(bad) + " не подходит для Quilo ID");
  }
}

TEST_F(ConfigTest, UserFilesRoundTripAndVanishWhenEmpty) {
  Config c;
  c.StateDir = dir.Join("users");
  EXPECT_TRUE(c.Users()->empty());  // no folder yet
  // The name becomes part of a file path, so one that would lead out of StateDir is refused. The
  // longest accepted name has 64 characters.
  auto bad = c.userPath("../x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid user name \"../x\"");
  EXPECT_FALSE(c.userPath(std::string(65, 'a')).has_value());
  EXPECT_TRUE(c.userPath(std::string(64, 'a')).has_value());

  // A user without a file is no error: the result is a record with the name asked for and no
  // devices.
  auto empty = c.LoadUser("bob");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->User, "bob");
  EXPECT_TRUE(empty->Devices.empty());

  UserFile f{"bob", {Enrollment{"l1", "t1", "pk", "Pixel", 1700000000, "", "", "cert"}}};
  ASSERT_TRUE(c.SaveUser(f).has_value());
  ASSERT_TRUE(c.SaveUser(UserFile{"bob-x", f.Devices}).has_value());
  ASSERT_TRUE(c.SaveUser(UserFile{"a", f.Devices}).has_value());
  // Byte order of the file names: "bob-x.json" comes before "bob.json".
  EXPECT_EQ(*c.Users(), (std::vector<std::string>{"a", "bob-x", "bob"}));
  std::string text = testing::ReadFile(core::ToPath(*c.userPath("bob")));
  EXPECT_EQ(text.find("cert"), std::string::npos);  // CertID is never stored
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(c.LoadUser("bob")->Devices.at(0).DeviceName, "Pixel");

  // Saving a record without devices deletes the file, which is why "bob" is gone from the list
  // below.
  ASSERT_TRUE(c.SaveUser(UserFile{"bob", {}}).has_value());
  ASSERT_TRUE(c.SaveUser(UserFile{"bob", {}}).has_value());  // already gone: no error
  EXPECT_EQ(*c.Users(), (std::vector<std::string>{"a", "bob-x"}));

  // A file's content cannot make a save of its user write another user's file.
  testing::WriteFile(core::ToPath(*c.userPath("a")), R"({"user":"bob-x","devices":[]})");
  // The file says "bob-x", yet the record carries the name it was loaded by; a missing name is
  // filled in the same way.
  UserFile named = c.LoadUser("a").value();
  EXPECT_EQ(named.User, "a");
  testing::WriteFile(core::ToPath(*c.userPath("a")), R"({"devices":[]})");
  EXPECT_EQ(c.LoadUser("a")->User, "a");

  // Unlike a missing file, an unreadable one is an error and must not pass for a user without
  // phones.
  testing::WriteFile(core::ToPath(*c.userPath("a")), "{not json");
  auto broken = c.LoadUser("a");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with(*c.userPath("a") + ": ")) << broken.error().Message();
}

// Folder errors of the pairing files read like every other file error: the operation, the path
// and the OS's reason.
TEST_F(ConfigTest, UserFileErrorsAreFileErrors) {
  // Rebuilds the system's reason from the error code inside the error, so the expected text
  // follows the platform and its language.
  auto reason = [](const core::Error& e) {
    const core::OSErrorCode* code = core::As<core::OSErrorCode>(e);
    return code ? core::OSError(code->code).Message() : std::string("no OS error code");
  };
  Config c;
  c.StateDir = dir.Join("users");
  // A missing folder gives an empty list, as tested above; a file in its place must be reported.
  testing::WriteFile(core::ToPath(c.StateDir), "a file in the folder's place");
  auto listed = c.Users();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().Message(), "open " + c.StateDir + ": " + reason(listed.error()));

  c.StateDir = dir.Join("state");
  std::string held = *c.userPath("bob");
  core::mkdirAll(core::JoinPath(held, "inside")).value();  // a non-empty folder named bob.json
  // No devices means removal, and that fails here because the folder at the file's path has
  // something in it.
  auto removed = c.SaveUser(UserFile{"bob", {}});
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().Message(), "remove " + held + ": " + reason(removed.error()));
}

TEST_F(ConfigTest, AppliedMode) {
  EXPECT_EQ(AppliedMode(where), "none");
  ASSERT_TRUE(SetAppliedMode("password+phone", where).has_value());
  EXPECT_EQ(testing::ReadFile(core::ToPath(where.setupStatePath)),
            "{\"options\":{\"mode\":\"password+phone\"}}\n");
  EXPECT_EQ(AppliedMode(where), "password+phone");
  // Cut-off JSON, a missing mode and a wrong top-level type all read as "none", the same answer as
  // for a missing file.
  for (const char* text : {"{", "{\"options\":{}}", "[]"}) {
    testing::WriteFile(core::ToPath(where.setupStatePath), text);
    EXPECT_EQ(AppliedMode(where), "none") << text;
  }
}

TEST(Locations, DataDirectoryUnderProgramData) {
  // Just the start and the end of the paths are checked, which leaves the separators between the
  // folders open.
  Locations l = Locations::Under("C:\\ProgramData");
  EXPECT_TRUE(l.dataDir.starts_with("C:\\ProgramData"));
  EXPECT_TRUE(l.dataDir.ends_with("Quilo ID"));
  EXPECT_TRUE(l.defaultConfigPath.ends_with("config.json"));
}

}  // namespace
}  // namespace quilo::agent
