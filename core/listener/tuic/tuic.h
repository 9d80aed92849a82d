// The TUIC server listener: one TUIC server (versions 4 and 5 on one QUIC
// listener) per UDP socket of the record's addresses. Relay streams go to
// the listener handler; datagrams straight to the tunnel. Used by the
// tuic listeners entry and by the top-level tuic-server section.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/multi.h"
#include "core/listener/config/config.h"

#include <cstddef>

namespace veltrane::listener::tuic {

// The QUIC datagram frame size and the relay size the servers get: the
// frame is min(overhead + max-udp-relay-packet-size, 1400), with the
// version-4 overhead when tokens are set, and the relay is the frame less
// the overhead. A relay size of 0 counts as 1500.
struct DatagramSizes {
  size_t frame = 0;
  size_t relay = 0;
};
DatagramSizes Sizes(const config::TuicServer& cfg);

// Empty additions mean in-name "DEFAULT-TUIC" and empty special rules.
// Listen is split at every "," as given.
Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::TuicServer& cfg, constant::TunnelPtr tunnel,
                                 adapter::inbound::Additions additions = {});

}  // namespace veltrane::listener::tuic
