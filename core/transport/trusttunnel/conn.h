// One tunnel at the client: the state of a CONNECT request/response pair
// (httpConn), the stream connection built on it (tcpConn) and the UDP
// association's packet connection (clientPacketConn).
#pragma once

#include "core/common/httputils/httputils.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/xsync/latch.h"
#include "core/transport/trusttunnel/protocol.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace veltrane::transport::trusttunnel {

class httpConn : public std::enable_shared_from_this<httpConn> {
 public:
  explicit httpConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~httpConn();

  // The request stream, once the HTTP layer has opened it: writes go to it
  // (the request body).
  void setWriter(net::ConnPtr w);
  // The outcome of the request, taken once: the response body, or why the
  // tunnel could not be set up. A body that comes after Close is closed.
  void setup(net::ConnPtr body, Error err);
  // Writes fail with err from now on (the request failed after Dial).
  void fail(Error err);

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b);
  // As Read, passed on to the body: an HTTP/2 body lends its received
  // pieces as they lie, so a relay copies no tunnel byte.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b);
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b);
  // As Write, handing b to the request stream: an HTTP/2 stream keeps it
  // queued and returns at once, so a relay reads on while it goes out.
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b);
  // The request stream keeps handed buffers (set at Dial, so a relay's
  // one look at the start holds for the tunnel's life).
  bool takesBuffers() const;
  // Waits for set-up: the body, or the set-up error.
  asio::awaitable<Result<net::ConnPtr>> waitBody();
  // The body once set up; null before and after a failed set-up.
  net::ConnPtr readyBody() const;
  // Ends the request body, closes the response body, cancels the request
  // and gives back the tunnel's place in its client's count (once).
  Error Close();
  // The zero time disarms; any other time re-arms the one timer, whose
  // expiry closes the tunnel.
  void SetDeadline(net::TimePoint t);

  std::function<void()> cancelFn;
  std::function<void()> closeFn;
  std::shared_ptr<httputils::NetAddr> addr = std::make_shared<httputils::NetAddr>();
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  net::ConnPtr writer_, body_;
  bool setupDone_ = false;
  Error createErr_, writeErr_;
  xsync::Latch created_;
  std::atomic<bool> closeRan_{false};
  std::shared_ptr<asio::steady_timer> deadline_;
};
using httpConnPtr = std::shared_ptr<httpConn>;

class tcpConn final : public net::Conn {
 public:
  explicit tcpConn(httpConnPtr h) : h_(std::move(h)) {}
  ~tcpConn() override { h_->Close(); }
  asio::any_io_executor GetExecutor() const override { return h_->executor(); }
  // Waits for set-up; then the response body's bytes, or the set-up error.
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override { return h_->Read(b); }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return h_->ReadBuffer(b); }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { return h_->Write(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return h_->WriteBuffer(std::move(b)); }
  bool TakesBuffers() const override { return h_->takesBuffers(); }
  std::error_code Close() override;
  net::Address LocalAddr() const override { return h_->addr->LocalAddr(); }
  net::Address RemoteAddr() const override { return h_->addr->RemoteAddr(); }
  void SetDeadline(net::TimePoint t) override { h_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { h_->SetDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { h_->SetDeadline(t); }
  const httpConnPtr& http() const { return h_; }

 private:
  httpConnPtr h_;
};

// Datagrams to and from any IP endpoint in one "_udp2" tunnel. ReadFrom
// fails with "short buffer" for a datagram larger than its buffer (the
// datagram stays in the stream, which is not read again).
class clientPacketConn final : public net::PacketConn {
 public:
  explicit clientPacketConn(httpConnPtr h) : h_(std::move(h)) {}
  ~clientPacketConn() override { h_->Close(); }
  asio::any_io_executor GetExecutor() const override { return h_->executor(); }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override;
  std::error_code Close() override;
  net::Address LocalAddr() const override { return h_->addr->LocalAddr(); }
  void SetDeadline(net::TimePoint t) override { h_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { h_->SetDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { h_->SetDeadline(t); }
  const httpConnPtr& http() const { return h_; }

 private:
  httpConnPtr h_;
};

}  // namespace veltrane::transport::trusttunnel
