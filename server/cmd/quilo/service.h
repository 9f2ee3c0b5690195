// The Windows service QuiloID: the server proper (runService), shared by the service and the
// console (`quilo service run`); the service handler (Execute) that the service control
// dispatcher calls; the portal sync loop; installing and removing the service with its
// recovery actions and event log source; and the event log writers. (Whether it runs:
// serviceRunning, program.h.)
//
//   core::Context ctx = core::Context::Background().WithCancel();
//   auto r = runService(ctx, configPath, logf, nullptr);   // returns after ctx.Cancel()
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/bundle.h"
#include "agent/guard.h"
#include "agent/journal.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "platform/eventlog.h"
#include "platform/services.h"
#include "quilo/program.h"

namespace quilo::cmd {

inline constexpr const char* kServiceDisplayName = "Quilo ID";
inline constexpr const char* kServiceDescription = "Вход в Windows с подтверждением на телефоне";
inline constexpr const char* kEventSource = "QuiloID";
inline constexpr const char* kEventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";
inline constexpr uint32_t kEventTypesSupported = 7;  // error, warning, information

using Logf = std::function<void(const std::string&)>;

// Secures the data directory, opens the logon pipe, calls ready (when given), then serves
// every connection in a task of its own beside the sync and update loops, until ctx ends.
// Returns once every task it started has ended.
core::Result<> runService(const core::Context& ctx, const std::string& configPath, const Logf& logf,
                          const std::function<void()>& ready);

// What the service's conversations and loops share: the verified bundle and the journal
// uploads.
struct serviceShared {
  std::shared_ptr<agent::PortalCache> portal = std::make_shared<agent::PortalCache>();
  std::shared_ptr<agent::EventUploads> uploads = std::make_shared<agent::EventUploads>();
  std::shared_ptr<agent::GuardCommits> guard = std::make_shared<agent::GuardCommits>();
};

// One pass at once, then one every 60 seconds until ctx ends: with a portal section, Sync and
// then the journal upload, both within 30 seconds.
void syncLoop(const core::Context& ctx, const std::string& configPath, const Logf& logf,
              const serviceShared& shared = {});

// The service handler record.
struct service {
  std::string configPath;
  Logf logf;

  // Runs the server until a stop or shutdown request (then stopped follows within 10
  // seconds) or until it ends by itself; returns the exit code, 0 or 1.
  uint32_t Execute(const std::vector<std::string>& args,
                   core::Queue<platform::ChangeRequest>& requests,
                   const std::function<void(const platform::ServiceStatus&)>& report) const;
};

// The arguments registered with the service: `service` alone for the default configuration
// path, else -config, the path, `service`.
std::vector<std::string> serviceArgs(const std::string& configPath);

core::Result<> installService(const std::string& configPath);
core::Result<> uninstallService();
core::Result<> setRecovery();

// A byte-stream writer over the event log source: each write is one information entry with
// event ID 2 holding the bytes unchanged.
class eventWriter {
 public:
  explicit eventWriter(std::shared_ptr<const platform::EventLog> l) : l_(std::move(l)) {}
  core::Result<size_t> Write(std::string_view bytes) const;

 private:
  std::shared_ptr<const platform::EventLog> l_;
};

}  // namespace quilo::cmd
