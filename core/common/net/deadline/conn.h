// Read deadlines for connections that do not keep them themselves
// (multiplexed streams, user-space stacks, layered protocols). Without a
// read deadline a read goes straight to the wrapped connection. With one,
// the read runs in a background task and the caller waits for the data or
// the deadline, whichever comes first; a read that timed out leaves its
// background read running, and what it brings waits for the next read, so
// no data is lost.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/net/deadline/emulation.h"
#include "core/common/net/packet.h"

namespace veltrane::net::deadline {

class Conn : public WrapperConn {
 public:
  explicit Conn(ConnPtr c) : WrapperConn(std::move(c)) {}

  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override;
  // Emulated; once set while a direct read is blocked in the wrapped
  // connection, read deadlines go to that connection for good.
  void SetReadDeadline(TimePoint t) override;
  // Both of the wrapped connection's own deadlines; the emulated one stays.
  bool HonoursDeadlines() const override { return true; }
  // True while no read deadline is set and no result waits.
  bool ReaderReplaceable() const override { return em_.ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }

  struct ReadResult {
    buf::Buffer data;
    std::error_code ec;
  };

 private:
  asio::awaitable<IoResult> EmulatedRead(std::span<uint8_t> b);
  detail::Emulation<ReadResult> em_;
};

std::shared_ptr<Conn> NewConn(ConnPtr c);

// The packet form: ReadFrom and WaitReadFrom are emulated and share one
// result slot, and a datagram left there by a read of either kind is served
// to the next read of either kind in that read's form.
class NetPacketConn : public PacketConn {
 public:
  explicit NetPacketConn(PacketConnPtr c) : conn_(std::move(c)) {}

  // A longer datagram is cut to b's size.
  asio::awaitable<PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<Datagram> WaitReadFrom() override;
  void SetReadDeadline(TimePoint t) override;
  void SetDeadline(TimePoint t) override { conn_->SetDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { conn_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return true; }
  bool ReaderReplaceable() const override { return em_.ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }
  PacketConnPtr Upstream() const override { return conn_; }

  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const Address& to) override {
    return conn_->WriteTo(b, to);
  }
  std::error_code Close() override { return conn_->Close(); }
  Address LocalAddr() const override { return conn_->LocalAddr(); }

 private:
  asio::awaitable<PacketResult> EmulatedReadFrom(std::span<uint8_t> b);
  asio::awaitable<Datagram> EmulatedWaitReadFrom();
  PacketConnPtr conn_;
  detail::Emulation<Datagram> em_;
};

std::shared_ptr<NetPacketConn> NewNetPacketConn(PacketConnPtr c);

}  // namespace veltrane::net::deadline
