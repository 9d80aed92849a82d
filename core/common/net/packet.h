// Datagram connections. ReadFrom and WaitReadFrom are cancel-safe and run on
// the connection's executor; Close and the deadline setters may be called
// from anywhere.
#pragma once

#include "core/common/buf/buf.h"
#include "core/common/net/conn.h"
#include "core/common/net/deadline_wait.h"

#include <boost/asio/ip/udp.hpp>

#include <sys/socket.h>

#include <atomic>

namespace veltrane::net {

struct PacketResult {
  size_t n = 0;
  Address from;
  std::error_code ec;
};

// One datagram in a pooled buffer, with its sender.
struct Datagram {
  buf::Buffer payload;
  Address from;
  std::error_code ec;
};

class PacketConn;
using PacketConnPtr = std::shared_ptr<PacketConn>;

class PacketConn : public std::enable_shared_from_this<PacketConn> {
 public:
  virtual ~PacketConn() = default;
  virtual asio::any_io_executor GetExecutor() const = 0;
  // Reads one datagram into b; a longer datagram is cut to b's size.
  virtual asio::awaitable<PacketResult> ReadFrom(std::span<uint8_t> b) = 0;
  virtual asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const Address& to) = 0;
  // Reads one datagram into a pooled buffer of PacketBufferSize bytes. The
  // buffer's destructor gives it back; an empty datagram comes with no
  // buffer at all, its sender and no error.
  virtual asio::awaitable<Datagram> WaitReadFrom();
  virtual std::error_code Close() = 0;
  virtual Address LocalAddr() const = 0;
  virtual void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  // Wrapper conventions, as for streams: the wrapped datagram connection,
  // and whether reading or writing it directly is equivalent.
  virtual PacketConnPtr Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // True when the connection's own reads and writes end at its deadlines.
  virtual bool HonoursDeadlines() const { return false; }
};

// A UDP socket. Reads wait for readiness, then read without blocking.
class UdpConn : public PacketConn {
 public:
  explicit UdpConn(asio::ip::udp::socket s);
  ~UdpConn() override;
  // Binds a UDP socket to at on ex.
  static Result<std::shared_ptr<UdpConn>> Listen(const asio::any_io_executor& ex, const netip::AddrPort& at);

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const Address& to) override;
  // Takes a pooled buffer only once a datagram is there, so an idle reader
  // holds none; nothing else is allocated per datagram.
  asio::awaitable<Datagram> WaitReadFrom() override;
  std::error_code Close() override;
  Address LocalAddr() const override { return local_; }
  void SetReadDeadline(TimePoint t) override;
  void SetWriteDeadline(TimePoint t) override;
  bool HonoursDeadlines() const override { return true; }
  int NativeHandle() { return sock_.native_handle(); }
  asio::ip::udp::socket& Socket() { return sock_; }

 private:
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  asio::any_io_executor ex_;
  asio::ip::udp::socket sock_;
  Address local_;
  int family_ = AF_UNSPEC;
  DeadlineWait rd_, wr_;
  std::atomic<bool> closed_{false};
};

}  // namespace veltrane::net
