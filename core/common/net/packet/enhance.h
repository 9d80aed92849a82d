// Packet connections for the datagram paths: the cheapest pooled read, a
// wrapper whose writes may come from several tasks, and one that keeps an
// owner object alive while the connection is used.
#pragma once

#include "core/common/net/packet.h"
#include "core/common/net/packet/wrapper.h"
#include "core/common/net/sync.h"

#include <memory>

namespace veltrane::net::packet {

// The connection with its cheapest WaitReadFrom. Every packet connection
// reads into pooled storage already: a UDP socket receives straight into a
// pooled block once a datagram is there, any other connection reads one
// datagram into a pooled block, and connections with storage of their own
// (user-space stacks) hand it out through their own WaitReadFrom. So this
// is c itself.
PacketConnPtr NewEnhancePacketConn(PacketConnPtr c);

// WriteTo serialised: a write starts only after the one before it has
// returned, and it runs on the wrapped connection's executor whatever
// executor the caller is on. Reads, Close and the deadlines take no lock.
// Writes must not bypass it, so it offers no WriterReplaceable.
class ThreadSafePacketConn : public WrapperPacketConn {
 public:
  explicit ThreadSafePacketConn(PacketConnPtr c) : WrapperPacketConn(std::move(c)) {}

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const Address& to) override;
  asio::awaitable<PacketResult> ReadFrom(std::span<uint8_t> b) override { return conn_->ReadFrom(b); }
  asio::awaitable<Datagram> WaitReadFrom() override { return conn_->WaitReadFrom(); }
  bool ReaderReplaceable() const override { return true; }

 private:
  AsyncMutex access_;
};

PacketConnPtr NewThreadSafePacketConn(PacketConnPtr c);

// Holds owner for as long as the wrapper lives (also after Close), and each
// call keeps the wrapper, so the owner, alive until it returns.
class RefPacketConn : public WrapperPacketConn {
 public:
  RefPacketConn(PacketConnPtr c, std::shared_ptr<const void> owner)
      : WrapperPacketConn(std::move(c)), ref_(std::move(owner)) {}

  asio::awaitable<PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<Datagram> WaitReadFrom() override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const Address& to) override;
  asio::awaitable<std::error_code> ReadBatch(PacketBatch& batch) override;
  asio::awaitable<std::error_code> WriteBatchTo(std::span<const std::span<const uint8_t>> datagrams,
                                                const Address& to) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<const void> ref_;
};

PacketConnPtr NewRefPacketConn(PacketConnPtr c, std::shared_ptr<const void> owner);

}  // namespace veltrane::net::packet
