// The service-manager port over the stand-in (winsim): the client calls go to its service
// manager, and the service side takes its stop requests from SIGTERM, which the supervisor
// sends, and reports its states through the stand-in's status file.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/strings.h"
#include "platform/services.h"
#include "platform/winerror.h"
#include "winsim/services.h"

namespace quilo::platform {
namespace {

core::Error fail(const winsim::Error& e) { return WinFailureMessage(e.message, e.code); }

// The state crosses as its number, so both enums must number the states alike. fromWinsim relies
// on the same in the other direction.
winsim::ServiceStatus toWinsim(const ServiceStatus& s) {
  return {static_cast<winsim::ServiceState>(s.State), s.ControlsAccepted, s.Win32ExitCode,
          s.ProcessId};
}

ServiceStatus fromWinsim(const winsim::ServiceStatus& s) {
  return {static_cast<ServiceState>(s.state), s.controls_accepted, s.exit_code, s.pid};
}

}  // namespace

// There is no system handle to hold here: a Service is only its name, and h_ stays null. The empty
// types still have to be defined, so that the unique_ptr members can be destroyed and moved.
struct Service::Handle {};
struct ServiceManager::Handle {};

Service::Service() = default;
Service::~Service() = default;
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;
ServiceManager::ServiceManager() = default;
ServiceManager::~ServiceManager() = default;
ServiceManager::ServiceManager(ServiceManager&&) noexcept = default;
ServiceManager& ServiceManager::operator=(ServiceManager&&) noexcept = default;

core::Result<ServiceManager> ServiceManager::Connect() { return ServiceManager(); }

core::Result<Service> ServiceManager::Create(std::string_view name, const ServiceConfig& config) {
  winsim::ServiceConfig c;
  c.image_path = config.BinaryPath;
  c.display_name = config.DisplayName;
  c.description = config.Description;
  c.start = config.StartType;
  c.error_control = config.ErrorControl;
  c.object_name = config.Account;
  if (auto r = winsim::CreateService(name, c); !r) return core::Fail(fail(r.error()));
  // The object is built only after the registration succeeded. A name already taken leaves through
  // the error above.
  Service s;
  s.name_ = std::string(name);
  return s;
}

core::Result<Service> ServiceManager::Open(std::string_view name) {
  if (auto r = winsim::OpenService(name); !r) return core::Fail(fail(r.error()));
  Service s;
  s.name_ = std::string(name);
  return s;
}

core::Result<ServiceStatus> Service::Query() const {
  auto s = winsim::QueryServiceStatus(name_);
  if (!s) return core::Fail(fail(s.error()));
  return fromWinsim(*s);
}

core::Result<ServiceConfig> Service::Config() const {
  auto c = winsim::QueryServiceConfig(name_);
  if (!c) return core::Fail(fail(c.error()));
  return ServiceConfig{c->image_path, c->display_name,  c->description,
                       c->start,      c->error_control, c->object_name};
}

// Only restart actions have a place in RecoveryActions. Actions of other kinds are left out, and
// the order of the restarts is kept.
core::Result<RecoveryActions> Service::Recovery() const {
  auto fa = winsim::QueryFailureActions(name_);
  if (!fa) return core::Fail(fail(fa.error()));
  RecoveryActions r;
  r.ResetPeriod = fa->reset;
  for (const auto& a : fa->actions)
    if (a.kind == winsim::FailureAction::Kind::kRestart) r.RestartDelays.push_back(a.delay);
  return r;
}

core::Result<void> Service::Start() {
  if (auto r = winsim::StartService(name_); !r) return core::Fail(fail(r.error()));
  return {};
}

core::Result<ServiceStatus> Service::Control(uint32_t control) {
  auto s = winsim::ControlService(name_, control);
  if (!s) return core::Fail(fail(s.error()));
  ServiceStatus st = fromWinsim(*s);
  // Cleared to keep the promise of the header, as the Win32 ControlService does not give a process
  // id either.
  st.ProcessId = 0;
  return st;
}

core::Result<void> Service::SetRecovery(const RecoveryActions& actions) {
  winsim::FailureActions fa;
  fa.reset = actions.ResetPeriod;
  for (auto d : actions.RestartDelays)
    fa.actions.push_back({winsim::FailureAction::Kind::kRestart, d});
  if (auto r = winsim::SetFailureActions(name_, fa); !r) return core::Fail(fail(r.error()));
  return {};
}

core::Result<void> Service::Delete() {
  if (auto r = winsim::DeleteService(name_); !r) return core::Fail(fail(r.error()));
  return {};
}

core::Result<bool> IsWindowsService() { return !winsim::StartedServiceName().empty(); }

core::Result<void> RunServiceDispatcher(std::string_view name, const ServiceMain& main) {
  std::string started = winsim::StartedServiceName();
  // Both a process not started as a service and one started under another name get the error
  // Windows gives outside a service. Case is ignored in the comparison.
  if (started.empty() || !core::EqualFold(started, name))
    return core::Fail(
        WinFailure("StartServiceCtrlDispatcher", kErrorFailedServiceControllerConnect));
  // Set up before the first status is reported and before the handler thread exists, because that
  // thread waits on its descriptor from the start.
  auto controls = winsim::ServiceControls::Install();
  if (!controls) return core::Fail(fail(controls.error()));
  // The handler thread polls without a timeout, so it needs a second descriptor to be woken by
  // when main has returned.
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return core::Fail(WinFailure("StartServiceCtrlDispatcher", 31));

  // The handler thread uses the queue, the mutex and the status by reference, so they must live
  // until it is joined.
  core::Queue<ChangeRequest> requests(64);
  std::mutex mu;
  ServiceStatus current{ServiceState::StartPending, 0, 0, 0};
  // One lock covers both the copy in current and the report, so the two cannot end up in a
  // different order when several threads report.
  auto report = [&](const ServiceStatus& s) {
    std::lock_guard lock(mu);
    current = s;
    (void)winsim::ReportServiceStatus(started, toWinsim(s));
  };
  report(current);
  // The handler: each SIGTERM of the supervisor becomes a stop request.
  std::thread handler([&] {
    for (;;) {
      pollfd p[2] = {{controls->Fd(), POLLIN, 0}, {wake, POLLIN, 0}};
      // An interrupted poll is simply repeated. The results in p mean nothing after a failure.
      if (::poll(p, 2, -1) < 0) continue;
      // Looked at before the controls: once main has returned nobody reads the queue, so a request
      // arriving together with the wake-up is dropped.
      if (p[1].revents) return;
      // poll has already done the waiting, so this one must not block. If nothing is there after
      // all, the thread goes back to poll.
      auto c = controls->Next(std::chrono::milliseconds(0));
      if (!c) continue;
      // Taken so that the request carries a whole status, the last one reported, while main may be
      // reporting a new one.
      std::lock_guard lock(mu);
      requests.Push(ChangeRequest{*c, current});
    }
  });
  // Runs on the calling thread, with the service name as the only argument.
  uint32_t code = main({started}, requests, report);
  report(ServiceStatus{ServiceState::Stopped, 0, code, 0});
  // Adding 1 to the eventfd's counter makes it readable and ends the handler's poll. The join
  // comes before the close, since the thread uses the descriptor until it returns.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  handler.join();
  ::close(wake);
  return {};
}

}  // namespace quilo::platform
