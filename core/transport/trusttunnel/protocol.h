// What both ends of a TrustTunnel link share: every tunnel is one HTTP
// CONNECT whose request body carries the client's bytes and whose response
// body carries the server's; the authority names the target, or the UDP
// association, the health check or the ICMP session. Datagrams of the UDP
// association travel inside its stream with a fixed 16-byte address field.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/address.h"
#include "core/common/net/conn.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::trusttunnel {

inline constexpr std::string_view kUDPMagicAddress = "_udp2";
inline constexpr std::string_view kHealthCheckMagicAddress = "_check";
inline constexpr std::string_view kICMPMagicAddress = "_icmp";
// The application name in user agents and client datagrams.
inline constexpr std::string_view kAppName = "kelvan";

// The lower-case name of the system the engine is built for.
std::string_view OSName();
// "<os> kelvan/<version>", "<os> _udp2" and "<os>".
std::string TCPUserAgent();
std::string UDPUserAgent();
std::string HealthCheckUserAgent();

// "Basic " and the standard padded Base64 of "user:password".
std::string BasicAuth(std::string_view user, std::string_view password);

struct Credentials {
  std::string user, password;
};
// The scheme word in any case, a blank, then Base64 of text split at its
// first colon; nothing for anything else.
std::optional<Credentials> parseBasicAuth(std::string_view value);

using IP16 = std::array<uint8_t, 16>;
// IPv4 as 12 zero bytes and its four; IPv6 (mapped forms too) as is.
IP16 buildPaddingIP(const netip::IPAddr& ip);
// IPv4 when the first 12 bytes are zero, except ::1 which stays IPv6.
netip::IPAddr parse16BytesIP(std::span<const uint8_t, 16> b);

// Fixed header sizes: client-to-server 41 + name length, server-to-client
// 40. Room a caller may leave in front of a datagram.
inline constexpr size_t kClientHeaderBase = 41;
inline constexpr size_t kServerHeader = 40;
inline constexpr size_t kClientFrontHeadroom = kClientHeaderBase + 255;

// One datagram framed for the server (to its destination) or for the
// client (from its source): header and payload in one buffer, so each
// datagram is one write. A name destination fails with "only support IP".
Result<std::vector<uint8_t>> BuildClientPacket(std::span<const uint8_t> payload, const net::Address& destination,
                                              std::string_view appName = kAppName);
Result<std::vector<uint8_t>> BuildServerPacket(std::span<const uint8_t> payload, const net::Address& source);

struct PacketRead {
  size_t n = 0;          // payload bytes put at the front of the buffer
  net::Address address;  // the source (from the server) or the destination (from the client)
};
// One framed datagram from c into b. A length below the fixed part fails
// with "invalid udp length: <length>", a payload larger than b with "short
// buffer" before any of it is taken; a stream ending inside a packet gives
// the read's error. After any error the stream is not read again.
asio::awaitable<Result<PacketRead>> readPacketFromServer(net::Conn& c, std::span<uint8_t> b);
asio::awaitable<Result<PacketRead>> readPacketFromClient(net::Conn& c, std::span<uint8_t> b);

}  // namespace veltrane::transport::trusttunnel
