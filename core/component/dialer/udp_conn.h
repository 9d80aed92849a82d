// A connected UDP socket as a stream connection: each read is one
// datagram, each write sends one.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/net/deadline_wait.h"

#include <boost/asio/ip/udp.hpp>

#include <atomic>

namespace veltrane::dialer {

class ConnectedUdpConn : public net::Conn {
 public:
  explicit ConnectedUdpConn(asio::ip::udp::socket s);
  ~ConnectedUdpConn() override;

  asio::any_io_executor GetExecutor() const override { return ex_; }
  // One datagram, cut to b's size; empty datagrams are skipped.
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  std::error_code Close() override;
  net::Address LocalAddr() const override { return local_; }
  net::Address RemoteAddr() const override { return remote_; }
  void SetReadDeadline(net::TimePoint t) override;
  void SetWriteDeadline(net::TimePoint t) override;
  int NativeHandle() { return sock_.native_handle(); }

 private:
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  asio::any_io_executor ex_;
  asio::ip::udp::socket sock_;
  net::Address local_, remote_;
  net::DeadlineWait rd_, wr_;
  std::atomic<bool> closed_{false};
};

}  // namespace veltrane::dialer
