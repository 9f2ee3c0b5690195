// The stand-in of the service control manager, both for programs that manage services
// (create, configure, start, stop, query, delete) and for the service process itself (status
// reports, the stop request, "was I started as a service").
//
// A service is registered as the registry key SYSTEM\CurrentControlSet\Services\NAME with
// ImagePath (REG_EXPAND_SZ, the command line), DisplayName, Description, Type, Start,
// ErrorControl, ObjectName and, once set, FailureActions (REG_SZ in the `sc failure` spelling,
// "reset=86400 actions=restart/2000/restart/5000/restart/30000"). Its run state is the file
// services/NAME.json: {"state": N, "pid": P, "exit_code": E} with the SCM numbers, plus the
// supervisor's process id and the accepted controls.
//
// StartService launches a detached supervisor (the `winsim supervise NAME` process, found as
// $QUILO_WINSIM, else `winsim` beside the running program, else on the PATH). It runs the
// command line split by the Windows quoting rules, with QUILO_SCM_SERVICE=NAME in the
// environment and standard output and error appended to services/NAME.log, and waits for it.
// A stop request is SIGTERM to the supervisor, which passes it to the service. A service that
// ends without a stop request with a non-zero exit status or by a signal is restarted as its
// failure actions say. A service marked for deletion loses its key once it is stopped.
//
//   winsim::ServiceConfig cfg;
//   cfg.image_path = "\"/opt/quilo/quilo\" service";
//   winsim::CreateService("QuiloID", cfg);
//   winsim::StartService("QuiloID");
//   auto st = winsim::QueryServiceStatus("QuiloID");   // st->state == kRunning once reported
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/error.h"

namespace winsim {

inline constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
// The environment variable that tells a process it was started by the service manager.
inline constexpr std::string_view kServiceEnv = "QUILO_SCM_SERVICE";

enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};
// "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING".
std::string_view StateName(ServiceState state);

// Service control codes and accepted-control bits, as the Windows SERVICE_CONTROL_* and
// SERVICE_ACCEPT_* numbers.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;

inline constexpr uint32_t kServiceOwnProcess = 16;  // SERVICE_WIN32_OWN_PROCESS
inline constexpr uint32_t kStartAuto = 2;
inline constexpr uint32_t kStartDemand = 3;
inline constexpr uint32_t kStartDisabled = 4;

// The registration of a service (the values of its key).
struct ServiceConfig {
  std::string image_path;  // the command line, quoted by the Windows rules
  std::string display_name;
  std::string description;
  uint32_t type = kServiceOwnProcess;
  uint32_t start = kStartDemand;
  uint32_t error_control = 1;  // 0 ignore, 1 normal, 2 severe, 3 critical
  std::string object_name = "LocalSystem";
};

// What a query reports (SERVICE_STATUS_PROCESS). pid is the service process, 0 when stopped.
struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t controls_accepted = 0;
  uint32_t exit_code = 0;  // Win32 exit code (1067 after a crash)
  uint32_t pid = 0;
};

// One recovery action: kNone or kRestart, after delay.
struct FailureAction {
  enum class Kind { kNone, kRestart } kind = Kind::kNone;
  std::chrono::milliseconds delay{0};
  bool operator==(const FailureAction&) const = default;
};

// The failure actions: the nth failure since the last reset takes the nth action (the last one
// for all later failures); the failure count returns to zero after reset seconds without one.
struct FailureActions {
  std::chrono::seconds reset{0};
  std::vector<FailureAction> actions;
  bool operator==(const FailureActions&) const = default;

  // "reset=86400 actions=restart/2000/restart/5000/restart/30000"; "none" for kNone.
  std::string Format() const;
  // Reads that spelling ("reset=N actions=A/D/A/D..."; an action is restart, none or "").
  // kErrorInvalidParameter with the reason for anything else.
  static Result<FailureActions> Parse(std::string_view text);
};

// Client side. A missing service is kErrorServiceDoesNotExist (1060).

// kErrorServiceExists when the name is taken, kErrorServiceMarkedForDelete when the service of
// that name is marked for deletion and still runs.
Result<void> CreateService(std::string_view name, const ServiceConfig& config);
// Succeeds when the service is installed (OpenService).
Result<void> OpenService(std::string_view name);
Result<ServiceConfig> QueryServiceConfig(std::string_view name);
// Replaces the registration (ChangeServiceConfig with every field).
Result<void> ChangeServiceConfig(std::string_view name, const ServiceConfig& config);
Result<void> SetFailureActions(std::string_view name, const FailureActions& actions);
// No actions set: an empty record.
Result<FailureActions> QueryFailureActions(std::string_view name);
// The run state; a state file whose processes no longer live reads as stopped.
Result<ServiceStatus> QueryServiceStatus(std::string_view name);

// Starts the service and returns once its process runs (state start pending or later).
// Errors: kErrorServiceAlreadyRunning, kErrorServiceDisabled, kErrorServiceMarkedForDelete,
// kErrorFileNotFound when the program of the command line cannot be run.
Result<void> StartService(std::string_view name);

// ControlService: kControlStop asks the service to stop and returns the status it has then
// (kErrorServiceNotActive when it is not running; kErrorServiceCannotAcceptControl when its
// accepted controls exclude stop); kControlInterrogate returns the status. Other codes:
// kErrorInvalidParameter.
Result<ServiceStatus> ControlService(std::string_view name, uint32_t control);

// Marks the service for deletion: the key goes at once when it is stopped, else when it
// stops. kErrorServiceMarkedForDelete when already marked.
Result<void> DeleteService(std::string_view name);

// Waits until the service reports state, or timeout passes (kErrorTimeout), polling its state.
Result<ServiceStatus> WaitServiceState(std::string_view name, ServiceState state,
                                       std::chrono::milliseconds timeout);

// Service side.

// The name this process was started under by the service manager ($QUILO_SCM_SERVICE), or
// empty when it was not started as a service.
std::string StartedServiceName();

// Reports the service's status (SetServiceStatus): writes the state file with this process
// as the service process.
Result<void> ReportServiceStatus(std::string_view name, const ServiceStatus& status);

// The stop requests of the service manager, which reach the service as SIGTERM. Install
// replaces the process's SIGTERM action by one that queues a request (a process has one
// such source; a second Install fails with kErrorAlreadyExists while the first lives); the
// default action returns when the object goes.
class ServiceControls {
 public:
  static Result<ServiceControls> Install();
  ServiceControls() = default;
  ~ServiceControls();
  ServiceControls(ServiceControls&& o) noexcept;
  ServiceControls& operator=(ServiceControls&& o) noexcept;
  ServiceControls(const ServiceControls&) = delete;
  ServiceControls& operator=(const ServiceControls&) = delete;

  // A descriptor that becomes readable when a request is queued (for poll).
  int Fd() const { return read_fd_; }
  // The next request (kControlStop), waiting at most timeout (negative: without limit);
  // kErrorWaitTimeout when none came.
  Result<uint32_t> Next(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// Splits a command line by the Windows rules (CommandLineToArgvW): blanks and tabs separate
// arguments, double quotes group, 2n backslashes before a quote give n backslashes and a
// quote that groups, 2n+1 give n backslashes and a literal quote; the program name ends at
// the first blank outside quotes and takes no backslash escapes.
std::vector<std::string> SplitCommandLine(std::string_view line);

// Runs the supervisor of one service in this process until the service is stopped: the body
// of `winsim supervise NAME`. ready_fd (or -1) receives one byte once the service process
// runs, or the Win32 error number (4 bytes, little-endian) after a byte 0 when it could not
// be started; it is closed then. Returns the process exit status.
int RunSupervisor(std::string_view name, int ready_fd);

}  // namespace winsim
