// The service control manager, from both sides. Programs that manage a service connect, create
// or open it, query, start and stop it, set its recovery actions and delete it. The service
// process itself tells whether the service control manager started it and runs the service
// dispatcher: its main function gets the start arguments, a queue of change requests (stop,
// shutdown, interrogate) and a way to report its status; when it returns, the service is
// reported stopped with the exit code it returned. The Linux build works on the stand-in's
// service manager (winsim), which starts the service's command line under a supervisor.
//
//   auto scm = platform::ServiceManager::Connect();
//   auto svc = scm->Open("QuiloID");
//   if (!svc && platform::IsWinError(svc.error(), platform::kErrorServiceDoesNotExist)) ...
//   auto st = svc->Query();                    // st->State == ServiceState::Running
//
//   platform::RunServiceDispatcher("QuiloID", [](auto& args, auto& requests, auto& report) {
//     report({ServiceState::Running, kAcceptStop | kAcceptShutdown});
//     ... requests.Pop(ctx) ...
//     return 0u;                               // reported as stopped with exit code 0
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/queue.h"

namespace quilo::platform {

enum class ServiceState : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

// Control codes (SERVICE_CONTROL_*) and accepted-control bits (SERVICE_ACCEPT_*).
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;

inline constexpr uint32_t kStartAutomatic = 2;
inline constexpr uint32_t kStartManual = 3;
inline constexpr uint32_t kStartDisabled = 4;

struct ServiceStatus {
  ServiceState State = ServiceState::Stopped;
  uint32_t ControlsAccepted = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t ProcessId = 0;  // of a query; 0 when stopped
};

// The registration of an own-process service.
struct ServiceConfig {
  std::string BinaryPath;  // the whole command line
  std::string DisplayName;
  std::string Description;
  uint32_t StartType = kStartAutomatic;
  uint32_t ErrorControl = 0;  // 0 ignore, 1 normal
  std::string Account = "LocalSystem";
};

// What to do after the service ends without being asked to: restart after each delay in
// turn (the last for every later failure); the failure count resets after ResetPeriod without
// failures.
struct RecoveryActions {
  std::chrono::seconds ResetPeriod{0};
  std::vector<std::chrono::milliseconds> RestartDelays;
  bool operator==(const RecoveryActions&) const = default;
};

// An open service. Move-only.
class Service {
 public:
  Service();
  ~Service();
  Service(Service&&) noexcept;
  Service& operator=(Service&&) noexcept;

  const std::string& Name() const { return name_; }
  core::Result<ServiceStatus> Query() const;
  core::Result<ServiceConfig> Config() const;
  core::Result<RecoveryActions> Recovery() const;
  core::Result<void> Start();
  // kControlStop or kControlInterrogate; the status the service has then (without ProcessId).
  core::Result<ServiceStatus> Control(uint32_t control);
  core::Result<void> SetRecovery(const RecoveryActions& actions);
  // Marks the service for deletion; it goes once it has stopped.
  core::Result<void> Delete();

 private:
  friend class ServiceManager;
  struct Handle;
  std::string name_;
  std::unique_ptr<Handle> h_;
};

// A connection to the service control manager. Move-only.
class ServiceManager {
 public:
  static core::Result<ServiceManager> Connect();
  ServiceManager();
  ~ServiceManager();
  ServiceManager(ServiceManager&&) noexcept;
  ServiceManager& operator=(ServiceManager&&) noexcept;

  // kErrorServiceExists when the name is taken.
  core::Result<Service> Create(std::string_view name, const ServiceConfig& config);
  // kErrorServiceDoesNotExist when it is not installed. Opened with every right the process has
  // (a process that is not elevated may still query).
  core::Result<Service> Open(std::string_view name);

 private:
  struct Handle;
  std::unique_ptr<Handle> h_;
};

// The service side.

// True when the service control manager started this process.
core::Result<bool> IsWindowsService();

// A change request as the handler of the dispatcher received it, with the status last
// reported (what an interrogation answers).
struct ChangeRequest {
  uint32_t Cmd = 0;
  ServiceStatus CurrentStatus;
};

// The service's main function: start arguments (the service name first), the change
// requests, the status reporter; returns the exit code. The requests queue has room for every
// request the service manager sends while the service runs.
using ServiceMain = std::function<uint32_t(
    const std::vector<std::string>& args, core::Queue<ChangeRequest>& requests,
    const std::function<void(const ServiceStatus&)>& report)>;

// Runs the service dispatcher for the service name until main has returned and the service is
// reported stopped. Fails (kErrorFailedServiceControllerConnect) when the process was not
// started as a service. One dispatcher a process.
core::Result<void> RunServiceDispatcher(std::string_view name, const ServiceMain& main);

}  // namespace quilo::platform
