// Turns fuzzer bytes into a sequence of transport events that keeps the
// interface's contract (growing packet numbers, a clock that only moves
// forward and never reads 0, frames listing outstanding packets in order,
// a datagram size that only grows) and drives one controller with it,
// checking its window after every step.
#pragma once

#include "core/common/quic/congestion.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

namespace veltrane::testing::congestion {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool Empty() const { return i_ >= n_; }
  uint8_t Byte() { return i_ < n_ ? d_[i_++] : 0; }
  uint32_t U16() { return Byte() | (uint32_t{Byte()} << 8); }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

// window_ok(cc, datagram size) says whether the window is in bounds.
template <typename WindowOk>
void FuzzController(quic::CongestionControl& cc, quic::ByteCount datagram, FuzzInput in, WindowOk window_ok) {
  struct Out {
    quic::PacketNumber pn;
    quic::ByteCount bytes;
  };
  quic::RTTStats rtt;
  cc.SetRTTStatsProvider(&rtt);
  const bool ex = cc.HasCongestionEventEx();
  quic::Time now = 1'000'000'000;
  quic::PacketNumber pn = 0;
  quic::ByteCount in_flight = 0;
  std::deque<Out> outstanding;
  std::vector<quic::AckedPacketInfo> acked;
  std::vector<quic::LostPacketInfo> lost;
  auto check = [&] {
    if (!window_ok(cc, datagram)) {
      std::fprintf(stderr, "window %lld out of bounds (datagram %lld)\n", static_cast<long long>(cc.GetCongestionWindow()), static_cast<long long>(datagram));
      std::abort();
    }
    quic::Time t = cc.TimeUntilSend(in_flight);
    if (t < 0) {
      std::fprintf(stderr, "send time %lld\n", static_cast<long long>(t));
      std::abort();
    }
  };
  while (!in.Empty()) {
    uint8_t op = in.Byte();
    now += static_cast<quic::Time>(in.U16()) << ((op >> 4) & 0x0F);  // up to about 2^31 s per step
    switch (op & 0x07) {
      case 0:
      case 1: {  // sends
        int n = 1 + (in.Byte() & 0x1F);
        for (int i = 0; i < n; ++i) {
          bool counts = (op & 0x08) == 0 || i % 3 != 0;
          quic::ByteCount size = 1 + in.U16() % datagram;
          pn += 1 + (in.Byte() % 4 == 0);
          if (counts) in_flight += size;
          cc.OnPacketSent(now, in_flight, pn, size, counts);
          if (counts) outstanding.push_back({pn, size});
          if (outstanding.size() > 4096) {  // the transport would have declared these lost long ago
            lost.clear();
            quic::ByteCount prior = in_flight;
            for (int k = 0; k < 1024; ++k) {
              lost.push_back({outstanding.front().pn, outstanding.front().bytes});
              in_flight -= outstanding.front().bytes;
              outstanding.pop_front();
            }
            quic::DeliverLossTimeout(cc, prior, now, lost, ex);
          }
        }
        break;
      }
      case 2:
      case 3:
      case 4: {  // an acknowledgement frame: a prefix of the outstanding packets, each acked, lost or left
        acked.clear();
        lost.clear();
        size_t k = std::min<size_t>(outstanding.size(), in.Byte() % 65);
        quic::ByteCount prior = in_flight;
        std::deque<Out> left;
        for (size_t i = 0; i < k; ++i) {
          Out o = outstanding.front();
          outstanding.pop_front();
          uint8_t fate = in.Byte() % 8;
          if (fate < 5) {
            acked.push_back({o.pn, o.bytes, 0});
            in_flight -= o.bytes;
          } else if (fate < 7) {
            lost.push_back({o.pn, o.bytes});
            in_flight -= o.bytes;
          } else {
            left.push_back(o);
          }
        }
        while (!left.empty()) {
          outstanding.push_front(left.back());
          left.pop_back();
        }
        bool largest_new = !acked.empty() && (in.Byte() & 1);
        if (largest_new) {
          quic::Duration sample = 1 + static_cast<quic::Duration>(in.U16()) * (1 + (in.Byte() % 200)) * 1000;
          rtt.latest = sample;
          rtt.min = rtt.min ? std::min(rtt.min, sample) : sample;
          rtt.smoothed = rtt.smoothed ? (7 * rtt.smoothed + sample) / 8 : sample;
        }
        quic::PacketNumber largest = acked.empty() ? pn : acked.back().packet_number;
        quic::DeliverAckFrame(cc, prior, now, largest, largest_new, (op & 0x08) != 0, acked, lost, ex);
        break;
      }
      case 5: {  // a loss time-out
        lost.clear();
        quic::ByteCount prior = in_flight;
        size_t k = std::min<size_t>(outstanding.size(), in.Byte() % 17);
        for (size_t i = 0; i < k; ++i) {
          lost.push_back({outstanding.front().pn, outstanding.front().bytes});
          in_flight -= outstanding.front().bytes;
          outstanding.pop_front();
        }
        quic::DeliverLossTimeout(cc, prior, now, lost, ex);
        break;
      }
      case 6:  // path MTU growth
        if (datagram < 65527) {
          datagram += 1 + in.Byte();
          cc.SetMaxDatagramSize(datagram);
        }
        break;
      default:  // the send path's questions
        (void)cc.CanSend(in_flight);
        (void)cc.HasPacingBudget(now);
        break;
    }
    check();
  }
}

}  // namespace veltrane::testing::congestion
