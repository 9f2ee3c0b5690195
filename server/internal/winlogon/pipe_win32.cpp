// The logon pipe over Windows named pipes: overlapped I/O throughout, so that a stop event or a
// context ends every wait at once.
#include <windows.h>
// After windows.h, which it builds on.
#include <sddl.h>

#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/format.h"
#include "platform/os_win32.h"
#include "platform/winerror.h"
#include "winlogon/pipe.h"

namespace quilo::winlogon {
using platform::win32::LocalPtr;
using platform::win32::UniqueHandle;
using platform::win32::Wide;

namespace {

// Only LocalSystem (everything) and the Administrators (read and write) may open the pipe.
constexpr const wchar_t* kPipeSDDL = L"D:P(A;;GA;;;SY)(A;;GRGW;;;BA)";
constexpr DWORD kPipeBuffer = 4096;

// Manual reset, initially unsignalled: once set, the event stays set until ResetEvent, however
// many waits look at it.
UniqueHandle newEvent() { return UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// Waits for an overlapped operation that is pending; when ctx ends first it is cancelled.
// Returns the transferred byte count or the operation's error code.
DWORD finish(HANDLE h, OVERLAPPED& ov, const core::Context& ctx, DWORD& n) {
  // CancelIoEx only asks for the end of the operation. The waiting GetOverlappedResult keeps this
  // frame, and so the caller's ov and buffer, alive until the kernel is done with them. An
  // operation that completes before the cancel takes effect still counts as a success.
  auto hook = ctx.OnCancel([h, &ov] { CancelIoEx(h, &ov); });
  if (GetOverlappedResult(h, &ov, &n, TRUE)) return 0;
  return GetLastError();
}

}  // namespace

// The name serves error texts. Reads and writes have separate events, so one of each may be
// pending at once; two simultaneous reads would share an event and disturb each other.
struct Conn::Impl {
  std::string name;
  UniqueHandle pipe;
  UniqueHandle readEvent, writeEvent;
};

Conn::Conn() = default;
Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;

// Keeps Impl and drops only the handle, so later reads and writes find it empty and fail with
// ERROR_INVALID_HANDLE.
void Conn::Close() {
  if (impl_) impl_->pipe.reset();
}

core::Result<size_t> Conn::Read(const core::Context& ctx, std::span<char> buf) {
  if (!impl_ || !impl_->pipe)
    return core::Fail(platform::WinFailure("ReadFile", ERROR_INVALID_HANDLE));
  // A context that has already ended stops the read before it can take bytes from the pipe.
  if (ctx.Done()) return core::Fail(ctx.Err());
  HANDLE h = impl_->pipe.get();
  OVERLAPPED ov{};
  ov.hEvent = impl_->readEvent.get();
  ResetEvent(ov.hEvent);
  DWORD n = 0;
  // At most 1 MiB per call, which also keeps the cast to DWORD exact; the caller reads again for
  // more.
  DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 20));
  DWORD code = ReadFile(h, buf.data(), want, &n, &ov) ? 0 : GetLastError();
  if (code == ERROR_IO_PENDING) code = finish(h, ov, ctx, n);
  if (code == 0) return size_t{n};
  // The other end has hung up, which a Stream reports as zero bytes rather than as a failure.
  if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return size_t{0};
  if (code == ERROR_OPERATION_ABORTED && ctx.Done()) return core::Fail(ctx.Err());
  return core::Fail(platform::WinFailure("ReadFile " + impl_->name, code));
}

core::Result<> Conn::Write(const core::Context& ctx, std::string_view data) {
  if (!impl_ || !impl_->pipe)
    return core::Fail(platform::WinFailure("WriteFile", ERROR_INVALID_HANDLE));
  HANDLE h = impl_->pipe.get();
  // Sends 2.5 MiB as 1, 1 and 0.5 MiB, and goes round again after a short write. The context is
  // not tested first, so data that the pipe takes at once goes out even after it has ended. An
  // error midway leaves the earlier parts sent.
  while (!data.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = impl_->writeEvent.get();
    ResetEvent(ov.hEvent);
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    DWORD code = WriteFile(h, data.data(), want, &n, &ov) ? 0 : GetLastError();
    if (code == ERROR_IO_PENDING) code = finish(h, ov, ctx, n);
    if (code == ERROR_OPERATION_ABORTED && ctx.Done()) return core::Fail(ctx.Err());
    if (code != 0) return core::Fail(platform::WinFailure("WriteFile " + impl_->name, code));
    data.remove_prefix(n);
  }
  return {};
}

namespace {

// A connection over an open pipe handle, with the events of its reads and writes.
core::Result<Conn> wrap(std::string name, UniqueHandle pipe, uint32_t pid) {
  auto impl = std::make_unique<Conn::Impl>();
  impl->name = std::move(name);
  impl->readEvent = newEvent();
  impl->writeEvent = newEvent();
  // The parameter already owns the pipe handle, so this early return closes it.
  if (!impl->readEvent || !impl->writeEvent)
    return core::Fail(core::Errorf("CreateEvent: %w", platform::WinFailure(GetLastError())));
  impl->pipe = std::move(pipe);
  Conn c(std::move(impl));
  c.PID = pid;
  // Process ID 0 means an unknown peer, which is not counted as LocalSystem.
  c.System = pid != 0 && processIsSystem(pid);
  return c;
}

}  // namespace

const core::Error ErrListenerClosed = core::Sentinel("winlogon: listener closed");

// Lives on the heap because a mutex cannot move: moving a Listener hands over the pointer, and the
// addresses of mu and sa stay the same.
struct Listener::Impl {
  std::string name;
  std::wstring wideName;
  // Has to live as long as sa, which holds its bare pointer for each CreateNamedPipeW call.
  LocalPtr<PSECURITY_DESCRIPTOR> sd;
  SECURITY_ATTRIBUTES sa{};
  std::mutex mu;  // guards closed and instance creation
  // Cleared by a successful creation, not by an attempt, so an Accept after a failure claims the
  // name anew.
  bool first = true;
  bool closed = false;
  UniqueHandle stop;  // manual reset, signalled by Close
};

Listener::Listener() = default;
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;

core::Result<Listener> Listener::Listen(std::string_view name) {
  auto impl = std::make_unique<Impl>();
  // The errors of these steps are the system's, unchanged.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSDDL, SDDL_REVISION_1,
                                                            impl->sd.put(), nullptr))
    return core::Fail(platform::WinFailure(GetLastError()));
  impl->sa.nLength = sizeof impl->sa;
  impl->sa.lpSecurityDescriptor = impl->sd.get();
  impl->sa.bInheritHandle = FALSE;
  impl->name = std::string(name);
  impl->wideName = Wide(name);
  impl->stop = newEvent();
  if (!impl->stop) return core::Fail(platform::WinFailure(GetLastError()));
  Listener l;
  l.impl_ = std::move(impl);
  return l;
}

core::Result<Conn> Listener::Accept() {
  Impl& l = *impl_;
  UniqueHandle pipe;
  {
    // The lock covers the creation but not the wait below; held there, it would keep Close from
    // ever signalling stop.
    std::lock_guard lock(l.mu);
    if (l.closed) return core::Fail(ErrListenerClosed);
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (l.first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    // Byte mode keeps no message boundaries, so a read may return part of a line or several lines.
    // Clients on other computers are refused.
    pipe = UniqueHandle(CreateNamedPipeW(
        l.wideName.c_str(), open,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &l.sa));
    if (!pipe) {
      DWORD code = GetLastError();
      if (l.first)
        return core::Fail(core::Errorf("канал %s занят или недоступен (подмена?): %w", l.name,
                                       platform::WinFailure(code)));
      return core::Fail(platform::WinFailure(code));  // a later instance: the system's error
    }
    l.first = false;
  }

  UniqueHandle connected = newEvent();
  if (!connected)
    return core::Fail(core::Errorf("CreateEvent: %w", platform::WinFailure(GetLastError())));
  OVERLAPPED ov{};
  ov.hEvent = connected.get();
  // On an overlapped handle FALSE is the usual result, and the error code tells the cases apart:
  // ERROR_IO_PENDING means no client yet, ERROR_PIPE_CONNECTED that one came between the creation
  // and this call and is ready.
  if (!ConnectNamedPipe(pipe.get(), &ov)) {
    DWORD code = GetLastError();
    if (code == ERROR_IO_PENDING) {
      // When both events are set the lower index wins, so a client that has already connected is
      // still served while Close is under way.
      HANDLE wait[2] = {connected.get(), l.stop.get()};
      DWORD which = WaitForMultipleObjects(2, wait, FALSE, INFINITE);
      if (which != WAIT_OBJECT_0) {
        // Saved first, because the calls below may overwrite the last error.
        DWORD waitErr = which == WAIT_FAILED ? GetLastError() : 0;
        CancelIoEx(pipe.get(), &ov);
        DWORD n = 0;
        // Waits until the cancelled connect has really ended, since ov is on this stack frame. The
        // outcome is ignored: a client that slipped in is dropped with the pipe.
        GetOverlappedResult(pipe.get(), &ov, &n, TRUE);
        if (waitErr != 0)
          return core::Fail(
              core::Errorf("WaitForMultipleObjects: %w", platform::WinFailure(waitErr)));
        return core::Fail(ErrListenerClosed);
      }
      DWORD n = 0;
      if (!GetOverlappedResult(pipe.get(), &ov, &n, FALSE))
        return core::Fail(
            core::Errorf("ConnectNamedPipe %s: %w", l.name, platform::WinFailure(GetLastError())));
    } else if (code != ERROR_PIPE_CONNECTED) {
      return core::Fail(
          core::Errorf("ConnectNamedPipe %s: %w", l.name, platform::WinFailure(code)));
    }
  }

  ULONG pid = 0;
  // A failed query does not turn the client away; it arrives with PID 0 and System false.
  if (!GetNamedPipeClientProcessId(pipe.get(), &pid)) pid = 0;
  return wrap(l.name, std::move(pipe), pid);
}

void Listener::Close() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  // The flag stops later Accepts and the event wakes a waiting one. As the event stays set, it
  // also ends an Accept that has left the lock but not yet begun to wait.
  impl_->closed = true;
  SetEvent(impl_->stop.get());
}

core::Result<Conn> Dial(const core::Context& ctx, std::string_view name) {
  using namespace std::chrono_literals;
  // With a 5 second window and pauses of 100 ms, a busy pipe is tried about fifty times.
  const auto giveUp = core::Clock::now() + kDialBusyWindow;
  std::wstring wide = Wide(name);
  for (;;) {
    // The identification level lets the server learn who the client is, but not act in its name.
    UniqueHandle pipe(CreateFileW(
        wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) {
      ULONG pid = 0;
      if (!GetNamedPipeServerProcessId(pipe.get(), &pid)) pid = 0;
      return wrap(std::string(name), std::move(pipe), pid);
    }
    DWORD code = GetLastError();
    // If the context ends during the retries, the caller still gets the busy error held in code,
    // not the context's own.
    if (code != ERROR_PIPE_BUSY || core::Clock::now() >= giveUp || ctx.Done() ||
        !core::Sleep(ctx, kDialBusyPause))
      return core::Fail(platform::WinFailure(code));
  }
}

}  // namespace quilo::winlogon
