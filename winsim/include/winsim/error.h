// Failures of the stand-in, reported the way Windows reports them: a Win32 error number and a
// message. Callers map them exactly as the Windows build maps GetLastError(), so one caller
// can tell "absent" (kErrorFileNotFound) from "refused" (kErrorAccessDenied) on both targets.
// Nothing in the library throws; every fallible call returns winsim::Result<T>.
//
//   auto v = winsim::GetValue("SOFTWARE\\Quilo ID\\CredentialProvider", "SafeModeBypass");
//   if (!v && v.error().code == winsim::kErrorFileNotFound) { /* key or value absent */ }
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace winsim {

// Win32 error numbers that the stand-in reports.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorBadPathname = 161;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorPipeBusy = 231;
inline constexpr uint32_t kErrorNoData = 232;  // "The pipe is being closed."
inline constexpr uint32_t kErrorWaitTimeout = 258;
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kErrorBadDatabase = 1009;  // a stand-in file cannot be decoded
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDisabled = 1058;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptControl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorProcessAborted = 1067;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;
inline constexpr uint32_t kErrorCancelled = 1223;
inline constexpr uint32_t kErrorNoLogonServers = 1311;
inline constexpr uint32_t kErrorNoSuchUser = 1317;
inline constexpr uint32_t kErrorLogonFailure = 1326;
inline constexpr uint32_t kErrorPasswordExpired = 1330;
inline constexpr uint32_t kErrorAccountDisabled = 1331;
inline constexpr uint32_t kErrorNoneMapped = 1332;
inline constexpr uint32_t kErrorLogonTypeNotGranted = 1385;
inline constexpr uint32_t kErrorTimeout = 1460;
inline constexpr uint32_t kErrorAccountExpired = 1793;
inline constexpr uint32_t kErrorPasswordMustChange = 1907;
inline constexpr uint32_t kErrorAccountLockedOut = 1909;
inline constexpr uint32_t kErrorSessionNotFound = 7022;  // ERROR_CTX_WINSTATION_NOT_FOUND

// One failure: the Win32 error number and a message that names what failed and ends with the
// Windows text of the number, e.g. "RegOpenKeyEx SOFTWARE\Quilo ID: The system cannot find the
// file specified."
struct Error {
  uint32_t code = kErrorGenFailure;
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

// The English text Windows gives for the number ("Access is denied."); for a number the
// stand-in never reports, "Win32 error N".
std::string ErrorText(uint32_t code);

// An error whose message is "<what>: <ErrorText(code)>", or the text alone when what is empty.
Error MakeError(uint32_t code, std::string_view what);

// As MakeError, with a detail after the Windows text: "<what>: <text> (<detail>)". For the
// stand-in's own reasons, such as where a file failed to decode.
Error MakeError(uint32_t code, std::string_view what, std::string_view detail);

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(uint32_t code, std::string_view what) {
  return Fail(MakeError(code, what));
}

}  // namespace winsim
