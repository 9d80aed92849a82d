// One OpenVPN session's connection to the server as a packet pipe: one
// datagram per packet over UDP, one 2-byte-length frame per packet over TCP
// (`PacketIO`), and the `PacketMux` on top that sorts received packets into
// a control and a data queue, lets one writer at a time use the connection
// (waiting control writers before waiting data writers), and turns every
// transport failure into one terminal error.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/address.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/runtime/asio.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace veltrane::runtime {
class Waker;
}

namespace veltrane::transport::openvpn {

using Packet = std::vector<uint8_t>;

class PacketIO {
 public:
  virtual ~PacketIO() = default;
  virtual asio::awaitable<Result<Packet>> ReadPacket() = 0;
  virtual asio::awaitable<Error> WritePacket(std::span<const uint8_t> p) = 0;
  virtual std::error_code Close() = 0;
  virtual net::Address LocalAddr() const = 0;
  virtual net::Address RemoteAddr() const = 0;
};

// Over UDP: a refused datagram (an ICMP port-unreachable coming back) is
// transient, so a server that starts late still gets the retransmitted
// hard reset. recoverable: the connection is our own UDP socket, whose
// other send failures count as dropped packets.
class datagramPacketIO final : public PacketIO {
 public:
  datagramPacketIO(net::PacketConnPtr conn, net::Address remote, bool recoverableUDP);
  asio::awaitable<Result<Packet>> ReadPacket() override;
  asio::awaitable<Error> WritePacket(std::span<const uint8_t> p) override;
  std::error_code Close() override { return conn_->Close(); }
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  net::Address RemoteAddr() const override { return remote_; }

 private:
  net::PacketConnPtr conn_;
  net::Address remote_;
  bool recoverableUDP_;
  std::vector<uint8_t> buf_;
};

class streamPacketIO final : public PacketIO {
 public:
  explicit streamPacketIO(net::ConnPtr conn) : conn_(std::move(conn)) {}
  asio::awaitable<Result<Packet>> ReadPacket() override;
  asio::awaitable<Error> WritePacket(std::span<const uint8_t> p) override;
  std::error_code Close() override { return conn_->Close(); }
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  net::Address RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  net::ConnPtr conn_;
};

// Whether the wrapper chain of a packet connection reaches our own UDP
// socket.
bool IsOwnUDPSocket(const net::PacketConnPtr& c);
bool terminalPacketIOError(const Error& err);

// "openvpn control retransmitter stopped": the cause with which the
// retransmitter cancels its writes when it stops.
const Error& ErrRetransmitterStopped();

// The control side of the multiplexer, as the reliable control channel
// sees it.
class ControlIO {
 public:
  virtual ~ControlIO() = default;
  virtual asio::awaitable<Result<Packet>> ReadPacket(Context::Ptr ctx) = 0;
  virtual asio::awaitable<Error> WritePacket(Context::Ptr ctx, std::span<const uint8_t> p) = 0;
  // A retransmission: the retransmitter stopping does not cut it off.
  virtual asio::awaitable<Error> WritePacketAllowActiveStop(Context::Ptr ctx, std::span<const uint8_t> p) = 0;
  // Called once, when the server's first reply is taken.
  virtual void markInitialPacketReceived() {}
  virtual net::Address LocalAddr() const = 0;
  virtual net::Address RemoteAddr() const = 0;
};

class PacketMux final : public ControlIO, public std::enable_shared_from_this<PacketMux> {
 public:
  enum class CancelMode { kNone, kClose, kAllowActiveStop };

  PacketMux(asio::any_io_executor ex, std::shared_ptr<PacketIO> io, size_t controlCap = 64, size_t dataCap = 256);
  ~PacketMux();

  // The reader task; ends when the mux closes or the transport fails.
  asio::awaitable<void> Run();

  asio::awaitable<Result<Packet>> ReadPacket(Context::Ptr ctx) override;  // the control queue
  asio::awaitable<Result<Packet>> ReadData(Context::Ptr ctx);
  asio::awaitable<Error> WritePacket(Context::Ptr ctx, std::span<const uint8_t> p) override;
  asio::awaitable<Error> WritePacketAllowActiveStop(Context::Ptr ctx, std::span<const uint8_t> p) override;
  asio::awaitable<Error> WriteData(Context::Ptr ctx, std::span<const uint8_t> p);
  asio::awaitable<Error> write(Context::Ptr ctx, std::span<const uint8_t> p, bool control, CancelMode mode);

  void markInitialPacketReceived() override { initialPacketReceived_.store(true); }
  Error Close();
  void closeWithErrorMode(Error err, bool drain);
  Error terminalError() const;
  bool shouldDrainReads() const;
  bool Closed() const { return closed_.load(); }
  net::Address LocalAddr() const override { return io_->LocalAddr(); }
  net::Address RemoteAddr() const override { return io_->RemoteAddr(); }

 private:
  struct Queue {
    std::deque<Packet> items;
    size_t cap = 0;
    std::list<std::shared_ptr<runtime::Waker>> readers;
    std::shared_ptr<runtime::Waker> space;  // the reader task, waiting for room
  };
  struct GateWaiter {
    enum State { kWaiting, kGranted, kFinished } state = kWaiting;
    std::shared_ptr<runtime::Waker> ready;
  };

  asio::awaitable<Result<Packet>> read(Context::Ptr ctx, Queue& q);
  Result<Packet> afterCloseRead(Queue& q);
  // Holds the gate on success (the waiter, or none when it was free).
  asio::awaitable<Result<std::shared_ptr<GateWaiter>>> acquire(const Context::Ptr& ctx, bool control);
  void release(const std::shared_ptr<GateWaiter>& w);
  void abandon(const std::shared_ptr<GateWaiter>& w);
  void grantNextLocked();
  void WakeAllLocked();

  asio::any_io_executor ex_;
  std::shared_ptr<PacketIO> io_;
  std::atomic<bool> initialPacketReceived_{false};
  std::atomic<bool> closed_{false};

  mutable std::mutex mu_;  // queues, gate, and the terminal state
  Queue control_, data_;
  Error closeErr_;
  bool drainReads_ = false;
  bool active_ = false;
  std::list<std::shared_ptr<GateWaiter>> gateControl_, gateData_;
};

}  // namespace veltrane::transport::openvpn
