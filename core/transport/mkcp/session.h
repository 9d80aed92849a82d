// The state of one mKCP conversation without any I/O: what Write queues,
// what Read takes, what a received packet changes and what a flush sends.
// Every operation is given the conversation's clock (milliseconds since it
// began, unsigned 32 bits, compared modulo 2^32), so tests drive the
// retransmission, idle and close rules on a clock of their own. Conn adds
// the lock, the waiting and the flush task.
#pragma once

#include "core/transport/mkcp/wire.h"

#include <deque>
#include <functional>
#include <unordered_map>

namespace veltrane::transport::mkcp {

enum class State : uint8_t {
  kOpen = 0,
  kClosing = 1,          // closed here: queued data still goes, with the close option
  kPeerClosed = 2,       // the peer closed its side
  kTerminating = 3,      // terminate commands are being sent
  kPeerTerminating = 4,  // the peer sent a terminate command
  kTerminated = 5,
};

struct AckItem {
  uint32_t number = 0;
  uint32_t timestamp = 0;
  uint32_t nextFlush = 0;
};

class Session {
 public:
  // overhead: the packet writer's (header and authenticator).
  Session(const Config& cfg, uint16_t conv, size_t overhead);

  // Who should be woken after an operation: readers, writers.
  static constexpr uint8_t kWakeRead = 1, kWakeWrite = 2;
  uint8_t TakeWakes() {
    uint8_t w = wakes_;
    wakes_ = 0;
    return w;
  }

  enum class QueueResult { kQueued, kClosed, kFull };
  // One chunk of at most Mss() bytes as the next data segment.
  QueueResult Queue(std::span<const uint8_t> chunk);
  // Takes buffered in-order data; then moves what the bound held back.
  size_t ReadInto(std::span<uint8_t> b);
  // Nothing buffered, and nothing more will come for Read.
  bool ReadEnded() const;

  struct CloseResult {
    bool alreadyClosed = false;
    bool terminate = false;
  };
  CloseResult Close(uint32_t now);

  struct InputResult {
    bool flush = false;
    bool terminate = false;
  };
  // The segments of one packet, in order, up to the first of another
  // conversation.
  InputResult Input(std::span<const Segment> segments, uint32_t now);

  // Receives the segments a flush sends, in order; data segments by
  // reference to the queued ones, so they are not copied.
  class Emitter {
   public:
    virtual ~Emitter() = default;
    virtual void Control(const Segment& s) = 0;
    virtual void Data(const DataSegment& d) = 0;
  };
  // Hands the segments to send to emit (acknowledgements, data, then a
  // ping); true when the conversation is to be terminated now.
  bool Flush(uint32_t now, Emitter& emit);
  void SetTerminated(uint32_t now) { setState(State::kTerminated, now); }
  // Milliseconds from now until a flush has work of its own again (the
  // next ping, the idle rule), at least 1; 0 while anything is queued, in
  // flight or to be acknowledged, or the conversation is closing: then
  // every tick counts.
  uint32_t IdleFor(uint32_t now) const;

  State state() const { return state_; }
  uint16_t conv() const { return conv_; }
  size_t Mss() const { return mss_; }
  uint32_t Rto() const { return rto_; }
  uint32_t Srtt() const { return srtt_; }
  uint32_t ControlWindow() const { return controlWindow_; }
  uint32_t RecvNext() const { return recvNext_; }
  size_t SendWindowSize() const { return sendWindow_.size(); }
  const std::deque<DataSegment>& SendWindow() const { return sendWindow_; }
  size_t Buffered() const { return buffered_; }
  size_t CachedSegments() const { return recvCache_.size(); }
  const std::vector<AckItem>& AckList() const { return ackList_; }
  uint32_t SendingInFlightSize() const { return inFlight_; }
  uint32_t ReceivingWindow() const { return recvWindow_; }

 private:
  void setState(State s, uint32_t now);
  void handleOption(uint8_t option, uint32_t now);
  void removeAcksBelow(uint32_t sendingNext);
  void processReceivingNext(uint32_t next);
  bool processAck(uint32_t number);
  void updateFirstUnacked();
  void updateRTT(uint32_t r, uint32_t now);
  void onPacketLoss(uint32_t rate);
  void deliver();
  CmdOnlySegment command(uint8_t cmd) const;
  AckSegment newAck() const;
  void flushAcks(uint32_t now, Emitter& emit);
  void flushSend(uint32_t now, Emitter& emit);
  uint8_t option() const { return state_ == State::kClosing ? kOptionClose : 0; }

  Config cfg_;
  uint16_t conv_;
  size_t mss_;
  uint32_t inFlight_, recvWindow_, writeLimit_;
  // In-order bytes held for Read beyond which delivery waits, so a peer
  // facing a reader that does not read stalls on the window.
  size_t readBound_;

  uint32_t rto_ = 100, rttVariation_ = 0, srtt_ = 0, minRtt_, rtoUpdated_ = 0;
  State state_ = State::kOpen;
  uint32_t stateBegin_ = 0, lastIncoming_ = 0, lastPing_ = 0;

  std::deque<std::vector<uint8_t>> readBuf_;
  size_t readOffset_ = 0;  // into readBuf_.front()
  size_t buffered_ = 0;
  std::unordered_map<uint32_t, std::vector<uint8_t>> recvCache_;
  uint32_t recvNext_ = 0;
  std::vector<AckItem> ackList_;
  bool ackDirty_ = false;

  std::deque<DataSegment> sendWindow_;
  uint32_t sendNext_ = 0, firstUnacked_ = 0;
  uint32_t remoteRecvWin_ = 32;
  uint32_t totalInFlight_ = 0;
  uint32_t controlWindow_;
  bool firstUnackedWasUpdated_ = false;
  uint8_t wakes_ = 0;
};

}  // namespace veltrane::transport::mkcp
