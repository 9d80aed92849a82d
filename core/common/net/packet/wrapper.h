// The forwarding base of datagram wrappers that frame what they carry.
#pragma once

#include "core/common/net/packet.h"

#include <memory>

namespace veltrane::net::packet {

// Everything but the reads and writes goes to the wrapped connection.
// WaitReadFrom keeps PacketConn's default, which reads through this
// wrapper's ReadFrom, so no datagram can bypass the framing.
class WrapperPacketConn : public PacketConn {
 public:
  explicit WrapperPacketConn(PacketConnPtr c) : conn_(std::move(c)) {}
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  std::error_code Close() override { return conn_->Close(); }
  Address LocalAddr() const override { return conn_->LocalAddr(); }
  void SetDeadline(TimePoint t) override { conn_->SetDeadline(t); }
  void SetReadDeadline(TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { conn_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return conn_->HonoursDeadlines(); }
  PacketConnPtr Upstream() const override { return conn_; }

 protected:
  PacketConnPtr conn_;
};

}  // namespace veltrane::net::packet
