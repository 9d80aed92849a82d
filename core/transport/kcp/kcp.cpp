#include "core/transport/kcp/kcp.h"

#include <algorithm>
#include <cstring>

namespace veltrane::transport::kcp {

namespace {

constexpr uint32_t kRtoMin = 100, kRtoNoDelay = 30, kRtoMax = 60000;
constexpr uint32_t kAskSend = 1, kAskTell = 2;
constexpr uint32_t kProbeInit = 7000, kProbeLimit = 120000;
constexpr uint32_t kThreshMin = 2;

// Sequence numbers and times wrap at 2^32: compare by difference.
int32_t Diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void EncodeHeader(const SegmentHeader& h, uint8_t* out) {
  Put32(out, h.conv);
  out[4] = h.cmd;
  out[5] = h.frg;
  out[6] = uint8_t(h.wnd);
  out[7] = uint8_t(h.wnd >> 8);
  Put32(out + 8, h.ts);
  Put32(out + 12, h.sn);
  Put32(out + 16, h.una);
  Put32(out + 20, h.len);
}

SegmentHeader DecodeHeader(const uint8_t* in) {
  SegmentHeader h;
  h.conv = Get32(in);
  h.cmd = in[4];
  h.frg = in[5];
  h.wnd = uint16_t(in[6] | in[7] << 8);
  h.ts = Get32(in + 8);
  h.sn = Get32(in + 12);
  h.una = Get32(in + 16);
  h.len = Get32(in + 20);
  return h;
}

Error ForEachSegment(std::span<const uint8_t> in,
                     const std::function<void(const SegmentHeader&, std::span<const uint8_t>)>& f) {
  if (in.size() < kOverhead) return Error::New("kcp: short segment");
  while (in.size() >= kOverhead) {
    SegmentHeader h = DecodeHeader(in.data());
    in = in.subspan(kOverhead);
    if (h.len > in.size()) return Error::New("kcp: segment length past the datagram");
    if (h.cmd < CmdPush || h.cmd > CmdWins) return Error::New("kcp: unknown segment command");
    f(h, in.first(h.len));
    in = in.subspan(h.len);
  }
  return {};
}

Kcp::Kcp(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) { buffer_.reserve(mtu_); }

std::vector<uint8_t> Kcp::TakeBuffer() {
  if (spare_.empty()) return {};
  auto b = std::move(spare_.back());
  spare_.pop_back();
  b.clear();
  return b;
}

void Kcp::GiveBuffer(std::vector<uint8_t>&& b) {
  // Enough for a window's worth; more would only hold memory.
  if (spare_.size() < 1024 && b.capacity() > 0) spare_.push_back(std::move(b));
}

void Kcp::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = uint32_t(nodelay);
    rx_minrto_ = nodelay ? kRtoNoDelay : kRtoMin;
  }
  if (interval >= 0) interval_ = uint32_t(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = uint32_t(resend);
  if (nc >= 0) nocwnd_ = nc != 0;
}

void Kcp::SetWindow(uint32_t snd, uint32_t rcv) {
  if (snd > 0) snd_wnd_ = snd;
  // The receive window is at least the largest fragment count.
  if (rcv > 0) rcv_wnd_ = std::max<uint32_t>(rcv, 128);
}

bool Kcp::SetMtu(uint32_t mtu) {
  if (mtu < 50 || mtu < kOverhead) return false;
  mtu_ = mtu;
  mss_ = mtu - kOverhead;
  buffer_.reserve(mtu_);
  return true;
}

uint16_t Kcp::WndUnused() const {
  if (rcv_queue_.size() < rcv_wnd_) return uint16_t(std::min<size_t>(rcv_wnd_ - rcv_queue_.size(), 0xffff));
  return 0;
}

void Kcp::Send(std::span<const uint8_t> b) {
  // Stream mode: fill the last queued segment first.
  if (!snd_queue_.empty()) {
    auto& last = snd_queue_.back();
    if (last.data.size() < mss_) {
      size_t n = std::min<size_t>(mss_ - last.data.size(), b.size());
      last.data.insert(last.data.end(), b.begin(), b.begin() + static_cast<long>(n));
      b = b.subspan(n);
    }
  }
  while (!b.empty()) {
    size_t n = std::min<size_t>(mss_, b.size());
    Segment s;
    s.data = TakeBuffer();
    s.data.reserve(mss_);
    s.data.assign(b.begin(), b.begin() + static_cast<long>(n));
    snd_queue_.push_back(std::move(s));
    b = b.subspan(n);
  }
}

size_t Kcp::Recv(std::span<uint8_t> out) {
  const bool full = rcv_queue_.size() >= rcv_wnd_;
  size_t n = 0;
  while (n < out.size() && !rcv_queue_.empty()) {
    auto& s = rcv_queue_.front();
    size_t take = std::min(out.size() - n, s.data.size() - rcv_front_);
    if (take) std::memcpy(out.data() + n, s.data.data() + rcv_front_, take);
    n += take;
    rcv_front_ += take;
    if (rcv_front_ == s.data.size()) {
      GiveBuffer(std::move(s.data));
      rcv_queue_.pop_front();
      rcv_front_ = 0;
    }
  }
  rcv_bytes_ -= n;
  MoveToQueue();
  // The window opened again: tell the peer at the next flush.
  if (full && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return n;
}

void Kcp::MoveToQueue() {
  while (!rcv_buf_.empty() && rcv_buf_.front().h.sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    rcv_bytes_ += rcv_buf_.front().data.size();
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    rcv_nxt_++;
  }
}

void Kcp::UpdateAck(int32_t rtt) {
  // The timestamp comes back from the peer: a round trip past the largest
  // RTO says nothing and must not overflow the averages.
  rtt = std::clamp<int32_t>(rtt, 0, int32_t(kRtoMax));
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    int32_t delta = rtt - rx_srtt_;
    if (delta < 0) delta = -delta;
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    rx_srtt_ = (7 * rx_srtt_ + rtt) / 8;
    if (rx_srtt_ < 1) rx_srtt_ = 1;
  }
  int64_t rto = int64_t(rx_srtt_) + std::max<int64_t>(interval_, 4 * int64_t(rx_rttval_));
  rx_rto_ = uint32_t(std::clamp<int64_t>(rto, rx_minrto_, kRtoMax));
}

void Kcp::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().h.sn; }

void Kcp::ParseAck(uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (it->h.sn == sn) {
      GiveBuffer(std::move(it->data));
      snd_buf_.erase(it);
      break;
    }
    if (Diff(sn, it->h.sn) < 0) break;
  }
}

void Kcp::ParseUna(uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().h.sn) > 0) {
    GiveBuffer(std::move(snd_buf_.front().data));
    snd_buf_.pop_front();
  }
}

void Kcp::ParseFastAck(uint32_t sn, uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto& s : snd_buf_) {
    if (Diff(sn, s.h.sn) < 0) break;
    if (sn != s.h.sn && Diff(ts, s.h.ts) >= 0) s.fastack++;
  }
}

void Kcp::ParseData(const SegmentHeader& h, std::span<const uint8_t> data) {
  const uint32_t sn = h.sn;
  if (Diff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(sn, rcv_nxt_) < 0) return;
  auto it = rcv_buf_.end();
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->h.sn == sn) return;  // a repeat
    if (Diff(sn, prev->h.sn) > 0) break;
    it = prev;
  }
  Segment s;
  s.h = h;
  s.data = TakeBuffer();
  s.data.assign(data.begin(), data.end());
  rcv_buf_.insert(it, std::move(s));
  MoveToQueue();
}

Error Kcp::Input(std::span<const uint8_t> data, uint32_t now, bool ackNoDelay) {
  const uint32_t prev_una = snd_una_;
  bool acked = false;
  uint32_t maxack = 0, latest_ts = 0;
  Error err;
  Error walk = ForEachSegment(data, [&](const SegmentHeader& h, std::span<const uint8_t> body) {
    if (err) return;
    if (h.conv != conv_) {
      err = Error::New("kcp: conversation mismatch");
      return;
    }
    rmt_wnd_ = h.wnd;
    ParseUna(h.una);
    ShrinkBuf();
    switch (h.cmd) {
      case CmdAck:
        ParseAck(h.sn);
        ShrinkBuf();
        if (!acked) {
          acked = true;
          maxack = h.sn;
          latest_ts = h.ts;
        } else if (Diff(h.sn, maxack) > 0) {
          maxack = h.sn;
          latest_ts = h.ts;
        }
        break;
      case CmdPush:
        if (Diff(h.sn, rcv_nxt_ + rcv_wnd_) < 0) {
          acks_.push_back({h.sn, h.ts});
          if (Diff(h.sn, rcv_nxt_) >= 0) ParseData(h, body);
        }
        break;
      case CmdWask:
        probe_ |= kAskTell;
        break;
      default:
        break;
    }
  });
  if (walk) return walk;
  if (err) return err;
  if (acked) {
    ParseFastAck(maxack, latest_ts);
    if (Diff(now, latest_ts) >= 0) UpdateAck(Diff(now, latest_ts));
  }
  if (Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    const uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      cwnd_++;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      incr_ += (mss * mss) / incr_ + (mss / 16);
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / (mss > 0 ? mss : 1);
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  if (ackNoDelay && !acks_.empty()) Flush(now, true);
  return {};
}

void Kcp::Emit() {
  if (buffer_.empty()) return;
  output_(buffer_);
  buffer_.clear();
}

void Kcp::Put(const SegmentHeader& h, std::span<const uint8_t> data) {
  if (buffer_.size() + kOverhead + data.size() > mtu_) Emit();
  size_t at = buffer_.size();
  buffer_.resize(at + kOverhead);
  EncodeHeader(h, buffer_.data() + at);
  buffer_.insert(buffer_.end(), data.begin(), data.end());
}

void Kcp::Flush(uint32_t now, bool ackOnly) {
  SegmentHeader seg;
  seg.conv = conv_;
  seg.cmd = CmdAck;
  seg.wnd = WndUnused();
  seg.una = rcv_nxt_;
  // What lies below rcv_nxt is acknowledged by the una every segment
  // carries: of those only the newest goes out (the sender's round-trip
  // sample). Segments past a gap are acknowledged one by one, for the
  // sender's fast retransmission. On a clean bulk transfer that is one
  // acknowledgement per flush where there were hundreds, each of which the
  // sender had to look up.
  for (size_t i = 0; i < acks_.size(); i++) {
    const Ack& a = acks_[i];
    if (Diff(a.sn, rcv_nxt_) < 0 && i + 1 < acks_.size()) continue;
    seg.sn = a.sn;
    seg.ts = a.ts;
    Put(seg, {});
  }
  acks_.clear();
  if (ackOnly) {
    Emit();
    return;
  }
  seg.sn = seg.ts = 0;

  // Probe a closed remote window now and then.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = now + probe_wait_;
    } else if (Diff(now, ts_probe_) >= 0) {
      if (probe_wait_ < kProbeInit) probe_wait_ = kProbeInit;
      probe_wait_ += probe_wait_ / 2;
      if (probe_wait_ > kProbeLimit) probe_wait_ = kProbeLimit;
      ts_probe_ = now + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  if (probe_ & kAskSend) {
    seg.cmd = CmdWask;
    Put(seg, {});
  }
  if (probe_ & kAskTell) {
    seg.cmd = CmdWins;
    Put(seg, {});
  }
  probe_ = 0;

  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Segment s = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    s.h.conv = conv_;
    s.h.cmd = CmdPush;
    s.h.ts = now;
    s.h.sn = snd_nxt_++;
    s.h.una = rcv_nxt_;
    s.h.len = uint32_t(s.data.size());
    s.resendts = now;
    s.rto = rx_rto_;
    snd_buf_.push_back(std::move(s));
  }

  const uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xffffffffu;
  const uint32_t rtomin = nodelay_ == 0 ? rx_rto_ >> 3 : 0;
  bool change = false, lost = false;
  const uint16_t wnd = WndUnused();
  for (auto& s : snd_buf_) {
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      s.xmit++;
      s.rto = rx_rto_;
      s.resendts = now + s.rto + rtomin;
    } else if (Diff(now, s.resendts) >= 0) {
      send = true;
      s.xmit++;
      if (nodelay_ == 0) {
        s.rto += std::max(s.rto, rx_rto_);
      } else {
        uint32_t step = nodelay_ < 2 ? s.rto : rx_rto_;
        s.rto += step / 2;
      }
      s.resendts = now + s.rto;
      lost = true;
    } else if (s.fastack >= resent) {
      if (s.xmit <= fastlimit_ || fastlimit_ == 0) {
        send = true;
        s.xmit++;
        s.fastack = 0;
        s.resendts = now + s.rto;
        change = true;
      }
    }
    if (send) {
      s.h.ts = now;
      s.h.wnd = wnd;
      s.h.una = rcv_nxt_;
      Put(s.h, s.data);
      if (s.xmit >= dead_link_) dead_ = true;
    }
  }
  Emit();

  if (change) {
    uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  if (lost) {
    ssthresh_ = std::max(cwnd / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

}  // namespace veltrane::transport::kcp
