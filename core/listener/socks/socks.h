// The SOCKS port: SOCKS4, SOCKS4a and SOCKS5 over TCP (chosen by the first
// byte), and SOCKS5 UDP datagrams on a UDP socket of the same address.
#pragma once

#include "core/listener/base/server.h"

#include <memory>
#include <string>

namespace veltrane::listener::socks {

using adapter::inbound::Additions;

// Peeks at the first byte: 4 runs SOCKS4, 5 runs SOCKS5, anything else
// closes the connection.
asio::awaitable<void> handleSocks(net::ConnPtr conn, ProxyConn pc);

inline constexpr ProxyPort kSocksPort{"DEFAULT-SOCKS", "socks", handleSocks};
// Empty additions mean in-name "DEFAULT-SOCKS" and the LAN policy.
using Listener = ProxyPortListener<kSocksPort>;

// SOCKS5 UDP on config.Listen, with the sender admission of the TCP side:
// the LAN policy when made without additions or on the global users, and
// with users an open association of the sender's IP on this listen text.
Result<std::shared_ptr<PacketListener>> NewUDPWithConfig(const Executors& exs, const constant::InboundListenConfig* lc,
                                                         const AuthServer& config, constant::TunnelPtr tunnel,
                                                         Additions additions = {});
Result<std::shared_ptr<PacketListener>> NewUDP(const Executors& exs, const std::string& addr,
                                               constant::TunnelPtr tunnel, Additions additions = {});

// The handlers for a connection whose first byte (4 or 5) is still unread.
// pc.listen names the listener for the UDP association table.
asio::awaitable<void> HandleSocks4(std::shared_ptr<net::BufferedConn> conn, ProxyConn pc);
asio::awaitable<void> HandleSocks5(std::shared_ptr<net::BufferedConn> conn, ProxyConn pc);

// Open UDP associations of a client IP on a listener (for tests).
int Associations(const std::string& listenAddr, const netip::IPAddr& client);

}  // namespace veltrane::listener::socks
