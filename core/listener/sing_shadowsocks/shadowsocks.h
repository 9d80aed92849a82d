// The Shadowsocks server on the method library's service: every accepted
// stream's request header is read by the service (a 2022 salt seen before
// is refused), and every client's datagrams become one UDP session of the
// tunnel. Method names of the service's table match exactly; any other is
// looked up again ignoring case, as the engine's own cipher set does.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/multi.h"
#include "core/listener/config/config.h"

#include <memory>
#include <string>

namespace veltrane::transport::shadowsocks::method {
class Service;
}

namespace veltrane::listener::sing_shadowsocks {

// The service of cfg with the tunnel as receiver (for the fault tables and
// the fuzz target): the checks of New up to the sockets. Empty additions
// mean in-name "DEFAULT-SHADOWSOCKS" and empty special rules.
Result<std::shared_ptr<transport::shadowsocks::method::Service>> NewService(const config::ShadowsocksServer& cfg,
                                                                           constant::TunnelPtr tunnel,
                                                                           adapter::inbound::Additions additions = {});

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::ShadowsocksServer& cfg, constant::TunnelPtr tunnel,
                                 adapter::inbound::Additions additions = {});

}  // namespace veltrane::listener::sing_shadowsocks
