// Ctrl+C on the console as a cancellation. While an InterruptContext lives, an interrupt
// from the console (Ctrl+C or Ctrl+Break on Windows, SIGINT on Linux) cancels its context
// instead of ending the process; destroying it restores the handling it found. One at a time
// in a process.
//
//   platform::InterruptContext interrupt(core::Context::Background());
//   auto r = longWait(interrupt.Context());  // Ctrl+C ends the wait, not the program
#pragma once

#include <memory>

#include "core/context.h"

namespace quilo::platform {

class InterruptContext {
 public:
  explicit InterruptContext(const core::Context& parent);
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const core::Context& Context() const { return ctx_; }

 private:
  struct State;
  core::Context ctx_;
  std::unique_ptr<State> state_;
};

}  // namespace quilo::platform
