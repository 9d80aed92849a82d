// The wire pieces of CONNECT-IP (RFC 9484): capsules (RFC 9297 3.2) as
// both tunnel kinds carry them, the route advertisement, the HTTP datagram
// payload of an IP packet, and the checks an IP packet passes on its way in
// and out of a tunnel.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/netip/netip.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace veltrane::transport::masque {

inline constexpr uint64_t kCapsuleDatagram = 0x00;
inline constexpr uint64_t kCapsuleAddressAssign = 0x01;
inline constexpr uint64_t kCapsuleAddressRequest = 0x02;
inline constexpr uint64_t kCapsuleRouteAdvertisement = 0x03;
// An IP packet is at most 65,535 bytes; a longer DATAGRAM capsule ends the
// tunnel instead of being buffered.
inline constexpr uint64_t kMaxDatagramCapsule = 65535;
// The HTTP/3 settings a CONNECT-IP client sends: H3_DATAGRAM and 0x276.
inline constexpr uint64_t kSettingsH3DatagramDraft = 0x276;

// QUIC varints in their shortest form (RFC 9000 16).
void AppendVarint(std::vector<uint8_t>& out, uint64_t v);

// One capsule: type, length, value.
void AppendCapsule(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> value);

// Reads the next DATAGRAM capsule's value from a body, skipping capsules
// of other types without buffering them. A DATAGRAM capsule longer than
// kMaxDatagramCapsule fails with "connect-ip: datagram capsule too large";
// the body's read errors (its end included) come back as they are.
class CapsuleReader {
 public:
  explicit CapsuleReader(net::Conn& c) : c_(c) {}
  asio::awaitable<Result<std::vector<uint8_t>>> ReadDatagram();

 private:
  asio::awaitable<Result<uint64_t>> varint();
  asio::awaitable<std::error_code> fill(size_t n);
  net::Conn& c_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
};

// One IP address range of a route advertisement.
struct IPRoute {
  netip::IPAddr start, end;
  uint8_t protocol = 0;  // 0: any
};
// The routes every tunnel advertises: all of IPv4, then all of IPv6.
std::vector<IPRoute> DefaultRoutes();
// The ROUTE_ADVERTISEMENT capsule (type 0x03) of routes.
std::vector<uint8_t> RouteAdvertisement(const std::vector<IPRoute>& routes);

// The HTTP datagram payload of an IP packet: context ID 0, then the packet.
std::vector<uint8_t> DatagramPayload(std::span<const uint8_t> packet);
// The packet in an HTTP datagram payload, or an empty span for another
// context (or none).
std::span<const uint8_t> PacketOfDatagram(std::span<const uint8_t> payload);

// A packet from the tunnel: "connect-ip: empty packet", "connect-ip:
// malformed datagram: too short", "connect-ip: unknown IP versions: %d".
Error CheckIncoming(std::span<const uint8_t> packet);
// Makes a packet ready to leave, in place: TTL or hop limit lowered by one
// (the IPv4 header checksum computed anew). "connect-ip: IPv4 packet too
// short", "connect-ip: datagram TTL too small: %d", "connect-ip: IPv4
// header length %d does not fit the packet", "connect-ip: IPv6 packet too
// short", "connect-ip: datagram Hop Limit too small: %d", "connect-ip:
// unknown IP versions: %d". An empty packet passes.
Error PrepareOutgoing(std::span<uint8_t> packet);
// The RFC 791 checksum of an IPv4 header (its checksum field as it is).
uint16_t IPv4HeaderChecksum(std::span<const uint8_t> header);

// An ICMP (or ICMPv6) "packet too big" answer to packet for a path that
// takes mtu bytes: destination unreachable, fragmentation needed, for
// IPv4; packet too big for IPv6. Empty when packet is not one to answer.
std::vector<uint8_t> PacketTooBig(std::span<const uint8_t> packet, size_t mtu);

}  // namespace veltrane::transport::masque
