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

// A context with a deadline that goes before it stops its timer at once. (Stop tokens of the
// standard library once made this deadlock under mingw-w64 now and then, until the deadline.)
TEST(Context, DroppingDeadlinesNeverWaitsForThem) {
  Context bg = Context::Background();
  for (int i = 0; i < 3000; ++i) {
    Context outer = bg.WithTimeout(std::chrono::hours(1));
    Context inner = outer.WithTimeout(std::chrono::hours(1));
    if (i % 2) inner.Cancel();
  }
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
