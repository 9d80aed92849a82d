// The Trojan wire format: the password key, the request header that opens
// every stream, and UDP datagrams framed inside a stream (address, 16-bit
// length, CRLF, payload).
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/transport/socks5/socks5.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

namespace veltrane::transport::trojan {

inline constexpr size_t kKeyLength = 56;
// The longest payload of one packet; longer datagrams are sent in pieces.
inline constexpr size_t kMaxPacketPayload = 8192;
// Address, length, CRLF and the payload.
inline constexpr size_t kMaxPacketSize = socks5::MaxAddrLen + 4 + kMaxPacketPayload;
// Key, CRLF, command, address, CRLF.
inline constexpr size_t kMaxHeaderSize = kKeyLength + 2 + 1 + socks5::MaxAddrLen + 2;

inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 3;

// The lower-case hexadecimal SHA-224 of the password.
using Key = std::array<uint8_t, kKeyLength>;
Key NewKey(std::string_view password);

// Failures of the packet readers and the header reader.
enum class Errc {
  read_addr = 1,   // "read addr error"
  parse_addr,      // "parse addr error": packets carry IP addresses only
  read_length,     // "read length error"
  packet_invalid,  // "packet invalid": a length above 8192
  read_crlf,       // "read crlf error"
  read_packet,     // "read packet error"
  bad_header,      // "invalid trojan header"
  bad_address,     // "invalid trojan address": no address, or a name over 255 bytes
};
const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(Errc e) noexcept;

}  // namespace veltrane::transport::trojan

namespace std {
template <>
struct is_error_code_enum<veltrane::transport::trojan::Errc> : true_type {};
}  // namespace std

namespace veltrane::transport::trojan {

// The header's bytes; bad_address when addr is not one whole SOCKS address.
Result<std::vector<uint8_t>> EncodeHeader(uint8_t command, socks5::AddrView addr, const Key& key);
// The header in one write.
asio::awaitable<std::error_code> WriteHeader(net::Conn& w, uint8_t command, socks5::AddrView addr, const Key& key);

// What a server reads at the start of a stream.
struct Header {
  Key key{};
  uint8_t command = 0;
  socks5::Addr addr;
  size_t size = 0;  // bytes taken; 0 when more are needed
};
// The header at the front of b: size 0 while incomplete, bad_header when
// the CRLFs are missing or the address is malformed. The command is not
// judged here.
Result<Header> ParseHeader(std::span<const uint8_t> b);
// Reads exactly one header from r, nothing behind it.
asio::awaitable<Result<Header>> ReadHeader(net::Conn& r);

// One packet at the front of b: size 0 while incomplete.
struct ParsedPacket {
  net::Address addr;  // UDP
  size_t offset = 0;  // of the payload
  size_t length = 0;
  size_t size = 0;
};
// A domain address fails with parse_addr unless names are allowed (the
// server side: standard clients name destinations, even IP literals); a
// name then comes back as a SOCKS-kind address.
Result<ParsedPacket> ParsePacket(std::span<const uint8_t> b, bool allowNames = false);
// Appends one packet of at most kMaxPacketPayload bytes.
Error AppendPacket(std::vector<uint8_t>& out, socks5::AddrView addr, std::span<const uint8_t> payload);

// Writes payload as packets of at most 8192 bytes, each in one write; the
// payload bytes of the pieces sent before a failure.
asio::awaitable<net::IoResult> WritePacket(net::Conn& w, socks5::AddrView addr, std::span<const uint8_t> payload);

// Reads one packet straight from r into buf (at least MaxAddrLen bytes):
// its source, the payload bytes placed at the front of buf and the bytes of
// it still unread on r.
struct ReadResult {
  net::Address addr;
  size_t n = 0;
  size_t remain = 0;
  std::error_code ec;
};
asio::awaitable<ReadResult> ReadPacket(net::Conn& r, std::span<uint8_t> buf);

// Datagrams over one Trojan stream (after the header). A datagram longer
// than the reader's buffer arrives in several reads with the same address.
// Reads and writes are each serialised, so concurrent writers never
// interleave inside a packet. A malformed packet closes the stream. The
// client side refuses named sources; a server passes allowNames.
net::PacketConnPtr NewPacketConn(net::ConnPtr stream, bool allowNames = false);

}  // namespace veltrane::transport::trojan
