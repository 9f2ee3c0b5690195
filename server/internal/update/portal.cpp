// The two agent operations that connect updates with the portal: the update policy of the
// cached bundle, and the report of an update attempt.
#include "agent/portal.h"

#include "agent/bundle.h"
#include "update/update.h"

namespace quilo::update {

std::optional<protocol::UpdatePolicy> UpdatePolicy(agent::Config& config, int64_t now) {
  auto st = agent::LoadPortalState(config, now);
  if (!st || !*st) return std::nullopt;
  return (*st)->Bundle.Update;
}

core::Result<> ReportUpdate(const core::Context& ctx, const agent::Config& config,
                            const protocol::UpdateReport& report) {
  if (!config.Portal) return core::Fail("сервер не подключён к порталу");
  agent::portalHTTP http = agent::newPortalHTTP(config.Portal->URL);
  return http.do_<protocol::UpdateReport, int>(ctx, "POST", "/v1/agent/update",
                                               config.Portal->ServerToken, &report, nullptr);
}

}  // namespace quilo::update
