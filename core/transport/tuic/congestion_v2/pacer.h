// Token-bucket pacer of the second-generation controllers; the owner supplies
// the rate in bytes per second, read afresh on every call.
#pragma once

#include "core/common/quic/congestion.h"

#include <cstdint>

namespace veltrane::transport::tuic::congestion_v2 {

using quic::ByteCount;
using quic::Time;

struct ByteRateSource {
  uint64_t (*fn)(const void* ctx) = nullptr;
  const void* ctx = nullptr;
  uint64_t operator()() const { return fn(ctx); }
};

// What differs between the senders that pace with it: the first datagram
// size (the initial budget is ten of them), the burst length, and whether a
// refill whose product leaves 64 bits gives a full burst (else the wrapped
// sum counts, and only a negative one is taken as a long pause).
struct PacerShape {
  ByteCount maxDatagramSize = 1280;
  quic::Duration burst = 4000000;
  bool saturateRefill = false;
};

class Pacer {
 public:
  explicit Pacer(ByteRateSource bw, PacerShape shape = {})
      : bw_(bw),
        burst_(shape.burst),
        saturate_(shape.saturateRefill),
        budget_at_last_sent_(10 * shape.maxDatagramSize),
        max_datagram_size_(shape.maxDatagramSize) {}

  ByteCount MaxBurstSize() const;
  ByteCount Budget(Time now) const;
  void SentPacket(Time t, ByteCount size);
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount s) { max_datagram_size_ = s; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  ByteCount BudgetAtLastSent() const { return budget_at_last_sent_; }

 private:
  ByteRateSource bw_;
  quic::Duration burst_;
  bool saturate_;
  ByteCount budget_at_last_sent_;
  ByteCount max_datagram_size_;
  Time last_sent_time_ = 0;
};

}  // namespace veltrane::transport::tuic::congestion_v2
