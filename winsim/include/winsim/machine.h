// The stand-in's machine facts for the logon module: $QUILO_SYSROOT/machine.json,
//   {"computer_name": "PC01", "domain": "CORP", "safe_mode": 0}
// computer_name defaults to the host name in upper case, cut to 15 characters (the NetBIOS
// name); domain is the joined domain, a workgroup computer when absent or empty; safe_mode is
// 0 (normal boot), 1 (minimal) or 2 (with networking), as GetSystemMetrics(SM_CLEANBOOT).
// A missing file gives the defaults; a file that does not decode is kErrorBadDatabase.
//
// `quilo` itself names the computer by the system's host name, not by this file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "winsim/error.h"

namespace winsim {

struct MachineFacts {
  std::string computer_name;
  std::string domain;  // empty: workgroup
  uint32_t safe_mode = 0;
};

// The facts with the defaults filled in.
Result<MachineFacts> ReadMachineFacts();
// Changes the facts given and keeps the others (`winsim machine`); an empty computer name or
// domain removes it from the file, so the default applies. kErrorInvalidParameter for a
// safe_mode above 2 or a computer name over 15 characters.
Result<void> SetMachineFacts(std::optional<std::string> computer_name,
                             std::optional<std::string> domain, std::optional<uint32_t> safe_mode);

// GetComputerNameW.
Result<std::string> ComputerName();
// NetGetJoinInformation: the joined domain's name, empty for a workgroup computer.
Result<std::string> JoinedDomain();
// GetSystemMetrics(SM_CLEANBOOT); 0 when the facts cannot be read.
uint32_t SafeModeBoot();

}  // namespace winsim
