// One worker's copies of the UDP answers it gave from the resolver's cache:
// the same request bytes (all but the id) get the same answer bytes, the
// TTLs aged as the cache ages them, while the trace's stamps hold. A copy
// is answered without a lock that other workers take and without an
// allocation; anything else goes through the handler chain. The entries a
// copy stands for are touched in their caches by Flush, once per copy
// however often it answered, so they keep their places in the LRU order.
#pragma once

#include "core/dns/hittrace.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace veltrane::dns::server {

class answerMemo {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  static constexpr size_t kWays = 4;
  static constexpr size_t kSets = 2048;
  static constexpr size_t kMaxRequest = 512;
  static constexpr size_t kMaxReply = 4096;

  answerMemo();

  // Writes the answer to request (the id its own) into out and returns its
  // length, or 0 when the request must go through the chain.
  size_t Answer(std::span<const uint8_t> request, uint64_t version, TimePoint now, std::span<uint8_t> out);

  // Keeps reply (packed for request, under service version) when trace
  // says it came whole from a fresh cache hit.
  void Store(std::span<const uint8_t> request, uint64_t version, const HitTrace& trace,
             std::span<const uint8_t> reply);

  // Copies answered since the last flush.
  size_t Pending() const { return pending_.size(); }
  // Touches the cache and mapping entries of the copies answered since the
  // last flush, as the chain would have (under service version only: the
  // others' caches may be gone).
  void Flush(uint64_t version, TimePoint now);

  // Offsets of the TTL fields of every record but OPT in a packed
  // message; false when it does not parse.
  static bool TTLOffsets(std::span<const uint8_t> msg, std::vector<uint16_t>& out);

 private:
  struct Slot {
    bool used = false;
    bool pending = false;
    uint64_t hash = 0;
    uint64_t version = 0;
    uint64_t lastUse = 0;
    std::vector<uint8_t> key;    // the request after its id
    std::vector<uint8_t> reply;  // the answer as packed at the hit
    std::vector<uint16_t> ttls;  // offsets of its aged TTLs
    TimePoint expire;
    int64_t left = 0;  // the seconds left that reply's TTLs were aged to
    CacheStamp cache;
    dnsCache* cacheObj = nullptr;
    std::string cacheKey;
    HostMapping* mapping = nullptr;
    std::string host;
    std::vector<MappingTouch> mappings;
  };
  static uint64_t Hash(std::span<const uint8_t> key);
  Slot* Find(std::span<const uint8_t> key, uint64_t h);

  std::unique_ptr<Slot[]> slots_;
  std::vector<uint32_t> pending_;
  uint64_t clock_ = 0;
};

}  // namespace veltrane::dns::server
