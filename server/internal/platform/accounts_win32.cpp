// Tokens and accounts over the process token: OpenProcess with limited query access,
// OpenProcessToken, GetTokenInformation(TokenUser), then IsWellKnownSid or LookupAccountSidW.
#include "platform/accounts.h"
#include "platform/os_win32.h"
#include "platform/winerror.h"

namespace quilo::platform {
namespace {

// The token user of a process, in a buffer that holds the SID it points to.
core::Result<std::vector<unsigned char>> tokenUser(uint32_t pid) {
  win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return core::Fail(WinFailure("OpenProcess", GetLastError()));
  win32::UniqueHandle token;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, token.put()))
    return core::Fail(WinFailure("OpenProcessToken", GetLastError()));
  DWORD need = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &need);
  if (need == 0) return core::Fail(WinFailure("GetTokenInformation", GetLastError()));
  std::vector<unsigned char> buf(need);
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), need, &need))
    return core::Fail(WinFailure("GetTokenInformation", GetLastError()));
  return buf;
}

PSID sidOf(std::vector<unsigned char>& buf) {
  return reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
}

}  // namespace

core::Result<Account> ProcessAccount(uint32_t pid) {
  auto buf = tokenUser(pid);
  if (!buf) return core::Fail(buf.error());
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sidOf(*buf), name, &nameLen, domain, &domainLen, &use))
    return core::Fail(WinFailure("LookupAccountSid", GetLastError()));
  return Account{win32::Narrow(std::wstring_view(domain, domainLen)),
                 win32::Narrow(std::wstring_view(name, nameLen))};
}

core::Result<Account> CurrentAccount() { return ProcessAccount(GetCurrentProcessId()); }

bool ProcessIsLocalSystem(uint32_t pid) {
  auto buf = tokenUser(pid);
  return buf && IsWellKnownSid(sidOf(*buf), WinLocalSystemSid);
}

}  // namespace quilo::platform
