// Tokens and accounts on the stand-in: the process's effective user id.
#include <unistd.h>

#include "platform/accounts.h"
#include "platform/winerror.h"
#include "winsim/accounts.h"

namespace quilo::platform {

core::Result<Account> ProcessAccount(uint32_t pid) {
  auto uid = winsim::ProcessUserId(pid);
  if (!uid) return core::Fail(WinFailureMessage(uid.error().message, uid.error().code));
  auto a = winsim::LookupAccountOfUser(*uid);
  if (!a) return core::Fail(WinFailureMessage(a.error().message, a.error().code));
  return Account{a->domain, a->name};
}

core::Result<Account> CurrentAccount() { return ProcessAccount(static_cast<uint32_t>(::getpid())); }

bool ProcessIsLocalSystem(uint32_t pid) {
  auto uid = winsim::ProcessUserId(pid);
  return uid && winsim::IsLocalSystemUser(*uid);
}

}  // namespace quilo::platform
