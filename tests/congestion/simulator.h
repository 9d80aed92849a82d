// A simulated path for the congestion controllers: a fake clock, one
// bottleneck with a drop-tail queue (optionally marking ECN CE instead),
// a fixed delay each way and random loss. The sender has unlimited data and
// drives the controller through the interface in its order: every sent
// packet (acknowledgement-only packets too), then per acknowledgement frame
// the RTT update, the losses, the acknowledgements and one extended event.
#pragma once

#include "core/common/quic/congestion.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <vector>

namespace veltrane::testing::congestion {

using quic::ByteCount;
using quic::Duration;
using quic::PacketNumber;
using quic::Time;

struct PathConfig {
  uint64_t rate = 2'000'000;  // bottleneck, bytes per second
  Duration one_way_delay = 25'000'000;
  double loss = 0;
  ByteCount queue_limit = 100'000;
  ByteCount ecn_mark_above = 0;  // queue bytes above which packets are CE-marked (0: never)
  ByteCount datagram = 1200;
  ByteCount grow_datagram_to = 0;  // path MTU growth half-way through (0: none)
  Duration duration = 10'000'000'000;
  uint32_t seed = 1;
  int ack_only_every = 8;  // an acknowledgement-only packet after every n data packets
};

struct SimResult {
  ByteCount delivered = 0;  // bytes of acknowledged data packets
  ByteCount sent = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_lost = 0;
  uint64_t ack_frames = 0;
  uint64_t loss_timeouts = 0;
  uint64_t ce_frames = 0;
  ByteCount min_window = std::numeric_limits<ByteCount>::max();
  ByteCount max_window = 0;
  ByteCount max_in_flight = 0;
  double Goodput(Duration d) const { return static_cast<double>(delivered) * 1e9 / static_cast<double>(d); }
};

class Simulator {
 public:
  Simulator(quic::CongestionControl& cc, PathConfig cfg) : cc_(cc), cfg_(cfg), rng_(cfg.seed) {
    cc_.SetRTTStatsProvider(&rtt_);
    has_ex_ = cc_.HasCongestionEventEx();
    datagram_ = cfg_.datagram;
  }

  SimResult Run() {
    Time end = now_ + cfg_.duration;
    bool grown = false;
    while (now_ < end) {
      if (!grown && cfg_.grow_datagram_to > datagram_ && now_ >= end - cfg_.duration / 2) {
        grown = true;
        datagram_ = cfg_.grow_datagram_to;
        cc_.SetMaxDatagramSize(datagram_);
      }
      DeliverAcks();
      DetectTimeLoss();
      Send();
      Observe();
      Time next = std::min({NextAck(), next_send_, NextLossTime(), end});
      now_ = std::max(next, now_ + 1);
      next_send_ = std::numeric_limits<Time>::max();
    }
    return res_;
  }

  const quic::RTTStats& rtt() const { return rtt_; }
  Time now() const { return now_; }

 private:
  struct Sent {
    PacketNumber pn;
    Time sent;
    ByteCount bytes;
    bool done;
  };
  struct AckFrame {
    Time arrive;
    std::vector<PacketNumber> pns;  // ascending
    bool ce;
  };

  Time NextAck() const { return acks_.empty() ? std::numeric_limits<Time>::max() : acks_.front().arrive; }

  Duration LossDelay() const {
    Duration base = std::max(rtt_.latest, rtt_.smoothed);
    if (base == 0) base = 333'000'000;
    return std::max<Duration>(base * 9 / 8, 1'000'000);
  }
  Duration Pto() const {
    if (rtt_.smoothed == 0) return 1'000'000'000;
    return rtt_.smoothed + std::max<Duration>(4 * rttvar_, 1'000'000) + 25'000'000;
  }
  Time NextLossTime() const {
    for (const auto& s : flight_) {
      if (s.done) continue;
      if (s.pn < largest_acked_) return s.sent + LossDelay();
      return s.sent + Pto();
    }
    return std::numeric_limits<Time>::max();
  }

  void Send() {
    while (cc_.CanSend(in_flight_)) {
      if (!cc_.HasPacingBudget(now_)) {
        Time t = cc_.TimeUntilSend(in_flight_);
        next_send_ = std::max(t, now_ + 1);
        return;
      }
      PacketNumber pn = next_pn_++;
      in_flight_ += datagram_;
      cc_.OnPacketSent(now_, in_flight_, pn, datagram_, true);
      flight_.push_back({pn, now_, datagram_, false});
      res_.sent += datagram_;
      ++res_.packets_sent;
      res_.max_in_flight = std::max(res_.max_in_flight, in_flight_);
      Transmit(pn, datagram_);
      if (cfg_.ack_only_every > 0 && ++since_ack_only_ >= cfg_.ack_only_every) {
        since_ack_only_ = 0;
        cc_.OnPacketSent(now_, in_flight_, next_pn_++, 40, false);  // not counted, never acknowledged
      }
    }
  }

  void Transmit(PacketNumber pn, ByteCount bytes) {
    if (cfg_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < cfg_.loss) return;
    Time start = std::max(now_, link_free_);
    auto queued = static_cast<ByteCount>(static_cast<double>(start - now_) * static_cast<double>(cfg_.rate) / 1e9);
    if (queued + bytes > cfg_.queue_limit) return;  // tail drop
    bool ce = cfg_.ecn_mark_above > 0 && queued > cfg_.ecn_mark_above;
    link_free_ = start + static_cast<Duration>(static_cast<double>(bytes) * 1e9 / static_cast<double>(cfg_.rate));
    Time at_peer = link_free_ + cfg_.one_way_delay;
    // The peer acknowledges every second packet at once; a single packet
    // waits for the next one (an ack delay) unless the path is idle.
    if (!acks_.empty() && acks_.back().pns.size() < 2 && acks_.back().arrive >= at_peer + cfg_.one_way_delay) {
      acks_.back().pns.push_back(pn);
      acks_.back().ce |= ce;
      return;
    }
    acks_.push_back({at_peer + cfg_.one_way_delay + 1'000'000, {pn}, ce});
  }

  void DeliverAcks() {
    while (!acks_.empty() && acks_.front().arrive <= now_) {
      AckFrame f = std::move(acks_.front());
      acks_.pop_front();
      ++res_.ack_frames;
      acked_.clear();
      lost_.clear();
      ByteCount prior = in_flight_;
      PacketNumber largest = f.pns.back();
      bool largest_new = false;
      for (PacketNumber pn : f.pns) {
        Sent* s = Find(pn);
        if (!s || s->done) continue;  // already declared lost
        s->done = true;
        in_flight_ -= s->bytes;
        res_.delivered += s->bytes;
        acked_.push_back({pn, s->bytes, 0});
        if (pn == largest) {
          largest_new = true;
          Sample(now_ - s->sent);
        }
      }
      largest_acked_ = std::max(largest_acked_, largest);
      for (auto& s : flight_) {
        if (s.done || s.pn >= largest_acked_) continue;
        if (s.pn + 3 <= largest_acked_ || s.sent + LossDelay() <= now_) Lose(s);
      }
      if (f.ce) ++res_.ce_frames;
      quic::DeliverAckFrame(cc_, prior, now_, largest, largest_new, f.ce, acked_, lost_, has_ex_);
      Trim();
    }
  }

  void DetectTimeLoss() {
    ByteCount prior = in_flight_;
    lost_.clear();
    for (auto& s : flight_) {
      if (s.done) continue;
      bool by_time = s.pn < largest_acked_ && s.sent + LossDelay() <= now_;
      if (by_time || s.sent + Pto() <= now_) Lose(s);
    }
    if (lost_.empty()) return;
    ++res_.loss_timeouts;
    quic::DeliverLossTimeout(cc_, prior, now_, lost_, has_ex_);
    Trim();
  }

  void Lose(Sent& s) {
    s.done = true;
    in_flight_ -= s.bytes;
    ++res_.packets_lost;
    lost_.push_back({s.pn, s.bytes});
  }

  void Sample(Duration latest) {
    rtt_.latest = latest;
    rtt_.min = rtt_.min == 0 ? latest : std::min(rtt_.min, latest);
    if (rtt_.smoothed == 0) {
      rtt_.smoothed = latest;
      rttvar_ = latest / 2;
    } else {
      Duration d = latest > rtt_.smoothed ? latest - rtt_.smoothed : rtt_.smoothed - latest;
      rttvar_ = (3 * rttvar_ + d) / 4;
      rtt_.smoothed = (7 * rtt_.smoothed + latest) / 8;
    }
  }

  Sent* Find(PacketNumber pn) {
    auto it = std::lower_bound(flight_.begin(), flight_.end(), pn,
                               [](const Sent& s, PacketNumber n) { return s.pn < n; });
    return it != flight_.end() && it->pn == pn ? &*it : nullptr;
  }
  void Trim() {
    while (!flight_.empty() && flight_.front().done) flight_.pop_front();
  }
  void Observe() {
    ByteCount w = cc_.GetCongestionWindow();
    res_.min_window = std::min(res_.min_window, w);
    res_.max_window = std::max(res_.max_window, w);
  }

  quic::CongestionControl& cc_;
  PathConfig cfg_;
  std::mt19937 rng_;
  quic::RTTStats rtt_;
  Duration rttvar_ = 0;
  bool has_ex_ = false;
  Time now_ = 1'000'000'000;  // never 0
  Time next_send_ = std::numeric_limits<Time>::max();
  Time link_free_ = 0;
  PacketNumber next_pn_ = 0;
  PacketNumber largest_acked_ = -1;
  ByteCount in_flight_ = 0;
  ByteCount datagram_;
  int since_ack_only_ = 0;
  std::deque<Sent> flight_;  // ascending packet numbers
  std::deque<AckFrame> acks_;
  std::vector<quic::AckedPacketInfo> acked_;
  std::vector<quic::LostPacketInfo> lost_;
  SimResult res_;
};

}  // namespace veltrane::testing::congestion
