// The "wechat-video" disguise: every datagram starts with A1 08, a
// big-endian 32-bit counter, then 00 10 11 18 30 22 30. The counter starts
// at a random value below 65536 and grows by one per datagram sent.
// Received headers are skipped unchecked; a datagram with no byte behind
// the header is an empty read.
#pragma once

#include "core/common/net/packet.h"
#include "core/transport/hysteria/obfs/obfs.h"

#include <array>
#include <cstdint>

namespace veltrane::transport::hysteria {

inline constexpr size_t kWeChatHeaderLen = 13;
std::array<uint8_t, kWeChatHeaderLen> WeChatHeader(uint32_t sn);

// obfs may be a DummyObfuscator when none is configured.
net::PacketConnPtr NewObfsWeChatUDPConn(net::PacketConnPtr orig, ObfuscatorPtr obfs);
// With a given first counter (tests).
net::PacketConnPtr NewObfsWeChatUDPConnAt(net::PacketConnPtr orig, ObfuscatorPtr obfs, uint32_t sn);

}  // namespace veltrane::transport::hysteria
