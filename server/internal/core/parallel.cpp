#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace quilo::core {

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

void ParallelFor(size_t n, unsigned workers, const std::function<void(size_t)>& fn) {
  // Indices are handed out one at a time, so an uneven cost per index still spreads evenly.
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  size_t tasks = std::min<size_t>(std::max(1u, workers), n);
  if (tasks <= 1) return run();
  std::vector<std::jthread> others;
  others.reserve(tasks - 1);
  for (size_t t = 1; t < tasks; ++t) others.emplace_back(run);
  run();
}

}  // namespace quilo::core
