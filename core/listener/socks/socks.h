// The SOCKS port: SOCKS4, SOCKS4a and SOCKS5 over TCP (chosen by the first
// byte), and SOCKS5 UDP datagrams on a UDP socket of the same address.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/common/net/bufconn.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/constant/listener.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/listen.h"

#include <memory>
#include <string>

namespace veltrane::listener::socks {

using adapter::inbound::Additions;

class Listener {
 public:
  // Empty additions mean the defaults (in-name "DEFAULT-SOCKS") and the LAN
  // policy. lc may be null (no routing mark).
  static Result<std::shared_ptr<Listener>> NewWithConfig(const asio::any_io_executor& ex,
                                                         const constant::InboundListenConfig* lc,
                                                         const AuthServer& config, constant::TunnelPtr tunnel,
                                                         Additions additions = {});
  static Result<std::shared_ptr<Listener>> New(const asio::any_io_executor& ex, const std::string& addr,
                                               constant::TunnelPtr tunnel, Additions additions = {});
  ~Listener();

  // The bound address (the real port when 0 was asked for).
  std::string Address() const;
  Error Close();

 private:
  Listener() = default;
  net::ListenerPtr listener_;
  std::string addr_;
  ClosedFlag closed_ = NewClosedFlag();
  asio::any_io_executor ex_;
};

class UDPListener {
 public:
  static Result<std::shared_ptr<UDPListener>> NewWithConfig(const asio::any_io_executor& ex,
                                                            const constant::InboundListenConfig* lc,
                                                            const AuthServer& config, constant::TunnelPtr tunnel,
                                                            Additions additions = {});
  static Result<std::shared_ptr<UDPListener>> New(const asio::any_io_executor& ex, const std::string& addr,
                                                  constant::TunnelPtr tunnel, Additions additions = {});
  ~UDPListener();

  std::string Address() const;
  Error Close();

 private:
  UDPListener() = default;
  net::PacketConnPtr packetConn_;
  std::string addr_;
  ClosedFlag closed_ = NewClosedFlag();
  asio::any_io_executor ex_;
};

// The handlers for a connection whose first byte (4 or 5) is still unread.
// listenAddr names the listener for the UDP association table.
asio::awaitable<void> HandleSocks4(std::shared_ptr<net::BufferedConn> conn, constant::TunnelPtr tunnel,
                                   AuthStorePtr store, Additions additions);
asio::awaitable<void> HandleSocks5(std::shared_ptr<net::BufferedConn> conn, constant::TunnelPtr tunnel,
                                   AuthStorePtr store, Additions additions, std::string listenAddr);

// Open UDP associations of a client IP on a listener (for tests).
int Associations(const std::string& listenAddr, const netip::IPAddr& client);

}  // namespace veltrane::listener::socks
