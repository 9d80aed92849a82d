// The ShadowQUIC server listener. ShadowQUIC authenticates its clients
// with JLS inside the QUIC handshake and forwards every other client to
// the real QUIC server of jls-upstream; the QUIC layer has no JLS yet, so
// after its checks New refuses to start rather than serve anyone
// unauthenticated.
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
