// WebSocket primitives of RFC 6455: payload masking and the accept value of
// the opening handshake.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::net {

// Masks b in place (section 5.3). key is the little-endian value of the
// four masking-key bytes in frame order, so its lowest byte masks b[0].
// Returns the key for the next piece: masking a payload in pieces, each
// with the key the previous piece returned, equals masking it at once.
uint32_t MaskWebSocket(uint32_t key, std::span<uint8_t> b);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: Base64 of the
// SHA-1 of the key (its first 24 bytes, zero-padded when shorter) followed
// by the protocol's GUID.
std::string GetWebSocketSecAccept(std::string_view key);

}  // namespace veltrane::net
