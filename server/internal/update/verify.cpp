// Verification and rollback: a package of the running version is secured before anything is
// installed; after installing, the new program must start, name the expected version, leave
// the protected files and the logon integration as they were, keep a working logon module,
// and show no failure in its self-diagnosis that was not there before. Otherwise the recorded
// files are written back and the previous package is reinstalled.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/path.h"
#include "core/strings.h"
#include "protocol/crypto.h"
#include "update/internal.h"
#include "version/version.h"

namespace quilo::update {
namespace {

constexpr std::chrono::seconds kDoctorLimit{120};
constexpr std::chrono::seconds kVersionLimit{30};

std::optional<std::string> readNow(const std::string& path) {
  auto data = core::ReadFile(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

std::string versionOut(std::string_view output) {
  std::string_view t = core::TrimSpace(output);
  if (t.size() >= 5 && t.starts_with("quilo")) t.remove_prefix(5);
  return std::string(core::TrimSpace(t));
}

bool sameVersion(std::string_view a, std::string_view b) {
  auto va = version::Parse(a), vb = version::Parse(b);
  return va && vb && version::Compare(*va, *vb) == 0 && va->Dirty == vb->Dirty;
}

Snapshot snapshot(const std::vector<std::string>& paths) {
  Snapshot snap;
  for (const std::string& p : paths) snap[p] = readNow(p);
  return snap;
}

std::vector<std::string> diff(const Snapshot& snap) {
  std::vector<std::string> changed;
  for (const auto& [path, old] : snap) {
    auto now = readNow(path);
    if (old.has_value() != now.has_value() ||
        (old && protocol::Sha256(*old) != protocol::Sha256(*now)))
      changed.push_back(path);
  }
  std::sort(changed.begin(), changed.end());
  return changed;
}

void restore(const Snapshot& snap, const Logf& logf) {
  for (const std::string& path : diff(snap)) {
    const std::optional<std::string>& old = snap.at(path);
    core::Result<> r;
    if (old) {
      std::error_code ec;
      auto perms = std::filesystem::status(core::ToPath(path), ec).permissions();
      uint32_t mode = ec || perms == std::filesystem::perms::unknown
                          ? 0644
                          : static_cast<uint32_t>(perms & std::filesystem::perms::all);
      r = core::writeFileAtomic(path, *old, mode);
    } else {
      std::error_code ec;
      if (!std::filesystem::remove(core::ToPath(path), ec) && ec)
        r = core::Fail(core::PathError("remove", path, core::Error(ec.message())));
    }
    if (!r)
      logf(core::Sprintf("quilo update: не удалось вернуть %s: %v", path, r.error()));
    else
      logf(core::Sprintf("quilo update: %s возвращён как до обновления", path));
  }
}

void prune(const Options& o, const std::string& keep) {
  std::error_code ec;
  std::filesystem::path dir = core::ToPath(core::JoinPath(o.StateDir, "pkgs"));
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code ignored;
    if (e.is_directory(ignored) && core::PathString(e.path().filename()) != keep)
      std::filesystem::remove_all(e.path(), ignored);
  }
}

core::Result<std::string> rollbackPackage(const Options& o, const core::Context& ctx,
                                          const release::Source& src, state& st,
                                          const std::string& format) {
  if (auto it = st.Packages.find(o.Current); it != st.Packages.end() &&
                                             it->second.File.Format == format &&
                                             release::VerifyFile(it->second.Path, it->second.File))
    return it->second.Path;
  auto m = src.Manifest(ctx, o.Current);
  if (!m) return core::Fail(m.error());
  auto file = m->Release.File(o.OS, o.Arch, format);
  if (!file) return core::Fail(core::Errorf("в выпуске %s нет пакета %s", o.Current, format));
  std::string path = packagePath(o, o.Current, *file);
  if (auto r = src.Download(ctx, path, *file); !r) return core::Fail(r.error());
  st.Packages[o.Current] = cachedPkg{path, *file};
  return path;
}

core::Result<DoctorReport> doctor(const Options& o, const core::Context& ctx) {
  ExecResult ran = o.Exec(ctx.WithTimeout(kDoctorLimit), o.Bin, {"doctor", "-json"});
  DoctorReport report;
  if (auto r = core::json::DecodeInto(core::TrimSpace(ran.Out), report); !r) {
    if (ran.Err) return core::Fail(core::Errorf("%s doctor -json: %v", o.Bin, *ran.Err));
    return core::Fail(core::Errorf("%s doctor -json: %v", o.Bin, r.error()));
  }
  return report;
}

std::string verify(const Options& o, const core::Context& ctx, const std::string& target,
                   const Snapshot& snap, const std::string& setupBefore,
                   const std::vector<DoctorFinding>& baseline) {
  ExecResult v = o.Exec(ctx.WithTimeout(kVersionLimit), o.Bin, {"version"});
  if (v.Err) return core::Sprintf("новый quilo не запускается: %v", *v.Err);
  std::string printed = versionOut(v.Out);
  if (!sameVersion(printed, target))
    return core::Sprintf("после установки quilo version — %q, ожидалась %s", printed, target);
  if (auto changed = diff(snap); !changed.empty())
    return "пакет изменил файлы входа: " + join(changed, ", ");
  if (o.SetupState) {
    if (std::string now = o.SetupState(); now != setupBefore)
      return core::Sprintf("пакет изменил настройку входа: было %s, стало %s", setupBefore, now);
  }
  if (o.ModulePath && o.CheckModule) {
    std::string module = o.ModulePath();
    if (module.empty()) return "после установки нет модуля входа";
    if (auto r = o.CheckModule(module); !r)
      return core::Sprintf("модуль входа %s: %v", module, r.error());
  }
  auto report = doctor(o, ctx);
  if (!report) return core::Sprintf("doctor новой версии: %v", report.error());
  if (!report->Version.empty() && !sameVersion(report->Version, target))
    return core::Sprintf("doctor новой версии сообщил версию %s", report->Version);
  std::vector<std::string> fresh;
  for (const DoctorFinding& f : report->Failures) {
    bool known = std::any_of(baseline.begin(), baseline.end(),
                             [&](const DoctorFinding& b) { return b.Key == f.Key; });
    if (!known) fresh.push_back(f.Text);
  }
  if (!fresh.empty()) return "doctor: " + join(fresh, "; ");
  return "";
}

Ran rollback(const Options& o, const core::Context& ctx, const Snapshot& snap,
             const std::string& rollbackPkg, const std::string& reason, Result res) {
  o.Logf(core::Sprintf("quilo update: %s — возвращаю %s", reason, o.Current));
  restore(snap, o.Logf);
  res.State = "rolled_back";
  res.Error = reason;
  if (auto r = o.Installer->Install(ctx, rollbackPkg); !r) {
    res.Error += core::Sprintf("; откат не удался: %v", r.error());
    return {res, core::Errorf("откат на %s не удался: %w", o.Current, r.error())};
  }
  restore(snap, o.Logf);
  ExecResult v = o.Exec(ctx.WithTimeout(kVersionLimit), o.Bin, {"version"});
  std::string printed = versionOut(v.Out);
  if (!v.Err && sameVersion(printed, o.Current)) return {res, std::nullopt};
  res.Error += core::Sprintf("; после отката quilo version — %q", printed);
  return {res, core::Errorf("после отката версия %q, ожидалась %s", printed, o.Current)};
}

}  // namespace quilo::update
