// The service-manager port over the Win32 service functions. The dispatcher's ServiceMain has
// no context argument, so the one dispatcher of the process keeps its state in a variable of
// this file while it runs.
#include "platform/os_win32.h"
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <mutex>

#include "core/strings.h"
#include "platform/services.h"
#include "platform/winerror.h"

namespace quilo::platform {
namespace {

using win32::Narrow;
using win32::UniqueServiceHandle;
using win32::Wide;

// Reads the thread's last error, so it belongs directly after the failed call; another Win32 call
// in between could replace the code.
core::Error lastError(std::string_view op, std::string_view name) {
  return WinFailure(std::string(op) + " " + std::string(name), GetLastError());
}

// SERVICE_STATUS has no process id, hence the 0. Query uses a different call to get one.
ServiceStatus fromStatus(const SERVICE_STATUS& s) {
  return {static_cast<ServiceState>(s.dwCurrentState), s.dwControlsAccepted, s.dwWin32ExitCode, 0};
}

// The rights a service is opened with: all a manager needs, or, for a process that may not
// have them, those for querying.
constexpr DWORD kFullRights = SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_START |
                              SERVICE_STOP | SERVICE_INTERROGATE | SERVICE_CHANGE_CONFIG | DELETE;
// A handle opened with these rights answers Query and Config, while Start, SetRecovery and Delete
// on it fail with an access error from Windows.
constexpr DWORD kQueryRights = SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_INTERROGATE;

// A buffer for the QueryServiceConfig* calls, sized by a first call.
template <class F>
core::Result<std::vector<unsigned char>> sizedQuery(F&& call, std::string_view op,
                                                    std::string_view name) {
  // The first call offers no room and is expected to fail with ERROR_INSUFFICIENT_BUFFER, leaving
  // the needed size in need. Any other failure is a real one.
  DWORD need = 0;
  if (!call(nullptr, 0, &need) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return core::Fail(lastError(op, name));
  // At least one byte, so that data() is not null in the second call even if no size was given. If
  // the configuration grows between the calls, the second one fails and the error is returned.
  std::vector<unsigned char> buf(need ? need : 1);
  if (!call(buf.data(), static_cast<DWORD>(buf.size()), &need))
    return core::Fail(lastError(op, name));
  return buf;
}

}  // namespace

// Defined before the defaulted destructors and moves below, which need the complete type. The
// handle matters beyond its use: a deleted service stays until its last handle is closed.
struct Service::Handle {
  UniqueServiceHandle h;
};
struct ServiceManager::Handle {
  UniqueServiceHandle h;
};

Service::Service() = default;
Service::~Service() = default;
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;
ServiceManager::ServiceManager() = default;
ServiceManager::~ServiceManager() = default;
ServiceManager::ServiceManager(ServiceManager&&) noexcept = default;
ServiceManager& ServiceManager::operator=(ServiceManager&&) noexcept = default;

// Asks only for the right to connect, which an ordinary process has too, so that querying works
// without elevation.
core::Result<ServiceManager> ServiceManager::Connect() {
  ServiceManager m;
  m.h_ = std::make_unique<Handle>();
  *m.h_->h.put() = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m.h_->h) return core::Fail(WinFailure("OpenSCManager", GetLastError()));
  return m;
}

core::Result<Service> ServiceManager::Create(std::string_view name, const ServiceConfig& config) {
  // Creating needs a right that querying does not, so it has a handle of its own.
  UniqueServiceHandle scm(
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm) return core::Fail(WinFailure("OpenSCManager", GetLastError()));
  // CreateServiceW gets bare pointers into these strings, so they are kept in locals until the
  // call is over.
  std::wstring wname = Wide(name), display = Wide(config.DisplayName),
               path = Wide(config.BinaryPath), account = Wide(config.Account);
  Service s;
  s.name_ = std::string(name);
  s.h_ = std::make_unique<Service::Handle>();
  *s.h_->h.put() = CreateServiceW(scm.get(), wname.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, config.StartType, config.ErrorControl,
                                  path.c_str(), nullptr, nullptr, nullptr,
                                  account.empty() ? nullptr : account.c_str(), nullptr);
  // The call returns a null handle on failure. The name is already set in s, but s is not handed
  // out in that case.
  if (!s.h_->h) return core::Fail(lastError("CreateService", name));
  // CreateServiceW has no parameter for the description, so it is set afterwards through the new
  // handle. An empty one is not written at all.
  if (!config.Description.empty()) {
    std::wstring desc = Wide(config.Description);
    SERVICE_DESCRIPTIONW d{desc.data()};
    if (!ChangeServiceConfig2W(s.h_->h.get(), SERVICE_CONFIG_DESCRIPTION, &d))
      return core::Fail(lastError("ChangeServiceConfig2", name));
  }
  return s;
}

core::Result<Service> ServiceManager::Open(std::string_view name) {
  std::wstring wname = Wide(name);
  Service s;
  s.name_ = std::string(name);
  s.h_ = std::make_unique<Service::Handle>();
  *s.h_->h.put() = OpenServiceW(h_->h.get(), wname.c_str(), kFullRights);
  // Only a denied access is worth a second try with fewer rights. Any other error, such as a
  // service that does not exist, goes to the caller unchanged.
  if (!s.h_->h && GetLastError() == ERROR_ACCESS_DENIED)
    *s.h_->h.put() = OpenServiceW(h_->h.get(), wname.c_str(), kQueryRights);
  if (!s.h_->h) return core::Fail(lastError("OpenService", name));
  return s;
}

core::Result<ServiceStatus> Service::Query() const {
  // This structure, unlike the one ControlService fills, includes the process id. Its size is
  // fixed, so no sizing call is needed.
  SERVICE_STATUS_PROCESS sp{};
  DWORD need = 0;
  if (!QueryServiceStatusEx(h_->h.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp),
                            sizeof sp, &need))
    return core::Fail(lastError("QueryServiceStatusEx", name_));
  return ServiceStatus{static_cast<ServiceState>(sp.dwCurrentState), sp.dwControlsAccepted,
                       sp.dwWin32ExitCode, sp.dwProcessId};
}

// Takes two queries, because the description is kept apart from the main configuration. If either
// fails, the whole call fails and no partial result is returned.
core::Result<ServiceConfig> Service::Config() const {
  auto cfg = sizedQuery(
      [&](void* b, DWORD n, DWORD* need) {
        return QueryServiceConfigW(h_->h.get(), static_cast<QUERY_SERVICE_CONFIGW*>(b), n, need);
      },
      "QueryServiceConfig", name_);
  if (!cfg) return core::Fail(cfg.error());
  // The string pointers in the structure point into the same buffer, so cfg has to stay alive
  // until they have been copied into c.
  auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(cfg->data());
  ServiceConfig c;
  // A null pointer becomes an empty string here, as Narrow needs text to read.
  c.BinaryPath = q->lpBinaryPathName ? Narrow(q->lpBinaryPathName) : "";
  c.DisplayName = q->lpDisplayName ? Narrow(q->lpDisplayName) : "";
  c.Account = q->lpServiceStartName ? Narrow(q->lpServiceStartName) : "";
  c.StartType = q->dwStartType;
  c.ErrorControl = q->dwErrorControl;
  auto desc = sizedQuery(
      [&](void* b, DWORD n, DWORD* need) {
        return QueryServiceConfig2W(h_->h.get(), SERVICE_CONFIG_DESCRIPTION, static_cast<BYTE*>(b),
                                    n, need);
      },
      "QueryServiceConfig2", name_);
  if (!desc) return core::Fail(desc.error());
  auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(desc->data());
  // A service without a description gives a null pointer, and then the field keeps its empty
  // default.
  if (d->lpDescription) c.Description = Narrow(d->lpDescription);
  return c;
}

core::Result<RecoveryActions> Service::Recovery() const {
  auto buf = sizedQuery(
      [&](void* b, DWORD n, DWORD* need) {
        return QueryServiceConfig2W(h_->h.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                                    static_cast<BYTE*>(b), n, need);
      },
      "QueryServiceConfig2", name_);
  if (!buf) return core::Fail(buf.error());
  // The array of actions lies in the same buffer, behind the pointer in fa, so buf must outlive
  // the loop.
  auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf->data());
  RecoveryActions r;
  // The reset period is counted in seconds, but the delays below in milliseconds.
  r.ResetPeriod = std::chrono::seconds(fa->dwResetPeriod);
  // Other actions, such as running a command or a reboot, are skipped, so the result can be
  // shorter than cActions.
  for (DWORD i = 0; i < fa->cActions; ++i)
    if (fa->lpsaActions[i].Type == SC_ACTION_RESTART)
      r.RestartDelays.push_back(std::chrono::milliseconds(fa->lpsaActions[i].Delay));
  return r;
}

core::Result<void> Service::Start() {
  // While the service control manager starts the automatic services (at boot) it locks its
  // database and refuses starts; there is no event for the lock's end, so the start is tried
  // again for a while.
  for (int attempt = 0;; ++attempt) {
    // Success means that the start was accepted. The service may still be starting, so a caller
    // that needs it running has to poll Query.
    if (StartServiceW(h_->h.get(), 0, nullptr)) return {};
    // Only the locked database is retried. Attempts run from 0 to 300 with 100 ms between them, so
    // the last error is returned after about 30 seconds of waiting.
    if (GetLastError() != ERROR_SERVICE_DATABASE_LOCKED || attempt == 300)
      return core::Fail(lastError("StartService", name_));
    Sleep(100);
  }
}

// Returns the status the service had reported when the control was delivered, so a stop request
// may well come back with StopPending or even Running.
core::Result<ServiceStatus> Service::Control(uint32_t control) {
  SERVICE_STATUS s{};
  if (!ControlService(h_->h.get(), control, &s))
    return core::Fail(lastError("ControlService", name_));
  return fromStatus(s);
}

core::Result<void> Service::SetRecovery(const RecoveryActions& actions) {
  // Owns the array that lpsaActions points to, so it must live until ChangeServiceConfig2W has
  // returned.
  std::vector<SC_ACTION> list;
  for (auto d : actions.RestartDelays)
    list.push_back(SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(d.count())});
  SERVICE_FAILURE_ACTIONSW fa{};
  // The units differ: a day is stored as 86400 here, and a delay of two seconds as 2000 in the
  // list above.
  fa.dwResetPeriod = static_cast<DWORD>(actions.ResetPeriod.count());
  fa.cActions = static_cast<DWORD>(list.size());
  fa.lpsaActions = list.empty() ? nullptr : list.data();
  if (!ChangeServiceConfig2W(h_->h.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
    return core::Fail(lastError("ChangeServiceConfig2", name_));
  return {};
}

// Only marks the service. Windows removes it when it has stopped and all handles to it are closed,
// the one in this object included.
core::Result<void> Service::Delete() {
  if (!DeleteService(h_->h.get())) return core::Fail(lastError("DeleteService", name_));
  return {};
}

core::Result<bool> IsWindowsService() {
  // A service is a child of the service control manager's process, services.exe.
  win32::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return core::Fail(WinFailure("CreateToolhelp32Snapshot", GetLastError()));
  DWORD self = GetCurrentProcessId(), parent = 0;
  std::wstring parentName;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the size is filled in beforehand.
  e.dwSize = sizeof e;
  std::vector<PROCESSENTRY32W> all;
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e))
    all.push_back(e);
  // Two passes over a saved list, since a parent may be listed before or after its child. With
  // this process listed under parent 680, the first pass finds 680 and the second the name of
  // process 680.
  for (const auto& p : all)
    if (p.th32ProcessID == self) parent = p.th32ParentProcessID;
  for (const auto& p : all)
    if (p.th32ProcessID == parent) parentName = p.szExeFile;
  // File names ignore case on Windows. If the parent is no longer in the list, the name is empty
  // and the answer is false.
  return core::EqualFold(Narrow(parentName), "services.exe");
}

namespace {

// Shared by the thread running main and the one on which Windows calls the handler. The mutex
// guards current and requests; name and main are set before the dispatcher starts and do not
// change after that.
struct Dispatch {
  std::wstring name;
  // Borrowed from the caller of RunServiceDispatcher, which blocks until the service is over.
  const ServiceMain* main = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;
  ServiceStatus current{ServiceState::StartPending, 0, 0, 0};
  core::Queue<ChangeRequest>* requests = nullptr;  // while main runs
  // serviceMain returns nothing, so this is how a failed registration reaches
  // RunServiceDispatcher.
  DWORD registerError = 0;
};

// Set before StartServiceCtrlDispatcherW and cleared after it returns, because serviceMain gets no
// context pointer and has to find its state here.
Dispatch* activeDispatch = nullptr;  // the dispatcher of this process while it runs

// The lock is held over both the copy and the call, so that the status the handler attaches to a
// request matches the one Windows was told last. Fields not set here, such as the checkpoint and
// the wait hint, stay zero.
void setStatus(Dispatch& d, const ServiceStatus& s) {
  std::lock_guard lock(d.mu);
  d.current = s;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = static_cast<DWORD>(s.State);
  st.dwControlsAccepted = s.ControlsAccepted;
  st.dwWin32ExitCode = s.Win32ExitCode;
  SetServiceStatus(d.handle, &st);
}

// Only queues the control and returns at once, leaving the work to main, so that the service
// manager is not kept waiting. Interrogations are queued like the rest.
DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  std::lock_guard lock(d->mu);
  // Null before serviceMain publishes its queue and again after main has returned; a control
  // arriving then is acknowledged and dropped.
  if (d->requests) d->requests->Push(ChangeRequest{control, d->current});
  return NO_ERROR;
}

// Windows calls this on a thread of its own, while RunServiceDispatcher waits in
// StartServiceCtrlDispatcherW.
void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& d = *activeDispatch;
  d.handle = RegisterServiceCtrlHandlerExW(d.name.c_str(), handler, &d);
  // Without this handle no status can be reported, so main is not run at all.
  if (!d.handle) {
    d.registerError = GetLastError();
    return;
  }
  core::Queue<ChangeRequest> requests(64);
  {
    std::lock_guard lock(d.mu);
    // Published under the lock because the handler is already registered and may be called at this
    // moment.
    d.requests = &requests;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));
  // Main can rely on a first argument with the service name, even if Windows passes none.
  if (args.empty()) args.push_back(Narrow(d.name));
  // Reports the initial StartPending, so the service manager hears from the process before main
  // has done anything.
  setStatus(d, d.current);
  uint32_t code = (*d.main)(args, requests, [&](const ServiceStatus& s) { setStatus(d, s); });
  {
    // The queue is a local of this function, so it is withdrawn before it is destroyed. The lock
    // also waits for a handler that is just pushing into it.
    std::lock_guard lock(d.mu);
    d.requests = nullptr;
  }
  // Comes last, since the stopped state is what lets StartServiceCtrlDispatcherW return in the
  // other thread.
  setStatus(d, ServiceStatus{ServiceState::Stopped, 0, code, 0});
}

}  // namespace

core::Result<void> RunServiceDispatcher(std::string_view name, const ServiceMain& main) {
  Dispatch d;
  d.name = Wide(name);
  d.main = &main;
  activeDispatch = &d;
  // The null entry marks the end of the table. The name is passed through data() because the field
  // wants a pointer to writable text.
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped. In a process the service manager did not start it fails,
  // and the caller sees kErrorFailedServiceControllerConnect.
  BOOL ok = StartServiceCtrlDispatcherW(table);
  // Saved right away, before anything else can change it. It means something only if ok is false.
  DWORD err = GetLastError();
  activeDispatch = nullptr;
  if (!ok) return core::Fail(WinFailure("StartServiceCtrlDispatcher", err));
  // The dispatcher itself can succeed although the handler was never registered. Main did not run
  // in that case, so it must not look like a normal end.
  if (d.registerError)
    return core::Fail(WinFailure("RegisterServiceCtrlHandlerEx", d.registerError));
  return {};
}

}  // namespace quilo::platform
