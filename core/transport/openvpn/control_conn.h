// The byte stream the control channel's TLS client runs over: writes become
// P_CONTROL_V1 messages of at most 1100 bytes, received P_CONTROL_V1
// payloads become the stream. One per channel, reset for every TLS epoch.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"
#include "core/transport/openvpn/control_channel.h"

#include <memory>
#include <mutex>
#include <vector>

namespace veltrane::transport::openvpn {

inline constexpr size_t kControlChunk = 1100;

class ControlConn final : public net::Conn {
 public:
  ControlConn(asio::any_io_executor ex, std::shared_ptr<ControlChannel> channel);
  ~ControlConn() override;

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // Always succeeds; the channel, its pending messages and the mux stay.
  std::error_code Close() override;
  net::Address LocalAddr() const override { return channel_->io()->LocalAddr(); }
  net::Address RemoteAddr() const override { return channel_->io()->RemoteAddr(); }
  void SetDeadline(net::TimePoint t) override { (void)channel_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { (void)channel_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { (void)channel_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return true; }

  // Reopens the stream for a new TLS epoch, ending the previous epoch's
  // operations.
  void Reset();
  // Bytes to be read before anything from the network.
  void UnsafeFeed(std::span<const uint8_t> b);
  // The channel's error behind the last failed read or write: the stream
  // reports only its kind (time-out, closed) to the TLS client.
  Error LastError() const;

 private:
  std::error_code Fail(const Error& e);

  asio::any_io_executor ex_;
  std::shared_ptr<ControlChannel> channel_;
  mutable std::mutex mu_;
  std::vector<uint8_t> readBuf_;
  bool closed_ = false;
  Context::Ptr opCtx_;
  Context::CancelFunc opCancel_;
  Error lastErr_;
  runtime::AsyncMutex writeMu_;
};

}  // namespace veltrane::transport::openvpn
