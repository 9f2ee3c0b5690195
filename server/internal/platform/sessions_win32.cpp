// The session queries over WTSQuerySessionInformationW; the system's buffer is copied and
// released at once.
#include "platform/os_win32.h"
// After windows.h, which it needs.
#include <wtsapi32.h>

#include <cstring>

#include "platform/sessions.h"
#include "platform/winerror.h"

namespace quilo::platform {

core::Result<std::vector<uint8_t>> QuerySessionBytes(uint32_t session, SessionInfoClass cls) {
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session,
                                   static_cast<WTS_INFO_CLASS>(cls), &buf, &bytes))
    return core::Fail(WinFailure(GetLastError()));
  const auto* p = reinterpret_cast<const uint8_t*>(buf);
  std::vector<uint8_t> out(p, p + bytes);
  WTSFreeMemory(buf);
  return out;
}

core::Result<std::string> QuerySessionText(uint32_t session, SessionInfoClass cls) {
  if (cls != SessionInfoClass::UserName && cls != SessionInfoClass::DomainName)
    return core::Fail(WinFailure(ERROR_INVALID_PARAMETER));
  auto bytes = QuerySessionBytes(session, cls);
  if (!bytes) return core::Fail(bytes.error());
  std::wstring w(bytes->size() / 2, L'\0');
  std::memcpy(w.data(), bytes->data(), w.size() * 2);
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  return win32::Narrow(w);
}

}  // namespace quilo::platform
