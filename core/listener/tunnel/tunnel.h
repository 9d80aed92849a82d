// Tunnel ports: every connection accepted on a local TCP port and every
// datagram received on a local UDP port goes to one fixed target, through
// the rules or through one named proxy.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/listener.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/server.h"

#include <memory>
#include <string>

namespace veltrane::listener::tunnel {

using adapter::inbound::Additions;

// lc may be null (no routing mark). A non-empty proxy becomes every
// connection's special proxy, before the caller's additions. A target that
// is not a host and port fails with "invalid target address <target>"
// once the socket is open (so a taken address is reported first).
Result<std::shared_ptr<StreamListener>> New(const Executors& exs, const std::string& addr, const std::string& target,
                                            const std::string& proxy, const constant::InboundListenConfig* lc,
                                            constant::TunnelPtr tunnel, Additions additions = {});
// Replies go back to the sender unframed, from the port's own address.
Result<std::shared_ptr<PacketListener>> NewUDP(const Executors& exs, const std::string& addr,
                                               const std::string& target, const std::string& proxy,
                                               const constant::InboundListenConfig* lc, constant::TunnelPtr tunnel,
                                               Additions additions = {});

}  // namespace veltrane::listener::tunnel
