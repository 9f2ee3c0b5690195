#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quilo::core {
namespace {

TEST(ParallelFor, EveryIndexOnceOnAtMostTheGivenTasks) {
  struct Case {
    size_t n;
    unsigned workers;
  } cases[] = {{0, 4}, {1, 8}, {3, 0}, {1000, 4}, {5, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " on " << c.workers);
    std::vector<std::atomic<int>> calls(c.n);
    std::mutex mu;
    std::set<std::thread::id> threads;
    ParallelFor(c.n, c.workers, [&](size_t i) {
      calls[i]++;
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    });
    for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
    EXPECT_LE(threads.size(), std::max<size_t>(1, std::min<size_t>(c.workers, c.n)));
  }
}

}  // namespace
}  // namespace quilo::core
