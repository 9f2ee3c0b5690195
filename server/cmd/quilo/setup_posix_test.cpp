// The setup command through the real program on the stand-in's registry and service manager:
// the refusals before anything is written, and the rollback.
#include <gtest/gtest.h>

#include <filesystem>

#include "quilo/cmd_test_fixture.h"
#include "setup/report.h"

namespace quilo::cmd {
namespace {

class SetupCommand : public CommandTest {
 protected:
  void TearDown() override { removeService(); }
  // Valid as it stands, with scope remote and no exempt accounts, so each refusal comes from the
  // case's own arguments or circumstances. The tests compare the file with this text byte for
  // byte.
  const std::string config =
      R"({"relay_url":"https://relay.example.com","windows":{"scope":"remote"}})";
  testing::Ran setup(Args args) {
    args.insert(args.begin(), "setup");
    return quiloWithConfig(args);
  }
};

TEST_F(SetupCommand, RefusalsBeforeAnythingIsWritten) {
  // The placeholder takes what setup reports about the service: the query's error when it is not
  // installed, the state's name when it is stopped.
  const std::string notRunning =
      "quilo: служба «Quilo ID» не запущена (%s): без неё вход через плитку невозможен. "
      "Запустите: sc start QuiloID\n";
  // Each row is stopped by a different check or a different answer to it. The row with admin2 gets
  // past the settings and stops at the missing service, which shows that the merged list was not
  // saved.
  struct Case {
    std::string name;
    Args args;
    bool asUser = false;
    bool installed = false;  // the service registered, not started
    std::string err;
  } cases[] = {
      {"not elevated",
       {"--scope", "all"},
       true,
       false,
       "quilo: setup нужно запускать в консоли администратора\n"},
      {"bad scope",
       {"--scope", "everywhere"},
       false,
       false,
       "quilo: windows.scope must be all or remote\n"},
      {"a word without hyphens",
       {"remote"},
       false,
       false,
       "quilo: setup: лишний аргумент \"remote\" — параметры пишутся с дефисами, например "
       "--scope remote\n"},
      {"no service",
       {"--exempt", "admin2"},
       false,
       false,
       core::Sprintf(notRunning, "служба «Quilo ID» не установлена")},
      {"service stopped, dry run",
       {"--dry-run"},
       false,
       true,
       core::Sprintf(notRunning, "остановлена")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(config);
    // The service stays registered until TearDown, so a row that expects no service has to come
    // before one that installs it.
    if (c.installed) installStoppedService();
    if (c.asUser) std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    // The run without elevation needs no further arguments, because that check comes before the
    // configuration is read.
    auto r = c.asUser ? quiloAsUser({"-config", configPath, "setup"}) : setup(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Scope and exempt flags are merged in memory only, so a refused run must leave the file
    // exactly as written.
    EXPECT_EQ(testing::ReadFile(configPath), config);
    EXPECT_FALSE(winlogon::keyExists(winlogon::kProviderKey));
  }

  std::filesystem::remove(configPath);
  auto missing = setup({});
  EXPECT_EQ(missing.code, 1);
  // Only the beginning and the end are compared, since the system's own error text stands between
  // them.
  EXPECT_TRUE(missing.err.starts_with("quilo: open " + configPath)) << missing.err;
  EXPECT_TRUE(missing.err.ends_with(
      "\nСначала: quilo join https://портал --token … (или quilo init -relay …)\n"))
      << missing.err;

  // A value that cannot be parsed ends the program inside ParseOrExit, with code 2 and no "quilo:
  // " prefix, unlike the code 1 of fatal. The configuration is still missing here, so parsing
  // evidently comes before loading.
  auto option = setup({"--filter=maybe"});
  EXPECT_EQ(option.code, 2);
  EXPECT_TRUE(option.err.starts_with("invalid boolean value \"maybe\" for -filter")) << option.err;
}

// Running as far as the service manager knows, but nothing on the pipe.
TEST_F(SetupCommand, AServiceThatDoesNotAnswer) {
  // Kept without a prefix because it is expected twice: after "quilo: " from setup and after the
  // pipe label in the doctor's report.
  const std::string silent =
      "служба Quilo ID не отвечает: The system cannot find the file specified.";
  writeConfig(config);
  startMuteService();
  // The dry run must fail just like the real one, as it returns only after the ping.
  for (const Args& args : {Args{}, Args{"--dry-run"}}) {
    auto r = setup(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "quilo: " + silent + "\n");
  }
  EXPECT_EQ(testing::ReadFile(configPath), config);

  auto doctor = quiloWithConfig({"doctor", "-json"});
  auto report = core::json::Decode<setup::Report>(doctor.out);
  ASSERT_TRUE(report.has_value()) << doctor.out;
  // An ASSERT, because the next line reads the first element and must not run on an empty list.
  ASSERT_FALSE(report->Failures.empty());
  EXPECT_EQ(report->Failures[0], (setup::Finding{"pipe", "канал службы: " + silent}));
  removeService();
}

TEST_F(SetupCommand, RollbackOfWhatIsThere) {
  auto nothing = setup({"--rollback"});
  EXPECT_EQ(nothing.code, 0) << nothing.err;
  EXPECT_EQ(nothing.out,
            "Quilo ID на экране входа не включён — откатывать нечего.\nquilo-setup: unchanged\n");

  // Only the filter's key: something to undo. Neither the configuration nor the service is
  // looked at (there is neither).
  ASSERT_TRUE(winlogon::setDefault(winlogon::kFilterKey, "Quilo ID"));
  // The bogus scope does no harm: rollback returns before settings are merged and validated.
  auto dry = setup({"--rollback", "--dry-run", "--scope", "bogus"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "Будут сняты плитка Quilo ID и фильтр. Это --dry-run: ничего не изменено.\n");
  EXPECT_TRUE(winlogon::keyExists(winlogon::kFilterKey));

  auto done = setup({"--rollback"});
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.out,
            "Готово: вход в Windows как до setup (плитка Quilo ID и фильтр сняты).\n"
            "quilo-setup: changed\n");
  EXPECT_FALSE(winlogon::keyExists(winlogon::kFilterKey));
  EXPECT_FALSE(winlogon::keyExists(winlogon::kProductKey));
  // rollback drops the result of SetAppliedMode, so a failed write would show only in these
  // checks. The first call, with nothing to undo, returned before recording a mode.
  EXPECT_EQ(agent::AppliedMode(where), "none");
  EXPECT_TRUE(std::filesystem::exists(where.setupStatePath));
}

}  // namespace
}  // namespace quilo::cmd
