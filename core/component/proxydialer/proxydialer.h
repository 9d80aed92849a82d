// Dialers for parts of the engine that open their connections through a
// proxy rather than straight to the network: through an adapter, through a
// proxy the tunnel knows by name, or through the slow-down back-off; and
// the face of a dialer that proxy-protocol code expects.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/address.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/runtime/asio.h"
#include "core/component/slowdown/slowdown.h"
#include "core/constant/adapters.h"
#include "core/constant/tunnel.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace veltrane::proxydialer {

using ProxyMap = std::map<std::string, constant::ProxyPtr>;

// The tunnel as the by-name dialer needs it: the engine's tunnel with its
// current proxies and groups by name.
class Tunnel : public constant::Tunnel {
 public:
  virtual std::shared_ptr<const ProxyMap> Proxies() const = 0;
};

// A dialer that proxy-protocol code calls with socket addresses: an IP or
// a name (net::Address::Socks), and a port.
class SingDialer {
 public:
  virtual ~SingDialer() = default;
  virtual asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                           net::Address destination) = 0;
  virtual asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, net::Address destination) = 0;
};

// How dialled connections are listed among the live ones, each with its
// own counters and without adding to the totals. The tunnel's statistics
// install it; until then nothing is listed.
struct Tracking {
  std::function<net::ConnPtr(constant::ConnPtr conn, constant::MetadataPtr metadata)> Stream;
  std::function<constant::PacketConnPtr(constant::PacketConnPtr conn, constant::MetadataPtr metadata)> Packet;
};
void SetTracking(Tracking tracking);

// Dials through proxy. The records are the engine's own (inbound type
// Inner). With statistic each connection is listed among the live ones
// (through the installed Tracking).
std::shared_ptr<constant::Dialer> New(std::shared_ptr<constant::ProxyAdapter> proxy, bool statistic);
// Dials through the proxy or group that tunnel has under proxyName at each
// call, always listed among the live connections. tunnel must be a
// proxydialer::Tunnel ("tunnel is invalid, must be proxydialer.Tunnel, but
// got: <type>" otherwise); an unknown name fails with "proxyName[<name>]
// not found".
std::shared_ptr<constant::Dialer> NewByName(std::string proxyName, constant::TunnelPtr tunnel);
// dialer in socket-address form.
std::shared_ptr<SingDialer> NewSingDialer(std::shared_ptr<constant::Dialer> dialer);

// Dialer's operations through the back-off: once failures pile up, each
// attempt waits first. All users of one value share its failure count.
class SlowDownDialer final : public constant::Dialer {
 public:
  SlowDownDialer(std::shared_ptr<constant::Dialer> dialer, std::shared_ptr<slowdown::SlowDown> slowdown)
      : Dialer(std::move(dialer)), Slowdown(std::move(slowdown)) {}

  std::shared_ptr<constant::Dialer> Dialer;
  std::shared_ptr<slowdown::SlowDown> Slowdown;

  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                   std::string address) override;
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network,
                                                          std::string address, netip::AddrPort remote) override;
};

}  // namespace veltrane::proxydialer
