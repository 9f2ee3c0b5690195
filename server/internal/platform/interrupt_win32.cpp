#include <windows.h>

#include <mutex>

#include "platform/interrupt.h"

namespace quilo::platform {
namespace {

// Windows runs the console control handler on a thread of its own; it reaches the live
// context through this pointer, guarded so that the context cannot go while it is used.
std::mutex targetMu;
const core::Context* target = nullptr;

BOOL WINAPI onControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(targetMu);
  if (!target) return FALSE;
  target->Cancel();
  return TRUE;
}

}  // namespace

struct InterruptContext::State {
  bool installed = false;
};

InterruptContext::InterruptContext(const core::Context& parent)
    : ctx_(parent.WithCancel()), state_(std::make_unique<State>()) {
  {
    std::lock_guard lock(targetMu);
    target = &ctx_;
  }
  state_->installed = SetConsoleCtrlHandler(onControl, TRUE) != 0;
}

InterruptContext::~InterruptContext() {
  if (state_->installed) SetConsoleCtrlHandler(onControl, FALSE);
  std::lock_guard lock(targetMu);
  target = nullptr;
}

}  // namespace quilo::platform
