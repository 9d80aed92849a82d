#include "core/common/memory/memory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace veltrane::memory {
namespace {

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

#if defined(__SANITIZE_ADDRESS__) || \
    (defined(__has_feature) && (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer)))
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Blocks a thread freed before it ended stay resident (a live block above
// them keeps glibc's arena from shrinking; mimalloc keeps the ended thread's
// pages for the next thread) until the release hands them back. This
// program runs on glibc's allocator, its twin unit_memory_mimalloc_test on
// mimalloc.
TEST(Memory, ReleaseHandsFreedPagesBack) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' allocator keeps freed blocks its own way";
#ifdef VELTRANE_EXPECT_MIMALLOC
  ASSERT_NE(dlsym(RTLD_DEFAULT, "mi_version"), nullptr) << "mimalloc is not linked";
#else
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "mi_version"), nullptr) << "mimalloc is linked";
#endif
  constexpr size_t kBlocks = 64 * 1024, kSize = 1024;  // 64 MiB
  void* pin = nullptr;
  std::thread([&] {
    std::vector<void*> blocks(kBlocks);
    for (auto& b : blocks) {
      b = std::malloc(kSize);
      std::memset(b, 1, kSize);
    }
    pin = std::malloc(kSize);
    for (auto* b : blocks) std::free(b);
  }).join();
  const uint64_t kept = ResidentBytes();
  ReleaseFree();
  const uint64_t after = ResidentBytes();
  std::free(pin);
  EXPECT_LT(after + (32u << 20), kept) << "kept " << kept << ", after the release " << after;
}

}  // namespace
}  // namespace veltrane::memory
