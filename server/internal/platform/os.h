// Facts about the running process and machine: whether the process token is elevated, the
// host name, and the full path of the program file.
#pragma once

#include <string>

#include "core/error.h"

namespace quilo::platform {

// True when the process runs with an elevated token (Linux stand-in: effective uid 0).
bool IsElevated();

// The computer's host name (Windows: its physical DNS host name).
core::Result<std::string> HostName();

// The full path of the running program file with symbolic links resolved; the unresolved
// path when resolution fails; an error only when not even that can be had.
core::Result<std::string> SelfPath();

}  // namespace quilo::platform
