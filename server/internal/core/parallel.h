// Running independent pieces of work across the machine's cores: ParallelFor calls fn for
// every index below n, each exactly once, on up to `workers` tasks, and returns when all
// calls have ended. Results written to slot i of a vector sized beforehand come out in index
// order whatever the interleaving, so a parallel loop can stand in for a sequential one.
//
//   std::vector<std::string> lines(items.size());
//   core::ParallelFor(items.size(), core::Cores(), [&](size_t i) { lines[i] = render(items[i]); });
#pragma once

#include <cstddef>
#include <functional>

namespace quilo::core {

// The number of cores the machine reports, at least 1.
unsigned Cores();

// Calls fn(i) for i in [0, n) on min(workers, n) tasks (the calling thread is one of them);
// workers 0 counts as 1. fn must not throw.
void ParallelFor(size_t n, unsigned workers, const std::function<void(size_t)>& fn);

}  // namespace quilo::core
