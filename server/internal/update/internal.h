// The engine's internals, shared by its source files and its tests: the state file, the lock,
// the snapshot of protected files, and the steps of verification and rollback.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "update/update.h"

namespace quilo::update {

// A rolled-back version.
struct attempt {
  int64_t Count = 0;
  int64_t Last = 0;
  std::string State;
  std::string Error;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("count", s.Count);
    f("last", s.Last);
    f("state", s.State);
    f("error", s.Error, core::json::omitempty);
  }
};

// A verified package kept for a rollback.
struct cachedPkg {
  std::string Path;
  protocol::ReleaseFile File;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("path", s.Path);
    f("file", s.File);
  }
};

// state.json.
struct state {
  int64_t ManifestSeq = 0;
  std::map<std::string, attempt> Attempts;
  std::optional<protocol::UpdateReport> Pending;
  std::optional<protocol::UpdateReport> Last;
  std::map<std::string, cachedPkg> Packages;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("manifest_seq", s.ManifestSeq);
    f("attempts", s.Attempts, core::json::omitempty);
    f("pending", s.Pending, core::json::omitempty);
    f("last", s.Last, core::json::omitempty);
    f("packages", s.Packages, core::json::omitempty);
  }
};

std::string statePath(const std::string& stateDir);
// The machine-wide update lock: held while the returned file is open.
core::Result<core::LockedFile> lock(const std::string& stateDir);
core::Result<state> load(const std::string& stateDir);
core::Result<> save(const std::string& stateDir, const state& st);
void defaults(Options& o);

// Contents of protected files; nullopt marks a file that was missing or unreadable.
using Snapshot = std::map<std::string, std::optional<std::string>>;
Snapshot snapshot(const std::vector<std::string>& paths);
std::vector<std::string> diff(const Snapshot& snap);
void restore(const Snapshot& snap, const Logf& logf);

// The parts with sep between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

std::string versionOut(std::string_view output);
bool sameVersion(std::string_view a, std::string_view b);

// The steps that run the installed program or the installer, over the options.
core::Result<std::string> rollbackPackage(const Options& o, const core::Context& ctx,
                                          const release::Source& src, state& st,
                                          const std::string& format);
core::Result<DoctorReport> doctor(const Options& o, const core::Context& ctx);
std::string verify(const Options& o, const core::Context& ctx, const std::string& target,
                   const Snapshot& snap, const std::string& setupBefore,
                   const std::vector<DoctorFinding>& baseline);
Ran rollback(const Options& o, const core::Context& ctx, const Snapshot& snap,
             const std::string& rollbackPkg, const std::string& reason, Result res);
void prune(const Options& o, const std::string& keep);

// "pkgs/<version>/<last element of path>" under the state directory.
std::string packagePath(const Options& o, const std::string& version,
                        const protocol::ReleaseFile& file);

}  // namespace quilo::update
