// The TrustTunnel server listener: CONNECT tunnels over HTTP/1.1 and
// HTTP/2 on TLS (network "tcp") and over HTTP/3 on QUIC (network "udp"),
// each accepted stream and datagram association handed to the listener
// handler with the authenticated user.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/multi.h"
#include "core/listener/config/config.h"

namespace veltrane::listener::trusttunnel {

// Which transports a network list asks for: an entry beginning with "tcp"
// (any letter case) turns TCP on, else one beginning with "udp" turns UDP
// on; an empty list is "tcp".
struct Networks {
  bool tcp = false;
  bool udp = false;
};
Networks ParseNetworks(const std::vector<std::string>& network);

// Empty additions mean in-name "DEFAULT-TRUSTTUNNEL" and empty special
// rules. A record without certificate and key is refused.
Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::TrustTunnelServer& cfg, constant::TunnelPtr tunnel,
                                 adapter::inbound::Additions additions = {});

}  // namespace veltrane::listener::trusttunnel
