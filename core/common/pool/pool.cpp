#include "core/common/pool/pool.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define VELTRANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTRANE_ASAN 1
#endif
#endif
#ifdef VELTRANE_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace veltrane::pool {
namespace {

// Idle bytes each class may keep per thread before blocks go back to the
// memory manager; small classes keep at least a few blocks.
constexpr size_t kPerThreadBytes = 512 * 1024;
constexpr size_t kMinBlocks = 8;

size_t ClassSize(int c) { return kMinClassSize << c; }
size_t ClassLimit(int c) {
  size_t n = kPerThreadBytes / ClassSize(c);
  return n < kMinBlocks ? kMinBlocks : n;
}

struct ThreadCache {
  std::vector<uint8_t*> free[kClassCount];
  ~ThreadCache() {
    for (auto& v : free) {
      for (auto* p : v) {
        UNPOISON(p, 1);
        std::free(p);
      }
    }
  }
};

ThreadCache& Cache() {
  thread_local ThreadCache cache;
  return cache;
}

class DefaultAllocator final : public Allocator {
 public:
  Slice Get(int64_t size) override {
    if (size < 0) {
      std::fputs("alloc.Get: len out of range\n", stderr);
      std::abort();
    }
    if (size == 0) return {};
    auto n = static_cast<size_t>(size);
    // Fresh blocks are not cleared either: callers write before they read,
    // and clearing 32 KiB relay buffers was most of a mux stream's work.
    if (n > kMaxClassSize) {
      auto* p = static_cast<uint8_t*>(std::malloc(n));
      if (p == nullptr) std::abort();
      return {p, n, n};
    }
    int c = ClassOf(n);
    size_t cap = ClassSize(c);
    auto& list = Cache().free[c];
    uint8_t* p;
    if (!list.empty()) {
      p = list.back();
      list.pop_back();
      UNPOISON(p, cap);
    } else {
      p = static_cast<uint8_t*>(std::malloc(cap));
      if (p == nullptr) std::abort();
    }
    return {p, n, cap};
  }

  Error Put(Slice s) override {
    if (s.cap == 0) return {};
    if (s.cap > kMaxClassSize) {
      std::free(s.data);
      return {};
    }
    if ((s.cap & (s.cap - 1)) != 0) return Error::New("allocator Put() incorrect buffer size");
    if (s.cap < kMinClassSize) return {};
    int c = ClassOf(s.cap);
    auto& list = Cache().free[c];
    if (list.size() >= ClassLimit(c)) {
      std::free(s.data);
      return {};
    }
    POISON(s.data, s.cap);
    list.push_back(s.data);
    return {};
  }
};

std::mutex g_bytes_mu;
std::vector<std::unique_ptr<ByteBuffer>>& ByteBuffers() {
  static auto* v = new std::vector<std::unique_ptr<ByteBuffer>>();
  return *v;
}

}  // namespace

int ClassOf(size_t size) {
  if (size <= kMinClassSize) return 0;
  if (size > kMaxClassSize) return -1;
  int h = 63 - __builtin_clzll(size);
  int c = h - 6;
  if ((size & (size - 1)) != 0) ++c;
  return c;
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<DefaultAllocator>(); }

Allocator& Default() {
  static DefaultAllocator* a = new DefaultAllocator();
  return *a;
}

std::unique_ptr<ByteBuffer> GetBuffer() {
  {
    std::lock_guard lk(g_bytes_mu);
    auto& v = ByteBuffers();
    if (!v.empty()) {
      auto b = std::move(v.back());
      v.pop_back();
      return b;
    }
  }
  return std::make_unique<ByteBuffer>();
}

void PutBuffer(std::unique_ptr<ByteBuffer> b) {
  if (!b) return;
  b->clear();
  std::lock_guard lk(g_bytes_mu);
  auto& v = ByteBuffers();
  if (v.size() < 256) v.push_back(std::move(b));
}

}  // namespace veltrane::pool
