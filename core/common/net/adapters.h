// Small connection adapters the protocols share: the early connection that
// reads its handshake response on the first read, the reference-holding
// connection, a packet connection bound to one peer as a stream, custom
// addresses, and emulated read deadlines where a connection lacks them.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/net/deadline/conn.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/packet.h"
#include "core/common/net/packet/enhance.h"
#include "core/common/runtime/runtime.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace veltrane::net {

// Reads and checks a handshake response. The connection keeps it for its
// whole life, so it may capture what it needs.
using ResponseFunc = std::function<asio::awaitable<Error>()>;

// A connection whose handshake response is read on the first read, so a
// client can send its request and first payload without waiting for the
// server. Writes go out at once.
class EarlyConn : public WrapperConn {
 public:
  EarlyConn(ConnPtr c, ResponseFunc res);

  // Runs the response operation once over the connection's life in a task
  // of its own (concurrent callers wait for that run) and returns its
  // result; later calls return the same result.
  asio::awaitable<Error> Response();
  // True once the response operation has finished without an error.
  bool Success() const;

  // First the response; after a failed one, its error and no bytes for good
  // (its I/O code, std::errc::protocol_error when it carries none).
  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override;
  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }
  bool WriterReplaceable() const override { return true; }

  struct State;

 private:
  asio::awaitable<IoResult> ReadAfterResponse(std::span<uint8_t> b);
  asio::awaitable<std::error_code> ReadBufferAfterResponse(buf::Buffer& b);
  std::shared_ptr<State> st_;
};

struct EarlyConn::State {
  ResponseFunc fn;
  std::atomic<bool> started{false};
  std::atomic<bool> success{false};
  Error err;  // written once, before done is set
  runtime::AsyncEvent done;
};

ConnPtr NewEarlyConn(ConnPtr c, ResponseFunc res);

// Whether the protocol handshake of c still waits for the first write: the
// answer of the first link of c's wrapper chain (Upstream, else NetConn)
// that gives one; false when none does.
bool NeedHandshake(const ConnPtr& c);

// Keeps owner alive for as long as the wrapper lives, and each call keeps
// the wrapper alive until it returns.
class RefConn : public WrapperConn {
 public:
  RefConn(ConnPtr c, std::shared_ptr<const void> owner) : WrapperConn(std::move(c)), ref_(std::move(owner)) {}

  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override;
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<const void> ref_;
};

ConnPtr NewRefConn(ConnPtr c, std::shared_ptr<const void> owner);

// A packet connection as a stream to one peer: each Read is one datagram
// (from any sender; a longer one is cut to the area, an empty one reads as
// 0 bytes), each Write one datagram to the peer.
class BindPacketConn : public Conn {
 public:
  BindPacketConn(PacketConnPtr pc, Address peer) : pc_(std::move(pc)), peer_(std::move(peer)) {}

  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override;
  asio::any_io_executor GetExecutor() const override { return pc_->GetExecutor(); }
  std::error_code Close() override { return pc_->Close(); }
  // The packet connection's, or 0.0.0.0:0 (udp) when it has none.
  Address LocalAddr() const override;
  Address RemoteAddr() const override { return peer_; }
  void SetDeadline(TimePoint t) override { pc_->SetDeadline(t); }
  void SetReadDeadline(TimePoint t) override { pc_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { pc_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return pc_->HonoursDeadlines(); }

  // The packet connection underneath, and its datagram operations.
  const PacketConnPtr& PacketUpstream() const { return pc_; }
  asio::awaitable<PacketResult> ReadFrom(std::span<uint8_t> b) { return pc_->ReadFrom(b); }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const Address& to) { return pc_->WriteTo(b, to); }
  asio::awaitable<Datagram> WaitReadFrom() { return pc_->WaitReadFrom(); }

 private:
  PacketConnPtr pc_;
  Address peer_;
};

ConnPtr NewBindPacketConn(PacketConnPtr pc, Address peer);

// An address that reports network and text as given while carrying raw.
inline Address NewCustomAddr(std::string network, std::string text, Address raw) {
  return Address::Custom(std::move(network), std::move(text), std::move(raw));
}

// c with emulated read deadlines, unless c or a link of its chain that a
// read of c may go to directly (while readers are replaceable) keeps its
// deadlines itself: sockets, pipe ends and deadline connections come back
// as they are.
ConnPtr NewDeadlineConn(const ConnPtr& c);

// The constructors of the deadline and packet packages, for callers of this one.
using deadline::NewNetPacketConn;
using deadline::Pipe;
using packet::NewEnhancePacketConn;
using packet::NewRefPacketConn;
using packet::NewThreadSafePacketConn;

}  // namespace veltrane::net
