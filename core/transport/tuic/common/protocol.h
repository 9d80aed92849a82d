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

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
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

// An address's bytes held in place (a length byte and 255 name bytes at
// most), so reading one per datagram allocates nothing.
class AddrBytes {
 public:
  static constexpr size_t kMax = 256;
  AddrBytes() = default;
  AddrBytes(std::initializer_list<uint8_t> b) { assign(b.begin(), b.end()); }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  uint8_t* begin() { return b_.data(); }
  uint8_t* end() { return b_.data() + n_; }
  const uint8_t* begin() const { return b_.data(); }
  const uint8_t* end() const { return b_.data() + n_; }
  uint8_t& operator[](size_t i) { return b_[i]; }
  uint8_t operator[](size_t i) const { return b_[i]; }
  // Sizes above kMax are cut to it; a reader never asks for more.
  void resize(size_t n) { n_ = static_cast<uint16_t>(std::min(n, kMax)); }
  template <class It>
  void assign(It first, It last) {
    resize(static_cast<size_t>(std::distance(first, last)));
    std::copy_n(first, n_, b_.begin());
  }
  friend bool operator==(const AddrBytes& a, const AddrBytes& b) {
    return a.n_ == b.n_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::array<uint8_t, kMax> b_;
  uint16_t n_ = 0;
};

struct Address {
  uint8_t TYPE = AtypNone;
  // As on the wire: a domain keeps its length byte first.
  AddrBytes ADDR;
  uint16_t PORT = 0;

  friend bool operator==(const Address& a, const Address& b) {
    return a.TYPE == b.TYPE && a.PORT == b.PORT && a.ADDR == b.ADDR;
  }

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
