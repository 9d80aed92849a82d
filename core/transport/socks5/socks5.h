// SOCKS version 5 (RFC 1928, RFC 1929): the address form many protocols use
// for destinations, the server and client handshakes, and the UDP datagram
// header.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/address.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"
#include "core/component/auth/auth.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace veltrane::transport::socks5 {

// An address in SOCKS form: type byte, address, big-endian port, nothing
// before or after it. Empty means no address.
using Addr = std::vector<uint8_t>;
// The same form in bytes owned by someone else (a received header or buffer).
using AddrView = std::span<const uint8_t>;

// The longest address: type, length, 255 name bytes, port.
inline constexpr size_t MaxAddrLen = 1 + 1 + 255 + 2;

inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 3;
inline constexpr uint8_t AtypIPv6 = 4;

inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;
inline constexpr uint8_t CmdUDPAssociate = 3;

inline constexpr uint8_t AuthNone = 0;
inline constexpr uint8_t AuthUserPass = 2;

// A SOCKS reply code as an error; its text is "SOCKS error: <code>".
enum class Error : uint8_t {};
inline constexpr Error ErrCommandNotSupported{7};
inline constexpr Error ErrAddressNotSupported{8};

const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(Error e) noexcept;

}  // namespace veltrane::transport::socks5

namespace std {
template <>
struct is_error_code_enum<veltrane::transport::socks5::Error> : true_type {};
}  // namespace std

namespace veltrane::transport::socks5 {

// Failures with texts of their own, for tests with Is.
extern const veltrane::Error ErrAuthFailed;                 // "auth failed"
extern const veltrane::Error ErrVersion;                    // "SOCKS version error"
extern const veltrane::Error ErrRejectedUserPass;           // "rejected username/password"
extern const veltrane::Error ErrNeedAuth;                   // "SOCKS need auth"
extern const veltrane::Error ErrCredentialsTooLong;         // "username or password too long"
extern const veltrane::Error ErrInsufficientLength;         // "insufficient length of packet"
extern const veltrane::Error ErrReservedNotZero;            // "reserved fields should be zero"
extern const veltrane::Error ErrFragmented;                 // "discarding fragmented payload"
extern const veltrane::Error ErrUDPHeader;                  // "failed to read UDP header"
extern const veltrane::Error ErrAddressInvalid;             // "address is invalid"
// "host name too long"; AddrFromName says "host name too long: <n> bytes".
extern const veltrane::Error ErrHostTooLong;

// The client's user name and password, each at most 255 bytes.
struct Credentials {
  std::string Username;
  std::string Password;
};

// "host:port": dotted IPv4, bracketed IPv6 (IPv4-mapped ones dotted), or the
// name; a lone ":" for anything that is not a whole address.
std::string String(AddrView a);
// The UDP socket address of an IP address; none (not IsValid) for a name or
// anything else.
net::Address UDPAddr(AddrView a);

// The address at the start of b, cut to its length and sharing b's bytes;
// empty when b does not start with a whole address.
AddrView SplitAddr(std::span<const uint8_t> b);

// Reads one address into the front of buf (at least MaxAddrLen bytes, else
// "short buffer") and returns that part of it.
asio::awaitable<Result<AddrView>> ReadAddr(net::Conn& r, std::span<uint8_t> buf);
// Reads one address into storage of exactly its size.
asio::awaitable<Result<Addr>> ReadAddr0(net::Conn& r);
asio::awaitable<Result<uint8_t>> ReadByte(net::Conn& r);

// "host:port" in SOCKS form; empty when the text does not split, the port is
// not a 16-bit decimal number or the name is longer than 255 bytes.
Addr ParseAddr(std::string_view s);
// A socket address in SOCKS form (IPv4 and IPv4-mapped as type 1); other
// addresses through ParseAddr of their text; empty for no address.
Addr ParseAddrToSocksAddr(const net::Address& a);
// Type 1 for IPv4, type 4 with the 16-byte form for everything else.
Addr AddrFromStdAddrPort(const netip::AddrPort& ap);
// The domain form of name (empty included). A name longer than 255 bytes
// does not fit the one-byte length and is refused.
Result<Addr> AddrFromName(std::string_view name, uint16_t port);
// A destination as a connection keeps it: the domain form when host is set
// or ip is not, else AddrFromStdAddrPort (IPv4-mapped addresses as type 4).
Result<Addr> AddrFromDestination(std::string_view host, const netip::IPAddr& ip, uint16_t port);

// A SOCKS5 UDP datagram taken apart in place.
struct UDPPacket {
  AddrView addr;
  std::span<uint8_t> payload;
};
Result<UDPPacket> DecodeUDPPacket(std::span<uint8_t> b);
Result<std::vector<uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const uint8_t> payload);

struct ServerHandshakeResult {
  Addr addr;            // the requested destination
  uint8_t command = 0;  // CmdConnect, CmdUDPAssociate, ...
  std::string user;     // the authenticated (or refused) user name
  veltrane::Error err;
};
// The server side on an accepted connection. Without an authenticator no
// authentication is asked for (unless the client offers only user name and
// password, which then accepts any pair). CONNECT and UDP ASSOCIATE are
// answered with success and the connection's local address before anything
// is dialled; other commands get no reply.
asio::awaitable<ServerHandshakeResult> ServerHandshake(net::Conn& rw, const auth::Authenticator* authenticator);

// The client side; returns the server's bound address.
asio::awaitable<Result<Addr>> ClientHandshake(net::Conn& rw, AddrView addr, uint8_t command,
                                              const Credentials* user);

}  // namespace veltrane::transport::socks5
