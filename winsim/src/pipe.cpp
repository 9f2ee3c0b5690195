/*
 * Provides named pipes on top of Unix stream sockets kept under the system root. A PipeListener
 * owns a name through a lock file, publishes its socket under that name and hands out a
 * PipeConnection from Accept; ConnectPipe gives the client side the same type. The lock, not the
 * socket file, shows that a pipe is alive, because a socket file can outlast its process. Shutdown
 * and the listener's Close are meant to wake a blocked thread: they set a flag first, then make
 * the descriptor it polls ready.
 */
#include "winsim/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>

#include "store.h"
#include "winsim/sysroot.h"

namespace winsim {
namespace {

using Clock = std::chrono::steady_clock;

std::string displayName(std::string_view name) { return "\\\\.\\pipe\\" + std::string(name); }

Result<void> checkName(std::string_view name, std::string_view op) {
  // A leading dot is kept for the temporary sockets and ".lock" for the lock files, so no pipe
  // name can collide with either. A NUL would cut the path short in the C calls.
  bool bad = name.empty() || name.front() == '.' || name.ends_with(".lock") ||
             name.find('/') != std::string_view::npos ||
             name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos;
  if (bad)
    return Fail(MakeError(kErrorInvalidParameter, std::string(op) + " " + displayName(name),
                          "bad pipe name"));
  // The temporary bind name is longer than the final one by ".tmp-" and a suffix.
  if (PipePath(name).size() + 24 >= sizeof(sockaddr_un{}.sun_path))
    return Fail(MakeError(kErrorInvalidParameter, std::string(op) + " " + displayName(name),
                          "socket path too long: " + PipePath(name)));
  return {};
}

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  return a;
}

// The kernel records these credentials when the connection is made, or at listen for the server's
// side. If they cannot be read, the default PeerIdentity is returned.
PeerIdentity peerOf(int fd) {
  PeerIdentity id;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
    id.pid = static_cast<uint32_t>(cred.pid);
    id.uid = cred.uid;
    id.gid = cred.gid;
  }
  return id;
}

// Milliseconds left until deadline for poll (-1: no deadline).
int remaining(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  // The cast rounds down, so less than a millisecond left counts as expired and poll is never
  // given a negative wait by mistake.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

// A negative timeout means wait without limit; 0 gives a deadline already reached, so Read and
// Write try once and then report a timeout.
std::optional<Clock::time_point> deadlineAfter(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return std::nullopt;
  return Clock::now() + timeout;
}

}  // namespace

std::string PipePath(std::string_view name) { return SystemPath("pipe/" + std::string(name)); }

// Connection.

PipeConnection::PipeConnection(int fd, PeerIdentity peer)
    : fd_(fd), peer_(peer), shut_(std::make_unique<std::atomic<bool>>(false)) {}

PipeConnection::~PipeConnection() { Close(); }

PipeConnection::PipeConnection(PipeConnection&& o) noexcept
    : fd_(o.fd_), peer_(o.peer_), shut_(std::move(o.shut_)) {
  o.fd_ = -1;
}

PipeConnection& PipeConnection::operator=(PipeConnection&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    peer_ = o.peer_;
    shut_ = std::move(o.shut_);
    o.fd_ = -1;
  }
  return *this;
}

// A moved-from connection has no flag, hence the null test.
bool PipeConnection::isShut() const { return shut_ && shut_->load(); }

// Returns as soon as some bytes are there, often fewer than size. It tries recv before looking at
// the deadline, so waiting data is delivered even with timeout 0.
Result<size_t> PipeConnection::Read(void* buf, size_t size, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return Fail(kErrorInvalidHandle, "ReadFile");
  auto deadline = deadlineAfter(timeout);
  for (;;) {
    if (isShut()) return Fail(kErrorOperationAborted, "ReadFile");
    if (size == 0) return size_t{0};
    ssize_t n = ::recv(fd_, buf, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0 || errno == ECONNRESET) {
      // Shutdown also makes recv return 0, so the flag is tested again to tell our own stop from
      // the peer's leaving.
      if (isShut()) return Fail(kErrorOperationAborted, "ReadFile");
      return Fail(kErrorBrokenPipe, "ReadFile");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Fail(internal::ErrnoError(errno, "ReadFile"));
    // The loop comes back here after a wakeup without data or a signal; the wait is worked out
    // anew from the fixed deadline, so interruptions do not extend it.
    pollfd p{fd_, POLLIN, 0};
    int left = remaining(deadline);
    if (deadline && left == 0) return Fail(kErrorWaitTimeout, "ReadFile");
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno != EINTR) return Fail(internal::ErrnoError(errno, "ReadFile"));
    if (r == 0) return Fail(kErrorWaitTimeout, "ReadFile");
  }
}

// Sends everything or fails, but after a failure or timeout a first part may already have gone
// out, and its length is not reported. Empty data succeeds without a send.
Result<void> PipeConnection::Write(std::string_view data, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return Fail(kErrorInvalidHandle, "WriteFile");
  auto deadline = deadlineAfter(timeout);
  size_t done = 0;
  while (done < data.size()) {
    if (isShut()) return Fail(kErrorOperationAborted, "WriteFile");
    // MSG_NOSIGNAL turns a vanished reader into EPIPE, where SIGPIPE would by default end the
    // process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      if (isShut()) return Fail(kErrorOperationAborted, "WriteFile");
      return Fail(kErrorNoData, "WriteFile");
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return Fail(internal::ErrnoError(errno, "WriteFile"));
    pollfd p{fd_, POLLOUT, 0};
    int left = remaining(deadline);
    if (deadline && left == 0) return Fail(kErrorTimeout, "WriteFile");
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno != EINTR) return Fail(internal::ErrnoError(errno, "WriteFile"));
    if (r == 0) return Fail(kErrorTimeout, "WriteFile");
  }
  return {};
}

void PipeConnection::Shutdown() {
  if (fd_ < 0) return;
  // Set before the shutdown call, so a thread woken by it finds the flag and reports an abort, not
  // a broken pipe. The descriptor stays open until Close.
  if (shut_) shut_->store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

void PipeConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Listener.

struct PipeListener::State {
  std::string name, path;
  internal::FileLock lock;
  int fd = -1;
  int wake = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::atomic<bool> closed{false};

  ~State() {
    // The socket is removed while the name is still held, so no new owner's socket is hit.
    struct stat st {};
    // dev and ino stay 0 until the rename in Create has succeeded, so a listener that failed
    // earlier does not remove a socket it did not publish.
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
      ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
};

Result<PipeListener> PipeListener::Create(std::string_view name) {
  const std::string op = "CreateNamedPipe " + displayName(name);
  if (auto r = checkName(name, "CreateNamedPipe"); !r) return Fail(r.error());
  std::string dir = SystemPath("pipe");
  if (auto r = internal::MakeDirs(dir, 0755); !r) return Fail(r.error());
  struct stat dst {};
  // The umask can narrow the mode MakeDirs asked for, which would keep other users from reaching
  // the sockets. The mode is changed only in a directory this user owns.
  if (::stat(dir.c_str(), &dst) == 0 && dst.st_uid == ::geteuid() && (dst.st_mode & 07777) != 0755)
    ::chmod(dir.c_str(), 0755);

  auto s = std::make_unique<State>();
  s->name = std::string(name);
  s->path = PipePath(name);
  // Does not wait, so a second Create for a name in use fails at once. The lock is taken before
  // any socket work, since holding it is what permits replacing the socket file.
  auto lock = internal::FileLock::Acquire(s->path + ".lock", /*wait=*/false);
  if (!lock) {
    if (lock.error().code == kErrorAccessDenied)
      return Fail(MakeError(kErrorAccessDenied, op, "the name is owned by another process"));
    return Fail(lock.error());
  }
  s->lock = std::move(*lock);

  // Bound under a temporary name, given its rights, then renamed over any stale socket.
  std::string tmp = dir + "/." + s->name + ".tmp-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  s->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->fd < 0) return Fail(internal::ErrnoError(errno, op));
  sockaddr_un addr = socketAddress(tmp);
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Fail(internal::ErrnoError(errno, op));
  // The error number comes in as an argument because unlink may overwrite errno.
  auto failTmp = [&](int err) {
    ::unlink(tmp.c_str());
    return Fail(internal::ErrnoError(err, op));
  };
  if (::chmod(tmp.c_str(), 0660) != 0) return failTmp(errno);
  if (::geteuid() == 0 && ::chown(tmp.c_str(), 0, 0) != 0) return failTmp(errno);
  // Listening starts before the rename, so a client that finds the final name never meets a socket
  // that would refuse it.
  if (::listen(s->fd, SOMAXCONN) != 0) return failTmp(errno);
  struct stat st {};
  // Read before the rename, which keeps device and inode, so these identify the published file
  // later.
  if (::stat(tmp.c_str(), &st) != 0) return failTmp(errno);
  if (::rename(tmp.c_str(), s->path.c_str()) != 0) return failTmp(errno);
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The socket is already published here; returning destroys s, whose destructor removes it and
  // frees the name.
  if (s->wake < 0) return Fail(internal::ErrnoError(errno, op));
  PipeListener l;
  l.s_ = std::move(s);
  return l;
}

PipeListener::~PipeListener() = default;
PipeListener::PipeListener(PipeListener&&) noexcept = default;
// Assigning over a live listener destroys its State, which removes that socket and releases that
// name.
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;

const std::string& PipeListener::Path() const {
  static const std::string empty;
  return s_ ? s_->path : empty;
}

Result<PipeConnection> PipeListener::Accept() {
  const std::string op = "ConnectNamedPipe";
  if (!s_) return Fail(kErrorInvalidHandle, op);
  for (;;) {
    if (s_->closed.load()) return Fail(kErrorOperationAborted, op);
    // The second entry lets Close end a wait that has no time limit.
    pollfd p[2] = {{s_->fd, POLLIN, 0}, {s_->wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(internal::ErrnoError(errno, op));
    }
    if (s_->closed.load()) return Fail(kErrorOperationAborted, op);
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(s_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // The client may have gone between poll and accept4. The listening socket is non-blocking,
      // so that comes back as an error to retry, not as a hang.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        continue;
      return Fail(internal::ErrnoError(errno, op));
    }
    return PipeConnection(c, peerOf(c));
  }
}

void PipeListener::Close() {
  if (!s_) return;
  // The flag is stored before the write, so a woken Accept sees it. The eventfd is not read
  // anywhere here, so it stays ready and later calls to Accept end too. The socket and the name
  // remain until the State is destroyed.
  s_->closed.store(true);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(s_->wake, &one, sizeof one);
}

Result<PipeConnection> ConnectPipe(std::string_view name) {
  const std::string op = "CreateFile " + displayName(name);
  if (auto r = checkName(name, "CreateFile"); !r) return Fail(r.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(internal::ErrnoError(errno, op));
  sockaddr_un addr = socketAddress(PipePath(name));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    switch (err) {
      case ENOENT:
      case ENOTDIR:
      case ECONNREFUSED:
        return Fail(kErrorFileNotFound, op);  // no listener: no such pipe
      // On a non-blocking Unix socket this means that the listener's queue is full.
      case EAGAIN:
        return Fail(kErrorPipeBusy, op);
      default:
        return Fail(internal::ErrnoError(err, op));
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  // The non-blocking mode served only the connect; Read and Write ask for it per call with
  // MSG_DONTWAIT.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return PipeConnection(fd, peerOf(fd));
}

Result<void> WaitPipe(std::string_view name, std::chrono::milliseconds) {
  if (auto r = checkName(name, "WaitNamedPipe"); !r) return r;
  struct stat st {};
  std::string path = PipePath(name);
  // The socket file alone proves nothing, as one left by a dead process looks the same; a held
  // lock shows that a listener still owns the name.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
      !internal::LockHeld(path + ".lock"))
    return Fail(kErrorFileNotFound, "WaitNamedPipe " + displayName(name));
  return {};
}

}  // namespace winsim
