#include "core/component/dialer/udp_conn.h"

#include <boost/asio/dispatch.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace veltrane::dialer {

namespace {
net::Address UdpAddress(const asio::ip::udp::endpoint& ep) {
  return net::Address::UDP({netip::IPAddr::FromAsio(ep.address()).Unmap(), ep.port()});
}
}  // namespace

ConnectedUdpConn::ConnectedUdpConn(asio::ip::udp::socket s)
    : ex_(s.get_executor()), sock_(std::move(s)), rd_(ex_), wr_(ex_) {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  auto le = sock_.local_endpoint(ec);
  if (!ec) local_ = UdpAddress(le);
  auto re = sock_.remote_endpoint(ec);
  if (!ec) remote_ = UdpAddress(re);
}

ConnectedUdpConn::~ConnectedUdpConn() {
  boost::system::error_code ec;
  sock_.close(ec);
}

asio::awaitable<net::IoResult> ConnectedUdpConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  for (;;) {
    if (Closed()) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    if (rd_.Passed()) co_return net::IoResult{0, make_error_code(NetErrc::timeout)};
    ssize_t n = ::recv(sock_.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
    if (n > 0) co_return net::IoResult{static_cast<size_t>(n), {}};
    int e = errno;
    if (n < 0 && e == EINTR) continue;
    if (n < 0 && e != EAGAIN && e != EWOULDBLOCK) {
      co_return net::IoResult{0, std::error_code(e, std::system_category())};
    }
    auto ec = co_await rd_.WaitReady(sock_, asio::socket_base::wait_read);
    if (Closed()) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    if (ec) co_return net::IoResult{0, ec};
  }
}

asio::awaitable<net::IoResult> ConnectedUdpConn::Write(std::span<const uint8_t> b) {
  for (;;) {
    if (Closed()) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    if (wr_.Passed()) co_return net::IoResult{0, make_error_code(NetErrc::timeout)};
    ssize_t n = ::send(sock_.native_handle(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) co_return net::IoResult{static_cast<size_t>(n), {}};
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return net::IoResult{0, std::error_code(e, std::system_category())};
    auto ec = co_await wr_.WaitReady(sock_, asio::socket_base::wait_write);
    if (Closed()) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    if (ec) co_return net::IoResult{0, ec};
  }
}

std::error_code ConnectedUdpConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return make_error_code(NetErrc::closed);
  // shutdown(2) wakes pending waits from any thread; the socket closes on its executor.
  ::shutdown(sock_.native_handle(), SHUT_RDWR);
  asio::dispatch(ex_, [self = std::static_pointer_cast<ConnectedUdpConn>(shared_from_this())] {
    boost::system::error_code ec;
    self->sock_.close(ec);
  });
  return {};
}

void ConnectedUdpConn::SetReadDeadline(net::TimePoint t) {
  rd_.Set(t);
  asio::dispatch(ex_, [self = std::static_pointer_cast<ConnectedUdpConn>(shared_from_this())] { self->rd_.Rearm(); });
}

void ConnectedUdpConn::SetWriteDeadline(net::TimePoint t) {
  wr_.Set(t);
  asio::dispatch(ex_, [self = std::static_pointer_cast<ConnectedUdpConn>(shared_from_this())] { self->wr_.Rearm(); });
}

}  // namespace veltrane::dialer
