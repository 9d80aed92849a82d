// The ShadowQUIC wire format inside one QUIC connection: the request that
// opens every bidirectional stream, the UDP control records that bind a
// context id to an address, UDP packets in datagrams (id, payload) and on
// unidirectional streams (id, then length-prefixed records), the extension
// exchange (connection statistics, Brutal bandwidth negotiation), and the
// QUIC version names. Integers are big-endian; addresses are SOCKS form.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/address.h"
#include "core/common/net/conn.h"
#include "core/transport/socks5/socks5.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::constant {
struct Metadata;
}

namespace veltrane::transport::shadowquic {

inline constexpr uint8_t CommandConnect = 1;
inline constexpr uint8_t CommandAssociateDatagram = 3;
inline constexpr uint8_t CommandAssociateStream = 4;
inline constexpr uint8_t CommandExtension = 0xFF;

inline constexpr uint64_t ExtensionConnStats = 1;
inline constexpr uint64_t ExtensionReserved = 2;  // answered with the error result
// "kelvan" 00 01.
inline constexpr uint64_t ExtensionBrutal = 0x6b656c76616e0001ULL;

inline constexpr uint32_t QUICVersion1 = 1;
inline constexpr uint32_t QUICVersion2 = 0x6b3343cf;

inline constexpr size_t MaxPacketSize = 65535;

// The protocol's own failures as codes, so that a packet connection's
// std::error_code carries them with their texts.
enum class Errc {
  invalid_address = 1,        // "shadowquic: invalid address"
  packet_too_large,           // "shadowquic: packet too large"
  brutal_version,             // "shadowquic: unsupported brutal negotiation version"
  brutal_invalid,             // "shadowquic: invalid brutal negotiation"
  too_many_udp_contexts,      // "shadowquic: too many udp contexts"
  dial_function_nil,          // "shadowquic: dial function is nil"
  brutal_negotiation_failed,  // "shadowquic: brutal negotiation failed"
};
const std::error_category& Category() noexcept;
std::error_code make_error_code(Errc e) noexcept;

extern const Error ErrInvalidAddress;       // "shadowquic: invalid address"
extern const Error ErrPacketTooLarge;       // "shadowquic: packet too large"
extern const Error ErrBrutalVersion;        // "shadowquic: unsupported brutal negotiation version"
extern const Error ErrBrutalInvalid;        // "shadowquic: invalid brutal negotiation"
extern const Error ErrTooManyUDPContexts;   // "shadowquic: too many udp contexts"
extern const Error ErrDialFunctionNil;      // "shadowquic: dial function is nil"
extern const Error ErrBrutalNegotiation;    // "shadowquic: brutal negotiation failed"

// The command byte, then the address (nothing for an empty one: the
// invalid-address error).
asio::awaitable<Error> WriteRequest(net::Conn& w, uint8_t command, socks5::AddrView addr);
asio::awaitable<Error> WriteUDPControl(net::Conn& w, socks5::AddrView addr, uint16_t id);
struct UDPControl {
  socks5::Addr addr;
  uint16_t id = 0;
};
asio::awaitable<Result<UDPControl>> ReadUDPControl(net::Conn& r);
// A record of a unidirectional packet stream: its length, then the payload.
asio::awaitable<Error> WritePacketStreamPayload(net::Conn& w, std::span<const uint8_t> payload);
asio::awaitable<Result<uint16_t>> ReadUint16(net::Conn& r);
asio::awaitable<Result<uint64_t>> ReadExtensionOpcode(net::Conn& r);
asio::awaitable<Result<uint8_t>> ReadExtensionSubcommand(net::Conn& r);

struct ConnStats {
  uint64_t lost = 0, sent = 0;
  uint16_t mtu = 0;
  double rttMillis = 0;
};
// The 31-byte success result: 00, length 26, lost, sent, RTT as a double,
// the MTU.
std::vector<uint8_t> ConnStatsResult(const ConnStats& s);
// 01 and the code; for code 0xFF a 4-byte length and the message follow.
std::vector<uint8_t> ErrorResult(uint8_t code, std::string_view message = {});
asio::awaitable<Error> WriteExtensionConnStatsResult(net::Conn& w, const ConnStats& s);
asio::awaitable<Error> WriteExtensionErrorResult(net::Conn& w, uint8_t code, std::string_view message = {});
// A success result's payload, or the error result's code as an error.
struct ExtensionResult {
  bool ok = false;
  uint8_t code = 0;
  std::vector<uint8_t> payload;  // success: the payload; error 0xFF: the message
};
asio::awaitable<Result<ExtensionResult>> ReadExtensionResult(net::Conn& r);
ConnStats ParseConnStats(std::span<const uint8_t> payload);

// The 21-byte request (FF, the Brutal opcode, the frame with the rate) and
// the 12-byte response (the frame with the rate and the declined flag).
std::vector<uint8_t> BrutalNegotiationRequest(uint64_t rate);
std::vector<uint8_t> BrutalNegotiationResponse(uint64_t rate, bool declined);
asio::awaitable<Error> WriteBrutalNegotiationRequest(net::Conn& w, uint64_t rate);
asio::awaitable<Error> WriteBrutalNegotiationResponse(net::Conn& w, uint64_t rate, bool declined);
struct BrutalFrame {
  uint64_t rate = 0;
  uint8_t flag = 0;
  bool Declined() const { return flag & 1; }
};
// Version 1 and a length of 8 to 64, of which the first 8 bytes are the rate.
asio::awaitable<Result<BrutalFrame>> ReadBrutalNegotiationFrame(net::Conn& r);

// The SOCKS form of a network address (IPv4-mapped IPv6 as type 1, names
// up to 255 bytes); "shadowquic: invalid address: <text>" when it has none.
Result<socks5::Addr> AddrFromNetAddr(const net::Address& a);
// The connection's remote address: the host name when one is set.
Result<socks5::Addr> MetadataAddr(const constant::Metadata& m);
// An IP address as a UDP address; a name as a "udp" address whose text is
// host:port, which AddrFromNetAddr encodes by name again.
net::Address AddrToNetAddr(socks5::AddrView a);
socks5::Addr UnspecifiedAddr();

// "1", "v1", "rfc9000", "rfc-9000" and "2", "v2", "rfc9369", "rfc-9369",
// trimmed, in any case, "_" taken as "-".
Result<uint32_t> ParseQUICVersion(std::string_view name);
// In order of first occurrence, without duplicates.
Result<std::vector<uint32_t>> ParseQUICVersions(const std::vector<std::string>& names);

}  // namespace veltrane::transport::shadowquic

namespace std {
template <>
struct is_error_code_enum<veltrane::transport::shadowquic::Errc> : true_type {};
}  // namespace std
