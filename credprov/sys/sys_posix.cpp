// The module's OS calls over the Linux stand-in (winsim). The stand-in speaks std::string and
// may allocate; every call into it is guarded so that nothing thrown inside leaves the module
// (this file alone is built with exceptions).
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "sys/sys.h"
#include "winsim/accounts.h"
#include "winsim/lsa.h"
#include "winsim/machine.h"
#include "winsim/pipe.h"
#include "winsim/registry.h"
#include "winsim/sessions.h"

namespace credprov {

// explicit_bzero is used because a plain memset before a free may be dropped as a dead store,
// which would leave passwords in freed memory.
void SecureZero(void* p, size_t n) { explicit_bzero(p, n); }

namespace sys {
namespace {

constexpr uint32_t kErrorUnsupportedType = 1630;  // ERROR_UNSUPPORTED_TYPE
// The fallback handed to guarded by the registry calls and Pipe::Open, so an allocation that
// throws reaches the caller as an ordinary Win32 error.
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr int32_t kStatusNoSuchPackage = static_cast<int32_t>(0xC00000FE);
constexpr std::u16string_view kPipePrefix = u"\\\\.\\pipe\\";

// Runs fn; anything thrown inside the stand-in gives fallback.
template <class F, class R>
R guarded(F fn, R fallback) noexcept {
  // R is deduced from fallback alone and fn's result is converted to it, which is why callers
  // write uint32_t{0} or int32_t{0} instead of a bare 0.
  try {
    return fn();
  } catch (...) {
    return fallback;
  }
}

// Null gives an empty string. It throws when memory runs out, so it must be called inside guarded.
// The Bytes copy zero-fills itself on return but the returned std::string does not, so a caller
// converting a secret has to wipe the result, as LogonNetwork does.
std::string utf8(const char16_t* s) {
  Bytes b;
  if (!ToUtf8(s ? std::u16string_view(s) : std::u16string_view(), b)) throw std::bad_alloc();
  return std::string(b.view());
}

// Success gives 0. An error whose own code is 0 becomes kErrorGenFailure, because a 0 would read
// as success to the caller.
template <class T>
uint32_t code(const winsim::Result<T>& r) {
  return r ? 0 : (r.error().code != 0 ? r.error().code : winsim::kErrorGenFailure);
}

bool assignText(Text& out, std::string_view s) { return ToUtf16(s, out); }

// "\\.\pipe\NAME" → "NAME"; empty when the name is not a local pipe's.
std::string pipeName(const char16_t* name) {
  std::u16string_view n(name);
  // The prefix has nine characters and must match exactly, case included. A name of nine
  // characters or fewer has nothing after the prefix and gives an empty result; twelve characters
  // ending in "abc" give "abc".
  if (n.size() <= kPipePrefix.size() || Head(n, kPipePrefix.size()) != kPipePrefix) return {};
  Bytes b;
  if (!ToUtf8(From(n, kPipePrefix.size()), b)) throw std::bad_alloc();
  return std::string(b.view());
}

}  // namespace

void* TaskAlloc(size_t bytes) { return std::malloc(bytes); }
void TaskFree(void* p) { std::free(p); }

uint32_t ModuleFileName(char16_t* buffer, uint32_t size) {
  // With size 0 there is no room even for the terminating zero, and size - 1 below would wrap
  // around.
  if (size == 0) return 0;
  Dl_info info{};
  // The address of this very function makes dladdr report the module that contains this code, not
  // the program that loaded it.
  if (!dladdr(reinterpret_cast<void*>(&ModuleFileName), &info) || !info.dli_fname) return 0;
  char full[PATH_MAX];
  // The loader may know the module by a relative path or a symbolic link; realpath resolves both,
  // and the loader's name serves when that fails.
  const char* path = realpath(info.dli_fname, full) ? full : info.dli_fname;
  Text text;
  if (!ToUtf16(path, text)) return 0;
  // The terminating zero needs a place too, so equality already counts as cut. With size 10, a
  // path of 10 characters gives 9 of them, a zero and the result 10; a path of 9 fits whole and
  // gives 9.
  if (text.size() >= size) {  // cut, as GetModuleFileNameW does
    std::memcpy(buffer, text.c_str(), (size - 1) * sizeof(char16_t));
    buffer[size - 1] = u'\0';
    return size;
  }
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return static_cast<uint32_t>(text.size());
}

uint32_t RegSetString(const char16_t* key, const char16_t* name, const char16_t* data) {
  return guarded(
      [&] {
        std::string path = utf8(key);
        std::vector<winsim::RegistryEdit> edits(2);
        edits[0].op = winsim::RegistryEdit::Op::kCreateKey;
        edits[0].path = path;
        edits[1].op = winsim::RegistryEdit::Op::kSetValue;
        edits[1].path = path;
        edits[1].name = utf8(name);
        edits[1].value = winsim::Value::Sz(utf8(data));
        return code(winsim::ApplyEdits(edits));
      },
      kErrorNotEnoughMemory);
}

uint32_t RegDeleteKeyTree(const char16_t* key) {
  return guarded([&] { return code(winsim::DeleteTree(utf8(key))); }, kErrorNotEnoughMemory);
}

uint32_t RegGetDword(const char16_t* key, const char16_t* name, uint32_t* value) {
  return guarded(
      [&] {
        auto v = winsim::GetValue(utf8(key), utf8(name));
        if (!v) return code(v);
        // A value of another type is refused before *value is touched, which keeps the promise
        // that a failure leaves it alone.
        if (v->type != winsim::ValueType::kDword) return kErrorUnsupportedType;
        *value = v->dword;
        return uint32_t{0};
      },
      kErrorNotEnoughMemory);
}

namespace {

// The member pointer selects which text of the session record is copied, so the user and the
// domain share one query and one failure path.
bool sessionText(std::string winsim::SessionInfo::*field, Text& out) {
  return guarded(
      [&] {
        auto s = winsim::QuerySession(winsim::CurrentSessionId());
        return s && assignText(out, (*s).*field);
      },
      false);
}

}  // namespace

bool CurrentSessionUser(Text& out) { return sessionText(&winsim::SessionInfo::user, out); }
bool CurrentSessionDomain(Text& out) { return sessionText(&winsim::SessionInfo::domain, out); }

uint32_t ProcessSessionId() {
  return guarded([] { return winsim::CurrentSessionId(); }, uint32_t{0});
}

bool ComputerName(Text& out) {
  return guarded(
      [&] {
        auto n = winsim::ComputerName();
        return n && assignText(out, *n);
      },
      false);
}

bool JoinedDomain(Text& out) {
  return guarded(
      [&] {
        auto d = winsim::JoinedDomain();
        // An empty name counts as not joined and gives false, so a true result carries a domain
        // name.
        return d && !d->empty() && assignText(out, *d);
      },
      false);
}

int32_t CleanBootMetric() {
  return guarded([] { return static_cast<int32_t>(winsim::SafeModeBoot()); }, int32_t{0});
}

uint32_t LogonNetwork(const char16_t* user, const char16_t* domain, const char16_t* password) {
  return guarded(
      [&] {
        // The password gets a named string so that it can be wiped after the call; a temporary
        // would be freed with its content intact. The result is saved first because the wipe has
        // to come between the logon and the return. If anything throws, the fallback is a logon
        // failure, so it cannot pass for a right password.
        std::string pw = utf8(password);
        uint32_t r = code(winsim::LogonUser(utf8(domain), utf8(user), pw));
        explicit_bzero(pw.data(), pw.size());
        return r;
      },
      winsim::kErrorLogonFailure);
}

int32_t LookupAuthPackage(const char* name, uint32_t* package) {
  // The one package known here is Negotiate; for other names *package stays as it was.
  if (std::strcmp(name, "Negotiate") != 0) return kStatusNoSuchPackage;
  *package = winsim::kNegotiatePackage;
  return 0;
}

bool IsCredentialProtected(const char16_t* text, bool* isProtected) {
  *isProtected = winsim::IsCredentialProtected(text);
  return true;
}

bool ProtectCredential(const char16_t* text, uint32_t chars, char16_t* out, uint32_t* outChars,
                       uint32_t* error) {
  return guarded(
      [&] {
        std::u16string_view in(text, chars);
        // The caller counts the terminating zero, but it is not part of the text to protect: chars
        // 4 for "abc" and its zero leaves three characters.
        if (!in.empty() && in.back() == u'\0') in.remove_suffix(1);
        std::u16string p = winsim::ProtectCredential(in);
        auto need = static_cast<uint32_t>(p.size() + 1);
        // A null out or too little room takes the same path: nothing is copied, *outChars gets the
        // size needed with the zero, and the error is kErrorInsufficientBuffer. A caller can thus
        // ask for the size first and call again with a buffer.
        bool fits = out && *outChars >= need;
        if (fits) std::memcpy(out, p.c_str(), need * sizeof(char16_t));
        *outChars = need;
        explicit_bzero(p.data(), p.size() * sizeof(char16_t));
        if (!fits) *error = winsim::kErrorInsufficientBuffer;
        return fits;
      },
      false);
}

// Pipe: the connection to the stand-in's socket, and the read or write started and not yet
// finished. Transfers go to the socket without waiting; a pending one is carried out in WaitIo
// once poll reports the socket ready.
struct Pipe::State {
  winsim::PipeConnection conn;
  bool event = false;
  // The direction of the last started transfer; WaitIo needs it to choose the poll event and to
  // repeat the right call.
  bool pendingWrite = false;
  // Borrowed from the caller, not owned. A pending transfer moves its bytes inside WaitIo, so the
  // buffer must outlive the wait.
  void* buf = nullptr;
  uint32_t size = 0;
  // The outcome of a transfer carried out in WaitIo, kept until FinishIo hands it over; ok tells
  // which of the two holds.
  uint32_t count = 0, error = 0;
  bool ok = false;
};

namespace {

// One transfer without waiting: Done with the count, Pending when the socket is not ready, or
// Failed with the error Windows gives for a pipe whose other end has gone.
Io transfer(int fd, bool write, void* buf, uint32_t n, uint32_t* count, uint32_t* error) {
  for (;;) {
    // The count may be less than n, and the caller has to go on from there. MSG_NOSIGNAL turns a
    // write to a closed socket into EPIPE; without it SIGPIPE could end the host process.
    ssize_t r =
        write ? ::send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL) : ::recv(fd, buf, n, MSG_DONTWAIT);
    if (r > 0) {
      *count = static_cast<uint32_t>(r);
      return Io::Done;
    }
    if (r == 0) {  // the server closed its end
      *error = winsim::kErrorBrokenPipe;
      return Io::Failed;
    }
    // A signal interrupted the call before any byte moved, so the same transfer is simply tried
    // again.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::Pending;
    *error = write && errno == EPIPE ? winsim::kErrorNoData : winsim::kErrorBrokenPipe;
    return Io::Failed;
  }
}

}  // namespace

Pipe::Pipe() {
  // The state is built inside storage_, so a State that outgrows 64 bytes must stop the build here
  // instead of overwriting state_.
  static_assert(sizeof(State) <= sizeof storage_ && alignof(State) <= 8);
  state_ = new (storage_) State();
}

Pipe::~Pipe() {
  // An object made by placement new is not destroyed by the language, so its destructor is called
  // by hand, after Close has ended its use.
  Close();
  state().~State();
}

uint32_t Pipe::Open(const char16_t* name) {
  // Opening again first drops the old connection and any transfer remembered for it.
  Close();
  return guarded(
      [&] {
        std::string n = pipeName(name);
        if (n.empty()) return winsim::kErrorFileNotFound;
        auto c = winsim::ConnectPipe(n);
        if (!c) return code(c);
        state().conn = std::move(*c);
        return uint32_t{0};
      },
      kErrorNotEnoughMemory);
}

void Pipe::WaitBusy(const char16_t* name, uint32_t ms) {
  guarded(
      [&] {
        std::string n = pipeName(name);
        if (!n.empty()) (void)winsim::WaitPipe(n, std::chrono::milliseconds(ms));
        // guarded has to return something of the fallback's type, so the lambda gives a dummy
        // value. The outcome of the wait is dropped; the next Open shows whether an instance is
        // free.
        return 0;
      },
      0);
}

bool Pipe::ServerIsLocalSystem() const {
  const winsim::PipeConnection& c = state().conn;
  // The first test uses the identity recorded for the connection and needs no process lookup; a
  // closed pipe fails here too.
  if (!c.IsOpen() || !winsim::IsLocalSystemUser(c.Peer().uid)) return false;
  // The process that owns the socket must still run as LocalSystem, as its token says on
  // Windows.
  return guarded(
      [&] {
        auto uid = winsim::ProcessUserId(c.Peer().pid);
        return uid && winsim::IsLocalSystemUser(*uid);
      },
      false);
}

uint32_t Pipe::CreateIoEvent() {
  // No system object is needed, since WaitIo polls the socket itself.
  state().event = true;
  return 0;
}

bool Pipe::IsOpen() const { return state().conn.IsOpen(); }

void Pipe::Close() {
  State& s = state();
  s.conn.Close();
  s.event = false;
  s.buf = nullptr;
  s.size = 0;
}

Io Pipe::StartRead(void* buf, uint32_t n, uint32_t* count, uint32_t* error) {
  State& s = state();
  // Direction, buffer and size are stored before the attempt because WaitIo repeats the transfer
  // from them when the answer is Pending. A Done or Failed answer is complete at once and does not
  // pass through FinishIo.
  s.pendingWrite = false;
  s.buf = buf;
  s.size = n;
  return transfer(s.conn.Fd(), false, buf, n, count, error);
}

Io Pipe::StartWrite(const void* buf, uint32_t n, uint32_t* count, uint32_t* error) {
  State& s = state();
  s.pendingWrite = true;
  s.buf = const_cast<void*>(buf);
  s.size = n;
  return transfer(s.conn.Fd(), true, s.buf, n, count, error);
}

Wait Pipe::WaitIo(uint32_t ms) {
  State& s = state();
  pollfd p{s.conn.Fd(), static_cast<short>(s.pendingWrite ? POLLOUT : POLLIN), 0};
  int r = ::poll(&p, 1, static_cast<int>(ms));
  // An interrupted poll is reported as a timeout, so TimedOut can come before ms has passed; a
  // caller with a deadline must measure the time itself.
  if (r == 0 || (r < 0 && errno == EINTR)) return Wait::TimedOut;
  if (r < 0) return Wait::Failed;
  switch (transfer(s.conn.Fd(), s.pendingWrite, s.buf, s.size, &s.count, &s.error)) {
    case Io::Pending:
      return Wait::TimedOut;  // woken without data: keep waiting
    case Io::Done:
      s.ok = true;
      return Wait::Signalled;
    case Io::Failed:
      // A failed transfer has ended as well, so the wait counts as signalled and FinishIo delivers
      // the error. A server that hangs up during a read arrives this way.
      s.ok = false;
      return Wait::Signalled;
  }
  return Wait::Failed;
}

bool Pipe::FinishIo(uint32_t* count, uint32_t* error) {
  // One output is written: *count on success, *error on failure. The other keeps the caller's
  // value.
  const State& s = state();
  if (s.ok) {
    *count = s.count;
  } else {
    *error = s.error;
  }
  return s.ok;
}

void Pipe::CancelIo() {
  State& s = state();
  // Between calls nothing runs in the background; a pending transfer exists as these two fields
  // alone. Forgetting them ends it, and the caller may reuse the buffer at once.
  s.buf = nullptr;
  s.size = 0;
}

}  // namespace sys
}  // namespace credprov
