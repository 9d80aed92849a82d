// The client side of OpenVPN's reliability layer for control packets: the
// two session ids and the key id, numbered reliable messages kept until
// acknowledged, ACKs piggy-backed or sent bare, in-order delivery through a
// 12-message reorder buffer, the replay window of protected packets, and
// read and write deadlines.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/transport/openvpn/codec.h"
#include "core/transport/openvpn/mux.h"

#include <array>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace veltrane::runtime {
class Waker;
}

namespace veltrane::transport::openvpn {

class TLSCryptV2;

// "parked tls control payload": TLS text arrived while waiting for the
// server's soft reset; ReadAll hands it out.
const Error& ErrParkedTLSControlPayload();

// Message ids in serial-number order.
inline bool MessageIDAfter(uint32_t a, uint32_t b) {
  uint32_t d = a - b;
  return d >= 1 && d <= 0x7FFFFFFF;
}

// The replay window of received protected packets: 64 ids, entries expire
// 15 seconds after arrival.
class ControlReplayWindow {
 public:
  Error Check(uint32_t packetID, uint32_t time, std::chrono::system_clock::time_point now);

 private:
  void reap(int64_t now);
  uint32_t time_ = 0;
  uint32_t highID_ = 0;
  std::array<int64_t, 64> slots_{};  // arrival in Unix ns; 0 not seen, 1 expired
  bool seen_ = false;
};

class ControlChannel : public std::enable_shared_from_this<ControlChannel> {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using TimePoint = std::chrono::steady_clock::time_point;

  ControlChannel(asio::any_io_executor ex, std::shared_ptr<ControlIO> io, std::shared_ptr<ControlCryptor> crypt,
                 WallClock clock = {}, WallClock replayClock = {});
  ~ControlChannel();

  asio::awaitable<Error> SendReset(Context::Ptr ctx);
  asio::awaitable<Result<uint32_t>> Send(Context::Ptr ctx, Opcode op, std::vector<uint8_t> payload);
  asio::awaitable<Error> SendAck(Context::Ptr ctx);
  asio::awaitable<Error> RetransmitPending(Context::Ptr ctx);
  asio::awaitable<Result<ControlPacket>> read(Context::Ptr ctx, bool softResetMode);
  asio::awaitable<Result<ControlPacket>> waitForSoftReset(Context::Ptr ctx);
  std::vector<ControlPacket> ReadAll();

  void QueueAck(uint32_t id);
  void MarkReceived(uint32_t id);
  size_t PendingACKs() const;
  uint8_t KeyID() const;
  void AdoptKeyID(uint8_t keyID);
  SessionID LocalSessionID() const { return local_; }
  SessionID RemoteSessionID() const;
  // The ACK sender waits here; a signal waits for it when nobody waits.
  asio::awaitable<std::error_code> WaitAckWake();
  // Wakes the ACK sender, e.g. so it sees its session end.
  void WakeAck();

  Error SetDeadline(TimePoint t);
  Error SetReadDeadline(TimePoint t);
  Error SetWriteDeadline(TimePoint t);
  void interruptWrite();

  const std::shared_ptr<ControlIO>& io() const { return io_; }

 private:
  std::vector<uint32_t> takeAcksLocked(size_t m);
  void queueAckLocked(uint32_t id);
  asio::awaitable<Error> acquireGate(const Context::Ptr& ctx);
  void releaseGate();
  struct GateRelease;
  asio::awaitable<Error> writeWithAbort(Context::Ptr ctx, ControlPacket p, bool retransmission);
  asio::awaitable<Error> writeGranted(Context::Ptr ctx, ControlPacket p, bool retransmission);
  asio::awaitable<Result<Packet>> readRawControlPacket(Context::Ptr ctx);
  void scheduleWriteDeadlineLocked();
  void finishWrite(uint64_t generation);
  bool replayOKLocked(uint32_t packetID, uint32_t time);
  uint8_t nextKeyIDLocked() const;

  asio::any_io_executor ex_;
  std::shared_ptr<ControlIO> io_;
  std::shared_ptr<ControlCryptor> crypt_;
  const TLSCryptV2* v2_ = nullptr;
  WallClock clock_, replayClock_;
  SessionID local_{};
  std::shared_ptr<runtime::Waker> ackWake_;

  // The send gate: one control write at a time, waiters in order.
  struct GateWaiter {
    std::shared_ptr<runtime::Waker> wake;
    bool granted = false;
  };
  bool gateHeld_ = false;
  std::list<std::shared_ptr<GateWaiter>> gateWaiters_;

  mutable std::mutex mu_;
  uint8_t keyID_ = 0;
  SessionID remote_{};
  uint32_t sendPacketID_ = 0;
  uint32_t sendPacketTime_ = 0;
  uint32_t sendMessage_ = 0;
  uint32_t recvMessage_ = 0;
  std::vector<uint32_t> ackPending_;
  std::vector<uint32_t> lruAcks_;
  std::map<uint32_t, ControlPacket> pending_;
  std::map<uint32_t, ControlPacket> recvPending_;
  std::optional<ControlPacket> pendingSoftReset_;
  std::vector<std::vector<uint8_t>> parkedTLS_;
  TimePoint readDeadline_{}, writeDeadline_{};
  uint64_t readGeneration_ = 0;
  Context::CancelFunc readCancel_;
  Context::CancelCauseFunc writeCancel_;
  std::shared_ptr<asio::steady_timer> writeTimer_;
  uint64_t writeDeadlineGeneration_ = 0;
  uint64_t writeGeneration_ = 0;
  ControlReplayWindow replay_;
};

}  // namespace veltrane::transport::openvpn
