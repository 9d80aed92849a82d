// The VLESS client wire protocol: the request header that goes out with the
// first payload, the short response header, the addons record (encoded by
// hand: two proto3 length-delimited fields) and the length framing of
// datagrams inside a stream. docs/architecture.md ("The VLESS wire
// format") spells out the byte layout.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/netip/netip.h"
#include "core/common/utils/uuid.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::vless {

enum class Errc {
  bad_version = 1,   // "unexpected response version"
  name_too_long,     // "vless: destination name longer than 255 bytes"
  packet_too_large,  // "vless: datagram longer than 65535 bytes"
  bad_address,       // "vless: invalid destination address"
  bad_addons,        // "vless: invalid addons"
  bad_request,       // "vless: invalid request header"
};
const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(Errc e) noexcept;

}  // namespace veltrane::transport::vless

namespace std {
template <>
struct is_error_code_enum<veltrane::transport::vless::Errc> : true_type {};
}  // namespace std

namespace veltrane::transport::vless {

inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;

// VLESS address types (not the SOCKS numbering).
inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomain = 2;
inline constexpr uint8_t kAtypIPv6 = 3;

// The one flow this client speaks.
inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";

// The addons record: Flow is field 1, Seed field 2, both length-delimited;
// empty fields are left out.
struct Addons {
  std::string Flow;
  std::vector<uint8_t> Seed;
  friend bool operator==(const Addons&, const Addons&) = default;
};
std::vector<uint8_t> EncodeAddons(const Addons& a);
// Reads the two fields, skipping any other well-formed field.
Result<Addons> DecodeAddons(std::span<const uint8_t> b);

// One proxy's user: its id and the addons it sends (none without a flow).
struct Client {
  utils::UUID id;
  std::optional<Addons> addons;
};

// The target of one connection. Addr is what follows the address type on
// the wire: 4 or 16 address bytes, or one length byte and the name.
struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = kAtypDomain;
  std::vector<uint8_t> Addr;
  uint16_t Port = 0;
  bool Mux = false;
  uint8_t Command() const { return Mux ? kCommandMux : UDP ? kCommandUDP : kCommandTCP; }
};

// The target of a destination: the name when one is given or no IP is
// valid (an empty name is the single length byte 0), else the IP, IPv4 in
// 4 bytes and anything else in 16 (a mapped IPv4 stays 16). A name over
// 255 bytes fails with name_too_long.
Result<DstAddr> DestinationAddr(std::string_view host, const netip::IPAddr& ip, uint16_t port, bool udp, bool mux);

// The request header with payload behind it, in one buffer sized exactly;
// a target whose Addr does not match its type fails (bad_address or
// name_too_long).
Result<std::vector<uint8_t>> EncodeRequest(const utils::UUID& id, const Addons* addons, const DstAddr& dst,
                                           std::span<const uint8_t> payload);

// A request read by a server: its header fields and the bytes it took
// (size 0 while incomplete).
struct Request {
  utils::UUID id;
  Addons addons;
  uint8_t command = 0;
  DstAddr dst;
  size_t size = 0;
};
Result<Request> ParseRequest(std::span<const uint8_t> b);

// The response header a server sends: version 0 and no addons.
inline constexpr uint8_t kResponse[2] = {kVersion, 0};

// The client stream over c. With the Vision flow in the client's addons the
// Vision connection over it is returned instead (transport is what c runs
// on, searched for the outer TLS layer). Nothing is sent or read here: the
// request leaves with the first write (an empty write sends it alone), the
// response is read before the first bytes are returned.
Result<net::ConnPtr> NewConn(net::ConnPtr c, const Client& client, DstAddr dst);

// The client stream without the flow (what the Vision connection wraps).
net::ConnPtr NewPlainConn(net::ConnPtr c, const Client& client, DstAddr dst);

// Datagrams of one destination over a VLESS stream: a 16-bit big-endian
// length before each. Every datagram read comes from remote. A datagram
// longer than the caller's buffer is read and dropped, then "short buffer"
// is returned, so the stream stays framed; one over 65535 bytes is refused
// before anything is written. Writes take no lock: one writer at a time.
net::PacketConnPtr NewPacketConn(net::ConnPtr stream, net::Address remote);

// packet-addr over a datagram connection: every datagram carries its own
// address (family 1 IPv4, 2 IPv6, the address, the port). Names are
// refused; malformed datagrams read are dropped.
net::PacketConnPtr NewPacketAddrConn(net::PacketConnPtr pc);

}  // namespace veltrane::transport::vless
