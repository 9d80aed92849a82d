// The SOCKS port: SOCKS4, SOCKS4a and SOCKS5 over TCP (chosen by the first
// byte), and SOCKS5 UDP datagrams on a UDP socket of the same address.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/common/net/bufconn.h"
#include "core/constant/listener.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/server.h"

#include <memory>
#include <string>

namespace veltrane::listener::socks {

using adapter::inbound::Additions;

// Peeks at the first byte: 4 runs SOCKS4, 5 runs SOCKS5, anything else
// closes the connection.
asio::awaitable<void> handleSocks(net::ConnPtr conn, ProxyConn pc);

struct SocksPort {
  static constexpr const char* kInName = "DEFAULT-SOCKS";
  static constexpr const char* kTask = "socks";
  static constexpr ProxyHandler kServe = handleSocks;
};
// Empty additions mean in-name "DEFAULT-SOCKS" and the LAN policy.
using Listener = ProxyPortListener<SocksPort>;

class UDPListener final : public PacketListener {
 public:
  static Result<std::shared_ptr<UDPListener>> NewWithConfig(const Executors& exs,
                                                            const constant::InboundListenConfig* lc,
                                                            const AuthServer& config, constant::TunnelPtr tunnel,
                                                            Additions additions = {});
  static Result<std::shared_ptr<UDPListener>> New(const Executors& exs, const std::string& addr,
                                                  constant::TunnelPtr tunnel, Additions additions = {});

 private:
  UDPListener() = default;
};

// The handlers for a connection whose first byte (4 or 5) is still unread.
// pc.listen names the listener for the UDP association table.
asio::awaitable<void> HandleSocks4(std::shared_ptr<net::BufferedConn> conn, ProxyConn pc);
asio::awaitable<void> HandleSocks5(std::shared_ptr<net::BufferedConn> conn, ProxyConn pc);

// Open UDP associations of a client IP on a listener (for tests).
int Associations(const std::string& listenAddr, const netip::IPAddr& client);

}  // namespace veltrane::listener::socks
