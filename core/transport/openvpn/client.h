// One session of the engine's own OpenVPN client over one UDP or TCP
// connection: the hard reset, TLS over the reliable control channel, the
// key method 2 exchange, the push reply, and the data channel that moves
// IP packets until Close.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/runtime/sync.h"
#include "core/transport/openvpn/config.h"
#include "core/transport/openvpn/control_channel.h"
#include "core/transport/openvpn/control_conn.h"
#include "core/transport/openvpn/data_channel.h"
#include "core/transport/openvpn/mux.h"
#include "core/transport/openvpn/push.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace veltrane::tls {
class Conn;
}

namespace veltrane::transport::openvpn {

// The 16-byte keep-alive message; never handed to the reader.
extern const std::array<uint8_t, 16> kPingPayload;

// Nanoseconds since the process's reference instant (its start minus one
// hour) on the monotonic clock.
int64_t MonoNanos();

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Clock = std::chrono::steady_clock;
  static Result<std::shared_ptr<Client>> New(asio::any_io_executor ex, std::shared_ptr<const ClientConfig> cfg,
                                             std::shared_ptr<PacketIO> io);
  ~Client();

  asio::awaitable<Result<PushReply>> Handshake(Context::Ptr ctx);
  // tunnelPacket: an IP packet (framed for compression when that is on);
  // false for the keep-alive payload.
  asio::awaitable<Error> writeDataPacket(Context::Ptr ctx, std::span<const uint8_t> payload, bool tunnelPacket);
  asio::awaitable<Result<Packet>> ReadIPPacket(Context::Ptr ctx);
  // Always succeeds; may be called more than once.
  Error Close();

  int64_t lastSendNano() const { return lastSendNano_.load(); }
  int64_t lastReceiveNano() const { return lastReceiveNano_.load(); }
  // The first failure that ended the session, if any.
  Error lastRekeyErr() const;
  void failControl(const Error& err);
  // The key id data is sent under now.
  uint8_t SendingKeyID() const;

 private:
  Client() = default;
  void endSession();
  // The retransmitter (over UDP) and the epoch interrupter of one TLS epoch.
  struct EpochHelpers {
    Context::CancelCauseFunc stopRetransmit;
    std::shared_ptr<Context::AfterFuncHandle> interrupter;
    void Stop();
  };
  EpochHelpers armEpoch(const Context::Ptr& ctx, const Context::CancelCauseFunc& fail);
  asio::awaitable<Error> waitServerReset(Context::Ptr ctx);
  asio::awaitable<Error> startTLSEpoch(Context::Ptr ctx);
  asio::awaitable<Result<PushReply>> doKeyExchange(Context::Ptr ctx);
  asio::awaitable<Error> renegotiate(ControlPacket softReset, Clock::time_point deadline);
  asio::awaitable<Error> consumeRekeyPush(bool readMore);
  void stageRetiringWindow(Clock::time_point deadline);
  asio::awaitable<Error> waitDataChanged(const Context::Ptr& ctx);
  asio::awaitable<Result<KeyMethod2Record>> readServerKeyMethod(Context::Ptr ctx);
  asio::awaitable<Result<PushReply>> readPushReply(Context::Ptr ctx);
  asio::awaitable<void> retransmitControl(Context::Ptr ctx, Context::CancelCauseFunc failHandshake);
  asio::awaitable<void> flushControlACKs();
  asio::awaitable<void> watchControl();
  void consumeQueuedControl();
  Error controlOperationError(const Context::Ptr& ctx) const;
  void installDataChannel(std::unique_ptr<DataChannel> dc);
  Result<std::span<uint8_t>> decryptDataPacket(std::span<uint8_t> packet);
  void applyAuthPendingTimeout(PushReply* r);
  std::chrono::steady_clock::time_point authPendingDeadline() const;
  bool switchRuleLocked(const DataChannel* sending) const;

  asio::any_io_executor ex_;
  std::shared_ptr<const ClientConfig> config_;
  std::shared_ptr<PacketMux> mux_;
  std::shared_ptr<ControlChannel> control_;
  std::shared_ptr<ControlConn> controlConn_;
  std::shared_ptr<tls::Conn> tlsConn_;
  std::chrono::steady_clock::time_point controlEstablishedAt_{};
  std::chrono::nanoseconds rekeyHandshakeTimeout_ = std::chrono::seconds(30);
  std::optional<PushReply> push_, pushPending_;
  std::string authUser_, authPass_;
  std::vector<uint8_t> leftoverTLS_;

  mutable std::shared_mutex dataLock_;
  std::shared_ptr<DataChannel> data_, outboundKey_, retiring_;
  std::chrono::steady_clock::time_point outboundStart_{}, retiringExpiry_{}, deferredUntil_{};
  std::chrono::steady_clock::time_point pendingRetiringExpiry_{}, pendingOutboundStart_{};
  std::vector<std::shared_ptr<runtime::Waker>> dataChanged_;  // woken at every install and at the end
  std::map<uint8_t, std::shared_ptr<DataChannel>> dataByKey_;

  Context::Ptr runCtx_;
  Context::CancelFunc cancel_;
  runtime::AsyncMutex writeSem_;
  std::atomic<int64_t> lastSendNano_{0}, lastReceiveNano_{0};
  mutable std::mutex errMu_;
  Error lastRekeyErr_;
  std::vector<uint8_t> lzoScratch_;
};

}  // namespace veltrane::transport::openvpn
