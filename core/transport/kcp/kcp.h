// The KCP ARQ: segments, acknowledgements, retransmission, windows and the
// no-delay modes, as a pure state machine. Time comes in as milliseconds
// from the caller; datagram payloads go out through the output callback.
// Only stream mode is spoken: every segment's fragment count is 0 and the
// receiver treats the segments as one byte stream.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace veltrane::transport::kcp {

inline constexpr uint8_t CmdPush = 81;
inline constexpr uint8_t CmdAck = 82;
inline constexpr uint8_t CmdWask = 83;  // window probe: ask
inline constexpr uint8_t CmdWins = 84;  // window probe: tell

inline constexpr size_t kOverhead = 24;

// The 24-byte segment header, little-endian on the wire.
struct SegmentHeader {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t len = 0;
};

void EncodeHeader(const SegmentHeader& h, uint8_t* out);
SegmentHeader DecodeHeader(const uint8_t* in);

// Walks the segments of one datagram payload: each header with its data.
// Fails on a cut header, a length past the end or an unknown command.
Error ForEachSegment(std::span<const uint8_t> in,
                     const std::function<void(const SegmentHeader&, std::span<const uint8_t>)>& f);

class Kcp {
 public:
  using Output = std::function<void(std::span<const uint8_t>)>;

  Kcp(uint32_t conv, Output output);

  uint32_t Conv() const { return conv_; }
  // Queues b (any size) for sending.
  void Send(std::span<const uint8_t> b);
  // Bytes ready for Recv.
  size_t Readable() const { return rcv_bytes_; }
  // Takes up to out.size() bytes of the stream.
  size_t Recv(std::span<uint8_t> out);
  // One datagram payload from the peer. ackNoDelay flushes the
  // acknowledgements at once.
  Error Input(std::span<const uint8_t> data, uint32_t now, bool ackNoDelay);
  // Sends what is due: acknowledgements, probes, new and lost segments.
  void Flush(uint32_t now, bool ackOnly = false);
  bool HasAcks() const { return !acks_.empty(); }
  size_t PendingAcks() const { return acks_.size(); }
  uint32_t ReceiveWindow() const { return rcv_wnd_; }

  // nodelay 0, 1 or 2; interval in ms (10 to 5000); resend: fast
  // retransmit after that many skipping acks (0: off); nc: no congestion
  // window. A negative value keeps the current one.
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindow(uint32_t snd, uint32_t rcv);
  // false when mtu is too small for a segment.
  bool SetMtu(uint32_t mtu);
  uint32_t Mtu() const { return mtu_; }
  uint32_t Mss() const { return mss_; }
  uint32_t Interval() const { return interval_; }
  uint32_t SendWindow() const { return snd_wnd_; }
  // Segments queued and in flight.
  size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  // A segment was sent dead_link times without an acknowledgement.
  bool Dead() const { return dead_; }
  uint32_t Rto() const { return rx_rto_; }

 private:
  struct Segment {
    SegmentHeader h;
    uint32_t resendts = 0, rto = 0, fastack = 0, xmit = 0;
    std::vector<uint8_t> data;
  };
  struct Ack {
    uint32_t sn, ts;
  };

  uint16_t WndUnused() const;
  void UpdateAck(int32_t rtt);
  void ShrinkBuf();
  void ParseAck(uint32_t sn);
  void ParseUna(uint32_t una);
  void ParseFastAck(uint32_t sn, uint32_t ts);
  void ParseData(const SegmentHeader& h, std::span<const uint8_t> data);
  void MoveToQueue();
  void Put(const SegmentHeader& h, std::span<const uint8_t> data);
  void Emit();
  // Segment buffers are reused: a busy session allocates nothing per segment.
  std::vector<uint8_t> TakeBuffer();
  void GiveBuffer(std::vector<uint8_t>&& b);

  uint32_t conv_;
  Output output_;
  uint32_t mtu_ = 1400, mss_ = 1400 - kOverhead;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rx_rttval_ = 0, rx_srtt_ = 0;
  uint32_t rx_rto_ = 200, rx_minrto_ = 100;
  uint32_t snd_wnd_ = 32, rcv_wnd_ = 128, rmt_wnd_ = 128, cwnd_ = 0, incr_ = 0;
  uint32_t probe_ = 0, ts_probe_ = 0, probe_wait_ = 0;
  uint32_t interval_ = 100;
  uint32_t nodelay_ = 0;
  uint32_t fastresend_ = 0;
  uint32_t fastlimit_ = 5;
  bool nocwnd_ = false;
  uint32_t dead_link_ = 20;
  bool dead_ = false;
  std::deque<Segment> snd_queue_, snd_buf_, rcv_buf_, rcv_queue_;
  size_t rcv_front_ = 0;  // bytes of rcv_queue_.front() already read
  size_t rcv_bytes_ = 0;
  std::vector<Ack> acks_;
  std::vector<uint8_t> buffer_;  // the datagram being filled
  std::vector<std::vector<uint8_t>> spare_;
};

}  // namespace veltrane::transport::kcp
