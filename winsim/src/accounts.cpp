/*
 * Keeps a file of accounts with hashed passwords, checks logons against it and answers questions
 * about the user ids of processes. The file holds one NAME:HASH:STATUS line per account.
 * AddAccount and RemoveAccount go through editAccounts, which holds a lock from reading the file
 * until the new content is written, so two edits cannot overwrite one another. LogonUser reads
 * without that lock and walks the accounts in file order, where the first match decides. The user
 * id queries rely on /proc, the process's own id and the passwd database instead.
 */
#include "winsim/accounts.h"

#include <crypt.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "store.h"
#include "winsim/machine.h"
#include "winsim/sysroot.h"

namespace winsim {
namespace {

using internal::EqualFold;

struct Account {
  std::string name, hash;
  AccountStatus status = AccountStatus::kOk;
};

// ParseStatusWord searches this list, so a status missing here could be written by encode but
// would fail the next readAccounts.
constexpr AccountStatus kAllStatuses[] = {
    AccountStatus::kOk,
    AccountStatus::kDisabled,
    AccountStatus::kExpired,
    AccountStatus::kLocked,
    AccountStatus::kPasswordExpired,
    AccountStatus::kMustChange,
    AccountStatus::kLogonTypeNotGranted,
    AccountStatus::kNoLogonServers,
};

std::string accountsFile() { return SystemPath("accounts"); }

// A missing file counts as no accounts. One malformed line fails the whole read, which also keeps
// editAccounts from rewriting a file it could not fully parse.
Result<std::vector<Account>> readAccounts() {
  const std::string file = accountsFile();
  auto text = internal::ReadOptional(file);
  if (!text) return Fail(text.error());
  std::vector<Account> out;
  if (!*text) return out;
  size_t lineNo = 0, start = 0;
  const std::string& t = **text;
  while (start < t.size()) {
    size_t end = t.find('\n', start);
    if (end == std::string::npos) end = t.size();
    std::string_view line(t.data() + start, end - start);
    start = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto bad = [&](std::string_view why) {
      return Fail(MakeError(kErrorBadDatabase, file,
                            "line " + std::to_string(lineNo) + ": " + std::string(why)));
    };
    // Splitting at the first and last colon lets the hash hold colons: ann:x:y:locked gives the
    // name ann, the hash x:y and the status locked. With a single colon both searches meet and the
    // line is refused.
    size_t first = line.find(':'), last = line.rfind(':');
    if (first == std::string_view::npos || first == last) return bad("wants NAME:HASH:STATUS");
    Account a{std::string(line.substr(0, first)),
              std::string(line.substr(first + 1, last - first - 1)), AccountStatus::kOk};
    if (a.name.empty()) return bad("empty account name");
    if (a.hash.empty()) return bad("empty password hash");
    if (!ParseStatusWord(line.substr(last + 1), a.status))
      return bad("unknown status \"" + std::string(line.substr(last + 1)) + "\"");
    out.push_back(std::move(a));
  }
  return out;
}

std::string encode(const std::vector<Account>& accounts) {
  std::string out;
  for (const Account& a : accounts)
    out += a.name + ":" + a.hash + ":" + std::string(StatusWord(a.status)) + "\n";
  return out;
}

// Runs change on the accounts in memory and writes them back only if it succeeds. The directory
// must exist before the lock file can be made in it, and the lock object lives until ReplaceFile
// has returned.
template <class F>
Result<void> editAccounts(F&& change) {
  if (auto r = internal::MakeDirs(SystemRoot(), 0755); !r) return r;
  auto lock = internal::FileLock::Acquire(SystemPath("accounts.lock"));
  if (!lock) return Fail(lock.error());
  auto accounts = readAccounts();
  if (!accounts) return Fail(accounts.error());
  if (auto r = change(*accounts); !r) return r;
  return internal::ReplaceFile(accountsFile(), encode(*accounts), 0600);
}

// crypt(3) of password with setting (a salt, or a whole hash to check against); empty when the
// method is unknown or fails.
std::string cryptWith(std::string_view password, const std::string& setting) {
  // crypt_r wants its work area zeroed before first use, which make_unique does.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* h = crypt_r(pw.c_str(), setting.c_str(), data.get());
  explicit_bzero(pw.data(), pw.size());
  // Failure shows as null or as text starting with '*'. h can point into data, so the result is
  // copied before data is wiped.
  std::string out = h && h[0] != '*' ? std::string(h) : std::string();
  explicit_bzero(data.get(), sizeof(crypt_data));
  return out;
}

// Goes through all bytes even after a difference, so the time taken does not tell how many leading
// characters agree. 'a' against 'b' sets diff to 3, and no later pair can clear those bits.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Whether the account line's name is the logon's domain and user.
bool matches(const Account& a, std::string_view domain, std::string_view user,
             const std::string& computer) {
  // CORP\ann needs the domain CORP and the user ann; an empty domain does not match it.
  size_t bs = a.name.find('\\');
  if (bs != std::string::npos)
    return !domain.empty() && EqualFold(a.name.substr(0, bs), domain) &&
           EqualFold(a.name.substr(bs + 1), user);
  if (a.name.find('@') != std::string::npos) return domain.empty() && EqualFold(a.name, user);
  // A plain name is a local account: ann matches with no domain, with "." or with this computer's
  // name.
  bool local = domain.empty() || domain == "." || EqualFold(domain, computer);
  return local && EqualFold(a.name, user);
}

}  // namespace

// These words are the status field's form on disk, so changing one makes files that already hold
// it unreadable.
std::string_view StatusWord(AccountStatus status) {
  switch (status) {
    case AccountStatus::kOk:
      return "ok";
    case AccountStatus::kDisabled:
      return "disabled";
    case AccountStatus::kExpired:
      return "expired";
    case AccountStatus::kLocked:
      return "locked";
    case AccountStatus::kPasswordExpired:
      return "password-expired";
    case AccountStatus::kMustChange:
      return "must-change";
    case AccountStatus::kLogonTypeNotGranted:
      return "logon-type-not-granted";
    case AccountStatus::kNoLogonServers:
      return "no-logon-servers";
  }
  return "ok";
}

// The match is exact, and status keeps its old value when the word is unknown.
bool ParseStatusWord(std::string_view word, AccountStatus& status) {
  for (AccountStatus s : kAllStatuses)
    if (word == StatusWord(s)) {
      status = s;
      return true;
    }
  return false;
}

uint32_t StatusError(AccountStatus status) {
  switch (status) {
    case AccountStatus::kOk:
      return kErrorSuccess;
    case AccountStatus::kDisabled:
      return kErrorAccountDisabled;
    case AccountStatus::kExpired:
      return kErrorAccountExpired;
    case AccountStatus::kLocked:
      return kErrorAccountLockedOut;
    case AccountStatus::kPasswordExpired:
      return kErrorPasswordExpired;
    case AccountStatus::kMustChange:
      return kErrorPasswordMustChange;
    case AccountStatus::kLogonTypeNotGranted:
      return kErrorLogonTypeNotGranted;
    case AccountStatus::kNoLogonServers:
      return kErrorNoLogonServers;
  }
  // A value outside the enum becomes a failed logon, not a success.
  return kErrorLogonFailure;
}

// Adds an account, or replaces the hash and status of one that exists while keeping its stored
// spelling. Hashing happens before editAccounts takes the lock, so its cost does not hold up other
// edits.
Result<void> AddAccount(std::string_view name, std::string_view password, AccountStatus status) {
  // A colon would shift the split in readAccounts, and a line break would start another entry.
  if (name.empty() || name.find_first_of(":\r\n") != std::string_view::npos)
    return Fail(MakeError(kErrorInvalidParameter, "account \"" + std::string(name) + "\"",
                          "a name must be non-empty and hold no colon or line break"));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The null prefix and null random bytes let the library choose its default method and draw the
  // salt from the system.
  if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt))
    return Fail(internal::ErrnoError(errno, "crypt_gensalt"));
  std::string hash = cryptWith(password, salt);
  if (hash.empty()) return Fail(internal::ErrnoError(errno, "crypt"));
  return editAccounts([&](std::vector<Account>& all) -> Result<void> {
    for (Account& a : all)
      if (EqualFold(a.name, name)) {
        a = Account{a.name, hash, status};
        return {};
      }
    all.push_back(Account{std::string(name), hash, status});
    return {};
  });
}

Result<void> RemoveAccount(std::string_view name) {
  return editAccounts([&](std::vector<Account>& all) -> Result<void> {
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const Account& a) { return EqualFold(a.name, name); });
    if (it == all.end()) return Fail(kErrorNoSuchUser, "account \"" + std::string(name) + "\"");
    all.erase(it);
    return {};
  });
}

Result<void> LogonUser(std::string_view domain, std::string_view user, std::string_view password) {
  const std::string op =
      "LogonUser " +
      (domain.empty() ? std::string(user) : std::string(domain) + "\\" + std::string(user));
  auto accounts = readAccounts();
  if (!accounts) return Fail(accounts.error());
  // An unreadable machine name does not stop logons: plain accounts still match an empty domain or
  // ".".
  std::string computer = ComputerName().value_or("");
  for (const Account& a : *accounts) {
    if (!matches(a, domain, user, computer)) continue;
    if (a.status == AccountStatus::kNoLogonServers) return Fail(kErrorNoLogonServers, op);
    std::string check = cryptWith(password, a.hash);
    // A wrong password gives the same error as an unknown account. It is tested before the status,
    // so a locked or disabled account shows as such only to a caller with the right password.
    if (check.empty() || !sameText(check, a.hash)) return Fail(kErrorLogonFailure, op);
    if (uint32_t code = StatusError(a.status); code != kErrorSuccess) return Fail(code, op);
    return {};
  }
  return Fail(kErrorLogonFailure, op);
}

Result<uint32_t> ProcessUserId(uint32_t pid) {
  const std::string op = "OpenProcess " + std::to_string(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) {
    if (errno == EACCES) return Fail(kErrorAccessDenied, op);
    return Fail(kErrorInvalidParameter, op);
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    unsigned long real = 0, effective = 0;
    // The real id comes first and the effective one second: 1000 0 0 0 after "Uid:" gives 0.
    if (std::sscanf(line.c_str() + 4, "%lu %lu", &real, &effective) != 2) break;
    return static_cast<uint32_t>(effective);
  }
  return Fail(MakeError(kErrorAccessDenied, op, "no user id in /proc"));
}

bool IsElevatedProcess() { return ::geteuid() == 0; }

bool IsAdministrator(uint32_t uid, uint32_t gid) { return uid == 0 || gid == 0; }

Result<AccountName> LookupAccountOfUser(uint32_t uid) {
  if (uid == 0) return AccountName{"NT AUTHORITY", "SYSTEM"};
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit. The strings in pw point into buf, so buf must
  // outlive the use of found.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // An id without an entry returns 0 and leaves found null, so both are tested.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return Fail(kErrorNoneMapped, "LookupAccountSid uid " + std::to_string(uid));
  auto computer = ComputerName();
  if (!computer) return Fail(computer.error());
  return AccountName{*computer, found->pw_name};
}

}  // namespace winsim
