// A datagram session of a protocol server (a Trojan association, a VLESS
// or VMess UDP request, an XUDP session): every datagram read from the
// session's packet connection goes to the tunnel to its own destination,
// and replies are written back on the connection. The whole session is one
// NAT entry of the tunnel, keyed by an id of its own, so two sessions from
// one client never share an entry.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/common/net/packet.h"
#include "core/constant/tunnel.h"

namespace veltrane::listener {

// Serves pc until a read fails, then closes it. remote is the client's
// address (the raw address of the session key), local the inbound address;
// writes to pc may come from any task (the caller makes them safe).
asio::awaitable<void> ServePacketSession(constant::Tunnel& tunnel, net::PacketConnPtr pc, constant::Type type,
                                         adapter::inbound::Additions additions, net::Address remote,
                                         net::Address local);

}  // namespace veltrane::listener
