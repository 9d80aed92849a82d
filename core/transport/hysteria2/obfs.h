// Salamander on a datagram socket: every datagram written is obfuscated,
// every one read is de-obfuscated; one too short to hold a salt is dropped.
#pragma once

#include "core/common/net/packet.h"

#include <string>

namespace veltrane::transport::hysteria2 {

// "missing obfs password" for an empty password is the caller's check.
net::PacketConnPtr NewSalamanderPacketConn(net::PacketConnPtr pc, std::string password);

}  // namespace veltrane::transport::hysteria2
