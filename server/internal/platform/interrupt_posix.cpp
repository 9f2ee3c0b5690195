#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/interrupt.h"

namespace quilo::platform {
namespace {

// The signal handler may only write to a pipe; a watcher thread turns the byte into the
// cancellation. The write end is the one piece of state the handler can reach.
std::atomic<int> wakeFd{-1};

void onInterrupt(int) {
  int saved = errno;
  int fd = wakeFd.load();
  if (fd >= 0) {
    char c = 'i';
    (void)!write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

struct InterruptContext::State {
  int fds[2] = {-1, -1};
  struct sigaction previous {};
  std::jthread watcher;
};

InterruptContext::InterruptContext(const core::Context& parent)
    : ctx_(parent.WithCancel()), state_(std::make_unique<State>()) {
  if (pipe2(state_->fds, O_CLOEXEC) != 0) return;  // interrupts then end the program as before
  int readFd = state_->fds[0];
  state_->watcher = std::jthread([readFd, ctx = ctx_] {
    char c = 0;
    ssize_t n;
    do n = read(readFd, &c, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1 && c == 'i') ctx.Cancel();
  });
  wakeFd.store(state_->fds[1]);
  // No SA_RESTART: a blocking read of the console ends with the interrupt as well.
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &state_->previous);
}

InterruptContext::~InterruptContext() {
  if (state_->fds[0] < 0) return;
  sigaction(SIGINT, &state_->previous, nullptr);
  wakeFd.store(-1);
  char c = 'q';
  (void)!write(state_->fds[1], &c, 1);
  if (state_->watcher.joinable()) state_->watcher.join();
  close(state_->fds[0]);
  close(state_->fds[1]);
}

}  // namespace quilo::platform
