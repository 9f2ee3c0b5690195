/*
 * Turns Win32 error codes into readable messages and builds the Error values that functions return
 * on failure. The three-argument MakeError extends the two-argument one, which takes its wording
 * from ErrorText, so a code reads the same wherever it is reported. The code travels beside the
 * message, so callers can branch on the number without parsing text.
 */
#include "winsim/error.h"

#include <string>

namespace winsim {

// Never fails: a code without its own case still gets a text with its number. A new code needs a
// case here only to gain a proper sentence.
std::string ErrorText(uint32_t code) {
  switch (code) {
    case kErrorSuccess:
      return "The operation completed successfully.";
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorPathNotFound:
      return "The system cannot find the path specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorInvalidHandle:
      return "The handle is invalid.";
    case kErrorNotEnoughMemory:
      return "Not enough memory resources are available to process this command.";
    case kErrorInvalidData:
      return "The data is invalid.";
    case kErrorGenFailure:
      return "A device attached to the system is not functioning.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    // A pipe Read reports this when the other end has closed; a Write in the same position reports
    // kErrorNoData.
    case kErrorBrokenPipe:
      return "The pipe has been ended.";
    case kErrorInsufficientBuffer:
      return "The data area passed to a system call is too small.";
    case kErrorBadPathname:
      return "The specified path is invalid.";
    case kErrorAlreadyExists:
      return "Cannot create a file when that file already exists.";
    case kErrorPipeBusy:
      return "All pipe instances are busy.";
    case kErrorNoData:
      return "The pipe is being closed.";
    // The code for a pipe Read that runs out of time; a Write uses kErrorTimeout, so a caller
    // handling both must test for two codes.
    case kErrorWaitTimeout:
      return "The wait operation timed out.";
    case kErrorOperationAborted:
      return "The I/O operation has been aborted because of either a thread exit or an "
             "application request.";
    // Also covers account, event log and JSON files that do not parse. The wording speaks of the
    // registry, so those callers put the file's path in front and the reason behind.
    case kErrorBadDatabase:
      return "The configuration registry database is corrupt.";
    case kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning:
      return "An instance of the service is already running.";
    case kErrorServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no "
             "enabled devices associated with it.";
    case kErrorServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptControl:
      return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive:
      return "The service has not been started.";
    case kErrorProcessAborted:
      return "The process terminated unexpectedly.";
    case kErrorServiceMarkedForDelete:
      return "The specified service has been marked for deletion.";
    case kErrorServiceExists:
      return "The specified service already exists.";
    case kErrorCancelled:
      return "The operation was canceled by the user.";
    case kErrorNoLogonServers:
      return "There are currently no logon servers available to service the logon request.";
    case kErrorNoSuchUser:
      return "The specified account does not exist.";
    case kErrorLogonFailure:
      return "The user name or password is incorrect.";
    case kErrorPasswordExpired:
      return "The specified account password has expired.";
    case kErrorAccountDisabled:
      return "This user can't sign in because this account is currently disabled.";
    case kErrorNoneMapped:
      return "No mapping between account names and security IDs was done.";
    case kErrorLogonTypeNotGranted:
      return "Logon failure: the user has not been granted the requested logon type at this "
             "computer.";
    case kErrorTimeout:
      return "This operation returned because the timeout period expired.";
    case kErrorAccountExpired:
      return "The user's account has expired.";
    case kErrorPasswordMustChange:
      return "The user's password must be changed before signing in.";
    case kErrorAccountLockedOut:
      return "The referenced account is currently locked out and may not be logged on to.";
    case kErrorSessionNotFound:
      return "The specified session cannot be found.";
    default:
      // For example, code 9999 would read "Win32 error 9999" if it had no case above.
      return "Win32 error " + std::to_string(code);
  }
}

// The name of an operation or a file goes in front: "OpenProcess 7" with kErrorAccessDenied gives
// "OpenProcess 7: Access is denied." An empty what leaves out the separator too.
Error MakeError(uint32_t code, std::string_view what) {
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  msg += ErrorText(code);
  return Error{code, std::move(msg)};
}

// The detail follows in brackets, as in "OpenProcess 7: Access is denied. (no user id in /proc)".
// An empty detail adds no brackets.
Error MakeError(uint32_t code, std::string_view what, std::string_view detail) {
  Error e = MakeError(code, what);
  if (!detail.empty()) {
    e.message += " (";
    e.message += detail;
    e.message += ")";
  }
  return e;
}

}  // namespace winsim
