// Stand-ins for the probe's tests: a service that serves one connection of a pipe with a
// fixed answer to whatever it reads first (and keeps what it read), and a Ping that waits for
// the pipe to appear.
#pragma once

#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "core/files.h"
#include "winlogon/pipe.h"
#include "winlogon/probe.h"

namespace quilo::winlogon::test {

// A pipe name of its own (a random suffix unless one is given).
inline std::string PipeName(std::string suffix = std::to_string(std::random_device{}())) {
  return "\\\\.\\pipe\\QuiloID-probe-" + suffix;
}

// Ping, tried again while the pipe does not exist yet (the server creates its instance when
// it first waits for a client), for up to 5 seconds.
inline core::Result<std::string> PingWhenServed(const core::Context& ctx, const std::string& name) {
  for (auto giveUp = core::Clock::now() + std::chrono::seconds(5);;) {
    auto r = Ping(ctx, name);
    if (r || !core::Is(r.error(), core::ErrNotExist) || core::Clock::now() > giveUp) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class FakeService {
 public:
  // answer: written after the first read; nullopt: hang up at once after it; "": say nothing
  // and hold the line until the service goes.
  FakeService(const std::string& name, std::optional<std::string> answer)
      : listener_(Listener::Listen(name).value()) {
    served_ = std::async(std::launch::async, [this, answer] {
      auto c = listener_.Accept();
      if (!c) return "accept: " + c.error().Message();
      char buf[64];
      auto n = c->Read(stop_, buf);
      if (!n) return "read: " + n.error().Message();
      if (answer && !answer->empty()) (void)c->Write(stop_, *answer);
      if (answer && answer->empty()) stop_.Wait();
      return std::string(buf, *n);
    });
  }
  ~FakeService() {
    stop_.Cancel();
    listener_.Close();
  }
  // What the client sent first.
  std::string Request() { return served_.get(); }

 private:
  core::Context stop_ = core::Context::Background().WithCancel();
  Listener listener_;
  std::future<std::string> served_;
};

}  // namespace quilo::winlogon::test
