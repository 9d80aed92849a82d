// The STUN binding exchange (RFC 5389) by which a realm client or server
// learns the public address of its UDP socket: a Binding Request, and the
// mapped address of the matching success response.
#pragma once

#include "core/common/netip/netip.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veltrane::transport::hysteria2::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderLen = 20;
using TransactionID = std::array<uint8_t, 12>;

// A Binding Request without attributes.
std::vector<uint8_t> BindingRequest(const TransactionID& id);

// Whether b looks like a STUN message at all (header, cookie, length), so a
// socket shared with QUIC can tell them apart.
bool IsMessage(std::span<const uint8_t> b);
// The transaction ID of a STUN message.
std::optional<TransactionID> Transaction(std::span<const uint8_t> b);

// The mapped address of a Binding success response to id:
// XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS; nothing for anything else.
std::optional<netip::AddrPort> ParseBindingResponse(std::span<const uint8_t> b, const TransactionID& id);

}  // namespace veltrane::transport::hysteria2::stun
