// TCP connections and listeners on Asio sockets, with cancel-safe reads
// (wait for readiness, then a non-blocking read) and deadlines.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/net/deadline_wait.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <optional>

namespace veltrane::net {

// For a socket whose descriptor its maker opened itself, non-blocking, and
// shares with no other descriptor, right after assign(): tells Asio what it
// would know of a socket it opened itself. Asio then sets no mode of its own
// (an ioctl), and the close leaves the reactor's set by close(2) alone,
// without an EPOLL_CTL_DEL first (which it does for any adopted descriptor,
// as another one may share it).
void AdoptFresh(asio::ip::tcp::socket& s);

class TcpConn : public Conn {
 public:
  // The ends the maker of a socket knows already (it accepted the socket or
  // connected it), so the constructor asks the system only for the others.
  struct Known {
    std::optional<asio::ip::tcp::endpoint> local, remote;
    // It has TCP_NODELAY already (inherited from its listener).
    bool noDelay = false;
  };
  explicit TcpConn(asio::ip::tcp::socket s) : TcpConn(std::move(s), Known{}) {}
  TcpConn(asio::ip::tcp::socket s, const Known& known);
  ~TcpConn() override;

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override;
  // sendmsg(2) of up to kGather parts at a time.
  asio::awaitable<IoResult> WriteV(std::span<const std::span<const uint8_t>> parts) override;
  static constexpr size_t kGather = 64;
  std::error_code Close() override;
  Address LocalAddr() const override;
  Address RemoteAddr() const override;
  void SetReadDeadline(TimePoint t) override;
  void SetWriteDeadline(TimePoint t) override;
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override;
  bool HonoursDeadlines() const override { return true; }

  // Readiness waits, for copies that take a buffer only once data is there
  // and for splice(2).
  bool WaitsReadable() const override { return true; }
  asio::awaitable<std::error_code> WaitReadable() override;
  asio::awaitable<std::error_code> WaitWritable();
  // The same waits reporting to handler(std::error_code) on the executor;
  // the handler must keep this connection alive.
  template <typename Handler>
  void AsyncWaitReadable(Handler&& handler) {
    AsyncWait(rd_, asio::socket_base::wait_read, std::forward<Handler>(handler));
  }
  template <typename Handler>
  void AsyncWaitWritable(Handler&& handler) {
    AsyncWait(wr_, asio::socket_base::wait_write, std::forward<Handler>(handler));
  }
  // One read that never waits: std::errc::operation_would_block when no
  // data is there yet. Honours Close and the read deadline like Read.
  IoResult TryRead(std::span<uint8_t> b);
  // TryRead into the parts in order with one system call (the first
  // kMaxReadParts of them).
  static constexpr size_t kMaxReadParts = 8;
  IoResult TryReadV(std::span<const std::span<uint8_t>> parts);
  bool ReadDeadlinePassed() const { return rd_.Passed(); }
  bool WriteDeadlinePassed() const { return wr_.Passed(); }
  int NativeHandle() { return sock_.native_handle(); }
  // Small writes go out at once (TCP_NODELAY); no system call when the
  // socket has it already.
  void SetNoDelay();
  asio::ip::tcp::socket& Socket() { return sock_; }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::error_code CloseNow();
  template <typename Handler>
  void AsyncWait(DeadlineWait& d, asio::socket_base::wait_type w, Handler&& handler) {
    if (Closed()) {
      asio::post(ex_, [h = std::forward<Handler>(handler)]() mutable { h(make_error_code(NetErrc::closed)); });
      return;
    }
    d.AsyncWaitReady(sock_, w, [this, h = std::forward<Handler>(handler)](std::error_code ec) mutable {
      h(Closed() ? make_error_code(NetErrc::closed) : ec);
    });
  }
  asio::any_io_executor ex_;
  asio::ip::tcp::socket sock_;
  // Kept as socket addresses, a quarter of an Address's size: every
  // relayed connection holds two of these.
  asio::ip::tcp::endpoint local_, remote_;
  DeadlineWait rd_, wr_;
  std::atomic<bool> closed_{false};
  bool hasLocal_ = false, hasRemote_ = false, noDelay_ = false;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual asio::awaitable<Result<ConnPtr>> Accept() = 0;
  virtual std::error_code Close() = 0;
  virtual Address Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// A TCP listener; accepted connections are placed on the executors that
// pick() returns, one call per connection (the accepting executor when empty).
class TcpListener : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  using Picker = std::function<asio::any_io_executor()>;
  static Result<std::shared_ptr<TcpListener>> Listen(const asio::any_io_executor& ex, const netip::AddrPort& at,
                                                     Picker pick = {});
  explicit TcpListener(asio::ip::tcp::acceptor a, Picker pick);
  asio::awaitable<Result<ConnPtr>> Accept() override;
  std::error_code Close() override;
  Address Addr() const override { return addr_; }
  asio::ip::tcp::acceptor& Acceptor() { return acc_; }

 private:
  asio::ip::tcp::acceptor acc_;
  Picker pick_;
  Address addr_;
  // The local end of every accepted socket, when the listener is bound to
  // one address and not transparent; else each socket is asked.
  std::optional<asio::ip::tcp::endpoint> local_;
  bool noDelay_ = false;  // accepted sockets inherit the listener's TCP_NODELAY
  std::atomic<bool> closed_{false};
};

// A plain TCP dial to an IP endpoint on the given executor.
asio::awaitable<Result<std::shared_ptr<TcpConn>>> DialTCP(asio::any_io_executor ex, netip::AddrPort to);

asio::ip::tcp::endpoint ToEndpoint(const netip::AddrPort& ap);
netip::AddrPort FromEndpoint(const asio::ip::tcp::endpoint& ep);

}  // namespace veltrane::net
