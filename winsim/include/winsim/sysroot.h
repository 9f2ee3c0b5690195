// The system root: the one folder under which the stand-in keeps the state that Windows keeps
// in its own stores (registry, services, event log, sessions, accounts, pipes, machine facts,
// the program data folder). It is $QUILO_SYSROOT, or /var/lib/quilo-sys when that is unset or
// empty; setting only QUILO_SYSROOT sandboxes a whole installation. The variable is read on
// every call, so a test that sets it sees its own root at once.
#pragma once

#include <string>
#include <string_view>

namespace winsim {

inline constexpr std::string_view kDefaultSystemRoot = "/var/lib/quilo-sys";

// The system root folder (not created here).
std::string SystemRoot();

// A path under the system root: SystemPath("registry/HKLM.json").
std::string SystemPath(std::string_view relative);

// The files and folders of the root, one owner each (the unit named in brackets):
//   registry/HKLM.json, registry/HKLM.lock        [registry.h]
//   services/NAME.json, NAME.lock, NAME.log       [services.h]
//   eventlog/Application.jsonl, Application.lock  [eventlog.h]
//   sessions.json, sessions.lock                  [sessions.h]
//   accounts, accounts.lock                       [accounts.h]
//   machine.json, machine.lock                    [machine.h]
//   pipe/NAME, pipe/NAME.lock                     [pipe.h]
//   ProgramData/                                  the program data folder

}  // namespace winsim
