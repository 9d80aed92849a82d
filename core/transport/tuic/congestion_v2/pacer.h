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

class Pacer {
 public:
  explicit Pacer(ByteRateSource bw) : bw_(bw) {}

  ByteCount MaxBurstSize() const;
  ByteCount Budget(Time now) const;
  void SentPacket(Time t, ByteCount size);
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount s) { max_datagram_size_ = s; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  ByteCount BudgetAtLastSent() const { return budget_at_last_sent_; }

 private:
  ByteRateSource bw_;
  ByteCount budget_at_last_sent_ = 12800;
  ByteCount max_datagram_size_ = 1280;
  Time last_sent_time_ = 0;
};

}  // namespace veltrane::transport::tuic::congestion_v2
