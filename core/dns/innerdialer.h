// The one flow of the engine's DNS dialers (the direct one and the
// tunnel's): the inner connection's metadata, its destination resolved
// with the client's resolver where the path needs an address, the outbound
// the dialer routes it to, then that adapter or the socket dialer (bound to
// the outbound's interface, if any). The dialers differ only in route and
// in what they add to an adapter's connections.
#pragma once

#include "core/common/net/adapters.h"
#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"
#include "core/constant/rule.h"
#include "core/dns/dialer.h"

#include <vector>

namespace veltrane::dns {

class InnerDNSDialer : public DNSDialer {
 public:
  explicit InnerDNSDialer(resolver::ResolverPtr r) : r_(std::move(r)) {}

  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                   std::string address) final;
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network,
                                                          std::string address) final;

 protected:
  // The outbound of one connection: an adapter, or none (then iface may
  // name the interface to bind to); rule is the one that chose it.
  struct Outbound {
    std::shared_ptr<constant::ProxyAdapter> adapter;
    constant::RulePtr rule;
    std::string iface;
  };
  virtual asio::awaitable<Result<Outbound>> route(const Context::Ptr& ctx, const constant::MetadataPtr& md) = 0;
  // The adapter's connections, by default as the adapter gives them (an
  // adapter without UDP is refused before listenThrough).
  virtual asio::awaitable<Result<net::ConnPtr>> dialThrough(const Context::Ptr& ctx, const constant::MetadataPtr& md,
                                                            const Outbound& out);
  virtual asio::awaitable<Result<constant::PacketConnPtr>> listenThrough(const Context::Ptr& ctx,
                                                                         const constant::MetadataPtr& md,
                                                                         const Outbound& out);
  // The adapter's datagram connection under a connected UDP DialContext.
  virtual net::PacketConnPtr boundPacketConn(constant::PacketConnPtr pc) { return pc; }

  // Fills md.DstIP from md.Host with the client's resolver unless set.
  asio::awaitable<Error> resolve(const Context::Ptr& ctx, constant::Metadata& md);

  resolver::ResolverPtr r_;

 private:
  std::vector<dialer::Option> options(const Outbound& out, bool withResolver) const;
};

}  // namespace veltrane::dns
