// The hidden connection: its writes become encrypted records inserted into
// its own direction of the mirrored session; the other direction's hidden
// records are told from genuine ones by whether they open, taken out of
// the carrier stream and delivered to its reads.
#pragma once

#include "core/common/net/deadline/pipe_deadline.h"
#include "core/common/runtime/sync.h"
#include "core/transport/tlsmirror/mirror.h"

#include <functional>
#include <memory>
#include <mutex>

namespace veltrane::transport::tlsmirror {

// A padded plaintext is the payload, any extra bytes and the payload's
// length (u32 big-endian); false for one to drop (too short, or a length
// it cannot hold). Leaves the payload in plain.
bool StripPadding(Bytes& plain);

class HiddenConn final : public net::Conn {
 public:
  // Fails when the first-write delay cannot be drawn.
  static Result<std::shared_ptr<HiddenConn>> New(const Context::Ptr& ctx, std::shared_ptr<MirrorConn> mirror,
                                                 std::span<const uint8_t, 32> primaryKey, bool isServer,
                                                 const Config& cfg);
  ~HiddenConn() override;

  asio::any_io_executor GetExecutor() const override;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // Asks the traffic generator to stop, removes the enrolment entry and
  // ends the mirror; repeated calls do nothing more.
  std::error_code Close() override;
  net::Address LocalAddr() const override;
  net::Address RemoteAddr() const override;
  void SetReadDeadline(net::TimePoint t) override { readDeadline_.Set(t); }
  void SetWriteDeadline(net::TimePoint t) override { writeDeadline_.Set(t); }
  bool HonoursDeadlines() const override { return true; }

  // The mirror hooks (see MirrorConn::Hook), by weak reference so that the
  // mirror does not keep this connection alive.
  static MirrorConn::Hook InboundHook(const std::shared_ptr<HiddenConn>& c);
  static MirrorConn::Hook OutboundHook(const std::shared_ptr<HiddenConn>& c);
  asio::awaitable<Result<bool>> handleInboundRecord(Record& r);
  asio::awaitable<Result<bool>> handleOutboundRecordTx(Record& r);

  void setEnrollmentRemove(std::function<void()> remove);
  void removeEnrollment();
  void setRecallTrafficGenerator(std::function<void()> f);

  const std::shared_ptr<MirrorConn>& Mirror() const { return mirror_; }
  const SignalPtr& Done() const { return done_; }
  const Context::Ptr& Ctx() const { return ctx_; }

 private:
  HiddenConn(std::shared_ptr<MirrorConn> mirror, std::span<const uint8_t, 32> key, bool isServer, const Config& cfg);
  static asio::awaitable<Result<bool>> Inbound(std::shared_ptr<HiddenConn> self, Record& r);
  static asio::awaitable<Result<bool>> Outbound(std::shared_ptr<HiddenConn> self, Record& r);
  Error ensureCryptoLocked(std::array<uint8_t, 2> version);
  void End();
  // The end error of a wait that index i of {deadline, mirror, this} ended.
  std::error_code WaitError(size_t i) const;

  Context::Ptr ctx_;
  Context::CancelFunc cancel_;
  std::shared_ptr<Context::AfterFuncHandle> parentEnd_;
  std::shared_ptr<MirrorConn> mirror_;
  std::array<uint8_t, 32> primaryKey_;
  const bool isServer_;
  const Config config_;
  std::mutex mu_;
  std::unique_ptr<Encryptor> encryptor_;
  std::unique_ptr<Decryptor> decryptor_;
  std::array<uint8_t, 2> protocolVersion_{0, 0};
  net::AsyncMutex readMu_, writeMu_;
  bool firstWrite_ = true;
  int64_t firstWriteDelay_ = 0;
  std::unique_ptr<crypto::Keystream> watermarkTx_, watermarkRx_;
  Chan<Bytes> readCh_{32};
  Bytes readBuffer_;
  size_t readAt_ = 0;
  std::mutex enrollmentMu_;
  std::function<void()> enrollmentRemove_;
  bool enrollmentRemoved_ = false;
  std::mutex recallMu_;
  std::function<void()> recall_;
  net::deadline::PipeDeadline readDeadline_, writeDeadline_;
  SignalPtr done_ = NewSignal();
};

}  // namespace veltrane::transport::tlsmirror
