// The datagram conns Hysteria v1 runs QUIC over: a socket whose every
// datagram is obfuscated, and the "wechat-video" disguise, which puts a
// fixed 13-byte header in front of each obfuscated datagram.
#pragma once

#include "core/common/net/packet.h"
#include "core/transport/hysteria/obfs/obfs.h"

namespace veltrane::transport::hysteria {

// Each conn reads through one 65535-byte buffer and writes through another,
// so nothing is allocated per datagram; a QUIC connection is their one
// reader and one writer. A datagram that does not decode is dropped and the
// read goes on; a write whose obfuscated form exceeds the buffer fails with
// message_size.
inline constexpr size_t kObfsBufferSize = 65535;

net::PacketConnPtr NewObfsUDPConn(net::PacketConnPtr orig, ObfuscatorPtr obfs);

}  // namespace veltrane::transport::hysteria
