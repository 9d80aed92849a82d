#include "core/common/net/tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace veltrane::net {

asio::ip::tcp::endpoint ToEndpoint(const netip::AddrPort& ap) { return {ap.addr.ToAsio(), ap.port}; }

netip::AddrPort FromEndpoint(const asio::ip::tcp::endpoint& ep) {
  return {netip::IPAddr::FromAsio(ep.address()).Unmap(), ep.port()};
}

namespace {

// basic_socket keeps its implementation protected; a pointer to that member
// formed in a derived class reaches it.
struct SocketState : asio::ip::tcp::socket {
  static asio::detail::socket_ops::state_type& Of(asio::ip::tcp::socket& s) {
    return (s.*(&SocketState::impl_)).get_implementation().state_;
  }
};

}  // namespace

void AdoptFresh(asio::ip::tcp::socket& s) {
  namespace ops = asio::detail::socket_ops;
  // As non_blocking(true) leaves it, and no possible duplicate.
  auto& state = SocketState::Of(s);
  state = static_cast<ops::state_type>((state | ops::user_set_non_blocking) & ~ops::possible_dup);
}

TcpConn::TcpConn(asio::ip::tcp::socket s, const Known& known)
    : ex_(s.get_executor()), sock_(std::move(s)), rd_(ex_), wr_(ex_), noDelay_(known.noDelay) {
  boost::system::error_code ec;
  // A socket Asio connected, or its maker adopted fresh, is non-blocking
  // already.
  if (!sock_.non_blocking() && !sock_.native_non_blocking()) sock_.non_blocking(true, ec);
  if (known.local) {
    local_ = *known.local;
    hasLocal_ = true;
  } else {
    local_ = sock_.local_endpoint(ec);
    hasLocal_ = !ec;
  }
  if (known.remote) {
    remote_ = *known.remote;
    hasRemote_ = true;
  } else {
    remote_ = sock_.remote_endpoint(ec);
    hasRemote_ = !ec;
  }
}

void TcpConn::SetNoDelay() {
  if (noDelay_) return;
  int one = 1;
  noDelay_ = ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

Address TcpConn::LocalAddr() const { return hasLocal_ ? Address::TCP(FromEndpoint(local_)) : Address(); }

Address TcpConn::RemoteAddr() const { return hasRemote_ ? Address::TCP(FromEndpoint(remote_)) : Address(); }

TcpConn::~TcpConn() {
  boost::system::error_code ec;
  sock_.close(ec);
}

asio::awaitable<std::error_code> TcpConn::WaitReadable() {
  if (Closed()) co_return make_error_code(NetErrc::closed);
  auto ec = co_await rd_.WaitReady(sock_, asio::socket_base::wait_read);
  if (Closed()) co_return make_error_code(NetErrc::closed);
  co_return ec;
}

asio::awaitable<std::error_code> TcpConn::WaitWritable() {
  if (Closed()) co_return make_error_code(NetErrc::closed);
  auto ec = co_await wr_.WaitReady(sock_, asio::socket_base::wait_write);
  if (Closed()) co_return make_error_code(NetErrc::closed);
  co_return ec;
}

namespace {
// One non-blocking read by sys (recv or recvmsg), as TryRead describes.
template <typename Sys>
IoResult TryReadBy(const TcpConn& c, Sys sys) {
  for (;;) {
    if (c.Closed()) return IoResult{0, make_error_code(NetErrc::closed)};
    if (c.ReadDeadlinePassed()) return IoResult{0, make_error_code(NetErrc::timeout)};
    ssize_t n = sys();
    if (n > 0) return IoResult{static_cast<size_t>(n), {}};
    if (n == 0) return IoResult{0, make_error_code(NetErrc::eof)};
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return IoResult{0, std::make_error_code(std::errc::operation_would_block)};
    return IoResult{0, std::error_code(e, std::system_category())};
  }
}
}  // namespace

IoResult TcpConn::TryRead(std::span<uint8_t> b) {
  if (b.empty()) return IoResult{};
  return TryReadBy(*this, [&] { return ::recv(sock_.native_handle(), b.data(), b.size(), MSG_DONTWAIT); });
}

IoResult TcpConn::TryReadV(std::span<const std::span<uint8_t>> parts) {
  std::array<iovec, kMaxReadParts> iov{};
  size_t k = 0;
  for (auto p : parts.first(std::min(parts.size(), kMaxReadParts))) {
    if (!p.empty()) iov[k++] = {p.data(), p.size()};
  }
  if (k == 0) return IoResult{};
  msghdr m{};
  m.msg_iov = iov.data();
  m.msg_iovlen = k;
  return TryReadBy(*this, [&] { return ::recvmsg(sock_.native_handle(), &m, MSG_DONTWAIT); });
}

asio::awaitable<IoResult> TcpConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return IoResult{};
  for (;;) {
    auto r = TryRead(b);
    if (r.ec != std::errc::operation_would_block) co_return r;
    if (auto ec = co_await WaitReadable()) co_return IoResult{0, ec};
  }
}

asio::awaitable<IoResult> TcpConn::Write(std::span<const uint8_t> b) {
  size_t done = 0;
  while (done < b.size()) {
    if (Closed()) co_return IoResult{done, make_error_code(NetErrc::closed)};
    if (wr_.Passed()) co_return IoResult{done, make_error_code(NetErrc::timeout)};
    ssize_t n = ::send(sock_.native_handle(), b.data() + done, b.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int e = errno;
    if (n < 0 && e == EINTR) continue;
    if (n < 0 && e != EAGAIN && e != EWOULDBLOCK) co_return IoResult{done, std::error_code(e, std::system_category())};
    if (auto ec = co_await WaitWritable()) co_return IoResult{done, ec};
  }
  co_return IoResult{done, {}};
}

asio::awaitable<IoResult> TcpConn::WriteV(std::span<const std::span<const uint8_t>> parts) {
  size_t done = 0;
  // The next byte to send: offset off in parts[at].
  size_t at = 0, off = 0;
  for (;;) {
    while (at < parts.size() && off == parts[at].size()) {
      ++at;
      off = 0;
    }
    if (at == parts.size()) co_return IoResult{done, {}};
    if (Closed()) co_return IoResult{done, make_error_code(NetErrc::closed)};
    if (wr_.Passed()) co_return IoResult{done, make_error_code(NetErrc::timeout)};
    iovec iov[kGather];
    size_t k = 0;
    for (size_t i = at; i < parts.size() && k < kGather; ++i) {
      auto p = i == at ? parts[i].subspan(off) : parts[i];
      if (p.empty()) continue;
      iov[k].iov_base = const_cast<uint8_t*>(p.data());
      iov[k].iov_len = p.size();
      ++k;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = k;
    ssize_t n = ::sendmsg(sock_.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      for (auto left = static_cast<size_t>(n); left > 0;) {
        size_t step = std::min(left, parts[at].size() - off);
        off += step;
        left -= step;
        if (off == parts[at].size()) {
          ++at;
          off = 0;
        }
      }
      continue;
    }
    int e = errno;
    if (n < 0 && e == EINTR) continue;
    if (n < 0 && e != EAGAIN && e != EWOULDBLOCK) co_return IoResult{done, std::error_code(e, std::system_category())};
    if (auto ec = co_await WaitWritable()) co_return IoResult{done, ec};
  }
}

std::error_code TcpConn::CloseNow() {
  boost::system::error_code ec;
  sock_.close(ec);
  return NormalizeError(ec);
}

std::error_code TcpConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return make_error_code(NetErrc::closed);
  // On the executor's own thread closing cancels every pending wait.
  if (auto* io = ex_.target<asio::io_context::executor_type>(); io && io->running_in_this_thread()) {
    CloseNow();
    return {};
  }
  // shutdown(2) is safe from any thread and wakes every pending wait; the
  // socket object itself belongs to the executor's thread and closes there.
  ::shutdown(sock_.native_handle(), SHUT_RDWR);
  asio::dispatch(ex_, [self = std::static_pointer_cast<TcpConn>(shared_from_this())] { self->CloseNow(); });
  return {};
}

std::error_code TcpConn::CloseWrite() {
  if (Closed()) return make_error_code(NetErrc::closed);
  if (::shutdown(sock_.native_handle(), SHUT_WR) != 0) return {errno, std::system_category()};
  return {};
}

void TcpConn::SetReadDeadline(TimePoint t) {
  rd_.Set(t);
  asio::dispatch(ex_, [self = std::static_pointer_cast<TcpConn>(shared_from_this())] { self->rd_.Rearm(); });
}

void TcpConn::SetWriteDeadline(TimePoint t) {
  wr_.Set(t);
  asio::dispatch(ex_, [self = std::static_pointer_cast<TcpConn>(shared_from_this())] { self->wr_.Rearm(); });
}

namespace {

// Asio opens sockets without close-on-exec: a program started meanwhile
// (an engine, a peer of a test) would keep them open for its life, and a
// closed connection would never end for its peer. Accepted sockets get it
// from accept4. Close-on-exec is the only descriptor flag, so it is set
// without reading the others first.
void CloseOnExec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

Result<std::shared_ptr<TcpListener>> TcpListener::Listen(const asio::any_io_executor& ex, const netip::AddrPort& at,
                                                         Picker pick) {
  asio::ip::tcp::acceptor a(ex);
  boost::system::error_code ec;
  auto ep = ToEndpoint(at);
  a.open(ep.protocol(), ec);
  if (!ec) CloseOnExec(a.native_handle());
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::Wrap("listen tcp " + at.String(), Error(NormalizeError(ec)));
  return std::make_shared<TcpListener>(std::move(a), std::move(pick));
}

TcpListener::TcpListener(asio::ip::tcp::acceptor a, Picker pick) : acc_(std::move(a)), pick_(std::move(pick)) {
  boost::system::error_code ec;
  // Accept below never waits in the system call.
  acc_.native_non_blocking(true, ec);
  auto le = acc_.local_endpoint(ec);
  if (ec) return;
  addr_ = Address::TCP(FromEndpoint(le));
  // A socket accepted on one address has that address as its own, unless
  // the listener is transparent (it accepts for any destination).
  int transparent = 0;
  socklen_t len = sizeof transparent;
  const bool v4 = le.protocol() == asio::ip::tcp::v4();
  ::getsockopt(acc_.native_handle(), v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_TRANSPARENT : IPV6_TRANSPARENT,
               &transparent, &len);
  if (!le.address().is_unspecified() && transparent == 0) local_ = le;
  int noDelay = 0;
  len = sizeof noDelay;
  noDelay_ = ::getsockopt(acc_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &len) == 0 && noDelay != 0;
}

asio::awaitable<Result<ConnPtr>> TcpListener::Accept() {
  auto ex = pick_ ? pick_() : acc_.get_executor();
  for (;;) {
    // Closed only once the socket is: a caller that waits for the end of its
    // accept loop before binding the address again (a re-created server)
    // would find it still in use while the close is queued on the executor.
    if (!acc_.is_open()) co_return Error(make_error_code(NetErrc::closed));
    // accept4 makes the socket close-on-exec at once (no program started
    // meanwhile inherits it) and non-blocking, and gives its peer. With the
    // listener's own address and options, a connection costs six system
    // calls fewer than after Asio's accept (close-on-exec, the two ends,
    // the mode, TCP_NODELAY, and the reactor's removal at close).
    TcpConn::Known known{.local = local_, .remote = {}, .noDelay = noDelay_};
    asio::ip::tcp::endpoint peer;
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(acc_.native_handle(), peer.data(), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      boost::system::error_code ec;
      peer.resize(len);
      asio::ip::tcp::socket sock(ex);
      sock.assign(peer.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return Error(NormalizeError(ec));
      }
      AdoptFresh(sock);
      known.remote = peer;
      co_return ConnPtr(std::make_shared<TcpConn>(std::move(sock), known));
    }
    const int e = errno;
    switch (e) {
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      case EWOULDBLOCK:
#endif
      {
        auto [ec] = co_await acc_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) {
          if (closed_ || ec == asio::error::operation_aborted) co_return Error(make_error_code(NetErrc::closed));
          co_return Error(NormalizeError(ec));
        }
        continue;
      }
      // A connection that went before it was taken, or a network error the
      // new socket already had: the listener goes on (accept(2)).
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH: continue;
      default:
        if (closed_) co_return Error(make_error_code(NetErrc::closed));
        co_return Error(NormalizeError(boost::system::error_code(e, asio::error::get_system_category())));
    }
  }
}

std::error_code TcpListener::Close() {
  if (closed_.exchange(true)) return {};
  asio::dispatch(acc_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acc_.close(ec);
  });
  return {};
}

asio::awaitable<Result<std::shared_ptr<TcpConn>>> DialTCP(asio::any_io_executor ex, netip::AddrPort to) {
  asio::ip::tcp::socket s(ex);
  const auto ep = ToEndpoint(to);
  boost::system::error_code oec;
  s.open(ep.protocol(), oec);
  if (oec) co_return Error::Wrap("dial tcp " + to.String(), Error(NormalizeError(oec)));
  CloseOnExec(s.native_handle());
  auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::Wrap("dial tcp " + to.String(), Error(NormalizeError(ec)));
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return std::make_shared<TcpConn>(std::move(s));
}

}  // namespace veltrane::net
