// The update command: `check` shows the update situation, `apply` updates at an
// administrator's request, `auto` carries out the unattended update that the service starts.
// An update never runs from the installed program file, which the package replaces: the
// command copies itself to quilo-update.exe in the update directory and runs from that copy,
// naming the installed program with -bin.
#include "update/update.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "agent/bundle.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/format.h"
#include "core/path.h"
#include "core/strings.h"
#include "platform/console.h"
#include "platform/os.h"
#include "platform/process.h"
#include "protocol/localtime.h"
#include "quilo/program.h"
#include "quilo/service.h"
#include "quilo/update_cmd.h"
#include "release/release.h"
#include "winlogon/module.h"
#include "winlogon/registry_setup.h"

namespace quilo::cmd {
namespace {

using namespace std::chrono_literals;

// Each limit bounds a context of its own. The report's context starts only after the run has
// ended, so a run that used up its 30 minutes still leaves 15 seconds for the report.
constexpr auto kSyncLimit = 30s;
constexpr auto kRunLimit = 1800s;
constexpr auto kReportLimit = 15s;
constexpr auto kCheckLimit = 30s;

// The program copy, the engine's state and the pending report all live in this directory, so each
// use must come through here to find what the others left.
std::string updateDir() { return agent::Locations::Default().updateStateDir; }

// The configuration for the update command: a missing file is an empty one (no portal).
agent::Config loadForUpdate(const std::string& configPath) {
  // Only ErrNotExist counts as "not joined". An unreadable or malformed file ends the command,
  // because treating it as empty would silently drop the portal and its policy.
  auto c = agent::LoadConfig(configPath);
  if (c) return std::move(*c);
  if (core::Is(c.error(), core::ErrNotExist)) return agent::Config{};
  fatal("%v", c.error());
}

// Flushes every line, so that progress shows while a long installation is still running, even when
// the output is redirected.
void println(const std::string& line) { std::cout << line << "\n" << std::flush; }

std::string windowText(const std::optional<protocol::UpdateWindow>& w) {
  if (!w) return "в любое время";
  std::string days;
  // Writes the day mask from bit 6 down to bit 0: Days = 1 << 1 gives "0000010".
  for (int bit = 6; bit >= 0; --bit) days += (w->Days >> bit & 1) ? '1' : '0';
  // Start and End are minutes since midnight: 1320 and 120 print as 22:00–02:00, a window that
  // passes midnight.
  return core::Sprintf("дни %s, %02d:%02d–%02d:%02d (время сервера)", days, w->Start / 60,
                       w->Start % 60, w->End / 60, w->End % 60);
}

}  // namespace

update::Logf updateLog(bool unattended) {
  // Each line becomes one entry of the event log, through a source opened once for the life
  // of the process. Without the event log the unattended run writes to standard error; an
  // administrator's run prints its own lines.
  static const std::shared_ptr<const platform::EventLog> source =
      []() -> std::shared_ptr<const platform::EventLog> {
    // A failed open is remembered as null too, so later calls go straight to the fallback and
    // don't try again.
    auto opened = platform::EventLog::Open(kEventSource);
    if (!opened) return nullptr;
    return std::make_shared<const platform::EventLog>(std::move(*opened));
  }();
  // The writer shares ownership of the source. A failed write is dropped, since losing a log line
  // must not stop an update.
  if (source)
    return [w = eventWriter(source)](const std::string& line) { (void)w.Write(line + "\n"); };
  if (unattended) return [](const std::string& line) { std::cerr << "quilo: " << line << "\n"; };
  // updateRun already prints each engine line for an administrator; writing here as well would
  // show it twice.
  return [](const std::string&) {};
}

// Reads the whole running program into memory and returns the path of its copy. An existing copy
// is replaced each time, so the copy matches the program that made it.
core::Result<std::string> helperCopy() {
  std::string dir = updateDir();
  if (auto r = core::mkdirAll(dir, 0700); !r) return core::Fail(r.error());
  auto self = core::ReadFile(selfPath());
  if (!self) return core::Fail(self.error());
  std::string copy = core::JoinPath(dir, "quilo-update.exe");
  // The bytes get the final name only at Commit, so a failed write leaves no half-written
  // quilo-update.exe.
  auto tmp = core::TempFile::Create(dir, "quilo-update.exe.tmp", 0700);
  if (!tmp) return core::Fail(tmp.error());
  if (auto r = tmp->Write(*self); !r) return core::Fail(r.error());
  // Windows refuses to replace a program file that is running, so a failure here most likely means
  // that an earlier copy is still at work; the message says so and keeps the cause.
  if (auto r = tmp->Commit(copy); !r)
    return core::Fail(core::Errorf("%s занят — обновление уже идёт? %w", copy, r.error()));
  return copy;
}

// Success means only that the process was started. The outcome of the update reaches the log and
// the portal through that process.
core::Result<> spawnUpdate(const std::string& configPath) {
  std::string installed = selfPath();
  auto copy = helperCopy();
  if (!copy) return core::Fail(copy.error());
  platform::Command cmd;
  cmd.Program = *copy;
  // The copy's own path is not the installed program's, so -bin has to carry it.
  cmd.Args = {"-config", configPath, "update", "auto", "-bin", installed};
  cmd.Dir = updateDir();
  return platform::StartDetached(cmd);
}

void platformUpdateOptions(update::Options& o) {
  // A rollback message quotes this text as it was before and after the package, so it has to name
  // every setting that a package must not change.
  o.SetupState = [] {
    winlogon::SetupState s = winlogon::ReadSetup();
    return core::Sprintf("плитка %v, фильтр %v, безопасный режим без Quilo %v", s.TileOn,
                         s.FilterOn, s.SafeModeBypass);
  };
  // Reads the registry at each call instead of keeping a value, so a call after the installation
  // sees what the package registered.
  o.ModulePath = [] { return winlogon::ReadSetup().ModulePath; };
  o.CheckModule = winlogon::CheckDLL;
}

void updateOptions(agent::Config& config, const updateSetting& setting, update::Options& o) {
  o.Current = kVersion;
  o.StateDir = updateDir();
  // In the update copy selfPath() would name the copy, so -bin takes precedence.
  o.Bin = setting.bin.empty() ? selfPath() : setting.bin;
  platformUpdateOptions(o);
  // A policy that the caller has already set is kept. Otherwise it is read here, which is why
  // updateAuto syncs before it gets this far.
  if (!o.Policy) o.Policy = update::UpdatePolicy(config, unixNow());
  o.Installer = update::MSIInstaller();
}

void deliverUpdateReport(const agent::Config& config, const update::Logf& logf) {
  if (!config.Portal) return;
  // TakePending leaves the outcome stored; only Delivered clears it. A failed delivery therefore
  // needs no undo, and the next run sends the same report again.
  auto pending = update::TakePending(updateDir());
  if (!pending) return;
  core::Context ctx = core::Context::Background().WithTimeout(kReportLimit);
  if (auto r = update::ReportUpdate(ctx, config, *pending); !r) {
    logf(core::Sprintf("update report: %v (повторю позже)", r.error()));
    return;
  }
  (void)update::Delivered(updateDir(), *pending);
}

// Returns 0 for ok, up-to-date, skipped and busy, and 1 for failed, rolled_back or an engine
// error. The options come by value, so the caller's copy stays as it was.
int updateRun(agent::Config& config, const updateSetting& setting, bool unattended,
              update::Options o) {
  update::Logf logger = updateLog(unattended);
  updateOptions(config, setting, o);
  o.Logf = [logger, unattended](const std::string& line) {
    logger(line);
    if (!unattended) println(line);
  };
  core::Context ctx = core::Context::Background().WithTimeout(kRunLimit);
  update::Ran ran = update::Run(ctx, o);
  // Comes before the early returns below, so an outcome left from an earlier run is sent even when
  // this one finds the lock taken.
  deliverUpdateReport(config, logger);
  // Another update holding the lock is not a failure of this one, hence status 0.
  if (ran.error && core::Is(*ran.error, update::ErrBusy)) {
    if (!unattended) println("Обновление уже идёт.");
    return 0;
  }
  const update::Result& r = ran.result;
  if (!unattended) {
    if (r.State == "ok")
      std::cout << core::Sprintf("Обновлено: %s → %s. doctor — без новых ошибок.\n", r.From, r.To);
    else if (r.State == "failed")
      std::cout << core::Sprintf("Не обновлено (%s): %s\n", r.To, r.Error);
    else if (r.State == "skipped")
      println("Не обновлено: " + r.Error);
    else if (r.State == "up-to-date")
      std::cout << core::Sprintf("Агент %s — последняя версия (%s).\n", kVersion,
                                 r.To.empty() ? std::string(kVersion) : r.To);
    else if (r.State == "rolled_back")
      std::cout << core::Sprintf("Откат на %s: %s\n", r.From, r.Error);
    std::cout << std::flush;
  }
  // An engine error is separate from a "failed" result. It goes to standard error in unattended
  // runs too.
  if (ran.error) {
    logger(core::Sprintf("SECURITY: update: %v", *ran.error));
    std::cerr << "quilo update: " << ran.error->Message() << "\n";
    return 1;
  }
  return r.State == "failed" || r.State == "rolled_back" ? 1 : 0;
}

int updateAuto(agent::Config& config, const updateSetting& setting) {
  if (!config.Portal) return 0;
  core::Context ctx = core::Context::Background().WithTimeout(kSyncLimit);
  // A failed sync is only logged: the run goes on with the policy of the last bundle received.
  if (auto r = agent::Sync(ctx, config, kVersion, unixNow()); !r)
    updateLog(true)(core::Sprintf("portal sync: %v (политика — из кэша)", r.error()));
  return updateRun(config, setting, true, update::Options{});
}

// Doesn't sync first, so the policy shown is the cached one, which can be older than the portal's.
int updateCheck(agent::Config& config, const std::string& source) {
  println(std::string("Агент: ") + kVersion);
  std::optional<protocol::UpdatePolicy> policy;
  if (!config.Portal) {
    println("Портал: не подключён — автообновления нет, вручную: quilo update apply");
  } else if ((policy = update::UpdatePolicy(config, unixNow()))) {
    std::string line = core::Sprintf(
        "Портал: автообновление включено — цель %s, окно %s",
        policy->Version.empty() ? std::string("ждём пилотные серверы") : policy->Version,
        windowText(policy->Window));
    // Mentioned only while it lies in the future; a passed date no longer holds anything back.
    if (policy->NotBefore > unixNow())
      line += ", не раньше " + protocol::localDateTime(policy->NotBefore);
    println(line);
  } else {
    println("Портал: автообновление для этой группы серверов выключено");
  }
  // An explicit -source wins, then the policy's source; if both are empty, the choice is left to
  // NewSource.
  std::string base = source;
  if (base.empty() && policy) base = policy->Source;
  auto src = release::NewSource(base);
  if (!src) fatal("%v", src.error());
  core::Context ctx = core::Context::Background().WithTimeout(kCheckLimit);
  // The empty version asks for the latest release.
  auto m = src->Manifest(ctx, "");
  if (!m) {
    std::cout << core::Sprintf("Источник %s: %v\n", src->Base, m.error()) << std::flush;
    return 1;
  }
  std::cout << core::Sprintf("Последний выпуск: %s (№ %d, %s), подпись Quilo верна — источник %s\n",
                             m->Release.Version, m->Release.Seq,
                             protocol::localDateTime(m->Release.ReleasedAt, false), src->Base);
  println("Установлен пакетом: msi");
  if (auto p = update::TakePending(updateDir()))
    std::cout << core::Sprintf("Не отправлено в портал: %s → %s, %s %s\n", p->From, p->To, p->State,
                               p->Error);
  std::cout << std::flush;
  return 0;
}

// The update copy is started with the same flags; its exit status is the command's.
std::optional<int> relaunchForUpdate(const std::string& configPath, const updateSetting& setting,
                                     const Args& flagArgs) {
  // With -bin set this process already is the copy. Without this check each copy would start
  // another one.
  if (!setting.bin.empty()) return std::nullopt;
  auto copy = helperCopy();
  if (!copy) fatal("%v", copy.error());
  platform::Command cmd;
  cmd.Program = *copy;
  // The flags are passed on without the subcommand, which is already named here.
  cmd.Args = {"-config", configPath, "update", "apply", "-bin", selfPath()};
  cmd.Args.insert(cmd.Args.end(), flagArgs.begin(), flagArgs.end());
  // The copy asks the confirmation question, so it needs the administrator's own console.
  cmd.Stdin = cmd.Stdout = cmd.Stderr = platform::Stdio::Inherit;
  auto ran = platform::Run(core::Context::Background(), cmd);
  if (!ran) fatal("%v", ran.error());
  return ran->Code;
}

int cmdUpdate(const std::string& configPath, const Args& args) {
  Args rest = args;
  std::string sub = "check";
  // A leading flag means that no subcommand was given: `update -source X` is a check.
  if (!rest.empty() && !rest[0].starts_with("-")) {
    sub = rest[0];
    rest.erase(rest.begin());
  }
  core::FlagSet fs("update " + sub);
  std::string& version =
      fs.String("version", "", "apply: версия (по умолчанию — последний выпуск)");
  std::string& source =
      fs.String("source", "",
                "apply, check: источник обновлений (по умолчанию — из портала или " +
                    std::string(release::kDefaultRepository) + ")");
  bool& yes = fs.Bool("yes", false, "apply: без вопроса");
  std::string& bin = fs.String(
      "bin", "", "установленный quilo (служба Windows запускает обновление копией quilo.exe)");
  // The references above hold their defaults until this call has parsed the flags.
  if (auto code = fs.ParseReporting(rest)) return *code;

  updateSetting setting;
  if (!bin.empty()) {
    // spawnUpdate starts the copy in the update directory, where a relative path would point
    // elsewhere.
    if (!core::ToPath(bin).is_absolute()) fatal("-bin: нужен полный путь");
    std::error_code ec;
    // For a file that is simply absent ec stays clear, so the message supplies its own text.
    if (!std::filesystem::exists(core::ToPath(bin), ec))
      fatal("-bin: %v",
            core::PathError("stat", bin,
                            core::Error(ec ? ec.message() : "no such file or directory")));
    setting.bin = bin;
  }
  agent::Config config = loadForUpdate(configPath);

  if (sub == "auto") return updateAuto(config, setting);
  if (sub == "apply") {
    // Checked before the relaunch, so a run without elevation leaves no copy behind.
    if (!platform::IsElevated())
      fatal("update apply нужно запускать %s", "в консоли администратора");
    // The installed program stops here with the copy's status; only the copy goes on to the
    // question, so it is asked once.
    if (auto code = relaunchForUpdate(configPath, setting, rest)) return *code;
    if (!yes) {
      std::cout << core::Sprintf(
                       "Обновить агента %s до %s? PAM и sshd не меняются; при сбое doctor — откат. "
                       "[y/N] ",
                       kVersion, version.empty() ? std::string("последнего выпуска") : version)
                << std::flush;
      // Anything but these four answers cancels, including an empty line and the end of input.
      std::string a = core::ToLower(core::TrimSpace(platform::ReadLine()));
      if (a != "y" && a != "д" && a != "yes" && a != "да") {
        println("Отменено.");
        return 1;
      }
    }
    update::Options o;
    o.Manual = true;
    o.Version = version;
    o.Source = source;
    return updateRun(config, setting, false, o);
  }
  if (sub == "check") return updateCheck(config, source);
  fatal("использование: quilo update [check | apply [--version V] [--yes] | auto]");
}

}  // namespace quilo::cmd
