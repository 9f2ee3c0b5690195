// The parts of the service manager stand-in that the client calls, the service's own status
// calls and the supervisor share: the service's key, its state file and their locks.
#pragma once

#include <string>
#include <string_view>

#include "winsim/services.h"

namespace winsim::internal {

// What services/NAME.json holds.
struct StateRecord {
  ServiceStatus status;
  uint32_t supervisor = 0;  // pid of the supervisor while it lives
};

std::string ServiceKey(std::string_view name);
std::string StatePath(std::string_view name);
std::string StateLockPath(std::string_view name);
std::string StartLockPath(std::string_view name);
std::string LogPath(std::string_view name);

// The name as registered (its stored case), kErrorServiceDoesNotExist when not installed,
// kErrorInvalidParameter for a name that is empty or holds a slash or a backslash.
Result<std::string> ResolveService(std::string_view name, std::string_view op);

// The state file as written (a missing file is a stopped service), without the liveness rule.
Result<StateRecord> ReadState(const std::string& name);
// Replaces the state file; the caller holds the state lock.
Result<void> WriteState(const std::string& name, const StateRecord& rec);

// Whether pid is a live supervisor of the service (`winsim supervise NAME`), or a live
// process started as the service (QUILO_SCM_SERVICE=NAME in its environment). A state file
// outlives its processes only after a crash, and their ids may have been reused since: these
// checks keep a query from reading a stranger as the service and a stop from signalling it.
bool IsSupervisorOf(uint32_t pid, std::string_view name);
bool IsServiceProcess(uint32_t pid, std::string_view name);

// Whether the service is marked for deletion (its DeleteFlag value is 1).
bool MarkedForDelete(const std::string& name);
// Removes the key and the state file of a stopped service marked for deletion.
Result<void> RemoveService(const std::string& name);

// The command line with %NAME% replaced by the environment's values (REG_EXPAND_SZ); names
// that are not defined stay as they are.
std::string ExpandEnvironment(std::string_view text);

}  // namespace winsim::internal
