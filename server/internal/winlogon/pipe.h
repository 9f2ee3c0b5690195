// The service's end of the logon pipe and the facts it needs about its callers: a Listener
// that owns the pipe name (no other process may serve it once the first instance exists),
// accepts clients one by one and tells for each whether it runs as LocalSystem; the client's
// end (Dial) for tests, benchmarks and the probe; and the Windows session queries.
//
//   auto l = winlogon::Listener::Listen(winlogon::kPipeName);   // nothing is created yet
//   for (;;) {
//     auto c = l->Accept();                 // another thread may call l->Close()
//     if (!c && core::Is(c.error(), winlogon::ErrListenerClosed)) break;
//     ...
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "winlogon/protocol.h"

namespace quilo::winlogon {

// Accept on a closed listener: "winlogon: listener closed".
extern const core::Error ErrListenerClosed;

// One open pipe connection, either end. Reads and writes follow Stream; Close (or the
// destructor) closes the file. Move-only.
class Conn final : public Stream {
 public:
  // The client runs as LocalSystem (server end: the client; Dial: the pipe's server).
  bool System = false;
  // The process ID at the other end, 0 when it could not be read.
  uint32_t PID = 0;

  Conn();
  ~Conn() override;
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;

  core::Result<size_t> Read(const core::Context& ctx, std::span<char> buf) override;
  core::Result<> Write(const core::Context& ctx, std::string_view data) override;
  void Close();

  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The pipe's server. Accept is called from one task, Close from another.
class Listener {
 public:
  // Prepares the listener: security descriptor, name, stop event. No pipe instance exists
  // until the first Accept.
  static core::Result<Listener> Listen(std::string_view name);

  Listener();
  ~Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;

  // Waits for the next client. The very first instance is created so that it fails when
  // another process serves the name ("канал ... занят или недоступен (подмена?): ...").
  core::Result<Conn> Accept();
  // Wakes a waiting Accept and fails every later one with ErrListenerClosed. Connections
  // already accepted are not touched.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// How long Dial retries a busy pipe, and the pause between its attempts.
inline constexpr std::chrono::seconds kDialBusyWindow{5};
inline constexpr std::chrono::milliseconds kDialBusyPause{100};

// Opens the client end of the pipe, retrying for up to 5 seconds while every instance is busy.
// PID and System describe the pipe's server. Errors are the system's, unchanged.
core::Result<Conn> Dial(const core::Context& ctx, std::string_view name);

// Whether the process runs as LocalSystem; every failure gives false.
bool processIsSystem(uint32_t pid);

// Facts of one Windows session of this computer.
struct Session {
  uint32_t ID = 0;
  bool Remote = false;     // a remote desktop session
  std::string ClientAddr;  // the remote client's IP address, or empty
};

core::Result<Session> SessionInfo(uint32_t id);

}  // namespace quilo::winlogon
