#include "core/component/ca/clock.h"

#include <atomic>
#include <cstdint>

namespace veltrane::ca {
namespace {
std::atomic<int64_t> g_offset_ns{0};
}  // namespace

std::chrono::system_clock::time_point Now() {
  auto now = std::chrono::system_clock::now();
  int64_t off = g_offset_ns.load(std::memory_order_relaxed);
  if (off == 0) return now;
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(off));
}

void SetOffset(std::chrono::nanoseconds offset) { g_offset_ns.store(offset.count(), std::memory_order_relaxed); }

std::chrono::nanoseconds Offset() { return std::chrono::nanoseconds(g_offset_ns.load(std::memory_order_relaxed)); }

}  // namespace veltrane::ca
