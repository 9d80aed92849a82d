// How the DNS upstream clients open their sockets: one DNSDialer per
// client, made from the resolver for the server's own host name, a fixed
// proxy adapter and a proxy name. The tunnel installs the dialer that goes
// through adapters, named proxies and the rules; until it does, the direct
// dialer below serves, taking a proxy name as the interface to bind to.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/runtime/asio.h"

#include <functional>
#include <memory>
#include <string>

namespace veltrane::constant {
class ProxyAdapter;
}  // namespace veltrane::constant

namespace veltrane::resolver {
class Resolver;
}  // namespace veltrane::resolver

namespace veltrane::dns {

class DNSDialer {
 public:
  virtual ~DNSDialer() = default;
  // A stream to "host:port" for tcp networks; for udp networks a connected
  // datagram connection (each write one datagram, reads give the replies).
  virtual asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                           std::string address) = 0;
  // A packet socket meant for sending to "host:port".
  virtual asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network,
                                                                  std::string address) = 0;
};
using DNSDialerPtr = std::shared_ptr<DNSDialer>;

using DNSDialerFactory = std::function<DNSDialerPtr(std::shared_ptr<resolver::Resolver> r,
                                                    std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                                                    std::string proxyName)>;

// Makes a client's dialer with the installed factory (the direct dialer
// until another is installed).
DNSDialerPtr NewDNSDialer(std::shared_ptr<resolver::Resolver> r, std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                          std::string proxyName);
// Installs the factory that NewDNSDialer uses from now on; an empty one
// restores the direct dialer. Clients made earlier keep their dialers.
void SetDNSDialerFactory(DNSDialerFactory f);

// The direct dialer: the socket dialer of component/dialer, host names
// resolved with r (through the resolver facade, so hosts and literals come
// first and an absent r means the system resolver). A proxy adapter, when
// given, carries the connection instead; otherwise a proxy name other than
// "" and "RULES" names the interface to bind to.
DNSDialerPtr NewDirectDNSDialer(std::shared_ptr<resolver::Resolver> r,
                                std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName);

}  // namespace veltrane::dns
