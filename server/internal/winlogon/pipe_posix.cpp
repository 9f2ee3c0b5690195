// The logon pipe over the stand-in's pipes (a Unix socket per name, the first-instance rule by
// the name's lock file, the peer's identity from the kernel). A read waits in poll beside an
// eventfd that the context's cancellation signals, so it ends at once without touching the
// connection; a write that cannot go at once ends the connection when its context ends.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>

#include "core/files.h"
#include "core/format.h"
#include "platform/winerror.h"
#include "winlogon/pipe.h"
#include "winsim/accounts.h"
#include "winsim/pipe.h"

namespace quilo::winlogon {
namespace {

// A failure of the stand-in as the Windows build reports it.
core::Error fromWinsim(const winsim::Error& e) {
  return platform::WinFailureMessage(e.message, e.code);
}

// The stand-in's name of a pipe: the part after \\.\pipe\.
std::string_view shortName(std::string_view name) {
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  return name;
}

// An eventfd, closed when the object goes.
class wakeFd {
 public:
  wakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~wakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  wakeFd(const wakeFd&) = delete;
  wakeFd& operator=(const wakeFd&) = delete;
  int fd() const { return fd_; }
  void signal() const {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

}  // namespace

struct Conn::Impl {
  winsim::PipeConnection pipe;
};

Conn::Conn() = default;
Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;

void Conn::Close() {
  if (impl_) impl_->pipe.Close();
}

core::Result<size_t> Conn::Read(const core::Context& ctx, std::span<char> buf) {
  if (!impl_ || !impl_->pipe.IsOpen())
    return core::Fail(fromWinsim(winsim::MakeError(winsim::kErrorInvalidHandle, "ReadFile")));
  wakeFd wake;
  if (wake.fd() < 0)
    return core::Fail(core::Errorf("eventfd: %w", core::OSError(core::LastOSErrorCode())));
  auto hook = ctx.OnCancel([&wake] { wake.signal(); });
  for (;;) {
    if (ctx.Done()) return core::Fail(ctx.Err());
    auto n = impl_->pipe.Read(buf.data(), buf.size(), std::chrono::milliseconds(0));
    if (n) return *n;
    if (n.error().code == winsim::kErrorBrokenPipe) return size_t{0};
    if (n.error().code != winsim::kErrorWaitTimeout) return core::Fail(fromWinsim(n.error()));
    pollfd p[2] = {{impl_->pipe.Fd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR)
      return core::Fail(core::Errorf("poll: %w", core::OSError(core::LastOSErrorCode())));
  }
}

core::Result<> Conn::Write(const core::Context& ctx, std::string_view data) {
  if (!impl_ || !impl_->pipe.IsOpen())
    return core::Fail(fromWinsim(winsim::MakeError(winsim::kErrorInvalidHandle, "WriteFile")));
  winsim::Result<void> r;
  if (ctx.Done()) {
    r = impl_->pipe.Write(data, std::chrono::milliseconds(0));  // only what goes at once
  } else {
    auto hook = ctx.OnCancel([this] { impl_->pipe.Shutdown(); });
    r = impl_->pipe.Write(data);
  }
  if (r) return {};
  if (r.error().code == winsim::kErrorOperationAborted && ctx.Done()) return core::Fail(ctx.Err());
  return core::Fail(fromWinsim(r.error()));
}

namespace {

Conn wrap(winsim::PipeConnection pipe) {
  auto impl = std::make_unique<Conn::Impl>();
  uint32_t pid = pipe.Peer().pid, uid = pipe.Peer().uid;
  impl->pipe = std::move(pipe);
  Conn c(std::move(impl));
  c.PID = pid;
  // The identity the kernel recorded at connect time: no process-ID reuse can change it.
  c.System = pid != 0 && winsim::IsLocalSystemUser(uid);
  return c;
}

}  // namespace

const core::Error ErrListenerClosed = core::Sentinel("winlogon: listener closed");

struct Listener::Impl {
  std::string name;
  std::mutex mu;  // guards closed and the creation of the stand-in's listener
  bool closed = false;
  std::unique_ptr<winsim::PipeListener> pipe;  // exists after the first successful creation
};

Listener::Listener() = default;
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;

core::Result<Listener> Listener::Listen(std::string_view name) {
  Listener l;
  l.impl_ = std::make_unique<Impl>();
  l.impl_->name = std::string(name);
  return l;
}

core::Result<Conn> Listener::Accept() {
  Impl& l = *impl_;
  winsim::PipeListener* pipe = nullptr;
  {
    std::lock_guard lock(l.mu);
    if (l.closed) return core::Fail(ErrListenerClosed);
    if (!l.pipe) {  // the first instance takes the name, or fails while another process has it
      auto created = winsim::PipeListener::Create(shortName(l.name));
      if (!created)
        return core::Fail(core::Errorf("канал %s занят или недоступен (подмена?): %w", l.name,
                                       platform::WinFailure(created.error().code)));
      l.pipe = std::make_unique<winsim::PipeListener>(std::move(*created));
    }
    pipe = l.pipe.get();
  }
  auto c = pipe->Accept();
  if (!c) {
    if (c.error().code == winsim::kErrorOperationAborted) return core::Fail(ErrListenerClosed);
    return core::Fail(fromWinsim(c.error()));
  }
  return wrap(std::move(*c));
}

void Listener::Close() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  if (impl_->pipe) impl_->pipe->Close();
}

core::Result<Conn> Dial(const core::Context& ctx, std::string_view name) {
  const auto giveUp = core::Clock::now() + kDialBusyWindow;
  for (;;) {
    auto c = winsim::ConnectPipe(shortName(name));
    if (c) return wrap(std::move(*c));
    if (c.error().code != winsim::kErrorPipeBusy || core::Clock::now() >= giveUp || ctx.Done() ||
        !core::Sleep(ctx, kDialBusyPause))
      return core::Fail(
          platform::WinFailure(c.error().code));  // the bare system text, as on Windows
  }
}

}  // namespace quilo::winlogon
