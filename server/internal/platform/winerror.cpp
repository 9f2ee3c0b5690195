#include "platform/winerror.h"

#include "core/files.h"
#include "core/format.h"

namespace quilo::platform {

core::Error WinFailureMessage(std::string message, uint32_t code) {
  core::Error base = core::Error::Typed(std::move(message), WinError{code});
  if (code == 2 || code == 3)
    return core::Error::Wrapping(base.Message(), {base, core::ErrNotExist});
  if (code == kErrorAccessDenied)
    return core::Error::Wrapping(base.Message(), {base, ErrAccessDenied});
  return base;
}

core::Error WinFailure(uint32_t code) { return WinFailureMessage(winErrorText(code), code); }

core::Error WinFailure(std::string_view what, uint32_t code) {
  return core::Errorf("%s: %w", what, WinFailure(code));
}

bool IsWinError(const core::Error& err, uint32_t code) {
  const WinError* w = core::As<WinError>(err);
  return w != nullptr && w->Code == code;
}

}  // namespace quilo::platform
