// The system dialer and listen settings: raw sockets made here so that the
// hooks (interface binding, routing mark, address reuse) run before the
// socket is bound or connected.
#include "core/component/dialer/detail.h"
#include "core/component/dialer/udp_conn.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace veltrane::dialer {
namespace {

Error SysError(int e) { return Error(std::error_code(e, std::system_category())); }

struct Network {
  bool tcp = false;
  int version = 0;  // 0 both, 4 or 6
};

std::optional<Network> ParseNetwork(std::string_view n) {
  if (n == "tcp") return Network{true, 0};
  if (n == "tcp4") return Network{true, 4};
  if (n == "tcp6") return Network{true, 6};
  if (n == "udp") return Network{false, 0};
  if (n == "udp4") return Network{false, 4};
  if (n == "udp6") return Network{false, 6};
  return std::nullopt;
}

std::string CtrlNetwork(bool tcp, int family) {
  return std::string(tcp ? "tcp" : "udp") + (family == AF_INET ? "4" : "6");
}

// Closes the descriptor unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A non-blocking socket; multipath TCP falls back to TCP when the kernel
// refuses it (no support, or switched off).
Result<int> OpenSocket(int family, bool tcp, bool mptcp) {
  int type = (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  if (tcp && mptcp) {
    int fd = ::socket(family, type, IPPROTO_MPTCP);
    if (fd >= 0) return fd;
  }
  int fd = ::socket(family, type, tcp ? IPPROTO_TCP : IPPROTO_UDP);
  if (fd < 0) return SysError(errno);
  return fd;
}

socklen_t ToSockaddr(const netip::AddrPort& ap, int family, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(ap.port);
    if (ap.addr.IsValid()) {
      auto b = ap.addr.Unmap().As4();
      std::memcpy(&a.sin_addr, b.data(), 4);
    }
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in6&>(ss);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(ap.port);
  if (ap.addr.IsValid()) {
    auto b = ap.addr.As16();
    std::memcpy(&a.sin6_addr, b.data(), 16);
    auto asio_addr = ap.addr.ToAsio();
    if (asio_addr.is_v6()) a.sin6_scope_id = static_cast<uint32_t>(asio_addr.to_v6().scope_id());
  }
  return sizeof a;
}

Error RunControls(const std::vector<ControlFunc>& controls, const std::string& network, std::string_view address,
                  int fd) {
  for (const auto& c : controls) {
    if (!c) continue;
    if (auto err = c(network, address, fd)) return err;
  }
  return {};
}

Error SocketError(int fd) {
  int e = 0;
  socklen_t len = sizeof e;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) return SysError(errno);
  if (e != 0) return SysError(e);
  return {};
}

std::optional<uint16_t> ParsePort(std::string_view p) {
  uint16_t v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || ptr != p.data() + p.size()) return std::nullopt;
  return v;
}

// The local side of a listen: family, whether IPv6 only, what to bind and
// the address text the hooks see.
struct ListenTarget {
  int family = AF_INET6;
  bool v6only = false;
  netip::AddrPort bind;
  std::string host;  // as the hooks and messages show it
  std::string text;
};

Result<ListenTarget> ResolveListen(std::string_view op, std::string_view network, std::string_view address,
                                   const Network& nk) {
  auto fail = [&](std::string_view why) {
    return Error::Format("{} {} {}: {}", op, network, address, why);
  };
  std::string_view host, port = "0";
  if (!address.empty()) {
    std::string err;
    if (!netip::SplitHostPort(address, host, port, &err)) return fail(err);
  }
  auto p = ParsePort(port);
  if (!p) return fail("invalid port");
  ListenTarget t;
  t.bind.port = *p;
  std::optional<netip::IPAddr> ip;
  if (!host.empty()) {
    ip = netip::IPAddr::Parse(host);
    if (!ip) return fail("not an IP address");
    ip = ip->Unmap();
  }
  // A wildcard of both families listens on IPv6 with IPv4 mapped in.
  bool wildcard = !ip || ip->IsUnspecified();
  if (nk.version == 4 || (nk.version == 0 && ip && ip->Is4() && !wildcard)) {
    if (ip && !ip->Is4()) return fail("no suitable address");
    t.family = AF_INET;
    t.bind.addr = wildcard ? netip::IPAddr::V4(0, 0, 0, 0) : *ip;
  } else {
    if (nk.version == 6 && ip && ip->Is4()) return fail("no suitable address");
    t.family = AF_INET6;
    t.v6only = nk.version == 6;
    t.bind.addr = wildcard ? netip::IPAddr::V6({}) : *ip;
  }
  t.host = ip ? ip->String() : "";
  t.text = netip::JoinHostPort(t.host, std::to_string(*p));
  return t;
}

// Opens and binds one socket on target (a listening one when listen is
// set). Without IPv6 a wildcard of both families falls back to IPv4, which
// changes target.
Result<int> BindListenSocket(const ListenConfig& lc, std::string_view op, std::string_view network,
                             const Network& nk, ListenTarget& target, bool tcp, bool reusePort, bool listen,
                             int backlog) {
  auto opened = OpenSocket(target.family, tcp, false);
  if (!opened && target.family == AF_INET6 && nk.version == 0 && target.bind.addr.IsUnspecified() &&
      opened.error().Code() == std::errc::address_family_not_supported) {
    target.family = AF_INET;
    target.bind.addr = netip::IPAddr::V4(0, 0, 0, 0);
    opened = OpenSocket(AF_INET, tcp, false);
  }
  auto wrap = [&](const Error& e) { return Error::Wrap(fmt::format("{} {} {}", op, network, target.text), e); };
  if (!opened) return wrap(opened.error());
  FdGuard fd(*opened);
  if (target.family == AF_INET6) {
    int v = target.v6only ? 1 : 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v);
  }
  int one = 1;
  if (tcp) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reusePort && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return wrap(SysError(errno));
  }
  if (auto err = RunControls(lc.Controls, CtrlNetwork(tcp, target.family), target.text, fd.get())) {
    return wrap(err);
  }
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(target.bind, target.family, ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return wrap(SysError(errno));
  // Accepted sockets inherit it: small protocol replies must not wait for
  // the peer's delayed ACK.
  if (tcp && listen) ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (tcp && listen && ::listen(fd.get(), backlog) != 0) return wrap(SysError(errno));
  return fd.release();
}

uint16_t BoundPort(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

// Opens count descriptors on one address (see ListenConfig::ListenGroup and
// ListenPacketGroup).
Result<std::vector<int>> MakeListenSockets(const ListenConfig& lc, std::string_view op, std::string_view network,
                                           std::string_view address, bool tcp, int backlog, size_t count) {
  auto nk = ParseNetwork(network);
  if (!nk || nk->tcp != tcp) return Error::Format("{} {}: unknown network {}", op, network, network);
  auto target = ResolveListen(op, network, address, *nk);
  if (!target) return target.error();
  if (count <= 1 || tcp) {
    auto fd = BindListenSocket(lc, op, network, *nk, *target, tcp, false, true, backlog);
    if (!fd) return fd.error();
    std::vector<int> fds{*fd};
    // One accept queue, a descriptor of it per executor: whichever worker
    // waits takes the next connection, where sockets of a SO_REUSEPORT group
    // would each keep their share queued behind a busy one.
    while (fds.size() < count) {
      int d = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
      if (d < 0) {
        Error err = Error::Wrap(fmt::format("{} {} {}", op, network, target->text), SysError(errno));
        for (int f : fds) ::close(f);
        return err;
      }
      fds.push_back(d);
    }
    return fds;
  }
  for (int attempt = 0;; ++attempt) {
    // A plain bind first. It fails where a single socket would, also on an
    // address that another group holds (a socket joins a group only when
    // every member asked for SO_REUSEPORT), and it picks the port for 0.
    auto probe = BindListenSocket(lc, op, network, *nk, *target, tcp, false, false, 0);
    if (!probe) return probe.error();
    ListenTarget at = *target;
    at.bind.port = BoundPort(*probe);
    ::close(*probe);
    at.text = netip::JoinHostPort(at.host, std::to_string(at.bind.port));
    std::vector<int> fds;
    Error err;
    for (size_t i = 0; i < count && !err; ++i) {
      auto fd = BindListenSocket(lc, op, network, *nk, at, tcp, true, true, backlog);
      if (fd) {
        fds.push_back(*fd);
      } else {
        err = fd.error();
      }
    }
    if (!err) return fds;
    for (int fd : fds) ::close(fd);
    // Someone took the picked port between the probe and the group.
    if (target->bind.port == 0 && attempt < 3 && err.Code() == std::errc::address_in_use) continue;
    return err;
  }
}

}  // namespace

namespace detail {

std::optional<netip::AddrPort> ParseAddrPort(std::string_view address) {
  std::string_view host, port;
  if (!netip::SplitHostPort(address, host, port)) return std::nullopt;
  auto ip = netip::IPAddr::Parse(host);
  auto p = ParsePort(port);
  if (!ip || !p) return std::nullopt;
  return netip::AddrPort{*ip, *p};
}

asio::awaitable<Result<net::ConnPtr>> ConnectSocket(Context::Ptr ctx, const SystemDialer& d, std::string network,
                                                    netip::AddrPort to, std::span<const uint8_t> early) {
  auto ex = co_await asio::this_coro::executor;
  auto nk = ParseNetwork(network);
  if (!nk) co_return Error::Format("dial {}: unknown network {}", network, network);
  to.addr = to.addr.Unmap();
  auto wrap = [&](const Error& e) { return Error::Wrap(fmt::format("dial {} {}", network, to.String()), e); };
  if ((nk->version == 4 && !to.addr.Is4()) || (nk->version == 6 && !to.addr.Is6())) {
    co_return wrap(Error::New("no suitable address"));
  }
  if (ctx && ctx->Done()) co_return wrap(ctx->Err());
  const int family = to.addr.Is4() ? AF_INET : AF_INET6;
  auto opened = OpenSocket(family, nk->tcp, nk->tcp && d.MPTCP);
  if (!opened) co_return wrap(opened.error());
  FdGuard fd(*opened);
  // Keep-alive is best effort: a socket that cannot take it still connects.
  if (nk->tcp) keepalive::ApplyToSocket(fd.get(), d.KeepAlive);
  if (auto err = RunControls(d.Controls, CtrlNetwork(nk->tcp, family), to.String(), fd.get())) co_return wrap(err);
  if (d.LocalAddr.IsValid()) {
    if (d.LocalAddr.IP().IsValid() && d.LocalAddr.IP().Unmap().Is4() != (family == AF_INET)) {
      co_return wrap(Error::New("local address " + d.LocalAddr.String() + " is of the other family"));
    }
    sockaddr_storage ls;
    socklen_t llen = ToSockaddr(d.LocalAddr.AddrPort(), family, ls);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ls), llen) != 0) co_return wrap(SysError(errno));
  }
  const bool fastopen = nk->tcp && !early.empty();
  if (fastopen) {
    // Refused when the system's client fast open is off: then a plain
    // connect follows and the data goes after it.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one);
  }
  sockaddr_storage rs;
  socklen_t rlen = ToSockaddr(to, family, rs);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&rs), rlen);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) co_return wrap(SysError(errno));

  if (!nk->tcp) {
    asio::ip::udp::socket s(ex);
    boost::system::error_code ec;
    s.assign(family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd.release(), ec);
    if (ec) co_return wrap(Error(net::NormalizeError(ec)));
    co_return net::ConnPtr(std::make_shared<ConnectedUdpConn>(std::move(s)));
  }

  size_t sent = 0;
  bool pending = rc != 0;
  if (fastopen && rc == 0) {
    // A deferred connect: this send makes the SYN, carrying what fits.
    ssize_t n = ::send(fd.get(), early.data(), early.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent = static_cast<size_t>(n);
    } else if (errno != EINPROGRESS && errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return wrap(SysError(errno));
    }
    pending = true;
  }
  asio::ip::tcp::socket s(ex);
  boost::system::error_code aec;
  s.assign(family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd.release(), aec);
  if (aec) co_return wrap(Error(net::NormalizeError(aec)));
  net::AdoptFresh(s);
  if (pending) {
    CancelOnDone cancel(ctx, ex);
    std::tuple<boost::system::error_code> waited = co_await s.async_wait(
        asio::socket_base::wait_write, asio::bind_cancellation_slot(cancel.slot(), use_nothrow));
    boost::system::error_code wec = std::get<0>(waited);
    if (ctx && ctx->Done()) co_return wrap(ctx->Err());
    if (wec) co_return wrap(Error(net::NormalizeError(wec)));
    if (auto err = SocketError(s.native_handle())) co_return wrap(err);
  }
  boost::system::error_code nec;
  s.set_option(asio::ip::tcp::no_delay(true), nec);
  // Its peer is the address it connected to.
  auto conn =
      std::make_shared<net::TcpConn>(std::move(s), net::TcpConn::Known{.local = {}, .remote = net::ToEndpoint(to)});
  if (sent < early.size()) {
    auto deadline = ctx ? ctx->Deadline() : std::nullopt;
    if (deadline) conn->SetWriteDeadline(*deadline);
    auto w = co_await conn->Write(early.subspan(sent));
    if (deadline) conn->SetWriteDeadline(net::kNoDeadline);
    if (w.ec) {
      conn->Close();
      co_return wrap(Error(w.ec));
    }
  }
  co_return net::ConnPtr(conn);
}

}  // namespace detail

asio::awaitable<Result<net::ConnPtr>> SystemDialer::DialContext(Context::Ptr ctx, std::string network,
                                                               std::string address) {
  auto to = detail::ParseAddrPort(address);
  if (!to) co_return Error::Format("dial {} {}: not an IP address and port", network, address);
  co_return co_await detail::ConnectSocket(std::move(ctx), *this, std::move(network), *to, {});
}

namespace {

// Hands each descriptor to its executor; on a failure every descriptor
// not yet adopted is closed.
template <typename T, typename Adopt>
Result<std::vector<T>> AdoptAll(std::vector<int> fds, std::span<const asio::any_io_executor> exs, Adopt adopt) {
  std::vector<T> out;
  for (size_t i = 0; i < fds.size(); ++i) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&ss), &len);
    boost::system::error_code ec;
    auto made = adopt(exs[i], ss.ss_family == AF_INET, fds[i], ec);
    if (ec) {
      for (size_t j = i; j < fds.size(); ++j) ::close(fds[j]);
      for (auto& s : out) s->Close();
      return Error(net::NormalizeError(ec));
    }
    out.push_back(std::move(made));
  }
  return out;
}

}  // namespace

Result<std::vector<net::PacketConnPtr>> ListenConfig::ListenPacketGroup(std::span<const asio::any_io_executor> exs,
                                                                        std::string_view network,
                                                                        std::string_view address) const {
  if (exs.empty()) return Error::New("listen: no executor");
  auto fds = MakeListenSockets(*this, "listen", network, address, false, 0, exs.size());
  if (!fds) return fds.error();
  return AdoptAll<net::PacketConnPtr>(
      std::move(*fds), exs,
      [](const asio::any_io_executor& ex, bool v4, int fd, boost::system::error_code& ec) -> net::PacketConnPtr {
        asio::ip::udp::socket s(ex);
        s.assign(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
        if (ec) return nullptr;
        return std::make_shared<net::UdpConn>(std::move(s));
      });
}

Result<std::vector<net::ListenerPtr>> ListenConfig::ListenGroup(std::span<const asio::any_io_executor> exs,
                                                                std::string_view network,
                                                                std::string_view address) const {
  if (exs.empty()) return Error::New("listen: no executor");
  auto fds = MakeListenSockets(*this, "listen", network, address, true, SOMAXCONN, exs.size());
  if (!fds) return fds.error();
  // Accepted sockets stay on the executor of the socket that accepted them.
  return AdoptAll<net::ListenerPtr>(
      std::move(*fds), exs,
      [](const asio::any_io_executor& ex, bool v4, int fd, boost::system::error_code& ec) -> net::ListenerPtr {
        asio::ip::tcp::acceptor a(ex);
        a.assign(v4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
        if (ec) return nullptr;
        return std::make_shared<net::TcpListener>(std::move(a), net::TcpListener::Picker{});
      });
}

Result<net::PacketConnPtr> ListenConfig::ListenPacket(const asio::any_io_executor& ex, std::string_view network,
                                                      std::string_view address) const {
  auto g = ListenPacketGroup(std::span(&ex, 1), network, address);
  if (!g) return g.error();
  return std::move(g->front());
}

Result<net::ListenerPtr> ListenConfig::Listen(const asio::any_io_executor& ex, std::string_view network,
                                              std::string_view address) const {
  auto g = ListenGroup(std::span(&ex, 1), network, address);
  if (!g) return g.error();
  return std::move(g->front());
}

}  // namespace veltrane::dialer
