// The stand-in of local accounts, the password check (LogonUserW) and process tokens.
//
// Accounts live in $QUILO_SYSROOT/accounts (mode 0600), one a line: NAME:HASH:STATUS. NAME is
// `user` (a local account) or `DOMAIN\user`, compared without regard to ASCII case; HASH is a
// crypt(3) hash; STATUS is one of the words below. A LogonUser call fails with
// kErrorLogonFailure (1326) for an unknown account or a wrong password; with the right
// password it gives the error of the status (ok: success). no-logon-servers is given whatever
// the password, as the domain cannot be asked.
//
// A local account matches a logon whose domain is empty, "." or the computer name
// (machine.h); DOMAIN\user matches that domain; a name with an at sign (a user principal name)
// matches the logon user of that very text with an empty domain.
//
// Tokens: the user of a process is its effective user id; uid 0 is LocalSystem; a process of
// group 0 counts as an administrator.
//
//   if (auto r = winsim::LogonUser("", "alice", password); !r)
//     show(r.error().code);   // e.g. kErrorAccountLockedOut
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "winsim/error.h"

namespace winsim {

enum class AccountStatus {
  kOk,
  kDisabled,
  kExpired,
  kLocked,
  kPasswordExpired,
  kMustChange,
  kLogonTypeNotGranted,
  kNoLogonServers,
};

// "ok", "disabled", "expired", "locked", "password-expired", "must-change",
// "logon-type-not-granted", "no-logon-servers".
std::string_view StatusWord(AccountStatus status);
bool ParseStatusWord(std::string_view word, AccountStatus& status);
// The Win32 error LogonUser gives for the status with the right password (0 for kOk):
// 1331, 1793, 1909, 1330, 1907, 1385, 1311.
uint32_t StatusError(AccountStatus status);

// Adds the account, or replaces the one of the same name, with a fresh crypt(3) hash of
// password. kErrorInvalidParameter for a name that is empty or holds a colon or a line break.
Result<void> AddAccount(std::string_view name, std::string_view password,
                        AccountStatus status = AccountStatus::kOk);
// kErrorNoSuchUser (1317) when there is no such account.
Result<void> RemoveAccount(std::string_view name);

// The network logon check of a password (LogonUserW with LOGON32_LOGON_NETWORK): success, or
// the Win32 error of the account's status, or kErrorLogonFailure. A bad accounts file gives
// kErrorBadDatabase.
Result<void> LogonUser(std::string_view domain, std::string_view user, std::string_view password);

// The user id of a process's token (its effective uid). kErrorInvalidParameter when no such
// process lives (as OpenProcess), kErrorAccessDenied when it cannot be read.
Result<uint32_t> ProcessUserId(uint32_t pid);

// LocalSystem is uid 0.
inline bool IsLocalSystemUser(uint32_t uid) { return uid == 0; }

// A process counts as elevated with effective uid 0, and its user as an administrator when it
// is uid 0 or in group 0.
bool IsElevatedProcess();
bool IsAdministrator(uint32_t uid, uint32_t gid);

// An account's domain and name, as LookupAccountSid gives them.
struct AccountName {
  std::string domain;
  std::string name;
};
// uid 0 is NT AUTHORITY\SYSTEM; another uid is COMPUTERNAME\login from the password database.
// kErrorNoneMapped (1332) for a uid without a login name.
Result<AccountName> LookupAccountOfUser(uint32_t uid);

}  // namespace winsim
