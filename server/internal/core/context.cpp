#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace quilo::core {

const Error ErrCanceled = Sentinel("context canceled");
const Error ErrDeadlineExceeded = Sentinel("context deadline exceeded");

namespace detail {

struct ContextState;

// The one timer of the process for every context with a deadline: a thread that sleeps until
// the earliest deadline and cancels the contexts whose deadline has passed. A context leaves
// it when it goes first. (A thread per deadline costs a thread start and an 8 MB stack for
// every request with a time limit; a logon has several.) The timer is never destroyed, so
// contexts may go at any time, also while the process exits.
class deadlineTimer {
 public:
  static deadlineTimer& get() {
    static deadlineTimer* timer = new deadlineTimer;
    return *timer;
  }

  // Adds a deadline; id is set under the timer's lock, before the deadline can fire.
  void add(Clock::time_point at, std::weak_ptr<ContextState> state, uint64_t& id) {
    std::lock_guard lock(mu_);
    id = next_++;
    due_.emplace(std::make_pair(at, id), std::move(state));
    whenOf_.emplace(id, at);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_one();
  }

  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = whenOf_.find(id);
    if (it == whenOf_.end()) return;  // fired already
    due_.erase(std::make_pair(it->second, id));
    whenOf_.erase(it);
  }

 private:
  deadlineTimer() = default;

  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<ContextState>> due_;
  std::map<uint64_t, Clock::time_point> whenOf_;
  uint64_t next_ = 1;
  std::thread thread_;
};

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
  uint64_t timerId = 0;  // in the deadline timer, when it has a deadline of its own

  ~ContextState() {
    if (timerId) deadlineTimer::get().remove(timerId);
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

void deadlineTimer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    const Clock::time_point at = first->first.first;  // the entry may go while this waits
    if (Clock::now() < at) {
      cv_.wait_until(lock, at);
      continue;
    }
    std::shared_ptr<ContextState> state = first->second.lock();
    whenOf_.erase(first->first.second);
    due_.erase(first);
    lock.unlock();
    if (state) {
      state->cancel(ErrDeadlineExceeded);
      state.reset();  // may be the last reference: the context goes here, without the lock
    }
    lock.lock();
  }
}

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
  detail::deadlineTimer::get().add(t, c.state_, s->timerId);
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
