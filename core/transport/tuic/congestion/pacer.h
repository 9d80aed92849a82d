// Token-bucket pacer owned by the Cubic/NewReno and the first-generation BBR
// controllers. Rates come from the owner in bits per second and are paced at
// 5/4 of their byte rate.
#pragma once

#include "core/common/quic/congestion.h"

namespace veltrane::transport::tuic::congestion {

using quic::Bandwidth;
using quic::ByteCount;
using quic::Time;

// The owner's bandwidth estimate; a plain function and context, so nothing
// allocates.
struct BandwidthSource {
  Bandwidth (*fn)(const void* ctx) = nullptr;
  const void* ctx = nullptr;
  Bandwidth operator()() const { return fn(ctx); }
};

class Pacer {
 public:
  static constexpr ByteCount kInitialMaxDatagramSize = 1252;

  explicit Pacer(BandwidthSource bw);

  // Sending rate in bytes per second: bits / 8 * 5 / 4, unsigned, wrapping.
  uint64_t AdjustedBandwidth() const;
  ByteCount MaxBurstSize() const;
  ByteCount Budget(Time now) const;
  void SentPacket(Time t, ByteCount size);
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount s) { max_datagram_size_ = s; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  ByteCount BudgetAtLastSent() const { return budget_at_last_sent_; }

 private:
  BandwidthSource bw_;
  ByteCount budget_at_last_sent_ = 0;
  ByteCount max_datagram_size_ = kInitialMaxDatagramSize;
  Time last_sent_time_ = 0;
};

}  // namespace veltrane::transport::tuic::congestion
