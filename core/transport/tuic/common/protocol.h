// What the two wire versions share: the reader over a held block, the
// address record with its text, SOCKS form and constructors, and the
// command names. Versions differ only in how the none address (type 255)
// travels: version 5 sends the type byte alone, version 4 always sends a
// port after the type.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/address.h"
#include "core/common/net/conn.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/asio.h"
#include "core/transport/socks5/socks5.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace veltrane::transport::tuic::common {

inline constexpr uint8_t AtypDomainName = 0;
inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypIPv6 = 2;
inline constexpr uint8_t AtypNone = 255;

// QUIC application close codes.
inline constexpr uint64_t ProtocolError = 0xfffffff0;
inline constexpr uint64_t AuthenticationFailed = 0xfffffff1;
inline constexpr uint64_t AuthenticationTimeout = 0xfffffff2;

// A source of bytes held in memory (a datagram, a whole unidirectional
// stream); reading past its end gives "unexpected EOF".
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  Error ReadFull(std::span<uint8_t> out);
  Result<uint8_t> ReadByte();
  Result<uint16_t> ReadU16();
  Result<uint32_t> ReadU32();
  size_t Remaining() const { return b_.size() - off_; }

 private:
  std::span<const uint8_t> b_;
  size_t off_ = 0;
};

void PutU16(std::vector<uint8_t>& out, uint16_t v);
void PutU32(std::vector<uint8_t>& out, uint32_t v);

// The name of a command type: "Authenticate", ..., "Response" (255) only
// where the version has it, else "UnknowCommand: 0x9".
std::string CommandName(uint8_t type, bool hasResponse);
// "error command type: Heartbeat" unless got is want.
Error CheckCommandType(uint8_t got, uint8_t want, bool hasResponse);

struct Address {
  uint8_t TYPE = AtypNone;
  // As on the wire: a domain keeps its length byte first.
  std::vector<uint8_t> ADDR;
  uint16_t PORT = 0;

  std::string String() const;
  // The SOCKS form: type 3/1/4 (0 for any other type), ADDR, PORT.
  socks5::Addr SocksAddr() const;
  // The UDP address of an IPv4 or IPv6 address; none otherwise.
  net::Address UDPAddr() const;
};

// From a destination in SOCKS form (as the outbound builds it from its
// metadata: names over 255 bytes are refused there).
Result<Address> NewAddressSocks(socks5::AddrView a);
// IPv4 and IPv4-mapped addresses as IPv4, others as IPv6.
Address NewAddressAddrPort(const netip::AddrPort& ap);
// An IP socket address as NewAddressAddrPort; else its text as an IP and a
// port, or a host name and a port.
Result<Address> NewAddressNetAddr(const net::Address& a);

// noneHasPort: version 4, where a port follows every type.
void WriteAddress(const Address& a, bool noneHasPort, std::vector<uint8_t>& out);
Result<Address> ReadAddress(Reader& r, bool noneHasPort);
// The same from a stream, reading exactly the address's bytes.
asio::awaitable<Result<Address>> ReadAddress(net::Conn& c, bool noneHasPort);

// The two head bytes (version, type).
Error ReadHead(Reader& r, uint8_t (&head)[2]);
asio::awaitable<Error> ReadHead(net::Conn& c, uint8_t (&head)[2]);

}  // namespace veltrane::transport::tuic::common
