#include "core/common/net/packet.h"

#include <boost/asio/dispatch.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace veltrane::net {
namespace {

Address FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &a.sin_addr, 4);
    return Address::UDP({netip::IPAddr::V4(b), ntohs(a.sin_port)});
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &a.sin6_addr, 16);
    std::string zone = a.sin6_scope_id ? std::to_string(a.sin6_scope_id) : std::string();
    return Address::UDP({netip::IPAddr::V6(b, std::move(zone)).Unmap(), ntohs(a.sin6_port)});
  }
  return {};
}

// Fills ss for sending to ip:port from a socket of the given family.
socklen_t ToSockaddr(const netip::IPAddr& ip, uint16_t port, int family, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (family == AF_INET && ip.Is4()) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    auto b = ip.As4();
    std::memcpy(&a.sin_addr, b.data(), 4);
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in6&>(ss);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  auto b = ip.As16();
  std::memcpy(&a.sin6_addr, b.data(), 16);
  a.sin6_scope_id = static_cast<uint32_t>(ip.ToAsio().is_v6() ? ip.ToAsio().to_v6().scope_id() : 0);
  return sizeof a;
}

}  // namespace

asio::awaitable<Datagram> PacketConn::WaitReadFrom() {
  Datagram d;
  d.payload = buf::Buffer::NewPacket();
  auto r = co_await ReadFrom(d.payload.FreeBytes());
  d.ec = r.ec;
  d.from = std::move(r.from);
  if (r.n > 0) {
    d.payload.Extend(r.n);
  } else {
    d.payload.Release();
  }
  co_return d;
}

UdpConn::UdpConn(asio::ip::udp::socket s) : ex_(s.get_executor()), sock_(std::move(s)), rd_(ex_), wr_(ex_) {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  auto le = sock_.local_endpoint(ec);
  if (!ec) {
    local_ = Address::UDP({netip::IPAddr::FromAsio(le.address()).Unmap(), le.port()});
    family_ = le.protocol().family();
  }
}

UdpConn::~UdpConn() {
  boost::system::error_code ec;
  sock_.close(ec);
}

Result<std::shared_ptr<UdpConn>> UdpConn::Listen(const asio::any_io_executor& ex, const netip::AddrPort& at) {
  asio::ip::udp::socket s(ex);
  asio::ip::udp::endpoint ep(at.addr.ToAsio(), at.port);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec) s.bind(ep, ec);
  if (ec) return Error::Wrap("listen udp " + at.String(), Error(NormalizeError(ec)));
  return std::make_shared<UdpConn>(std::move(s));
}

asio::awaitable<PacketResult> UdpConn::ReadFrom(std::span<uint8_t> b) {
  for (;;) {
    if (Closed()) co_return PacketResult{0, {}, make_error_code(NetErrc::closed)};
    if (rd_.Passed()) co_return PacketResult{0, {}, make_error_code(NetErrc::timeout)};
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(sock_.native_handle(), b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss),
                           &len);
    if (n >= 0) co_return PacketResult{static_cast<size_t>(n), FromSockaddr(ss), {}};
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return PacketResult{0, {}, std::error_code(e, std::system_category())};
    auto ec = co_await rd_.WaitReady(sock_, asio::socket_base::wait_read);
    if (Closed()) co_return PacketResult{0, {}, make_error_code(NetErrc::closed)};
    if (ec) co_return PacketResult{0, {}, ec};
  }
}

asio::awaitable<Datagram> UdpConn::WaitReadFrom() {
  for (;;) {
    if (Closed()) co_return Datagram{{}, {}, make_error_code(NetErrc::closed)};
    if (rd_.Passed()) co_return Datagram{{}, {}, make_error_code(NetErrc::timeout)};
    auto b = buf::Buffer::NewPacket();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    auto free = b.FreeBytes();
    ssize_t n = ::recvfrom(sock_.native_handle(), free.data(), free.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&ss), &len);
    if (n > 0) {
      b.Extend(static_cast<size_t>(n));
      co_return Datagram{std::move(b), FromSockaddr(ss), {}};
    }
    if (n == 0) co_return Datagram{{}, FromSockaddr(ss), {}};
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return Datagram{{}, {}, std::error_code(e, std::system_category())};
    // Wait with no buffer held.
    b.Release();
    auto ec = co_await rd_.WaitReady(sock_, asio::socket_base::wait_read);
    if (Closed()) co_return Datagram{{}, {}, make_error_code(NetErrc::closed)};
    if (ec) co_return Datagram{{}, {}, ec};
  }
}

asio::awaitable<std::error_code> UdpConn::WriteTo(std::span<const uint8_t> b, const Address& to) {
  if (!to.IP().IsValid()) co_return make_error_code(std::errc::destination_address_required);
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(to.IP(), to.Port(), family_, ss);
  for (;;) {
    if (Closed()) co_return make_error_code(NetErrc::closed);
    if (wr_.Passed()) co_return make_error_code(NetErrc::timeout);
    ssize_t n = ::sendto(sock_.native_handle(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&ss), len);
    if (n >= 0) co_return std::error_code{};
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return std::error_code(e, std::system_category());
    auto ec = co_await wr_.WaitReady(sock_, asio::socket_base::wait_write);
    if (Closed()) co_return make_error_code(NetErrc::closed);
    if (ec) co_return ec;
  }
}

std::error_code UdpConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return make_error_code(NetErrc::closed);
  ::shutdown(sock_.native_handle(), SHUT_RDWR);
  asio::dispatch(ex_, [self = std::static_pointer_cast<UdpConn>(shared_from_this())] {
    boost::system::error_code ec;
    self->sock_.close(ec);
  });
  return {};
}

void UdpConn::SetReadDeadline(TimePoint t) {
  rd_.Set(t);
  asio::dispatch(ex_, [self = std::static_pointer_cast<UdpConn>(shared_from_this())] { self->rd_.Rearm(); });
}

void UdpConn::SetWriteDeadline(TimePoint t) {
  wr_.Set(t);
  asio::dispatch(ex_, [self = std::static_pointer_cast<UdpConn>(shared_from_this())] { self->wr_.Rearm(); });
}

}  // namespace veltrane::net
