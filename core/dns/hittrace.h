// What a cached answer depended on, so that the DNS server can answer the
// same request again from its own per-worker copy without walking the
// handler chain, for as long as nothing it depended on has moved.
//
// The answer cache and the address-to-host mapping count, per shard, the
// operations that take the shard's lock (any of them can move another
// entry past an entry in the LRU order) and the changes (a new or replaced
// value, a removal, a clear). A copy stays good while its shards have had
// no change and fewer operations than half a shard's capacity: then no
// entry it relied on can have been replaced, dropped or moved to the
// front of the eviction order, although the copy never touched it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace veltrane::dns {

struct alignas(64) ShardCounters {
  std::atomic<uint64_t> ops{0};
  std::atomic<uint64_t> changes{0};
  uint64_t capacity = 0;  // entries the shard holds; 0: no limit

  // Called after the operation, under the shard's lock or not: a reader
  // that took its stamp before the operation sees it.
  void Op() { ops.fetch_add(1, std::memory_order_release); }
  void Change() {
    changes.fetch_add(1, std::memory_order_release);
    ops.fetch_add(1, std::memory_order_release);
  }
};

// A shard's counters as seen before one operation on it.
struct CacheStamp {
  const ShardCounters* c = nullptr;
  uint64_t ops = 0;
  uint64_t changes = 0;

  static CacheStamp Of(const ShardCounters& s) {
    return {&s, s.ops.load(std::memory_order_acquire), s.changes.load(std::memory_order_acquire)};
  }
  // Nothing the stamped entry depends on can have moved since.
  bool Holds() const {
    if (c == nullptr) return false;
    if (c->changes.load(std::memory_order_acquire) != changes) return false;
    if (c->capacity == 0) return true;
    return c->ops.load(std::memory_order_acquire) - ops < c->capacity / 2;
  }
};

// Filled while the server answers one request on this thread: the
// resolver's fresh cache hit (its expiry, the seconds left it aged the
// answer by, its shard) and the mapping entries the answer refreshed.
// Writers check that `query` is the request they handle; the server
// checks `seq` afterwards, so a task that ran in between voids the trace.
struct HitTrace {
  static constexpr size_t kMaxMappings = 8;

  const void* query = nullptr;
  uint64_t seq = 0;
  bool hit = false;
  bool void_ = false;  // something it depended on cannot be stamped
  std::chrono::system_clock::time_point expire;
  int64_t left = 0;
  CacheStamp cache;
  std::array<CacheStamp, kMaxMappings> mappings;
  size_t mappingCount = 0;

  void Begin(const void* q) {
    query = q;
    ++seq;
    hit = false;
    void_ = false;
    left = 0;
    cache = {};
    mappingCount = 0;
  }
  bool For(const void* q) const { return query == q; }
  void AddMapping(const CacheStamp& s) {
    if (s.c == nullptr || mappingCount == kMaxMappings) {
      void_ = true;
      return;
    }
    mappings[mappingCount++] = s;
  }
};

inline HitTrace& ThreadHitTrace() {
  thread_local HitTrace t;
  return t;
}

}  // namespace veltrane::dns
