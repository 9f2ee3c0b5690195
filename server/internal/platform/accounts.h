// Tokens and accounts of processes: the account of a process's token user, whether a process
// runs as LocalSystem, and the account of this process. (Whether this process's token is
// elevated: IsElevated, os.h.) The Linux build reads the effective user of the process:
// uid 0 is LocalSystem, NT AUTHORITY\SYSTEM.
//
//   bool system = platform::ProcessIsLocalSystem(clientPid);   // every failure: false
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace quilo::platform {

// An account as LookupAccountSid names it.
struct Account {
  std::string Domain;
  std::string Name;
};

// The account of the user of the process's token.
core::Result<Account> ProcessAccount(uint32_t pid);
// The account of the user of this process's token.
core::Result<Account> CurrentAccount();
// True when the process's token user is the well-known LocalSystem account; false when it is
// not or cannot be read.
bool ProcessIsLocalSystem(uint32_t pid);

}  // namespace quilo::platform
