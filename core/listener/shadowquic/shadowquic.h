// The ShadowQUIC server listener: one ShadowQUIC server per UDP socket of
// listen (pieces trimmed, empty ones skipped). Clients authenticate with
// JLS inside the QUIC handshake; every other client is forwarded to the
// real QUIC server of jls-upstream through the tunnel, so the listener
// looks like that server. TCP streams go through the listener handler,
// datagrams straight to the tunnel, both with the JLS user.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/multi.h"
#include "core/listener/config/config.h"

#include <string>
#include <string_view>

namespace veltrane::listener::shadowquic {

// The JLS server name of an upstream address: its host when that is
// neither an IP address nor a text with ":", else empty.
std::string DefaultJLSServerName(std::string_view addr);

// Fills the record's defaults: 30000 ms idle, 1400-byte datagram frames,
// cwnd 32.
void FillDefaults(config::ShadowQuicServer& cfg);

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::ShadowQuicServer& cfg, constant::TunnelPtr tunnel,
                                 adapter::inbound::Additions additions = {});

}  // namespace veltrane::listener::shadowquic
