#include "core/adapter/inbound/listen.h"

#include "core/adapter/inbound/settings.h"
#include "core/common/netip/netip.h"
#include "core/common/sockopt/sockopt.h"
#include "core/component/dialer/dialer.h"
#include "core/component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>

namespace veltrane::adapter::inbound {
namespace {

// Connections a fast-open listener queues before their handshake completes.
constexpr int kFastOpenQueue = 256;

bool IsIPNetwork(std::string_view network) {
  static constexpr std::array<std::string_view, 9> kNetworks = {"ip",  "ip4",  "ip6",  "tcp", "tcp4",
                                                                "tcp6", "udp", "udp4", "udp6"};
  for (auto n : kNetworks) {
    if (n == network) return true;
  }
  return false;
}

// Gives every accepted TCP socket the engine's keep-alive settings. They
// are set once on the listening socket, whose options the system copies to
// each socket it accepts: four system calls fewer per connection. Set on
// each accepted socket when the listener has no socket of its own.
class KeepAliveListener final : public net::Listener {
 public:
  KeepAliveListener(net::ListenerPtr l, keepalive::KeepAliveSettings ka) : l_(std::move(l)), ka_(ka) {
    if (auto* tcp = dynamic_cast<net::TcpListener*>(l_.get())) {
      inherited_ = !keepalive::ApplyToSocket(tcp->Acceptor().native_handle(), ka_);
    }
  }
  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    auto c = co_await l_->Accept();
    if (c && !inherited_) {
      if (auto* tcp = dynamic_cast<net::TcpConn*>(c->get())) keepalive::ApplyToSocket(tcp->NativeHandle(), ka_);
    }
    co_return c;
  }
  std::error_code Close() override { return l_->Close(); }
  net::Address Addr() const override { return l_->Addr(); }

 private:
  net::ListenerPtr l_;
  keepalive::KeepAliveSettings ka_;
  bool inherited_ = false;
};

dialer::ListenConfig SystemConfig(int32_t mark, bool stream) {
  dialer::ListenConfig lc;
  if (stream && Tfo()) {
    lc.Controls.push_back([](std::string_view, std::string_view, int fd) -> Error {
      // Best effort: without server fast open in the system the socket
      // still listens normally.
      int q = kFastOpenQueue;
      ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &q, sizeof q);
      return {};
    });
  }
  if (mark != 0) {
    lc.Controls.push_back([mark](std::string_view, std::string_view, int fd) -> Error {
      // The mark is best effort: sockopt reports only an unreachable socket.
      return sockopt::RawConnMark(fd, mark);
    });
  }
  return lc;
}

}  // namespace

Result<std::string> preResolve(std::string_view network, std::string_view address) {
  if (!IsIPNetwork(network)) return std::string(address);
  std::string_view host, port;
  if (!netip::SplitHostPort(address, host, port) || host.empty()) return std::string(address);
  if (host == "localhost") {
    const bool v6 = network == "ip6" || network == "tcp6" || network == "udp6";
    return netip::JoinHostPort(v6 ? "::1" : "127.0.0.1", port);
  }
  if (!netip::IPAddr::Parse(host)) return Error::Format("invalid network address: {}", address);
  return std::string(address);
}

Result<std::vector<net::ListenerPtr>> ListenConfig::ListenGroupOn(std::span<const asio::any_io_executor> exs,
                                                                  std::string_view network,
                                                                  std::string_view address) const {
  auto at = preResolve(network, address);
  if (!at) return at.error();
  // Multipath TCP stays off (the system default): asking for it on a
  // listening socket needs the socket made with IPPROTO_MPTCP.
  auto ls = SystemConfig(routeMark_, true).ListenGroup(exs, network, *at);
  if (!ls) return ls.error();
  keepalive::KeepAliveSettings ka;
  keepalive::setNetListenConfig(ka);
  for (auto& l : *ls) l = std::make_shared<KeepAliveListener>(std::move(l), ka);
  return ls;
}

Result<std::vector<net::PacketConnPtr>> ListenConfig::ListenPacketGroupOn(std::span<const asio::any_io_executor> exs,
                                                                          std::string_view network,
                                                                          std::string_view address) const {
  auto at = preResolve(network, address);
  if (!at) return at.error();
  return SystemConfig(routeMark_, false).ListenPacketGroup(exs, network, *at);
}

Result<net::ListenerPtr> ListenConfig::ListenOn(const asio::any_io_executor& ex, std::string_view network,
                                                std::string_view address) const {
  auto ls = ListenGroupOn(std::span(&ex, 1), network, address);
  if (!ls) return ls.error();
  return std::move(ls->front());
}

Result<net::PacketConnPtr> ListenConfig::ListenPacketOn(const asio::any_io_executor& ex, std::string_view network,
                                                        std::string_view address) const {
  auto ps = ListenPacketGroupOn(std::span(&ex, 1), network, address);
  if (!ps) return ps.error();
  return std::move(ps->front());
}

asio::awaitable<Result<net::ListenerPtr>> ListenConfig::Listen(Context::Ptr ctx, std::string network,
                                                              std::string address) {
  auto ex = co_await asio::this_coro::executor;
  co_return ListenOn(ex, network, address);
}

asio::awaitable<Result<net::PacketConnPtr>> ListenConfig::ListenPacket(Context::Ptr ctx, std::string network,
                                                                      std::string address) {
  auto ex = co_await asio::this_coro::executor;
  co_return ListenPacketOn(ex, network, address);
}

}  // namespace veltrane::adapter::inbound
