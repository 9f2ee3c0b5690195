// The module's OS calls over the Windows API, and the DLL entry point.
#include <windows.h>
// Headers that need the base declarations above.
#include <lm.h>
#include <ntsecapi.h>
#include <objbase.h>
#include <wincred.h>
#include <wtsapi32.h>

#include <new>

#include "sys/sys.h"

namespace credprov {

// SecureZeroMemory is used because an ordinary memset just before a free may be removed as a dead
// store.
void SecureZero(void* p, size_t n) { SecureZeroMemory(p, n); }

namespace sys {
namespace {

// The module's instance handle, stored once when the process attaches.
HINSTANCE moduleInstance = nullptr;

// One owner for every handle and system buffer of this file: the value is given back with
// Free when the owner goes, on every way out.
template <class T, auto Free>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T v) : v_(v) {}
  ~Owned() { reset(); }
  // A copy would give the same handle or buffer back twice, so an owner stays where it was made.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T get() const { return v_; }
  // Gives a system call the place to write its result. Whatever was held is released first, so a
  // second use does not leak it, and the pointer must not be used just to look at the value.
  T* put() {
    reset();
    return &v_;
  }
  explicit operator bool() const { return v_ != T{}; }
  void reset() {
    // Empty means T{}, a null handle or pointer. INVALID_HANDLE_VALUE would count as owned, so
    // calls that fail with it must be checked before the value is stored, as Pipe::Open does.
    if (v_ != T{}) Free(v_);
    v_ = T{};
  }

 private:
  T v_{};
};

using UniqueHandle = Owned<HANDLE, CloseHandle>;
using WtsText = Owned<LPWSTR, WTSFreeMemory>;
using NetText = Owned<LPWSTR, NetApiBufferFree>;

// Both types are 16 bits wide on Windows, so the cast changes the type and nothing else; null
// stays null.
const wchar_t* wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }

// A failed call's last error, never 0 (a failure must not read as success).
uint32_t lastError(uint32_t fallback) {
  // Must run straight after the failed call, since a later API call may overwrite the thread's
  // last error.
  DWORD e = GetLastError();
  return e != 0 ? e : fallback;
}

bool sessionText(WTS_INFO_CLASS kind, Text& out) {
  WtsText text;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, kind, text.put(),
                                   &bytes) ||
      !text) {
    return false;
  }
  // The length comes from the terminating zero, because the byte count reported by the query
  // includes that zero. The text is copied into out before the system's buffer is freed on return.
  const wchar_t* p = text.get();
  return out.Assign(reinterpret_cast<const char16_t*>(p), wcslen(p));
}

}  // namespace

void* TaskAlloc(size_t bytes) { return CoTaskMemAlloc(bytes); }
void TaskFree(void* p) { CoTaskMemFree(p); }

uint32_t ModuleFileName(char16_t* buffer, uint32_t size) {
  // A null instance would make the system report the host program's path, so this relies on
  // DllMain having stored the module's own.
  return GetModuleFileNameW(moduleInstance, reinterpret_cast<wchar_t*>(buffer), size);
}

uint32_t RegSetString(const char16_t* key, const char16_t* name, const char16_t* data) {
  // The size of a REG_SZ is in bytes and includes the terminating zero: "abc" gives (3 + 1) * 2 =
  // 8.
  DWORD bytes = static_cast<DWORD>((wcslen(wide(data)) + 1) * sizeof(wchar_t));
  return static_cast<uint32_t>(RegSetKeyValueW(HKEY_LOCAL_MACHINE, wide(key),
                                               name ? wide(name) : nullptr, REG_SZ, data, bytes));
}

uint32_t RegDeleteKeyTree(const char16_t* key) {
  // The key must name a subkey; with null, RegDeleteTreeW would empty HKEY_LOCAL_MACHINE itself.
  return static_cast<uint32_t>(RegDeleteTreeW(HKEY_LOCAL_MACHINE, wide(key)));
}

uint32_t RegGetDword(const char16_t* key, const char16_t* name, uint32_t* value) {
  // The system writes into a local copy, and *value changes after success alone. The copy starts
  // from *value, so the caller must have initialised it.
  DWORD v = *value;
  DWORD bytes = sizeof v;
  LSTATUS r = RegGetValueW(HKEY_LOCAL_MACHINE, wide(key), wide(name), RRF_RT_REG_DWORD, nullptr, &v,
                           &bytes);
  if (r == ERROR_SUCCESS) *value = v;
  return static_cast<uint32_t>(r);
}

bool CurrentSessionUser(Text& out) { return sessionText(WTSUserName, out); }
bool CurrentSessionDomain(Text& out) { return sessionText(WTSDomainName, out); }

uint32_t ProcessSessionId() {
  DWORD id = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &id)) return 0;
  return id;
}

bool ComputerName(Text& out) {
  wchar_t name[16];
  // On input n is the room with the terminating zero, on output the length without it: for "PC-1"
  // it goes from 16 to 4, which is the count Assign needs.
  DWORD n = 16;
  if (!GetComputerNameW(name, &n)) return false;
  return out.Assign(reinterpret_cast<const char16_t*>(name), n);
}

bool JoinedDomain(Text& out) {
  NetText name;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  NET_API_STATUS r = NetGetJoinInformation(nullptr, name.put(), &status);
  // The query also succeeds on a workgroup computer and then returns the workgroup's name, so the
  // status has to be checked as well as the result.
  if (r != NERR_Success || status != NetSetupDomainName || !name || name.get()[0] == 0) {
    return false;
  }
  return out.Assign(reinterpret_cast<const char16_t*>(name.get()), wcslen(name.get()));
}

int32_t CleanBootMetric() { return GetSystemMetrics(SM_CLEANBOOT); }

uint32_t LogonNetwork(const char16_t* user, const char16_t* domain, const char16_t* password) {
  // The logon is done to test the password; the owner closes the token as the function returns.
  UniqueHandle token;
  if (LogonUserW(wide(user), domain ? wide(domain) : nullptr, wide(password), LOGON32_LOGON_NETWORK,
                 LOGON32_PROVIDER_DEFAULT, token.put())) {
    return 0;
  }
  // The fallback keeps a failure without an error code from returning 0, which would mean a right
  // password.
  return lastError(ERROR_LOGON_FAILURE);
}

int32_t LookupAuthPackage(const char* name, uint32_t* package) {
  HANDLE lsa = nullptr;
  NTSTATUS status = LsaConnectUntrusted(&lsa);
  if (status != 0) return status;
  char text[64] = {};
  // An LSA_STRING carries lengths in bytes and a writable buffer, hence the local copy.
  // "Negotiate" gives Length 9 and MaximumLength 10; a name over 63 characters is cut.
  size_t n = strnlen(name, sizeof text - 1);
  memcpy(text, name, n);
  LSA_STRING lsaName;
  lsaName.Buffer = text;
  lsaName.Length = static_cast<USHORT>(n);
  lsaName.MaximumLength = static_cast<USHORT>(n + 1);
  ULONG number = 0;
  status = LsaLookupAuthenticationPackage(lsa, &lsaName, &number);
  // Comes before the status check so that the connection is given back whether or not the lookup
  // succeeded.
  LsaDeregisterLogonProcess(lsa);
  if (status != 0) return status;
  *package = number;
  return 0;
}

bool IsCredentialProtected(const char16_t* text, bool* isProtected) {
  CRED_PROTECTION_TYPE type = CredUnprotected;
  // The function takes a non-const pointer, so the const is cast away for the call.
  if (!CredIsProtectedW(const_cast<wchar_t*>(wide(text)), &type)) return false;
  *isProtected = type != CredUnprotected;
  return true;
}

bool ProtectCredential(const char16_t* text, uint32_t chars, char16_t* out, uint32_t* outChars,
                       uint32_t* error) {
  CRED_PROTECTION_TYPE type = CredUnprotected;
  // Carries the room in and the needed or written size out, and is passed on after failure too: a
  // first call with a null out fails with ERROR_INSUFFICIENT_BUFFER and still tells the caller how
  // much to allocate.
  DWORD room = *outChars;
  if (CredProtectW(FALSE, const_cast<wchar_t*>(wide(text)), chars, reinterpret_cast<wchar_t*>(out),
                   &room, &type)) {
    *outChars = room;
    return true;
  }
  *error = GetLastError();
  *outChars = room;
  return false;
}

// Pipe: the handle (null while closed), the I/O event and the OVERLAPPED of the I/O in
// progress.
struct Pipe::State {
  UniqueHandle pipe;
  UniqueHandle event;
  // The system writes to this structure while an I/O is pending, so it must not move or be reused
  // until that I/O has ended. Living inside a Pipe that cannot be copied keeps its address fixed.
  OVERLAPPED io{};
};
Pipe::Pipe() {
  static_assert(sizeof(State) <= sizeof storage_ && alignof(State) <= 8);
  state_ = new (storage_) State();
}
Pipe::~Pipe() {
  Close();
  // Placement new in the constructor means the destructor of State has to be called by hand.
  state().~State();
}

uint32_t Pipe::Open(const char16_t* name) {
  Close();
  // SECURITY_SQOS_PRESENT makes the system honour the identification level; with it the server can
  // learn who the client is but cannot act as the client.
  HANDLE h =
      CreateFileW(wide(name), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so it is filtered out before
  // the owner takes the handle.
  if (h == INVALID_HANDLE_VALUE) return lastError(ERROR_GEN_FAILURE);
  *state().pipe.put() = h;
  return 0;
}

void Pipe::WaitBusy(const char16_t* name, uint32_t ms) { WaitNamedPipeW(wide(name), ms); }

// Goes from the open pipe to the server's process number, its process, that process's token and
// the user in it. A step that fails gives false, so an unreadable identity is treated like a wrong
// one.
bool Pipe::ServerIsLocalSystem() const {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(state().pipe.get(), &pid)) return false;
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  UniqueHandle token;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, token.put())) return false;
  // TOKEN_USER is followed by the SID it points to. On 64-bit that is 16 bytes plus at most 68 for
  // a SID, so 256 are enough; the alignment is for the pointer inside.
  alignas(8) BYTE info[256];
  DWORD used = 0;
  if (!GetTokenInformation(token.get(), TokenUser, info, sizeof info, &used)) return false;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(info);
  return IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE;
}

uint32_t Pipe::CreateIoEvent() {
  // Manual reset and not signalled at first: once an I/O ends the event stays set, however often
  // it is waited on, until freshIo resets it for the next one.
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!e) return lastError(ERROR_NOT_ENOUGH_MEMORY);
  *state().event.put() = e;
  return 0;
}

bool Pipe::IsOpen() const { return static_cast<bool>(state().pipe); }

void Pipe::Close() {
  State& s = state();
  if (s.pipe) {
    // Cancellation needs the handle still open, so it precedes the reset; the event is closed last
    // because the cancelled I/O refers to it.
    CancelIoEx(s.pipe.get(), nullptr);
    s.pipe.reset();
  }
  s.event.reset();
}

namespace {

Io started(BOOL ok, HANDLE pipe, OVERLAPPED* io, uint32_t* count, uint32_t* error) {
  if (ok) {
    DWORD n = 0;
    // The call finished at once, but its count was not asked for in ReadFile or WriteFile, so it
    // is read from the OVERLAPPED. FALSE means no waiting.
    if (!GetOverlappedResult(pipe, io, &n, FALSE)) {
      *error = lastError(ERROR_BROKEN_PIPE);
      return Io::Failed;
    }
    *count = n;
    return Io::Done;
  }
  DWORD e = GetLastError();
  // For overlapped I/O this error is the normal sign that the transfer goes on in the background;
  // other errors mean that it never began.
  if (e == ERROR_IO_PENDING) return Io::Pending;
  *error = e != 0 ? e : ERROR_BROKEN_PIPE;
  return Io::Failed;
}

// The OVERLAPPED of a new I/O on the pipe's event, which is reset.
OVERLAPPED* freshIo(OVERLAPPED& io, HANDLE event) {
  io = OVERLAPPED{};
  io.hEvent = event;
  // A signal left by the previous I/O would make the next WaitIo return before the new transfer
  // has ended.
  ResetEvent(event);
  return &io;
}

}  // namespace

Io Pipe::StartRead(void* buf, uint32_t n, uint32_t* count, uint32_t* error) {
  State& s = state();
  // freshIo runs as an argument, so the structure and the event are ready before the read begins.
  // The count pointer is null because started obtains the count.
  BOOL ok = ReadFile(s.pipe.get(), buf, n, nullptr, freshIo(s.io, s.event.get()));
  return started(ok, s.pipe.get(), &s.io, count, error);
}

Io Pipe::StartWrite(const void* buf, uint32_t n, uint32_t* count, uint32_t* error) {
  State& s = state();
  BOOL ok = WriteFile(s.pipe.get(), buf, n, nullptr, freshIo(s.io, s.event.get()));
  return started(ok, s.pipe.get(), &s.io, count, error);
}

Wait Pipe::WaitIo(uint32_t ms) {
  switch (WaitForSingleObject(state().event.get(), ms)) {
    case WAIT_OBJECT_0:
      return Wait::Signalled;
    case WAIT_TIMEOUT:
      // The I/O is still running and the system may still use the buffer, so the caller must wait
      // again or call CancelIo.
      return Wait::TimedOut;
    default:
      return Wait::Failed;
  }
}

bool Pipe::FinishIo(uint32_t* count, uint32_t* error) {
  State& s = state();
  DWORD n = 0;
  // Does not wait: called before the event is signalled it would fail with ERROR_IO_INCOMPLETE. An
  // I/O that ended in an error is signalled too and gets its error here.
  if (!GetOverlappedResult(s.pipe.get(), &s.io, &n, FALSE)) {
    *error = lastError(ERROR_BROKEN_PIPE);
    return false;
  }
  *count = n;
  return true;
}

void Pipe::CancelIo() {
  State& s = state();
  CancelIoEx(s.pipe.get(), &s.io);
  DWORD n = 0;
  // CancelIoEx merely asks for the cancellation. The TRUE here waits until the I/O is really over,
  // so that the system no longer touches the buffer or the OVERLAPPED. The result is ignored, as
  // the transfer may have completed just before it was cancelled.
  GetOverlappedResult(s.pipe.get(), &s.io, &n, TRUE);
}

}  // namespace sys
}  // namespace credprov

// The DLL entry point: keeps the instance handle and turns thread notifications off.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    credprov::sys::moduleInstance = instance;
    DisableThreadLibraryCalls(instance);
  }
  // A FALSE during process attach would make the loading of the DLL fail; the other reasons need
  // no work here.
  return TRUE;
}
