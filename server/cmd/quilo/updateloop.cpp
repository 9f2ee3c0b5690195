// The service's update loop: it installs nothing itself; when the portal's update policy asks
// for a version other than the running one, inside the maintenance window and after the
// rollout time, it starts the unattended update command detached and goes on. A second update
// started while one runs is refused by the copy step and the engine's lock.
#include "agent/bundle.h"
#include "core/format.h"
#include "quilo/program.h"
#include "quilo/update_cmd.h"

namespace quilo::cmd {

bool updateWanted(const std::optional<protocol::UpdatePolicy>& policy, std::string_view running,
                  int64_t now) {
  return policy && !policy->Version.empty() && policy->Version != running &&
         protocol::Open(policy->Window, now) && now >= policy->NotBefore;
}

void updateLoop(const core::Context& ctx, const std::string& configPath,
                const std::function<void(const std::string&)>& logf,
                const updateLoopTiming& timing) {
  auto pass = [&] {
    auto config = agent::LoadConfig(configPath);
    if (!config || !config->Portal) return;
    int64_t now = unixNow();
    if (!updateWanted(update::UpdatePolicy(*config, now), kVersion, now)) return;
    if (auto r = timing.spawn(configPath); !r) logf(core::Sprintf("обновление: %v", r.error()));
  };
  if (ctx.WaitFor(timing.first)) return;
  do {
    pass();
    if (timing.afterPass) timing.afterPass();
  } while (!ctx.WaitFor(timing.period));
}

}  // namespace quilo::cmd
