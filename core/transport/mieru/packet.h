// Datagrams over a session: each one framed as 0x00, its big-endian 16-bit
// length, the bytes, 0xFF. The server reads SOCKS5 UDP datagrams through
// it; a client wraps it in the UDP-associate wrapper, which adds and
// removes the SOCKS5 UDP header around what it sends and receives.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/net/packet.h"

#include <vector>

namespace veltrane::transport::mieru {

inline constexpr uint8_t kFrameHead = 0x00;
inline constexpr uint8_t kFrameTail = 0xFF;
inline constexpr size_t kMaxDatagram = 65535;

void AppendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> datagram);
// The first whole frame of b: its length on the wire (0 when b holds no
// whole frame yet) and the datagram; an error for a malformed frame.
Result<std::pair<size_t, std::span<const uint8_t>>> ParseFrame(std::span<const uint8_t> b);

// The packet connection over c: ReadFrom reports c's remote address as the
// source; WriteTo ignores its address. Close closes c.
net::PacketConnPtr NewPacketOverStreamTunnel(net::ConnPtr c);
// SOCKS5 UDP datagrams over the tunnel: WriteTo puts the destination in
// front, ReadFrom takes the source off.
net::PacketConnPtr NewUDPAssociateWrapper(net::PacketConnPtr tunnel);

}  // namespace veltrane::transport::mieru
