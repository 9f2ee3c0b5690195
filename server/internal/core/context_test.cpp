#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/queue.h"

namespace quilo::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndRunsCallbacksOnce) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  std::atomic<int> calls{0};
  auto hook = grandchild.OnCancel([&] { ++calls; });
  EXPECT_FALSE(grandchild.Done());
  root.Cancel();
  root.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_EQ(calls, 1);
  // Registered after the end: runs at once.
  auto late = grandchild.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  // A child of an ended context is ended from the start.
  EXPECT_TRUE(child.WithCancel().Done());
}

TEST(Context, DeadlineEndsWaitsAndFiresCallbacks) {
  Context ctx = Context::Background().WithTimeout(50ms);
  std::atomic<bool> fired{false};
  auto hook = ctx.OnCancel([&] { fired = true; });
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  EXPECT_TRUE(ctx.WithTimeout(1h).Done());
  EXPECT_FALSE(Sleep(Context::Background().WithTimeout(1ms), 10s).has_value());
}

// Releasing a context whose timer is waiting wakes the timer and joins it. The release races
// with the timer's own wake-up; a thousand rounds give it many chances, and a watchdog turns
// a lost wake-up into a failure instead of a hung test.
TEST(Context, ReleasingTimedContextsNeverHangs) {
  constexpr int kRounds = 1000;
  std::atomic<int> rounds{0};
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      Context ctx = Context::Background().WithTimeout(1h);
      ++rounds;
    }
  });
  auto deadline = Clock::now() + 30s;
  while (rounds < kRounds && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (rounds < kRounds) {
    worker.detach();  // stuck for good: the process ends it
    FAIL() << "a context's release hung after " << rounds << " rounds";
  }
  worker.join();
}

TEST(Context, DroppedHookDoesNotRun) {
  Context ctx = Context::Background().WithCancel();
  bool ran = false;
  { auto hook = ctx.OnCancel([&] { ran = true; }); }
  ctx.Cancel();
  EXPECT_FALSE(ran);
}

TEST(Queue, BoundedPushAndCancellablePop) {
  Queue<int> q(2);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_FALSE(q.Push(3));  // full: refused, never blocks
  Context ctx = Context::Background().WithCancel();
  EXPECT_EQ(q.Pop(ctx), 1);
  EXPECT_EQ(q.Pop(ctx), 2);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  q.Close();
  EXPECT_FALSE(q.Push(4));
}

}  // namespace
}  // namespace quilo::core
