// Failures of the Windows facilities (registry, service manager, event log, sessions,
// accounts) as one kind of error on both targets: the Win32 error number, found with
// core::As<WinError>, and the system's text. The Windows build takes the number from
// GetLastError or the call's result; the Linux build from the stand-in, which reports the same
// numbers. A missing key, value or file (2, 3) also wraps core::ErrNotExist and a refusal (5)
// ErrAccessDenied, so callers tell "absent" from "refused" without looking at numbers:
//
//   auto key = platform::RegistryKey::Open(path);
//   if (!key && core::Is(key.error(), core::ErrNotExist)) ...   // not there: fine
//   if (!key && core::Is(key.error(), platform::ErrAccessDenied)) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quilo::platform {

struct WinError {
  uint32_t Code;
};

inline const core::Error ErrAccessDenied = core::Sentinel("access denied");

// Win32 error numbers the callers of these ports look for.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorPipeBusy = 231;
inline constexpr uint32_t kErrorUnsupportedType = 1630;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;

// The error of a Win32 error number with the system's text ("Access is denied."), carrying
// WinError and the sentinels above.
core::Error WinFailure(uint32_t code);
// The same with a detail in front: "<what>: <text>".
core::Error WinFailure(std::string_view what, uint32_t code);

// An error with a whole message already written (the stand-in's), carrying WinError and the
// sentinels.
core::Error WinFailureMessage(std::string message, uint32_t code);

// True when err carries WinError with that number (in itself or a wrapped cause).
bool IsWinError(const core::Error& err, uint32_t code);

// The system's text of a Win32 error number (OS half).
std::string winErrorText(uint32_t code);

}  // namespace quilo::platform
