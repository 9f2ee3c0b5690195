// The update command through the real programs: the test programs of two versions (trusting
// only the build folder's test key), the release peer, the portal peer and the fake msiexec,
// all under a temporary system root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/bundle.h"
#include "agent/portal_test_fixture.h"
#include "core/files.h"
#include "core/json.h"
#include "core/path.h"
#include "platform/env.h"
#include "quilo/program.h"
#include "quilo/update_cmd.h"
#include "releasetool.h"
#include "testing/peer.h"
#include "testing/testing.h"
#include "update/internal.h"
#include "winlogon/registry_setup.h"

namespace quilo::cmd {
namespace {

namespace fs = std::filesystem;

// Must differ from kVersion and have a folder under test-programs, or there is nothing to update
// to.
const std::string kNext = platform::LookupEnv("QUILO_TEST_NEXT_VERSION").value_or("0.4.0");

std::string testProgram(const std::string& version) {
  return testing::BinPath("test-programs/" + version + "/quilo");
}

// A missing key file reads as empty text and fails to parse, so the failure shows the path that
// was looked for.
releasetool::SigningKey testKey() {
  std::string path = testing::BinPath("../release-test/signing.key");
  auto key = releasetool::ParseSigningKey(core::ReadFile(path).value_or(""));
  EXPECT_TRUE(key) << path;
  return *key;
}

// A machine under a temporary system root with the test program of this version and the logon
// module installed and registered, and a release repository served by the release peer.
class UpdateCommand : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the folder exists before the paths
  // and peers that use it, and the peers stop before it is removed.
  testing::TempDir dir;
  std::string sysroot = dir.Join("sys");
  // The variables set to nullopt are removed for the test, so that settings of the developer's
  // machine don't redirect the programs to other files.
  testing::ScopedEnv programData{"ProgramData", std::nullopt};
  testing::ScopedEnv root{"QUILO_SYSROOT", sysroot};
  testing::ScopedEnv config{"QUILO_CONFIG", std::nullopt};
  testing::ScopedEnv legacyConfig{"BELVORIN_CONFIG", std::nullopt};
  // Release dates are printed in local time; with UTC, 1700000000 is 2023-11-14 on any machine.
  testing::ScopedEnv tz{"TZ", "UTC"};
  // The folder of the fake msiexec comes first, so the programs started by a test find it before
  // anything else of that name.
  testing::ScopedEnv path{"PATH", testing::SourcePath("tools/msiexec") + ":" +
                                      platform::LookupEnv("PATH").value_or("/usr/bin:/bin")};
  std::string repo = dir.Join("repo");
  // Started with the path of a folder that the constructor creates afterwards.
  testing::Peer releases{"release", {"--root", repo}};
  std::string installDir = sysroot + "/Program Files/Quilo ID";
  std::string installed = installDir + "/quilo";
  std::string module = installDir + "/QuiloCredProv.so";
  std::string builtModule = testing::BinPath("QuiloCredProv.so");
  // Where the programs keep their data once QUILO_SYSROOT points at sysroot; the tests read the
  // state, packages and copy below it directly.
  std::string dataDir = sysroot + "/ProgramData/Quilo ID";
  std::string configPath = dataDir + "/config.json";

  // The installation is a method of its own because gtest's ASSERT macros need a void function and
  // can't be used in a constructor.
  UpdateCommand() {
    install();
    fs::create_directories(repo);
  }

  // A fresh machine: this version's program and the module, as its package installs them.
  void install() {
    // Removes the configuration, the update state and the record of msiexec calls as well, so a
    // test can call this again for a clean start. The repository lies outside sysroot and stays.
    fs::remove_all(sysroot);
    fs::create_directories(installDir);
    fs::copy_file(testProgram(kVersion), installed);
    fs::copy_file(builtModule, module);
    // Registers the module under the path it was copied to, which the update later compares and
    // checks.
    ASSERT_TRUE(winlogon::setDefault(winlogon::kModuleKey, module));
  }

  // A fake package of `version` holding the program of binaryVersion and the module; extra
  // adds to or replaces keys of its package.json (registry rows, a failure, more files).
  std::string package(const std::string& version, const std::string& binaryVersion,
                      const core::json::Value& extra = core::json::Value::object()) {
    std::string spec = dir.Join("spec-" + version + ".json");
    core::json::Value v = {
        {"product_version", version},
        {"install_dir", "Program Files/Quilo ID"},
        {"files", {{"quilo", "quilo"}, {"QuiloCredProv.so", "module"}}},
        {"registry", {{{"key", winlogon::kModuleKey}, {"name", ""}, {"data", module}}}},
        {"sources", {{"quilo", testProgram(binaryVersion)}, {"module", builtModule}}}};
    // Replaces whole top-level keys and merges nothing. A case that changes one entry of "sources"
    // or "registry" must therefore repeat the entries it wants to keep.
    for (const auto& [k, val] : extra.items()) v[k] = val;
    testing::WriteFile(spec, core::json::Dump(v));
    // This file name is what installs() later returns, so it tells the packages apart by version.
    std::string out = dir.Join("quilo-" + version + ".msi");
    // The fake msiexec also builds the packages, so the format it writes is the one it installs.
    auto built =
        testing::RunProgram(testing::SourcePath("tools/msiexec/msiexec"), {"--build", out, spec});
    EXPECT_EQ(built.code, 0) << built.err;
    return out;
  }

  // Signs and adds a release. Tests publish the running version with latest = false: it isn't
  // offered as an update, but its package is there for a rollback. An empty pkg builds a healthy
  // package of that version; minVersion is the oldest version that may update to it automatically.
  void publish(const std::string& version, int64_t seq, bool latest,
               const std::string& minVersion = "", const std::string& pkg = "") {
    protocol::Release rel;
    rel.Version = version;
    rel.Seq = seq;
    rel.ReleasedAt = 1700000000;
    rel.MinVersion = minVersion;
    auto done = releasetool::Publish(
        repo, testKey(), rel,
        {{"windows", "amd64", "msi", pkg.empty() ? package(version, version) : pkg}}, latest);
    ASSERT_TRUE(done) << done.error().Message();
  }

  // Starts the installed file, not the one in the build folder, so `apply` takes the full path
  // through the update copy. The scoped variables reach it through the environment.
  testing::Ran quilo(const Args& args) { return testing::RunProgram(installed, args); }

  // Asks the program file itself, so it shows what is really on disk whatever the update reported.
  // The text ends with a newline.
  std::string installedVersion() { return testing::RunProgram(installed, {"version"}).out; }

  // The installations that msiexec was asked for, by the name of their package file.
  std::vector<std::string> installs() {
    // The fake msiexec writes one JSON array of arguments per call, with the package path second,
    // after /i. If it was never called the file is missing, the loop doesn't run and the result is
    // empty.
    std::vector<std::string> out;
    std::ifstream in(sysroot + "/msiexec.calls");
    for (std::string line; std::getline(in, line);) {
      auto args = core::json::Parse(line).value();
      out.push_back(fs::path(args[1].get<std::string>()).filename().string());
    }
    return out;
  }
};

TEST_F(UpdateCommand, CheckShowsTheVerifiedLatestRelease) {
  publish(kVersion, 1, false);
  publish(kNext, 2, true);
  // Covers both ways to reach the check, with and without the subcommand, and both flag spellings,
  // "-source X" and "--source=X".
  for (const Args& args : {Args{"update", "-source", releases.url()},
                           Args{"update", "check", "--source=" + releases.url()}}) {
    auto r = quilo(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // Compares the whole output, so an extra or missing line fails too. The version shown is the
    // one marked latest, not the running one.
    EXPECT_EQ(r.out,
              "Агент: " + std::string(kVersion) +
                  "\nПортал: не подключён — автообновления нет, вручную: quilo update apply\n"
                  "Последний выпуск: " +
                  kNext + " (№ 2, 2023-11-14), подпись Quilo верна — источник " + releases.url() +
                  "\nУстановлен пакетом: msi\n");
  }
  // An unreachable manifest gives status 1, but the lines about the agent and the portal come
  // first, hence the comparison of the end only.
  auto bad = quilo({"update", "check", "-source", releases.url() + "/nowhere"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.out.ends_with("Источник " + releases.url() + "/nowhere: " + releases.url() +
                                "/nowhere/agent/stable/manifest.json: 404 Not Found\n"))
      << bad.out;
}

TEST_F(UpdateCommand, RolloutRulesRefuseBeforeAnythingIsInstalled) {
  publish(kVersion, 1, false);
  // The running version is below 9.0.0, so the automatic step to this release is not allowed.
  publish(kNext, 2, true, "9.0.0");
  auto r = quilo({"update", "apply", "-yes", "-source", releases.url()});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.out.find("Не обновлено (" + kNext + "): с версии " + kVersion + " на " + kNext +
                       " автоматически нельзя (нужна не ниже 9.0.0) — обновите вручную\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(installedVersion(), "quilo " + std::string(kVersion) + "\n");
  // The fake msiexec creates this file at its first call, so its absence proves that the refusal
  // came before any installation.
  EXPECT_FALSE(fs::exists(sysroot + "/msiexec.calls"));

  // A repository that goes back in sequence numbers is refused for the latest release.
  update::state st;
  // Pretends that release number 9 has been seen already. The release published next has number 3
  // and no minimum version, so the sequence number is the only reason left to refuse it.
  st.ManifestSeq = 9;
  ASSERT_TRUE(update::save(dataDir + "/update", st));
  publish(kNext, 3, true);
  r = quilo({"update", "apply", "-yes", "-source", releases.url()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("источник прислал выпуск № 3, а уже виден № 9 — не принят"),
            std::string::npos)
      << r.out;
  // A refusal is an outcome as well. It stays pending because this machine has no portal to send
  // it to.
  auto pending = update::TakePending(dataDir + "/update");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->State, "failed");
}

TEST_F(UpdateCommand, SecondUpdateIsRefusedByTheLock) {
  publish(kVersion, 1, false);
  publish(kNext, 2, true);
  // The test process holds the lock while the program runs as another process, so the lock has to
  // work between processes.
  auto held = update::lock(dataDir + "/update");
  ASSERT_TRUE(held) << held.error().Message();
  auto r = quilo({"update", "apply", "--yes", "-source", releases.url()});
  // Busy is not an error, and the single line shows that the engine logged nothing before it met
  // the lock.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Обновление уже идёт.\n");
  EXPECT_EQ(installedVersion(), "quilo " + std::string(kVersion) + "\n");
  // The copy it ran from is the update copy.
  EXPECT_TRUE(fs::exists(dataDir + "/update/quilo-update.exe"));
}

// `update apply` relaunches itself from the update copy, which installs the new package with
// msiexec and accepts it once the new program answers with its version, the logon setup and
// the module are as before and its doctor shows no new failure.
TEST_F(UpdateCommand, HealthyUpdateFromTheUpdateCopy) {
  ASSERT_TRUE(winlogon::setDefault(winlogon::kProviderKey, ""));  // the tile is on
  publish(kVersion, 1, false);
  publish(kNext, 2, true);
  auto r = quilo({"update", "apply", "-yes", "-source", releases.url()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The engine downloads into a folder per version and keeps the package's own file name.
  std::string pkg = dataDir + "/update/pkgs/" + kNext + "/quilo-" + kNext + ".msi";
  // The first two lines are the engine's log, printed through o.Logf, and the last is updateRun's
  // summary. All are written by the update copy and arrive here through the inherited output.
  EXPECT_EQ(r.out, "quilo update: " + std::string(kVersion) + " → " + kNext + " (" + pkg +
                       ")\nquilo update: " + kNext +
                       " установлена, doctor без новых ошибок\nОбновлено: " + kVersion + " → " +
                       kNext + ". doctor — без новых ошибок.\n");
  EXPECT_EQ(installedVersion(), "quilo " + kNext + "\n");
  std::ifstream calls(sysroot + "/msiexec.calls");
  std::string first;
  std::getline(calls, first);
  // Compares the complete argument list, because a lost switch could make the installation
  // interactive or restart the machine. The log lies beside the package, with ".log" added to its
  // name.
  EXPECT_EQ(core::json::Parse(first).value(),
            core::json::Value({"/i", pkg, "/qn", "/norestart", "REINSTALLMODE=amus",
                               "MSIRESTARTMANAGERCONTROL=Disable", "/l*v", pkg + ".log"}));
  // Exactly one call means that no rollback package followed.
  EXPECT_EQ(installs(), std::vector<std::string>{"quilo-" + kNext + ".msi"});
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dataDir + "/update/pkgs"))
    kept.push_back(e.path().filename().string());
  // After a success only the new version's folder remains among the downloaded packages.
  EXPECT_EQ(kept, std::vector<std::string>{kNext});
  auto pending = update::TakePending(dataDir + "/update");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->State, "ok");
}

// Whatever is wrong with the new version, the package of the running one goes back on and the
// program answers with its version again.
TEST_F(UpdateCommand, RollsBackThroughTheRealProgram) {
  const std::string v = kVersion;
  std::string brokenConfig = dir.Join("broken.json");
  testing::WriteFile(brokenConfig, "{nope");
  // Each case breaks one thing that the engine checks after installing, or the installation
  // itself. An empty `also` is found in any text, so it demands nothing.
  struct Case {
    std::string name;
    std::string binary;       // the program in the new package
    core::json::Value extra;  // what else the new package does
    std::string reason;       // beginning of the rollback's reason
    std::string also = "";    // found in the reason too
  } cases[] = {
      {"reports the wrong version", v, core::json::Value::object(),
       "после установки quilo version — \"" + v + "\", ожидалась " + kNext},
      {"switches the tile off",
       kNext,
       {{"registry",
         {{{"key", winlogon::kModuleKey}, {"name", ""}, {"data", module}},
          {{"key", winlogon::kProviderKey}, {"delete", true}}}}},
       "пакет изменил настройку входа: было плитка true, фильтр false, безопасный режим без "
       "Quilo true, стало плитка false, фильтр false, безопасный режим без Quilo true"},
      {"brings a broken module",
       kNext,
       {{"sources", {{"quilo", testProgram(kNext)}, {"module", testProgram(kNext)}}}},
       "модуль входа " + module + ": "},
      {"shows a new doctor failure",
       kNext,
       {{"system_files", {{"ProgramData/Quilo ID/config.json", "config"}}},
        {"sources",
         {{"quilo", testProgram(kNext)}, {"module", builtModule}, {"config", brokenConfig}}}},
       "doctor: конфиг: "},
      {"fails to install",
       kNext,
       {{"fail",
         {{"exit", 1603},
          {"lines",
           {"Action ended 12:00:00: InstallServices. Return value 3.",
            "Product: Quilo ID -- Installation operation failed."}}}}},
       "установка: msiexec: exit status ",
       "(журнал " + dataDir + "/update/pkgs/" + kNext + "/quilo-" + kNext +
           ".msi.log): Action ended 12:00:00: InstallServices. Return value 3.; MSI (s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh machine the state and calls of the previous case would affect this one.
    install();
    // The tile has to be on beforehand, or the case that switches it off would change nothing.
    ASSERT_TRUE(winlogon::setDefault(winlogon::kProviderKey, ""));
    fs::create_directories(dataDir);
    // A valid configuration gives doctor a clean result before the update, so the broken one that
    // a package brings counts as a new failure.
    testing::WriteFile(configPath, "{\"relay_url\": \"https://relay.example.org\"}");
    publish(kVersion, 1, false);
    // The same version and number are published again in each case, now with that case's package.
    publish(kNext, 2, true, "", package(kNext, c.binary, c.extra));
    auto r = quilo({"update", "apply", "-yes", "-source", releases.url()});
    EXPECT_EQ(r.code, 1) << r.err;
    // Takes the reason from the summary line, so that its beginning can be compared without the
    // engine's log lines in front.
    size_t at = r.out.find("Откат на " + v + ": ");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string reason = r.out.substr(at + ("Откат на " + v + ": ").size());
    EXPECT_TRUE(reason.starts_with(c.reason)) << reason;
    EXPECT_NE(reason.find(c.also), std::string::npos) << reason;
    // The same reason must also appear in the engine's own log line, which carries another prefix.
    EXPECT_NE(r.out.find("quilo update: " + c.reason), std::string::npos)
        << "the rollback is logged: " << r.out;
    EXPECT_EQ(installedVersion(), "quilo " + v + "\n");
    // The order matters: first the new package, then the running version's. This holds even when
    // the first failed to install, since it may have left the machine half changed.
    EXPECT_EQ(installs(),
              (std::vector<std::string>{"quilo-" + kNext + ".msi", "quilo-" + v + ".msi"}));
    auto pending = update::TakePending(dataDir + "/update");
    ASSERT_TRUE(pending);
    // Reported as rolled_back and not as failed, which stands for refusals before anything was
    // installed.
    EXPECT_EQ(pending->State, "rolled_back");
  }
}

TEST_F(UpdateCommand, ApplyAsksFirst) {
  // Without elevation nothing is copied.
  auto user =
      testing::RunProgram("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                               testing::BinPath("quilo"), "-config",
                                               dir.Join("none.json"), "update", "apply", "-yes"});
  EXPECT_EQ(user.code, 1);
  // The message must come from the elevation check, although -yes was given and the configuration
  // file doesn't exist.
  EXPECT_EQ(user.err, "quilo: update apply нужно запускать в консоли администратора\n");
  EXPECT_FALSE(fs::exists(dataDir + "/update/quilo-update.exe"));
  auto r = quilo({"update", "apply", "-source", releases.url()});  // no answer: end of input
  EXPECT_EQ(r.code, 1);
  // The question ends without a newline, so the cancellation follows on the same line. The end of
  // input counts as "no".
  EXPECT_EQ(r.out, "Обновить агента " + std::string(kVersion) +
                       " до последнего выпуска? PAM и sshd не меняются; при сбое doctor — откат. "
                       "[y/N] Отменено.\n");
  // Typed answers: "да" and "Y" go on (to a repository without releases), "n" and an empty
  // line cancel.
  std::string typing = dir.Join("typing.sh");
  // Inside the script $1 is the program, $2 the answer and $3 the source. The pipe goes to the
  // installed program, and the answer reaches the update copy through the inherited input.
  testing::WriteFile(typing, "printf '%s\\n' \"$2\" | \"$1\" update apply -source \"$3\"\n");
  for (const auto& [answer, goesOn] : std::vector<std::pair<std::string, bool>>{
           {"да", true}, {"Y", true}, {"n", false}, {"", false}}) {
    auto typed = testing::RunProgram("/bin/sh", {typing, installed, answer, releases.url()});
    // Cancelling and failing on the empty repository both give 1, so only the text tells them
    // apart.
    EXPECT_EQ(typed.code, 1) << answer << typed.err;
    EXPECT_EQ(typed.out.find("Отменено.") == std::string::npos, goesOn) << answer << typed.out;
    // The parentheses are empty because the manifest couldn't be read and no target version is
    // known.
    EXPECT_EQ(typed.out.find("Не обновлено (): манифест выпуска: ") != std::string::npos, goesOn)
        << answer << typed.out;
  }
  auto usage = quilo({"update", "later"});
  EXPECT_EQ(usage.code, 1);
  EXPECT_EQ(usage.err,
            "quilo: использование: quilo update [check | apply [--version V] [--yes] | auto]\n");
  // Both -bin checks come before the configuration is loaded, so these runs end without any update
  // work.
  auto rel = quilo({"update", "auto", "-bin", "relative/quilo"});
  EXPECT_EQ(rel.err, "quilo: -bin: нужен полный путь\n");
  auto gone = quilo({"update", "auto", "-bin", sysroot + "/none"});
  EXPECT_TRUE(gone.err.starts_with("quilo: -bin: ")) << gone.err;
  EXPECT_EQ(gone.code, 1);
}

// Joined to the portal peer: the unattended run follows the bundle's policy and reports its
// outcome to the portal.
class UpdateWithPortal : public UpdateCommand {
 protected:
  // Declared in the derived class, so it starts after the base has set up the machine and its
  // environment.
  testing::Peer portal{"portal"};

  // Joins from the test process with locations under the same root that the programs use, so they
  // find the configuration written here.
  void join() {
    auto token = portal.control("POST", "portal/join_tokens", core::json::Value::object());
    auto joined = agent::Join(core::Context::Background(), configPath, portal.url(),
                              token["token"].get<std::string>(), "pc1", kVersion,
                              agent::Locations::Under(sysroot + "/ProgramData"));
    ASSERT_TRUE(joined) << joined.error().Message();
    // Pinned, so that this process and the programs agree on where the bundle is cached.
    agent::Config c = joined->config;
    c.RuntimeDir = dataDir + "/state";
    ASSERT_TRUE(agent::SaveConfig(configPath, c));
  }
  // Changes only what the portal hands out. A program sees it after its next sync, which `update
  // auto` does at its start.
  void policy(const core::json::Value& update) {
    portal.control("POST", "portal/bundle", {{"update", update}});
  }
};

TEST_F(UpdateWithPortal, UnattendedRunReportsToThePortal) {
  join();
  publish(kVersion, 1, false);
  // The minimum version makes the run fail without installing anything, which is enough to produce
  // a report.
  publish(kNext, 2, true, "9.0.0");
  policy({{"version", kNext}, {"source", releases.url()}});
  auto r = quilo({"update", "auto", "-bin", installed});
  EXPECT_EQ(r.code, 1) << r.err;
  // There is no event log here, so the unattended logger writes to standard error: "quilo: " is
  // its prefix and "quilo update: " the engine's.
  EXPECT_NE(r.err.find("quilo: quilo update: не обновлено: с версии " + std::string(kVersion)),
            std::string::npos)
      << r.err;
  auto reports = portal.control("GET", "portal/updates")["reports"];
  ASSERT_EQ(reports.size(), 1u) << reports.dump();
  EXPECT_EQ(reports[0]["report"]["state"], "failed");
  EXPECT_EQ(reports[0]["report"]["to"], kNext);
  // Once the portal has accepted the report nothing is pending any more.
  EXPECT_FALSE(update::TakePending(dataDir + "/update")) << "delivered";

  // The same outcome again is not reported again; a policy that names the running version
  // is up to date.
  r = quilo({"update", "auto", "-bin", installed});
  // The portal still has one report, although the second run failed in the same way.
  EXPECT_EQ(portal.control("GET", "portal/updates")["reports"].size(), 1u);
  policy({{"version", kVersion}, {"source", releases.url()}});
  r = quilo({"update", "auto", "-bin", installed});
  EXPECT_EQ(r.code, 0) << r.err;

  // Without a portal nothing happens.
  fs::remove(configPath);
  // Without the file loadForUpdate returns an empty configuration, and updateAuto ends before it
  // syncs or logs.
  r = quilo({"update", "auto", "-bin", installed});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
}

// Unattended runs install nothing outside the maintenance window, and a version that was
// rolled back is not tried again the same day (nor reported again).
TEST_F(UpdateWithPortal, UnattendedRunsFollowTheRolloutRules) {
  join();
  publish(kVersion, 1, false);
  publish(kNext, 2, true, "", package(kNext, kVersion));  // reports the wrong version
  // A day mask of 0 opens the window on no day, so this run is skipped at whatever time the test
  // is started. A skip gives status 0.
  policy({{"version", kNext},
          {"source", releases.url()},
          {"window", {{"days", 0}, {"start", 0}, {"end", 0}}}});
  auto r = quilo({"update", "auto", "-bin", installed});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(installs().empty());

  // Without a window the same version may be installed at once, so the package that answers with
  // the wrong version is tried and rolled back.
  policy({{"version", kNext}, {"source", releases.url()}});
  r = quilo({"update", "auto", "-bin", installed});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(installs().size(), 2u) << "the new package, then the running version's";
  // Still two installations after this run: the version is now remembered as rolled back, and the
  // run is skipped instead of repeating the cycle.
  r = quilo({"update", "auto", "-bin", installed});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(installs().size(), 2u);
  // If a skip replaced the last outcome, the record of the rollback would be lost.
  EXPECT_EQ(update::load(dataDir + "/update").value().Last->State, "rolled_back")
      << "a skip is no outcome";
  auto reports = portal.control("GET", "portal/updates")["reports"];
  ASSERT_EQ(reports.size(), 1u) << reports.dump();
  // Three runs, one report: neither the skip for the window nor the one after the rollback reached
  // the portal.
  EXPECT_EQ(reports[0]["report"]["state"], "rolled_back");
  EXPECT_EQ(installedVersion(), "quilo " + std::string(kVersion) + "\n");
}

TEST_F(UpdateWithPortal, DeliveryFailureKeepsTheReport) {
  join();
  publish(kVersion, 1, false);
  publish(kNext, 2, true, "9.0.0");
  // Only the endpoint for update reports fails; the rest of the portal keeps answering.
  portal.control("POST", "faults", {{"endpoint", "update"}, {"status", 503}});
  // An administrator's run reports to the portal as well, not only the unattended one.
  auto r = quilo({"update", "apply", "-yes", "-source", releases.url()});
  EXPECT_EQ(r.code, 1);
  ASSERT_TRUE(update::TakePending(dataDir + "/update"));
  // The fault is gone before the check, so the report still being listed shows that `check` only
  // displays it and doesn't send it.
  portal.control("DELETE", "faults");
  auto check = quilo({"update", "check", "-source", releases.url()});
  EXPECT_NE(check.out.find("Не отправлено в портал: " + std::string(kVersion) + " → " + kNext +
                           ", failed с версии"),
            std::string::npos)
      << check.out;
}

TEST_F(UpdateWithPortal, ServiceLoopStartsTheUnattendedUpdateWhenThePolicyAsks) {
  // Passes at once, one after the other; the test ends the loop after the third.
  auto loop = [&](const core::json::Value& update) {
    // The loop decides by the cached bundle, so the new policy is synced into the cache from here
    // before the loop starts.
    policy(update);
    auto c = agent::LoadConfig(configPath);
    EXPECT_TRUE(c) << c.error().Message();
    EXPECT_TRUE(agent::Sync(core::Context::Background(), *c, kVersion, std::time(nullptr),
                            agent::Locations::Under(sysroot + "/ProgramData")));
    core::Context ctx = core::Context::Background().WithCancel();
    int spawned = 0, passes = 0;
    std::vector<std::string> log;
    updateLoopTiming timing;
    // Zero waits make the passes follow one another at once; only the cancellation in afterPass
    // ends the loop.
    timing.first = timing.period = std::chrono::milliseconds(0);
    timing.spawn = [&](const std::string& p) -> core::Result<> {
      EXPECT_EQ(p, configPath);
      ++spawned;
      // Every start fails, as it does when the update copy is in use. The loop must log this and
      // go on to the next pass.
      return core::Fail("копия занята");
    };
    timing.afterPass = [&] {
      // Three passes show whether an update is started in each pass or just in the first.
      if (++passes == 3) ctx.Cancel();
    };
    updateLoop(
        ctx, configPath, [&](const std::string& l) { log.push_back(l); }, timing);
    if (spawned) {
      EXPECT_EQ(log.back(), "обновление: копия занята");
    }
    return spawned;
  };
  // Not joined yet: no portal section, nothing happens.
  testing::WriteFile(configPath, "{\"relay_url\": \"https://relay.example.org\"}");
  {
    // Run by hand and not through the lambda, which needs a joined configuration for its sync.
    core::Context ctx = core::Context::Background().WithCancel();
    int spawned = 0;
    updateLoopTiming t;
    t.first = t.period = std::chrono::milliseconds(0);
    t.spawn = [&](const std::string&) -> core::Result<> { return ++spawned, core::Result<>(); };
    int passes = 0;
    t.afterPass = [&] {
      if (++passes == 2) ctx.Cancel();
    };
    updateLoop(
        ctx, configPath, [](const std::string&) {}, t);
    EXPECT_EQ(spawned, 0);
  }
  // Clears away the configuration without a portal, so that joining starts from nothing.
  fs::remove(configPath);
  join();
  EXPECT_EQ(loop({{"version", kNext}}), 3) << "every pass while the policy asks";
  EXPECT_EQ(loop({{"version", kVersion}}), 0);
  // A policy with a source but no version is valid, yet it gives the loop nothing to install.
  EXPECT_EQ(loop({{"source", releases.url()}}), 0) << "no target: pilot servers first";
  // The start of the rollout is an hour ahead, far longer than the three passes take.
  EXPECT_EQ(loop({{"version", kNext}, {"not_before", std::time(nullptr) + 3600}}), 0);
}

TEST(UpdateLoop, StopsWithinTheFirstWait) {
  core::Context ctx = core::Context::Background().WithCancel();
  // Cancelled before the loop begins, while the first wait has its default of two minutes. The
  // loop must notice this during the wait and return without a pass.
  ctx.Cancel();
  updateLoopTiming t;
  bool spawned = false;
  t.spawn = [&](const std::string&) -> core::Result<> { return spawned = true, core::Result<>(); };
  updateLoop(
      ctx, "/nonexistent/config.json", [](const std::string&) {}, t);  // 2 minutes: no
  EXPECT_FALSE(spawned);
}

TEST(UpdateLoop, StartsAnUpdateOnlyWhenThePolicyAsksForIt) {
  // The sum is 1704150000, which is 82800 seconds, or 23 hours, after the start of that day.
  const int64_t monday2300 = 1704149940 + 60;  // 2024-01-01 23:00 UTC, a Monday
  // Windows are judged in the server's local time, so the zone is fixed to keep 23:00 a Monday
  // evening.
  testing::ScopedEnv tz("TZ", "UTC");
  // Bit 1 is Monday, 1320 is 22:00 and 120 is 02:00. The end is smaller than the start, so the
  // window runs past midnight, and Monday 23:00 lies inside it. With 1 << 3, a Wednesday, the same
  // hours are closed at that moment.
  protocol::UpdateWindow overMidnight{1 << 1, 1320, 120};
  // Each policy differs from the plain "another version" case in one respect, so a wrong answer
  // points at one rule. The last one starts a single second after the tested time, which checks
  // the boundary.
  struct Case {
    std::string name;
    std::optional<protocol::UpdatePolicy> policy;
    bool want;
  } cases[] = {
      {"no policy", std::nullopt, false},
      {"pilot servers first", protocol::UpdatePolicy{"", 0, std::nullopt, ""}, false},
      {"the running version", protocol::UpdatePolicy{kVersion, 0, std::nullopt, ""}, false},
      {"another version", protocol::UpdatePolicy{kNext, 0, std::nullopt, ""}, true},
      {"window over midnight, open", protocol::UpdatePolicy{kNext, 0, overMidnight, ""}, true},
      {"window of another day",
       protocol::UpdatePolicy{kNext, 0, protocol::UpdateWindow{1 << 3, 1320, 120}, ""}, false},
      {"rollout later", protocol::UpdatePolicy{kNext, monday2300 + 1, std::nullopt, ""}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updateWanted(c.policy, kVersion, monday2300), c.want) << c.name;
}

}  // namespace
}  // namespace quilo::cmd
