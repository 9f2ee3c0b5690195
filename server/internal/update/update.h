// The update engine: decides whether the agent may update itself now and, if so, carries the
// update through. It picks the target release (the portal's policy, or the administrator's
// request), applies the rollout rules and the history of earlier attempts, secures a package
// of the running version for a rollback, downloads and verifies the new package, runs the
// installed program's self-diagnosis before and after, installs, and rolls back when anything
// about the new version is wrong. A small state file in the state directory keeps the release
// sequence number seen, the rolled-back versions, the cached packages and the reports for the
// portal; one run at a time per machine, by a lock file taken without waiting.
//
//   update::Options o;
//   o.Current = "1.4.2"; o.StateDir = dataDir + "/update"; o.Bin = installedQuilo;
//   o.Policy = update::UpdatePolicy(config); o.Installer = update::MSIInstaller();
//   auto ran = update::Run(ctx, o);
//   // ran.result.State: "ok", "failed", "rolled_back", "skipped" or "up-to-date";
//   // ran.error: the run did not take place, or left the machine in a doubtful state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "core/context.h"
#include "core/error.h"
#include "protocol/release.h"
#include "release/release.h"
#include "setup/report.h"

namespace quilo::update {

// The error of a second run while one holds the lock.
extern const core::Error ErrBusy;  // "обновление агента уже выполняется"

// Receives one finished line of progress.
using Logf = std::function<void(const std::string&)>;

// How packages are installed.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual std::string Format() const = 0;
  virtual core::Result<> Install(const core::Context& ctx, const std::string& packagePath) = 0;
};

// The Windows Installer: msiexec from the search path, silent, verbose log beside the package.
std::shared_ptr<Installer> MSIInstaller();

// The telling lines of an installer log (UTF-16 with byte-order mark, or 8-bit text), at most
// 600 bytes; empty when the log cannot be read.
std::string msiLogTail(const std::string& logPath);

// Runs a program to completion: its standard output, or the reason it failed.
struct ExecResult {
  std::string Out;
  std::optional<core::Error> Err;  // could not start, failed exit status, or time limit
};
using Exec = std::function<ExecResult(const core::Context& ctx, const std::string& program,
                                      const std::vector<std::string>& args)>;

struct Options {
  std::string Current;                           // version of the running program
  std::optional<protocol::UpdatePolicy> Policy;  // the portal's update policy
  bool Manual = false;   // an administrator's request: no policy gates, no attempt limits
  std::string Version;   // requested version; empty: the latest (manual) or the policy's
  std::string Source;    // repository base URL; empty: the policy's, then the default
  std::string StateDir;  // state file, lock and package cache
  std::string Bin;       // the installed program that the package replaces
  std::shared_ptr<update::Installer> Installer;  // null when the installation is unknown
  std::vector<std::string> LoginFiles;           // files an update must not change
  std::function<std::string()> SetupState;       // the logon integration's state, one line
  std::function<std::string()> ModulePath;       // the registered module; "" for none
  std::function<int64_t()> Now;                  // Unix seconds
  update::Logf Logf;                             // progress
  update::Exec Exec;
  std::function<core::Result<release::Source>(std::string_view base)> NewSource;
  std::function<core::Result<>(const std::string& path)> CheckModule;
  std::string OS;  // of the packages to pick
  std::string Arch;
};

struct Result {
  std::string State;  // "ok", "failed", "rolled_back", "skipped" or "up-to-date"
  std::string From;
  std::string To;
  std::string Error;

  // The portal's report of an "ok", "failed" or "rolled_back" outcome at now.
  std::optional<protocol::UpdateReport> Report(int64_t now) const;
};

struct Ran {
  update::Result result;
  std::optional<core::Error> error;
};

// One run of the engine.
Ran Run(const core::Context& ctx, Options opts);

// The pending report of the state file (read without the lock); nullopt on any read error.
std::optional<protocol::UpdateReport> TakePending(const std::string& stateDir);

// Clears the pending report, under the lock, when it still equals report.
core::Result<> Delivered(const std::string& stateDir, const protocol::UpdateReport& report);

// The update section of the cached portal bundle; nullopt without one.
std::optional<protocol::UpdatePolicy> UpdatePolicy(agent::Config& config, int64_t now);

// Sends an update report to the portal.
core::Result<> ReportUpdate(const core::Context& ctx, const agent::Config& config,
                            const protocol::UpdateReport& report);

// What `doctor -json` reports.
using DoctorFinding = setup::Finding;
using DoctorReport = setup::Report;

}  // namespace quilo::update
