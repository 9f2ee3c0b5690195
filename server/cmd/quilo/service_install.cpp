// Installing and removing the service QuiloID: its registration with the service control
// manager, its recovery actions and its event log source.
#include "agent/config.h"
#include "core/format.h"
#include "platform/eventlog.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/winerror.h"
#include "quilo/program.h"
#include "quilo/service.h"
#include "winlogon/registry_setup.h"

namespace quilo::cmd {
namespace {

using namespace std::chrono_literals;

// After a failure: restart after 2 s, then 5 s, then 30 s for every later one; the count
// starts again after a day without failure.
const platform::RecoveryActions kRecovery{std::chrono::seconds(86400), {2000ms, 5000ms, 30000ms}};

}  // namespace

std::vector<std::string> serviceArgs(const std::string& configPath) {
  if (configPath == agent::Locations::Default().defaultConfigPath) return {"service"};
  return {"-config", configPath, "service"};
}

core::Result<> installService(const std::string& configPath) {
  if (!platform::IsElevated()) return core::Fail("нужна консоль администратора");
  auto scm = platform::ServiceManager::Connect();
  if (!scm) return core::Fail(scm.error());
  if (auto existing = scm->Open(kServiceName)) return core::Fail("служба уже установлена");
  platform::ServiceConfig reg;
  reg.BinaryPath = platform::CommandLine(selfPath(), serviceArgs(configPath));
  reg.DisplayName = kServiceDisplayName;
  reg.Description = kServiceDescription;
  reg.StartType = platform::kStartAutomatic;
  reg.ErrorControl = 0;
  reg.Account = "LocalSystem";
  auto svc = scm->Create(kServiceName, reg);
  if (!svc) return core::Fail(svc.error());
  (void)svc->SetRecovery(kRecovery);
  (void)platform::InstallEventSource(kEventSource, kEventMessageFile, kEventTypesSupported);
  return svc->Start();
}

core::Result<> uninstallService() {
  if (!platform::IsElevated()) return core::Fail("нужна консоль администратора");
  if (winlogon::ReadSetup().TileOn)
    return core::Fail("сначала quilo setup --rollback: без службы вход через Quilo ID невозможен");
  auto scm = platform::ServiceManager::Connect();
  if (!scm) return core::Fail(scm.error());
  auto svc = scm->Open(kServiceName);
  if (!svc) return core::Fail(svc.error());
  (void)svc->Control(platform::kControlStop);
  (void)platform::RemoveEventSource(kEventSource);
  return svc->Delete();
}

core::Result<> setRecovery() {
  auto scm = platform::ServiceManager::Connect();
  if (!scm) return core::Fail(scm.error());
  auto svc = scm->Open(kServiceName);
  if (!svc) return core::Fail(svc.error());
  return svc->SetRecovery(kRecovery);
}

}  // namespace quilo::cmd
