// What a cached answer depended on, so that the DNS server can answer the
// same request again from its own per-worker copy without walking the
// handler chain, for as long as nothing it depended on has changed.
//
// The answer cache and the address-to-host mapping count, per shard, the
// changes that can reach an entry (a new or replaced value, a removal, a
// clear); a copy stays good while its shards count none. The copy takes
// no lock; the worker that keeps it refreshes the entries' places in their
// LRU order later, once for all the copies answered since (Flush).
#pragma once

#include "core/common/netip/netip.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace veltrane::dns {

class dnsCache;
namespace server {
class HostMapping;
}

struct alignas(64) ShardCounters {
  std::atomic<uint64_t> changes{0};

  // Called after the change: a reader that took its stamp before it sees it.
  void Change() { changes.fetch_add(1, std::memory_order_release); }
};

// A shard's counter as seen before one operation on it.
struct CacheStamp {
  const ShardCounters* c = nullptr;
  uint64_t changes = 0;

  static CacheStamp Of(const ShardCounters& s) { return {&s, s.changes.load(std::memory_order_acquire)}; }
  bool Holds() const { return c != nullptr && c->changes.load(std::memory_order_acquire) == changes; }
};

// An address the answer recorded in the mapping, with the TTL it did so for.
struct MappingTouch {
  CacheStamp stamp;
  netip::IPAddr ip;
  uint32_t ttl = 0;
};

// Filled while the server answers one request on this thread: the
// resolver's fresh cache hit (its expiry, the seconds left it aged the
// answer by, its cache, key and shard) and the mapping entries the answer
// refreshed. Writers check that `query` is the request they handle; the
// server checks `seq` afterwards, so a task that ran in between voids it.
struct HitTrace {
  static constexpr size_t kMaxMappings = 8;

  const void* query = nullptr;
  uint64_t seq = 0;
  bool hit = false;
  bool void_ = false;  // something it depended on cannot be stamped
  std::chrono::system_clock::time_point expire;
  int64_t left = 0;
  CacheStamp cache;
  dnsCache* cacheObj = nullptr;
  std::string cacheKey;
  server::HostMapping* mapping = nullptr;
  std::string host;
  std::array<MappingTouch, kMaxMappings> mappings;
  size_t mappingCount = 0;

  void Begin(const void* q) {
    query = q;
    ++seq;
    hit = false;
    void_ = false;
    left = 0;
    cache = {};
    cacheObj = nullptr;
    mapping = nullptr;
    mappingCount = 0;
  }
  bool For(const void* q) const { return query == q; }
  void AddMapping(server::HostMapping* m, const std::string& h, const MappingTouch& t) {
    if (t.stamp.c == nullptr || mappingCount == kMaxMappings || (mapping != nullptr && mapping != m)) {
      void_ = true;
      return;
    }
    mapping = m;
    if (mappingCount == 0) host = h;
    mappings[mappingCount++] = t;
  }
};

inline HitTrace& ThreadHitTrace() {
  thread_local HitTrace t;
  return t;
}

}  // namespace veltrane::dns
