#include "bench/support/alloc_count.h"

#include <cstdlib>
#include <new>

namespace {
constinit std::atomic<int64_t> g_allocs{0};
}  // namespace

namespace veltrane::bench {
std::atomic<int64_t>& AllocCounter() { return g_allocs; }
}  // namespace veltrane::bench

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
