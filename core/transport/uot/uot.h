// UDP-over-TCP: datagrams framed inside one stream whose destination is a
// magic name. Version 1 puts the address in front of every packet; version
// 2 sends a request first and, when it asks to connect, drops the address
// from the packets.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/transport/socks5/socks5.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace veltrane::transport::uot {

inline constexpr std::string_view kMagicAddress = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view kLegacyMagicAddress = "sp.udp-over-tcp.arpa";
inline constexpr int kVersion = 2;
inline constexpr int kLegacyVersion = 1;

// The stream destination for version (port 0), as a SOCKS address.
socks5::Addr RequestDestination(int version);
// 1 or 2 for the magic names, 0 for anything else.
int MagicVersion(std::string_view host);

// Appends a's address in this framing; false for an address without an IP
// or a name that fits.
bool AppendAddr(std::vector<uint8_t>& out, const net::Address& a);

// What a parse of the front of a buffer found: size 0 means more bytes are
// needed.
struct ParsedAddr {
  net::Address addr;
  size_t size = 0;
};
Result<ParsedAddr> ParseAddr(std::span<const uint8_t> b);

struct Request {
  bool IsConnect = false;
  net::Address Destination;
};
Result<std::vector<uint8_t>> EncodeRequest(const Request& r);
struct ParsedRequest {
  Request request;
  size_t size = 0;
};
Result<ParsedRequest> ParseRequest(std::span<const uint8_t> b);

// One packet at the front of b: its address (when the framing carries one),
// where the payload starts and how long it is; size 0 means incomplete.
struct ParsedPacket {
  net::Address addr;
  size_t offset = 0;
  size_t length = 0;
  size_t size = 0;
};
Result<ParsedPacket> ParsePacket(std::span<const uint8_t> b, bool withAddr);
// Appends one packet; false when the payload or the address can't be framed.
bool AppendPacket(std::vector<uint8_t>& out, std::span<const uint8_t> payload, const net::Address* addr);

// Version 1 over c: no request, an address on every packet.
net::PacketConnPtr NewConn(net::ConnPtr c);
// Version 2 over c: req goes out with the first packet.
Result<net::PacketConnPtr> NewLazyConn(net::ConnPtr c, const Request& req);
// The server side of a stream to the magic name of version: version 2
// reads the request before the first packet.
net::PacketConnPtr NewServerConn(net::ConnPtr c, int version);
// The server side of version 2 once its request was read off c.
net::PacketConnPtr NewServerConn(net::ConnPtr c, const Request& req);

}  // namespace veltrane::transport::uot
