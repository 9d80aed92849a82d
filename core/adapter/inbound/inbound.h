// The records that inbounds hand to the tunnel: one Metadata per accepted
// connection or received datagram, built from the requested target and the
// connection's addresses, then adjusted by the caller's additions.
#pragma once

#include "core/common/net/address.h"
#include "core/common/net/conn.h"
#include "core/constant/metadata.h"
#include "core/constant/packet.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::adapter::inbound {

// Adjusts a record after it is built; builders apply them in order, last.
using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;

Addition WithInName(std::string name);
// Tags the record with the user that authenticated on the connection.
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string specialRules);
Addition WithSpecialProxy(std::string specialProxy);
// The destination from a socket address (IP or host, and port).
Addition WithDstAddr(net::Address addr);
// SrcIP and SrcPort; nothing when the address has no IP.
Addition WithSrcAddr(net::Address addr);
// InIP and InPort; nothing when the address has no IP.
Addition WithInAddr(net::Address addr);
Addition Placeholder();

void ApplyAdditions(constant::Metadata& metadata, const Additions& additions);

// A target in SOCKS form: type 1 (IPv4), 3 (name) or 4 (IPv6), address,
// big-endian port.
using SocksAddr = std::span<const uint8_t>;

// The destination of a SOCKS target: IPv4, IPv6 (IPv4-mapped read as IPv4)
// or the name without trailing dots, and the port. A target of another type
// or one cut short leaves the destination empty.
void parseSocksAddr(SocksAddr target, constant::Metadata& metadata);
// The destination of a request's host ("host[:port]", port 80 when absent,
// trailing dots of the name removed); unparsable hosts leave it empty.
void parseHTTPAddr(std::string_view urlHost, constant::Metadata& metadata);

// SOCKS, tunnel-port and protocol servers: tcp, the given inbound type,
// source and in-addresses from the connection.
constant::MetadataPtr NewSocket(SocksAddr target, const net::Conn& conn, constant::Type type,
                                const Additions& additions = {});
// Plain HTTP proxy requests: source is the connection the request came on.
constant::MetadataPtr NewHTTP(SocksAddr target, const net::Conn& source, const Additions& additions = {});
// HTTP CONNECT: the destination from the request's host (its URL's
// authority), the addresses from the connection.
constant::MetadataPtr NewHTTPS(std::string_view urlHost, const net::Conn& conn, const Additions& additions = {});
// Datagrams: udp, the given inbound type, the source from the datagram's
// LocalAddr and the in-address from its InAddr when it offers one.
constant::MetadataPtr NewPacket(SocksAddr target, const constant::UDPPacket& packet, constant::Type type,
                                const Additions& additions = {});

}  // namespace veltrane::adapter::inbound
