#include "update/update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"
#include "core/path.h"
#include "core/utf8.h"
#include "platform/env.h"
#include "platform/http_testserver.h"
#include "releasetool.h"
#include "testing/testing.h"
#include "update/internal.h"

namespace quilo::update {
namespace {

namespace fs = std::filesystem;
using platform::TestRequest;
using platform::TestResponse;

constexpr int64_t kNow = 1700000000;

releasetool::SigningKey testKey() {
  std::string path =
      platform::LookupEnv("QUILO_BIN_DIR").value_or(".") + "/../release-test/signing.key";
  auto key = releasetool::ParseSigningKey(core::ReadFile(path).value_or(""));
  EXPECT_TRUE(key) << path;
  return *key;
}

// A release repository on loopback; a path may be made to answer 404.
class Repo {
 public:
  Repo()
      : server_([this](const TestRequest& r) {
          std::lock_guard lock(mu_);
          std::string rel = r.Path.substr(1);
          if (missing_.count(rel)) return TestResponse(404);
          auto data = core::ReadFile(core::JoinPath(dir_.path().string(), rel));
          return data ? TestResponse(200, *data) : TestResponse(404);
        }) {}

  std::string url() const { return server_.URL(); }
  void hide(const std::string& path) {
    std::lock_guard lock(mu_);
    missing_.insert(path);
  }
  // A release whose one package holds "pkg:<version>".
  void publish(const std::string& version, int64_t seq, bool latest = true,
               const std::string& minVersion = "") {
    testing::TempDir tmp;
    std::string pkg = tmp.Join("quilo-" + version + ".msi");
    testing::WriteFile(pkg, "pkg:" + version);
    protocol::Release rel;
    rel.Version = version;
    rel.Seq = seq;
    rel.ReleasedAt = kNow - 1000;
    rel.MinVersion = minVersion;
    auto done = releasetool::Publish(dir_.path().string(), testKey(), rel,
                                     {{"windows", "amd64", "msi", pkg}}, latest);
    ASSERT_TRUE(done) << done.error().Message();
  }
  size_t requests() const { return server_.Requests().size(); }

 private:
  testing::TempDir dir_;
  std::mutex mu_;
  std::set<std::string> missing_;
  platform::TestServer server_;
};

// The machine the engine updates: the installed version, what installing a package of a
// version does to it, and what its program answers.
struct Machine {
  std::string installed = "1.4.2";
  std::vector<std::string> installs;                           // versions installed, in order
  std::map<std::string, std::string> printAs;                  // version → what `version` prints
  std::map<std::string, std::string> failInstall;              // version → installer error
  std::map<std::string, std::vector<DoctorFinding>> failures;  // version → doctor failures
  std::string setup = "плитка true, фильтр true, безопасный режим без Quilo true";
  std::map<std::string, std::string> setupAfter;  // version → setup state it leaves
  std::map<std::string, std::string> touches;     // version → file it overwrites
  bool doctorExitFails = false;

  struct Installer : update::Installer {
    Machine* m;
    std::string Format() const override { return "msi"; }
    core::Result<> Install(const core::Context&, const std::string& pkg) override {
      std::string v = core::ReadFile(pkg).value().substr(4);
      m->installs.push_back(v);
      if (auto it = m->failInstall.find(v); it != m->failInstall.end())
        return core::Fail(it->second);
      m->installed = v;
      if (auto it = m->setupAfter.find(v); it != m->setupAfter.end()) m->setup = it->second;
      if (auto it = m->touches.find(v); it != m->touches.end())
        testing::WriteFile(it->second, "changed by " + v);
      return {};
    }
  };

  ExecResult exec(const std::string& program, const std::vector<std::string>& args) {
    EXPECT_EQ(program, "C:/Program Files/Quilo ID/quilo.exe");
    if (args == std::vector<std::string>{"version"}) {
      auto it = printAs.find(installed);
      return {"quilo " + (it == printAs.end() ? installed : it->second) + "\n", std::nullopt};
    }
    EXPECT_EQ(args, (std::vector<std::string>{"doctor", "-json"}));
    DoctorReport r;
    r.Version = installed;
    r.Failures = failures[installed];
    r.Fail = static_cast<int64_t>(r.Failures.size());
    std::optional<core::Error> err;
    if (doctorExitFails || r.Fail) err = core::Error("exit status 1");
    return {core::json::Encode(r), err};
  }
};

class Engine : public ::testing::Test {
 protected:
  Engine() {
    repo.publish("1.4.2", 5, false);
    repo.publish("1.5.0", 6);
  }

  Options options(bool manual = false) {
    Options o;
    o.Current = "1.4.2";
    o.Manual = manual;
    if (!manual) o.Policy = protocol::UpdatePolicy{"1.5.0", 0, std::nullopt, repo.url()};
    o.Source = manual ? repo.url() : "";
    o.StateDir = dir.Join("update");
    o.Bin = "C:/Program Files/Quilo ID/quilo.exe";
    auto inst = std::make_shared<Machine::Installer>();
    inst->m = &machine;
    o.Installer = inst;
    o.SetupState = [this] { return machine.setup; };
    o.Now = [this] { return now; };
    o.Logf = [this](const std::string& line) { log.push_back(line); };
    o.Exec = [this](const core::Context&, const std::string& p, const std::vector<std::string>& a) {
      return machine.exec(p, a);
    };
    return o;
  }

  Ran run(Options o) { return update::Run(core::Context::Background(), std::move(o)); }
  state saved() { return load(dir.Join("update")).value(); }

  testing::TempDir dir;
  Repo repo;
  Machine machine;
  int64_t now = kNow;
  std::vector<std::string> log;
};

TEST_F(Engine, HealthyUpdateKeepsOnlyTheNewPackage) {
  Ran r = run(options());
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.result.State, "ok") << r.result.Error;
  EXPECT_EQ(r.result.From, "1.4.2");
  EXPECT_EQ(r.result.To, "1.5.0");
  EXPECT_EQ(machine.installs, std::vector<std::string>{"1.5.0"});
  state st = saved();
  ASSERT_EQ(st.Packages.size(), 1u);
  EXPECT_TRUE(st.Packages.count("1.5.0"));
  EXPECT_EQ(fs::path(st.Packages["1.5.0"].Path).filename(), "quilo-1.5.0.msi");
  size_t dirs = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "update" / "pkgs"))
    dirs += e.is_directory();
  EXPECT_EQ(dirs, 1u);
  ASSERT_TRUE(st.Pending);
  EXPECT_EQ(st.Pending->State, "ok");
  EXPECT_EQ(st.Pending->Time, kNow);
  EXPECT_EQ(log.back(), "quilo update: 1.5.0 установлена, doctor без новых ошибок");
}

TEST_F(Engine, RollsBackWhenTheNewVersionIsWrong) {
  testing::TempDir files;
  std::string loginFile = files.Join("pam-like");
  struct Case {
    std::string name;
    std::function<void(Machine&, Options&)> arrange;
    std::string reason;  // beginning of the rollback's reason
  } cases[] = {
      {"wrong version", [](Machine& m, Options&) { m.printAs["1.5.0"] = "1.4.9"; },
       "после установки quilo version — \"1.4.9\", ожидалась 1.5.0"},
      {"dirty build", [](Machine& m, Options&) { m.printAs["1.5.0"] = "1.5.0-dirty"; },
       "после установки quilo version — \"1.5.0-dirty\""},
      {"installer fails", [](Machine& m, Options&) { m.failInstall["1.5.0"] = "exit status 1603"; },
       "установка: exit status 1603"},
      {"new doctor failure",
       [](Machine& m, Options&) {
         m.failures["1.5.0"] = {{"service", "служба не запущена"}};
       },
       "doctor: служба не запущена"},
      {"logon setup changed",
       [](Machine& m, Options&) { m.setupAfter["1.5.0"] = "плитка false, фильтр true"; },
       "пакет изменил настройку входа: было плитка true"},
      {"protected file changed",
       [&](Machine& m, Options& o) {
         testing::WriteFile(loginFile, "original");
         o.LoginFiles = {loginFile};
         m.touches["1.5.0"] = loginFile;
       },
       "пакет изменил файлы входа: " + loginFile},
      {"module missing",
       [](Machine&, Options& o) {
         o.ModulePath = [] { return std::string(); };
         o.CheckModule = [](const std::string&) { return core::Result<>(); };
       },
       "после установки нет модуля входа"},
      {"module broken",
       [](Machine&, Options& o) {
         o.ModulePath = [] { return std::string("C:/m.dll"); };
         o.CheckModule = [](const std::string&) -> core::Result<> { return core::Fail("не PE"); };
       },
       "модуль входа C:/m.dll: не PE"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine = Machine();
    fs::remove_all(dir.path() / "update");
    Options o = options();
    c.arrange(machine, o);
    Ran r = run(o);
    ASSERT_FALSE(r.error) << r.error->Message();
    EXPECT_EQ(r.result.State, "rolled_back");
    EXPECT_TRUE(r.result.Error.starts_with(c.reason)) << r.result.Error;
    EXPECT_EQ(machine.installed, "1.4.2");
    EXPECT_EQ(machine.installs.back(), "1.4.2");
    state st = saved();
    EXPECT_EQ(st.Attempts["1.5.0"].Count, 1);
    EXPECT_EQ(st.Attempts["1.5.0"].Error, r.result.Error);
    if (!o.LoginFiles.empty()) {
      EXPECT_EQ(testing::ReadFile(loginFile), "original");
    }
  }
}

TEST_F(Engine, FailedRollbackIsAnError) {
  machine.printAs["1.5.0"] = "1.4.9";
  machine.failInstall["1.4.2"] = "exit status 1603";
  Ran r = run(options());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "откат на 1.4.2 не удался: exit status 1603");
  EXPECT_EQ(r.result.State, "rolled_back");
  EXPECT_TRUE(r.result.Error.ends_with("; откат не удался: exit status 1603")) << r.result.Error;

  machine = Machine();
  machine.printAs["1.5.0"] = "1.4.9";
  machine.printAs["1.4.2"] = "1.3.0";
  r = run(options(true));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "после отката версия \"1.3.0\", ожидалась 1.4.2");
}

TEST_F(Engine, RolloutRules) {
  struct Case {
    std::string name;
    std::function<void(Options&, state&)> arrange;
    std::string state, reason;
  } cases[] = {
      {"developer build", [](Options& o, state&) { o.Current = "1.4.2-dirty"; }, "skipped",
       "версия агента \"1.4.2-dirty\" — сборка разработчика, автообновление не выполняется"},
      {"developer build by hand",
       [](Options& o, state&) {
         o.Current = "1.4.2-dirty";
         o.Manual = true;
       },
       "skipped", "версия агента \"1.4.2-dirty\""},
      {"no policy", [](Options& o, state&) { o.Policy.reset(); }, "skipped",
       "автообновление выключено в портале"},
      {"pilot first", [](Options& o, state&) { o.Policy->Version = ""; }, "skipped",
       "ждём пилотные серверы группы"},
      {"window closed",
       [](Options& o, state&) {
         o.Policy->Window = protocol::UpdateWindow{0, 60, 120};
       },
       "skipped", "вне окна обслуживания"},
      {"not before", [](Options& o, state&) { o.Policy->NotBefore = kNow + 3600; }, "skipped",
       "раскатка: не раньше "},
      {"same version", [](Options& o, state&) { o.Policy->Version = "1.4.2"; }, "up-to-date", ""},
      {"three rollbacks",
       [](Options&, state& st) {
         st.Attempts["1.5.0"] = {3, kNow - 10 * 86400, "rolled_back", "x"};
       },
       "skipped",
       "версия 1.5.0 откатывалась 3 раза (x) — только вручную: quilo update apply --version 1.5.0"},
      {"rolled back today",
       [](Options&, state& st) {
         st.Attempts["1.5.0"] = {1, kNow - 3600, "rolled_back", "y"};
       },
       "skipped", "версия 1.5.0 откатилась (y) — повтор не раньше чем через сутки"},
      {"rolled back twice, a day ago",
       [](Options&, state& st) {
         st.Attempts["1.5.0"] = {2, kNow - 86400, "rolled_back", "y"};
       },
       "ok", ""},
      {"by hand despite rollbacks",
       [](Options& o, state& st) {
         st.Attempts["1.5.0"] = {5, kNow, "rolled_back", "z"};
         // the policy stays; a manual run ignores its gates and the attempts
         o.Manual = true;
         o.Version = "1.5.0";
       },
       "ok", ""},
      {"sequence going back",
       [](Options& o, state& st) {
         o.Manual = true;
         o.Version = "";
         st.ManifestSeq = 9;
       },
       "failed", "источник прислал выпуск № 6, а уже виден № 9 — не принят"},
      {"named version skips the sequence",
       [](Options& o, state& st) {
         o.Manual = true;
         o.Version = "1.5.0";
         st.ManifestSeq = 9;
       },
       "ok", ""},
      {"no installer", [](Options& o, state&) { o.Installer.reset(); }, "failed",
       "не понятно, как установлен агент"},
      {"other platform", [](Options& o, state&) { o.Arch = "arm64"; }, "failed",
       "в выпуске 1.5.0 нет пакета msi для windows/arm64"},
      {"running version gone from the repository",
       [this](Options&, state&) { repo.hide("agent/releases/1.4.2/manifest.json"); }, "failed",
       "нет пакета для отката на 1.4.2: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine = Machine();
    fs::remove_all(dir.path() / "update");
    Options o = options();
    state st;
    c.arrange(o, st);
    ASSERT_TRUE(save(o.StateDir, st));
    size_t before = repo.requests();
    Ran r = run(o);
    ASSERT_FALSE(r.error) << r.error->Message();
    EXPECT_EQ(r.result.State, c.state) << r.result.Error;
    EXPECT_TRUE(r.result.Error.starts_with(c.reason)) << r.result.Error;
    if (c.state == "skipped" && c.name != "three rollbacks" && c.name != "rolled back today") {
      EXPECT_EQ(repo.requests(), before) << "a gate before the source fetches nothing";
    }
    if (c.state != "ok") {
      EXPECT_TRUE(machine.installs.empty());
    }
  }
}

TEST_F(Engine, MinimumVersionAppliesToManualRunsToo) {
  repo.publish("2.0.0", 7, true, "1.5.0");
  Options o = options(true);
  Ran r = run(o);
  EXPECT_EQ(r.result.State, "failed");
  EXPECT_EQ(
      r.result.Error,
      "с версии 1.4.2 на 2.0.0 автоматически нельзя (нужна не ниже 1.5.0) — обновите вручную");
  EXPECT_EQ(saved().ManifestSeq, 7);
}

TEST_F(Engine, PolicySourceServesManualRuns) {
  Options o = options(true);
  o.Source = "";
  o.Policy = protocol::UpdatePolicy{"", 0, std::nullopt, repo.url()};
  EXPECT_EQ(run(o).result.State, "ok");
}

TEST_F(Engine, RollbackPackageIsCheckedBeforeUse) {
  // A cached package of the running version that was changed on disk is fetched again.
  ASSERT_EQ(run(options()).result.State, "ok");
  state st = saved();
  machine = Machine();
  machine.installed = "1.5.0";
  repo.publish("1.6.0", 8);
  Options o = options(true);
  o.Current = "1.5.0";
  o.Version = "1.6.0";
  testing::WriteFile(st.Packages["1.5.0"].Path, "pkg:1.5.9");
  machine.printAs["1.6.0"] = "1.0.0";
  Ran r = run(o);
  EXPECT_EQ(r.result.State, "rolled_back");
  EXPECT_EQ(machine.installs, (std::vector<std::string>{"1.6.0", "1.5.0"}));
  EXPECT_EQ(testing::ReadFile(st.Packages["1.5.0"].Path), "pkg:1.5.0");
}

TEST_F(Engine, DoctorBaselineAndExitStatus) {
  // A failure present before and after does not block; a failing exit with valid JSON counts
  // as a report.
  machine.doctorExitFails = true;
  machine.failures["1.4.2"] = {{"bundle-age", "старый пакет политики"}};
  machine.failures["1.5.0"] = {{"bundle-age", "старый пакет политики"}};
  EXPECT_EQ(run(options()).result.State, "ok");
  // A new key blocks even when the count stays the same.
  machine = Machine();
  fs::remove_all(dir.path() / "update");
  machine.failures["1.4.2"] = {{"bundle-age", "a"}};
  machine.failures["1.5.0"] = {{"pipe", "канал службы: нет"}};
  Ran r = run(options());
  EXPECT_EQ(r.result.State, "rolled_back");
  EXPECT_EQ(r.result.Error, "doctor: канал службы: нет");
}

TEST_F(Engine, ReportsOnceAndDeliveredClears) {
  machine.failInstall["1.5.0"] = "exit status 1603";
  Options o = options(true);
  o.Version = "1.5.0";
  ASSERT_EQ(run(o).result.State, "rolled_back");
  auto pending = TakePending(o.StateDir);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(Delivered(o.StateDir, *pending));
  EXPECT_FALSE(TakePending(o.StateDir));
  now += 60;
  ASSERT_EQ(run(o).result.State, "rolled_back");
  EXPECT_FALSE(TakePending(o.StateDir)) << "an identical outcome is not reported again";
  machine.failInstall["1.5.0"] = "exit status 1618";
  ASSERT_EQ(run(o).result.State, "rolled_back");
  auto other = TakePending(o.StateDir);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Error, "установка: exit status 1618");
  EXPECT_EQ(saved().Attempts["1.5.0"].Count, 3);
  // A report that changed meanwhile is kept.
  protocol::UpdateReport stale = *other;
  stale.Time -= 1;
  ASSERT_TRUE(Delivered(o.StateDir, stale));
  EXPECT_TRUE(TakePending(o.StateDir));
}

TEST_F(Engine, OneRunAtATime) {
  Options o = options();
  auto held = lock(o.StateDir);
  ASSERT_TRUE(held);
  Ran r = run(o);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(core::Is(*r.error, ErrBusy));
  EXPECT_EQ(r.error->Message(), "обновление агента уже выполняется");
  EXPECT_TRUE(machine.installs.empty());
  EXPECT_FALSE(Delivered(o.StateDir, protocol::UpdateReport{}));
}

TEST_F(Engine, BadStateFile) {
  Options o = options();
  fs::create_directories(dir.path() / "update");
  testing::WriteFile(dir.path() / "update" / "state.json", "{nope");
  Ran r = run(o);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Message().starts_with(statePath(o.StateDir) + ": ")) << r.error->Message();
  EXPECT_EQ(testing::ReadFile(dir.path() / "update" / "state.json"), "{nope");
}

TEST(Verify, VersionTexts) {
  EXPECT_EQ(versionOut("quilo 1.5.0\r\n"), "1.5.0");
  EXPECT_EQ(versionOut("  1.5.0 "), "1.5.0");
  EXPECT_TRUE(sameVersion("1.5.0", "v1.5.0"));
  EXPECT_FALSE(sameVersion("1.5.0-dirty", "1.5.0"));
  EXPECT_FALSE(sameVersion("junk", "junk"));
}

TEST(Verify, RestorePutsBackWhatAnUpdateChanged) {
  testing::TempDir dir;
  std::string kept = dir.Join("kept"), deleted = dir.Join("deleted"), created = dir.Join("created");
  testing::WriteFile(kept, "same");
  testing::WriteFile(deleted, "was here");
  Snapshot snap = snapshot({kept, deleted, created});
  fs::remove(deleted);
  testing::WriteFile(created, "new");
  EXPECT_EQ(diff(snap), (std::vector<std::string>{created, deleted}));
  std::vector<std::string> log;
  restore(snap, [&](const std::string& l) { log.push_back(l); });
  EXPECT_EQ(testing::ReadFile(deleted), "was here");
  EXPECT_FALSE(fs::exists(created));
  EXPECT_TRUE(diff(snap).empty());
  EXPECT_EQ(log.size(), 2u);
}

TEST(Verify, RestoreTakesOnlyThePermissionBitsOfTheChangedFile) {
  testing::TempDir dir;
  std::string path = dir.Join("login.conf");
  testing::WriteFile(path, "before");
  Snapshot snap = snapshot({path});
  testing::WriteFile(path, "after");
  fs::permissions(path, fs::perms::set_gid | fs::perms::owner_all | fs::perms::group_read |
                            fs::perms::group_exec);
  if ((fs::status(path).permissions() & fs::perms::set_gid) == fs::perms::none)
    GTEST_SKIP() << "no set-group-ID bit on this system";
  restore(snap, [](const std::string&) {});
  EXPECT_EQ(testing::ReadFile(path), "before");
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(MsiLog, Excerpt) {
  auto utf16 = [](std::string_view text) {
    std::string out = "\xFF\xFE";
    for (char16_t u : core::ToUTF16(text)) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    }
    return out + "\x01";  // a last odd byte is ignored
  };
  const std::string failing =
      "=== Verbose logging started ===\r\n"
      "Action ended 12:00:01: InstallFinalize. Return value 3.\r\n"
      "MSI (s) (A4:B8): Product: Quilo ID -- Installation failed.\r\n"
      "Действие: Error 1920. Служба не запущена\r\n"
      "=== Logging stopped ===\r\n";
  struct Case {
    std::string name, log, want;
  } cases[] = {
      {"markers", failing,
       "Action ended 12:00:01: InstallFinalize. Return value 3.; Действие: Error 1920. Служба не "
       "запущена"},
      {"five lines without marker", "a\nb\nc\nd\ne", "c; d; e"},
      {"ends with a line feed", "a\nb\nc\nd\n", "c; d; "},
      {"three lines without marker", "a\nb\nc", ""},
      {"long", "x Error " + std::string(692, 'y'), std::string(600, 'y')},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    for (bool wide : {false, true}) {
      std::string path = dir.Join("pkg.msi.log");
      testing::WriteFile(path, wide ? utf16(c.log) : c.log);
      EXPECT_EQ(msiLogTail(path), c.want) << c.name << (wide ? " (UTF-16)" : "");
    }
  }
  EXPECT_EQ(msiLogTail(dir.Join("absent.log")), "");
}

TEST(MsiLog, InstallationThatNeverRanShowsNoEarlierLog) {
  // The log of an earlier installation of the package is not this failure's excerpt.
  testing::TempDir dir;
  std::string pkg = dir.Join("quilo-1.5.0.msi");
  testing::WriteFile(pkg, "pkg:1.5.0");
  testing::WriteFile(pkg + ".log", "Action ended 12:00:01: InstallFinalize. Return value 3.\r\n");
  core::Context ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  auto r = MSIInstaller()->Install(ctx, pkg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("msiexec: ")) << r.error().Message();
  EXPECT_TRUE(r.error().Message().ends_with(" (журнал " + pkg + ".log): ")) << r.error().Message();
}

}  // namespace
}  // namespace quilo::update
