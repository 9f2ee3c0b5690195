// The stand-in of local named pipes: \\.\pipe\NAME is the Unix stream socket
// $QUILO_SYSROOT/pipe/NAME. The folder pipe/ has mode 0755 and the socket mode 0660, owner
// root:root, so only root (LocalSystem) and group root (administrators) can connect. Both ends
// learn the other's process id and user id from the kernel (SO_PEERCRED), which is what the
// Windows build asks GetNamedPipeClientProcessId / GetNamedPipeServerProcessId and the
// process token for.
//
// Only one process owns a name: a listener holds the lock file pipe/NAME.lock for its whole
// life (the first-instance rule). A second listener fails with kErrorAccessDenied, as
// CreateNamedPipe does with FILE_FLAG_FIRST_PIPE_INSTANCE; a socket left by a dead owner is
// replaced. The socket is bound under a temporary name, given its owner and mode, and then
// renamed into place, so it is never reachable with looser rights.
//
//   auto l = winsim::PipeListener::Create("QuiloID-logon");   // service side
//   while (auto c = l->Accept()) serve(std::move(*c));          // ends after l->Close()
//
//   auto c = winsim::ConnectPipe("QuiloID-logon");            // client side
//   if (c && winsim::IsLocalSystemUser(c->Peer().uid)) ...      // the server is LocalSystem
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "winsim/error.h"

namespace winsim {

// The process at the other end of a connection, as the kernel recorded it when the connection
// (client side: the listener) was made.
// An identity that could not be read keeps pid 0 and the ids kUnknownId, which is never
// LocalSystem or an administrator.
inline constexpr uint32_t kUnknownId = 0xFFFFFFFF;
struct PeerIdentity {
  uint32_t pid = 0;
  uint32_t uid = kUnknownId;
  uint32_t gid = kUnknownId;
};

// The socket path of a pipe name ("QuiloID-logon" → $QUILO_SYSROOT/pipe/QuiloID-logon).
// A name that is empty, holds a slash or a backslash, starts with a dot, ends in ".lock" or
// makes the socket path too long for the kernel is refused with kErrorInvalidParameter by the
// calls below.
std::string PipePath(std::string_view name);

// One end of a connected pipe; closes its socket when it goes. Move-only. Read, Write and
// Shutdown may be called from different threads at once; Shutdown wakes a Read or Write that
// waits in another thread.
class PipeConnection {
 public:
  PipeConnection() = default;
  // Takes ownership of a connected socket.
  PipeConnection(int fd, PeerIdentity peer);
  ~PipeConnection();
  PipeConnection(PipeConnection&& o) noexcept;
  PipeConnection& operator=(PipeConnection&& o) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // The socket descriptor, for callers that wait on it themselves (poll); still owned here.
  int Fd() const { return fd_; }
  const PeerIdentity& Peer() const { return peer_; }

  // Reads up to size bytes. Waits at most timeout (negative: without limit). Results:
  // the count (> 0); kErrorBrokenPipe when the other end has closed (no more data);
  // kErrorWaitTimeout when nothing arrived in time (nothing is lost, read again);
  // kErrorOperationAborted after Shutdown.
  Result<size_t> Read(void* buf, size_t size,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

  // Writes all bytes, waiting at most timeout in total (negative: without limit). Errors:
  // kErrorNoData when the other end has closed, kErrorTimeout when the time ran out (part of
  // the bytes may have been written), kErrorOperationAborted after Shutdown.
  Result<void> Write(std::string_view data,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

  // Ends the connection in both directions without closing the descriptor: pending and later
  // reads and writes end at once (CancelIoEx and DisconnectNamedPipe of the Windows build).
  void Shutdown();

  // Closes the socket now.
  void Close();

 private:
  bool isShut() const;
  int fd_ = -1;
  PeerIdentity peer_;
  std::unique_ptr<std::atomic<bool>> shut_;  // set by Shutdown, read by other threads
};

// The listening end of a pipe name.
class PipeListener {
 public:
  // Takes the name: the lock file, then a fresh socket in place of any stale one. Errors:
  // kErrorAccessDenied when another live process owns the name (or the folder may not be
  // written), kErrorInvalidParameter for a bad name.
  static Result<PipeListener> Create(std::string_view name);

  PipeListener() = default;
  ~PipeListener();  // removes the socket and releases the name
  PipeListener(PipeListener&&) noexcept;
  PipeListener& operator=(PipeListener&&) noexcept;
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  const std::string& Path() const;

  // Waits without limit for the next client. After Close (also one called while waiting) it
  // fails with kErrorOperationAborted.
  Result<PipeConnection> Accept();

  // Makes the waiting and all later Accept calls fail; connections already accepted stay
  // open. Safe from any thread; the listener must outlive the Accept it wakes.
  void Close();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Connects to a pipe name. Errors: kErrorFileNotFound when no listener has the name (no
// socket, or a stale one), kErrorPipeBusy when the listener's queue is full,
// kErrorAccessDenied when the socket's rights refuse this process.
Result<PipeConnection> ConnectPipe(std::string_view name);

// WaitNamedPipe: kErrorFileNotFound at once when no live listener has the name; otherwise
// success at once, as a listener takes every connection into its queue (the caller connects
// again, as on Windows). timeout is kept for the Windows form of the call.
Result<void> WaitPipe(std::string_view name, std::chrono::milliseconds timeout);

}  // namespace winsim
