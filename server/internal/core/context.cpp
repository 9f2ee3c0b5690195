#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace quilo::core {

const Error ErrCanceled = Sentinel("context canceled");
const Error ErrDeadlineExceeded = Sentinel("context deadline exceeded");

namespace detail {
struct ContextState {
  using State = ContextState;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  // Held while the callbacks of the cancellation run; recursive so that a hook may be dropped
  // from inside a callback of the same context.
  std::recursive_mutex runMu;
  std::shared_ptr<State> parent;
  uint64_t parentHook = 0;
  // The deadline's timer waits on cv until the deadline, the end of the context or
  // timerStopped. (A stop token would wake it too, but the stop callbacks of GCC 12's
  // library can deadlock where there is no futex, as under mingw-w64.)
  bool timerStopped = false;
  std::thread timer;  // last member

  ~ContextState() {
    if (timer.joinable()) {
      {
        std::lock_guard lock(mu);
        timerStopped = true;
      }
      cv.notify_all();
      if (timer.get_id() == std::this_thread::get_id())
        timer.detach();  // the timer's own callbacks dropped the last reference
      else
        timer.join();
    }
    if (parent) parent->unregister(parentHook);
  }

  void cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    std::unique_lock runLock(runMu);
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = why;
      run.swap(callbacks);
    }
    // Callbacks first, so that a waiter woken by the end finds them run.
    for (auto& [id, fn] : run) fn();
    cv.notify_all();
  }

  uint64_t add(std::function<void()> fn, bool& ranNow) {
    {
      std::lock_guard lock(mu);
      if (!done) {
        uint64_t id = nextId++;
        callbacks.emplace(id, std::move(fn));
        ranNow = false;
        return id;
      }
    }
    ranNow = true;
    fn();
    return 0;
  }

  void unregister(uint64_t id) {
    if (id == 0) return;
    {
      std::lock_guard lock(mu);
      if (callbacks.erase(id)) return;
      if (!done) return;
    }
    // Ended: the callback is running or has run; wait until the cancellation is through.
    std::lock_guard wait(runMu);
  }
};

}  // namespace detail

Context::Hook::Hook(Hook&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

Context::Hook& Context::Hook::operator=(Hook&& o) noexcept {
  if (this != &o) {
    if (state_) state_->unregister(id_);
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Hook::~Hook() {
  if (state_) state_->unregister(id_);
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
  }
  child->parent = state_;
  std::weak_ptr<State> weak = child;
  const State* parent = state_.get();
  bool ranNow = false;
  child->parentHook = state_->add(
      [weak, parent] {
        if (auto c = weak.lock()) c->cancel(*parent->err);
      },
      ranNow);
  if (ranNow) {
    std::lock_guard lock(state_->mu);
    child->done = true;
    child->err = state_->err;
  }
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point t) const {
  Context c = WithCancel();
  State* s = c.state_.get();
  {
    std::lock_guard lock(s->mu);
    if (s->deadline && *s->deadline <= t) return c;  // the parent's is sooner
    s->deadline = t;
  }
  if (Clock::now() >= t) {
    s->cancel(ErrDeadlineExceeded);
    return c;
  }
  s->timer = std::thread([s, t] {
    std::unique_lock lock(s->mu);
    if (s->cv.wait_until(lock, t, [s] { return s->done || s->timerStopped; })) return;
    lock.unlock();
    s->cancel(ErrDeadlineExceeded);
  });
  return c;
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

void Context::Cancel() const { state_->cancel(ErrCanceled); }

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err ? *state_->err : ErrCanceled;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return *d - Clock::now();
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [this] { return state_->done; });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->done; });
}

Context::Hook Context::OnCancel(std::function<void()> fn) const {
  Hook h;
  bool ranNow = false;
  uint64_t id = state_->add(std::move(fn), ranNow);
  if (!ranNow) {
    h.state_ = state_;
    h.id_ = id;
  }
  return h;
}

Result<> Sleep(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return Fail(ctx.Err());
  return {};
}

}  // namespace quilo::core
