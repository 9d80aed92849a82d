// Every heap allocation of the process, counted in the replaced operator
// new (link veltrane_bench_alloc_count), for benches that report
// allocations per operation.
#pragma once

#include <atomic>
#include <cstdint>

namespace veltrane::bench {

std::atomic<int64_t>& AllocCounter();
inline int64_t AllocCount() { return AllocCounter().load(std::memory_order_relaxed); }

}  // namespace veltrane::bench
