// The update command's pieces that the service and the tests reach: the logger of update
// runs, the update copy of the program, the detached start of an unattended update, and the
// service's update loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "agent/config.h"
#include "core/context.h"
#include "core/error.h"
#include "protocol/release.h"
#include "update/update.h"

namespace quilo::cmd {

// What -bin said: the installed program, when this process runs from the update copy.
struct updateSetting {
  std::string bin;
};

// The logger of update runs: unattended (started by the service) or an administrator's.
update::Logf updateLog(bool unattended);

// Copies the running program to quilo-update.exe in the update directory.
core::Result<std::string> helperCopy();
// Starts `update auto` from the update copy, detached; does not wait.
core::Result<> spawnUpdate(const std::string& configPath);

// The logon-integration functions of the engine's options: the description of the logon
// setup, the registered module and the check of its file.
void platformUpdateOptions(update::Options& o);

// Whether the service's update loop starts an unattended update now.
bool updateWanted(const std::optional<protocol::UpdatePolicy>& policy, std::string_view running,
                  int64_t now);

struct updateLoopTiming {
  std::chrono::steady_clock::duration first = std::chrono::minutes(2);
  std::chrono::steady_clock::duration period = std::chrono::minutes(15);
  std::function<core::Result<>(const std::string& configPath)> spawn = spawnUpdate;
  std::function<void()> afterPass;  // for tests: called when a pass has ended
};

// The service's update loop: after `first`, one pass at once and then one every `period`,
// until ctx ends. A pass starts the unattended update when the portal's policy asks for it.
void updateLoop(const core::Context& ctx, const std::string& configPath,
                const std::function<void(const std::string&)>& logf,
                const updateLoopTiming& timing = {});

}  // namespace quilo::cmd
