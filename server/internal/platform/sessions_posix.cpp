// The session queries over the stand-in's sessions file.
#include "core/utf8.h"
#include "platform/sessions.h"
#include "platform/winerror.h"
#include "winsim/sessions.h"

namespace quilo::platform {

core::Result<std::vector<uint8_t>> QuerySessionBytes(uint32_t session, SessionInfoClass cls) {
  auto s = winsim::QuerySession(session);
  if (!s) return core::Fail(WinFailure(s.error().code));
  switch (cls) {
    case SessionInfoClass::ClientProtocolType:
      return std::vector<uint8_t>{static_cast<uint8_t>(s->protocol & 0xFF),
                                  static_cast<uint8_t>(s->protocol >> 8)};
    case SessionInfoClass::ClientAddress:
      return winsim::ClientAddressBytes(*s);
    case SessionInfoClass::UserName:
    case SessionInfoClass::DomainName: {
      std::u16string w = core::ToUTF16(cls == SessionInfoClass::UserName ? s->user : s->domain);
      std::vector<uint8_t> out;
      for (char16_t c : w) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
      }
      out.push_back(0);
      out.push_back(0);
      return out;
    }
  }
  return core::Fail(WinFailure(87));
}

core::Result<std::string> QuerySessionText(uint32_t session, SessionInfoClass cls) {
  if (cls != SessionInfoClass::UserName && cls != SessionInfoClass::DomainName)
    return core::Fail(WinFailure(87));
  auto s = winsim::QuerySession(session);
  if (!s) return core::Fail(WinFailure(s.error().code));
  return cls == SessionInfoClass::UserName ? s->user : s->domain;
}

}  // namespace quilo::platform
