// Whether the service runs, asked of the service control manager (setup and doctor).
#include "platform/services.h"
#include "quilo/program.h"

namespace quilo::cmd {

core::Result<platform::ServiceState> serviceState() {
  auto scm = platform::ServiceManager::Connect();
  if (!scm) return core::Fail(scm.error());
  auto svc = scm->Open(kServiceName);
  if (!svc) return core::Fail("служба «Quilo ID» не установлена");
  auto st = svc->Query();
  if (!st) return core::Fail(st.error());
  return st->State;
}

core::Result<bool> serviceRunning() {
  auto st = serviceState();
  if (!st) return core::Fail(st.error());
  return *st == platform::ServiceState::Running;
}

}  // namespace quilo::cmd
