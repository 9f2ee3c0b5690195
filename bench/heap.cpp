// Counts the heap bytes in use by replacing the global allocation functions; linked into the
// benchmarks that report memory.
#include "heap.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace bench {

std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};

namespace {

void* allocate(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  size_t now = liveBytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void release(void* p) {
  if (!p) return;
  liveBytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace
}  // namespace bench

void* operator new(size_t n) { return bench::allocate(n); }
void* operator new[](size_t n) { return bench::allocate(n); }
void operator delete(void* p) noexcept { bench::release(p); }
void operator delete[](void* p) noexcept { bench::release(p); }
void operator delete(void* p, size_t) noexcept { bench::release(p); }
void operator delete[](void* p, size_t) noexcept { bench::release(p); }
