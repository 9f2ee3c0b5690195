#include <chrono>
#include <ctime>
#include <iostream>

#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/path.h"
#include "platform/process.h"
#include "protocol/localtime.h"
#include "update/internal.h"
#include "version/version.h"

namespace quilo::update {

const core::Error ErrBusy = core::Sentinel("обновление агента уже выполняется");

namespace {

constexpr int64_t kRetryAfter = 86400;  // a rolled-back version is tried again a day later
constexpr int64_t kManualOnly = 3;      // rolled back this often: only by hand

// One run's decision and work over the options and the loaded state.
class runner {
 public:
  runner(const Options& o, state& st) : o_(o), st_(st) { res_.From = o.Current; }

  Ran run(const core::Context& ctx);

 private:
  template <class... A>
  Ran fail(std::string_view format, const A&... args) {
    res_.State = "failed";
    res_.Error = core::Sprintf(format, args...);
    if (res_.To.empty()) res_.To = o_.Version;
    o_.Logf(core::Sprintf("quilo update: не обновлено: %s", res_.Error));
    return {res_, std::nullopt};
  }
  template <class... A>
  Ran skip(std::string_view format, const A&... args) {
    res_.State = "skipped";
    res_.Error = core::Sprintf(format, args...);
    if (res_.To.empty()) res_.To = o_.Version;
    return {res_, std::nullopt};
  }

  const Options& o_;
  state& st_;
  Result res_;
};

Ran runner::run(const core::Context& ctx) {
  auto cur = version::Parse(o_.Current);
  if (!cur || cur->Dirty)
    return skip("версия агента %q — сборка разработчика, автообновление не выполняется",
                o_.Current);

  std::string target = o_.Version;
  if (!o_.Manual) {
    if (!o_.Policy) return skip("автообновление выключено в портале");
    const protocol::UpdatePolicy& p = *o_.Policy;
    if (p.Version.empty()) return skip("ждём пилотные серверы группы");
    int64_t now = o_.Now();
    if (!protocol::Open(p.Window, now)) return skip("вне окна обслуживания");
    if (now < p.NotBefore)
      return skip("раскатка: не раньше %s", protocol::localDateTime(p.NotBefore));
    target = p.Version;
    res_.To = target;
  }

  std::string base = o_.Source;
  if (base.empty() && o_.Policy) base = o_.Policy->Source;
  auto src = o_.NewSource(base);
  if (!src) return skip("%s", src.error().Message());

  auto manifest = src->Manifest(ctx, target);
  if (!manifest) return fail("манифест выпуска: %v", manifest.error());
  const protocol::Release& rel = manifest->Release;
  if (target.empty()) {
    if (rel.Seq < st_.ManifestSeq)
      return fail("источник прислал выпуск № %d, а уже виден № %d — не принят", rel.Seq,
                  st_.ManifestSeq);
    st_.ManifestSeq = rel.Seq;
  }
  res_.To = rel.Version;
  auto next = version::Parse(rel.Version);
  if (next && next->Dirty) return fail("выпуск %s собран с правками — не ставится", rel.Version);
  if (!next || version::Compare(*next, *cur) <= 0) {
    res_.State = "up-to-date";
    return {res_, std::nullopt};
  }
  if (!rel.MinVersion.empty() && version::Less(o_.Current, rel.MinVersion))
    return fail("с версии %s на %s автоматически нельзя (нужна не ниже %s) — обновите вручную",
                o_.Current, rel.Version, rel.MinVersion);
  if (!o_.Manual) {
    if (auto it = st_.Attempts.find(rel.Version);
        it != st_.Attempts.end() && it->second.Count > 0) {
      const attempt& a = it->second;
      if (a.Count >= kManualOnly)
        return skip(
            "версия %s откатывалась %d раза (%s) — только вручную: quilo update apply "
            "--version %s",
            rel.Version, a.Count, a.Error, rel.Version);
      if (o_.Now() - a.Last < kRetryAfter)
        return skip("версия %s откатилась (%s) — повтор не раньше чем через сутки", rel.Version,
                    a.Error);
    }
  }
  if (!o_.Installer)
    return fail(
        "не понятно, как установлен агент (не dpkg, не rpm, не install.sh) — обновите "
        "вручную");
  std::string format = o_.Installer->Format();
  auto file = rel.File(o_.OS, o_.Arch, format);
  if (!file)
    return fail("в выпуске %s нет пакета %s для %s/%s", rel.Version, format, o_.OS, o_.Arch);

  auto back = rollbackPackage(o_, ctx, *src, st_, format);
  if (!back) return fail("нет пакета для отката на %s: %v", o_.Current, back.error());
  std::string pkg = packagePath(o_, rel.Version, *file);
  if (auto r = src->Download(ctx, pkg, *file); !r) return fail("загрузка: %v", r.error());
  if (auto r = release::VerifyFile(pkg, *file); !r) return fail("%s: %v", pkg, r.error());
  auto before = doctor(o_, ctx);
  if (!before) return fail("doctor до обновления: %v", before.error());
  Snapshot snap = snapshot(o_.LoginFiles);
  std::string setupBefore = o_.SetupState ? o_.SetupState() : "";

  o_.Logf(core::Sprintf("quilo update: %s → %s (%s)", o_.Current, rel.Version, pkg));
  if (auto r = o_.Installer->Install(ctx, pkg); !r)
    return rollback(o_, ctx, snap, *back, core::Sprintf("установка: %v", r.error()), res_);
  if (std::string problem = verify(o_, ctx, rel.Version, snap, setupBefore, before->Failures);
      !problem.empty())
    return rollback(o_, ctx, snap, *back, problem, res_);

  st_.Packages.clear();
  st_.Packages[rel.Version] = cachedPkg{pkg, *file};
  prune(o_, rel.Version);
  res_.State = "ok";
  o_.Logf(core::Sprintf("quilo update: %s установлена, doctor без новых ошибок", rel.Version));
  return {res_, std::nullopt};
}

ExecResult execProgram(const core::Context& ctx, const std::string& program,
                       const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.Program = program;
  cmd.Args = args;
  cmd.Stderr = platform::Stdio::Inherit;
  cmd.CaptureStdout = true;
  auto ran = platform::Run(ctx, cmd);
  if (!ran) return {"", ran.error()};
  return {ran->Out, ran->Err()};
}

bool sameReport(const protocol::UpdateReport& a, const protocol::UpdateReport& b) {
  return a.From == b.From && a.To == b.To && a.State == b.State && a.Error == b.Error;
}

}  // namespace

std::optional<protocol::UpdateReport> Result::Report(int64_t now) const {
  if (State != "ok" && State != "failed" && State != "rolled_back") return std::nullopt;
  return protocol::UpdateReport{From, To, State, Error, now};
}

std::string statePath(const std::string& stateDir) {
  return core::JoinPath(stateDir, "state.json");
}

std::string packagePath(const Options& o, const std::string& version,
                        const protocol::ReleaseFile& file) {
  size_t slash = file.Path.rfind('/');
  std::string name = slash == std::string::npos ? file.Path : file.Path.substr(slash + 1);
  return core::JoinPath(core::JoinPath(core::JoinPath(o.StateDir, "pkgs"), version), name);
}

core::Result<core::LockedFile> lock(const std::string& stateDir) {
  if (auto r = core::mkdirAll(stateDir, 0700); !r) return core::Fail(r.error());
  auto f = core::tryLockFile(core::JoinPath(stateDir, "lock"));
  if (!f) {
    if (core::Is(f.error(), core::ErrLocked)) return core::Fail(ErrBusy);
    return core::Fail(f.error());
  }
  return f;
}

core::Result<state> load(const std::string& stateDir) {
  state st;
  std::string path = statePath(stateDir);
  auto data = core::ReadFile(path);
  if (!data) {
    if (core::Is(data.error(), core::ErrNotExist)) return st;
    return core::Fail(data.error());
  }
  if (auto r = core::json::DecodeInto(*data, st); !r)
    return core::Fail(core::Errorf("%s: %w", path, r.error()));
  return st;
}

core::Result<> save(const std::string& stateDir, const state& st) {
  if (auto r = core::mkdirAll(stateDir, 0700); !r) return r;
  return core::writeFileAtomic(statePath(stateDir), core::json::EncodeIndent(st) + "\n", 0600);
}

void defaults(Options& o) {
  if (!o.Now) o.Now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  if (!o.Logf) o.Logf = [](const std::string&) {};
  if (!o.Exec) o.Exec = execProgram;
  if (!o.NewSource) o.NewSource = [](std::string_view base) { return release::NewSource(base); };
  if (o.OS.empty()) o.OS = "windows";
  if (o.Arch.empty()) o.Arch = "amd64";
}

Ran Run(const core::Context& ctx, Options o) {
  defaults(o);
  if (auto v = version::Parse(o.Current);
      v && v->Release() && o.Current.size() >= 2 && o.Current[0] == 'v')
    o.Current.erase(0, 1);
  auto held = lock(o.StateDir);
  if (!held) return {Result{}, held.error()};
  auto st = load(o.StateDir);
  if (!st) return {Result{}, st.error()};

  Ran ran = runner(o, *st).run(ctx);
  int64_t now = o.Now();
  if (auto report = ran.result.Report(now)) {
    if (!st->Last || !sameReport(*st->Last, *report)) st->Pending = report;
    st->Last = report;
    if (report->State == "ok") st->Attempts.erase(report->To);
    if (report->State == "rolled_back") {
      attempt& a = st->Attempts[report->To];
      a.Count += 1;
      a.Last = now;
      a.State = "rolled_back";
      a.Error = ran.result.Error;
    }
  }
  if (auto r = save(o.StateDir, *st); !r && !ran.error) ran.error = r.error();
  return ran;
}

std::optional<protocol::UpdateReport> TakePending(const std::string& stateDir) {
  auto st = load(stateDir);
  if (!st) return std::nullopt;
  return st->Pending;
}

core::Result<> Delivered(const std::string& stateDir, const protocol::UpdateReport& report) {
  auto held = lock(stateDir);
  if (!held) return core::Fail(held.error());
  auto st = load(stateDir);
  if (!st) return core::Fail(st.error());
  if (st->Pending && sameReport(*st->Pending, report) && st->Pending->Time == report.Time)
    st->Pending.reset();
  return save(stateDir, *st);
}

}  // namespace quilo::update
