// The DNS dialer that knows the tunnel: a name server's traffic goes
// through a fixed adapter, a named proxy, the rules ("RULES"), or, for a
// name that is no proxy, directly out of the interface of that name. Its
// connections are the engine's own: logged and tracked like tunnel
// connections, but not counted in the traffic totals.
#pragma once

#include "core/dns/dialer.h"

namespace veltrane::dns::tunneldialer {

DNSDialerPtr NewDNSDialer(std::shared_ptr<resolver::Resolver> r, std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                          std::string proxyName);

// Makes dns::NewDNSDialer give these dialers from now on (start-up).
void Install();

}  // namespace veltrane::dns::tunneldialer
