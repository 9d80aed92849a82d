// One worker's copies of the UDP answers it gave from the resolver's cache:
// the same request bytes (all but the id) get the same answer bytes, the
// TTLs aged as the cache ages them, while the trace's stamps hold. A copy
// is answered without a lock that other workers take and without an
// allocation; anything else goes through the handler chain.
#pragma once

#include "core/dns/hittrace.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace veltrane::dns::server {

class answerMemo {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  static constexpr size_t kSlots = 4096;  // direct-mapped by request hash
  static constexpr size_t kMaxRequest = 512;
  static constexpr size_t kMaxReply = 4096;

  answerMemo() : slots_(std::make_unique<Slot[]>(kSlots)) {}

  // Writes the answer to request (the id its own) into out and returns its
  // length, or 0 when the request must go through the chain.
  size_t Answer(std::span<const uint8_t> request, uint64_t version, TimePoint now, std::span<uint8_t> out);

  // Keeps reply (packed for request, under service version) when trace
  // says it came whole from a fresh cache hit.
  void Store(std::span<const uint8_t> request, uint64_t version, const HitTrace& trace,
             std::span<const uint8_t> reply);

  // Offsets of the TTL fields of every record but OPT in a packed
  // message; false when it does not parse.
  static bool TTLOffsets(std::span<const uint8_t> msg, std::vector<uint16_t>& out);

 private:
  struct Slot {
    bool used = false;
    uint64_t hash = 0;
    uint64_t version = 0;
    std::vector<uint8_t> key;    // the request after its id
    std::vector<uint8_t> reply;  // the answer as packed at the hit
    std::vector<uint16_t> ttls;  // offsets of its aged TTLs
    TimePoint expire;
    int64_t left = 0;  // the seconds left that reply's TTLs were aged to
    CacheStamp cache;
    std::array<CacheStamp, HitTrace::kMaxMappings> mappings;
    size_t mappingCount = 0;
  };
  static uint64_t Hash(std::span<const uint8_t> key);

  std::unique_ptr<Slot[]> slots_;
};

}  // namespace veltrane::dns::server
