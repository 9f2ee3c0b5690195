// Heap bytes in use (and their peak since it was last reset), counted by the replaced global
// allocation functions of heap.cpp.
#pragma once

#include <atomic>
#include <cstddef>

namespace bench {

extern std::atomic<size_t> liveBytes;
extern std::atomic<size_t> peakBytes;

// Starts a measurement: the peak becomes what is in use now, which is returned.
inline size_t resetPeak() {
  size_t now = liveBytes.load();
  peakBytes.store(now);
  return now;
}

}  // namespace bench
