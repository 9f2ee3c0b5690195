// The module's access to the operating system: the few calls that the provider, the tile, the
// filter, the packing and the channel make, with a win32 half over the real API
// (sys_win32.cpp) and a posix half over the Linux stand-in (sys_posix.cpp). Results are Win32
// error numbers and NTSTATUS values exactly as Windows reports them, so the logic above maps
// them the same way on both targets. Nothing here throws, and this header includes no system
// header, so portable code never sees the Windows macros.
#pragma once

#include <cstddef>
#include <cstdint>

#include "secret.h"

namespace credprov::sys {

// Memory handed to the host or received from it (CoTaskMemAlloc and CoTaskMemFree; the C
// library's malloc and free on Linux).
void* TaskAlloc(size_t bytes);
void TaskFree(void* p);

// The full path of the module file into buffer, as GetModuleFileNameW reports it: the count
// of characters without the terminating zero, 0 on failure, and size when the path was cut.
uint32_t ModuleFileName(char16_t* buffer, uint32_t size);

// Registry values under HKEY_LOCAL_MACHINE; results are Win32 error numbers (0: success).
// A REG_SZ value, its keys created when missing (RegSetKeyValueW); a null name is the
// default value.
uint32_t RegSetString(const char16_t* key, const char16_t* name, const char16_t* data);
// A key with everything below it (RegDeleteTreeW).
uint32_t RegDeleteKeyTree(const char16_t* key);
// A REG_DWORD value (RegGetValueW restricted to that type); value is left alone on failure.
uint32_t RegGetDword(const char16_t* key, const char16_t* name, uint32_t* value);

// The user and the domain name of the current terminal session (WTSQuerySessionInformationW
// on the current server); false when the query fails.
bool CurrentSessionUser(Text& out);
bool CurrentSessionDomain(Text& out);
// The session number of this process (ProcessIdToSessionId); 0 when it cannot be had.
uint32_t ProcessSessionId();

// The computer name (GetComputerNameW with room for 16 characters); false on failure.
bool ComputerName(Text& out);
// The name of the domain the computer is joined to (NetGetJoinInformation reporting a domain
// name); false for a workgroup computer or when the query fails.
bool JoinedDomain(Text& out);
// GetSystemMetrics(SM_CLEANBOOT): 0 for a normal boot, non-zero in Safe Mode.
int32_t CleanBootMetric();

// A network logon with the default provider (LogonUserW), the token closed at once: 0 when
// the password is right, else the Win32 error. A null domain lets the system choose.
uint32_t LogonNetwork(const char16_t* user, const char16_t* domain, const char16_t* password);

// The number of an authentication package: connects to LSA untrusted, looks the package up and
// deregisters. The NTSTATUS of the failed step, or 0 with *package set.
int32_t LookupAuthPackage(const char* name, uint32_t* package);

// CredIsProtectedW: true when the call succeeded; *isProtected then tells whether the text is
// protected in any way.
bool IsCredentialProtected(const char16_t* text, bool* isProtected);
// CredProtectW, not as self, over chars characters of text (the terminating zero counted by
// the caller). out may be null to learn the size; *outChars is the room in characters on input
// and the characters needed or written on output. False with *error set on failure.
bool ProtectCredential(const char16_t* text, uint32_t chars, char16_t* out, uint32_t* outChars,
                       uint32_t* error);

// How an overlapped read or write began, and how a wait for it ended.
enum class Io { Done, Pending, Failed };
enum class Wait { Signalled, TimedOut, Failed };

// The client end of a named pipe, opened for overlapped I/O with its one manual-reset event.
// One read or write is in progress at a time: Start..., then WaitIo until it is signalled, then
// FinishIo; or CancelIo. Closed when the object goes.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Opens the pipe (read and write, no sharing, overlapped, identification-level impersonation
  // only): 0, or the Win32 error (ERROR_PIPE_BUSY while every instance is taken).
  uint32_t Open(const char16_t* name);
  // Waits up to ms for an instance of the pipe to be free (WaitNamedPipeW).
  static void WaitBusy(const char16_t* name, uint32_t ms);
  // Whether the process serving the other end runs as LocalSystem; false when its identity
  // cannot be read.
  bool ServerIsLocalSystem() const;
  // Creates the I/O event: 0, or the Win32 error.
  uint32_t CreateIoEvent();
  bool IsOpen() const;
  // Cancels pending I/O and closes the pipe and the event.
  void Close();

  // Starts reading up to n bytes into buf, or writing n bytes from buf. Done: *count holds the
  // bytes moved; Failed: *error holds the Win32 error. buf must stay valid until the I/O ends.
  Io StartRead(void* buf, uint32_t n, uint32_t* count, uint32_t* error);
  Io StartWrite(const void* buf, uint32_t n, uint32_t* count, uint32_t* error);
  // Waits up to ms for the pending I/O.
  Wait WaitIo(uint32_t ms);
  // The result of the I/O after a signalled wait: true with *count, or false with *error.
  bool FinishIo(uint32_t* count, uint32_t* error);
  // Cancels the pending I/O and waits until it has ended.
  void CancelIo();

 private:
  // Each adapter's own state, kept inside the object (no allocation) and constructed there by
  // the adapter's constructor.
  struct State;
  State& state() { return *state_; }
  const State& state() const { return *state_; }
  alignas(8) unsigned char storage_[64];
  State* state_;
};

}  // namespace credprov::sys
