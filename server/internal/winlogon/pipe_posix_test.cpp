/*
 * POSIX half of the pipe tests: the process ID from getpid, and the busy-name test switched on.
 */
#include <unistd.h>

#include <cstdint>

namespace quilo::winlogon {

uint32_t ownPID() { return static_cast<uint32_t>(::getpid()); }
bool firstInstanceEnforced() { return true; }

}  // namespace quilo::winlogon
