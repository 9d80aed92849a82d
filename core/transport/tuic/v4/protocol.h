// The version-4 wire format: the same command heads as version 5, a token
// as the whole authentication, 32-bit association ids, no fragmentation,
// a Response to every Connect, and a port after every address type.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"
#include "core/transport/tuic/common/protocol.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::tuic::v4 {

inline constexpr uint8_t VER = 0x04;

enum class CommandType : uint8_t {
  Authenticate = 0,
  Connect = 1,
  Packet = 2,
  Dissociate = 3,
  Heartbeat = 4,
  Response = 255,
};
// "Authenticate", ..., "Response" or "UnknowCommand: 0x9" for any other value.
std::string String(CommandType t);

// A Packet with an IPv6 address and no data: the header room a datagram
// needs besides its payload.
inline constexpr size_t PacketOverhead = 2 + 4 + 2 + 1 + 16 + 2;

using common::AtypDomainName;
using common::AtypIPv4;
using common::AtypIPv6;
using common::AtypNone;
using common::AuthenticationFailed;
using common::AuthenticationTimeout;
using common::ProtocolError;
using common::Reader;

inline constexpr uint8_t RepSucceeded = 0x00;
inline constexpr uint8_t RepFailed = 0xff;

// Every type, the none type included, carries its ADDR and a port.
struct Address : common::Address {
  Address() = default;
  Address(common::Address a) : common::Address(std::move(a)) {}
  void WriteTo(std::vector<uint8_t>& out) const { common::WriteAddress(*this, true, out); }
  size_t BytesLen() const { return 1 + ADDR.size() + 2; }
};

using common::NewAddressAddrPort;
using common::NewAddressNetAddr;
using common::NewAddressSocks;

Result<Address> ReadAddress(Reader& r);
// The same from a stream, reading exactly the address's bytes.
asio::awaitable<Result<Address>> ReadAddress(net::Conn& c);

struct CommandHead {
  uint8_t VER = v4::VER;
  CommandType TYPE{};
  void WriteTo(std::vector<uint8_t>& out) const;
};
Result<CommandHead> ReadCommandHead(Reader& r);
asio::awaitable<Result<CommandHead>> ReadCommandHead(net::Conn& c);

struct Authenticate {
  CommandHead head{VER, CommandType::Authenticate};
  std::array<uint8_t, 32> TKN{};
  void WriteTo(std::vector<uint8_t>& out) const;
};

struct Connect {
  CommandHead head{VER, CommandType::Connect};
  Address ADDR;
  void WriteTo(std::vector<uint8_t>& out) const;
};

struct Packet {
  CommandHead head{VER, CommandType::Packet};
  uint32_t ASSOC_ID = 0;
  uint16_t LEN = 0;
  Address ADDR;
  std::vector<uint8_t> DATA;
  void WriteTo(std::vector<uint8_t>& out) const;
  size_t BytesLen() const { return 8 + ADDR.BytesLen() + DATA.size(); }
};

struct Dissociate {
  CommandHead head{VER, CommandType::Dissociate};
  uint32_t ASSOC_ID = 0;
  void WriteTo(std::vector<uint8_t>& out) const;
};

struct Heartbeat {
  CommandHead head{VER, CommandType::Heartbeat};
  void WriteTo(std::vector<uint8_t>& out) const { head.WriteTo(out); }
};

struct Response {
  CommandHead head{VER, CommandType::Response};
  uint8_t REP = RepSucceeded;
  bool IsSucceed() const { return REP == RepSucceeded; }
  void WriteTo(std::vector<uint8_t>& out) const;
};

Authenticate NewAuthenticate(std::span<const uint8_t, 32> token);
Connect NewConnect(Address addr);
Packet NewPacket(uint32_t assocID, std::vector<uint8_t> data, Address addr);
Response NewResponse(bool ok);

// Each checks the head's type first: "error command type: Heartbeat".
Result<Authenticate> ReadAuthenticateWithHead(CommandHead head, Reader& r);
Result<Connect> ReadConnectWithHead(CommandHead head, Reader& r);
Result<Packet> ReadPacketWithHead(CommandHead head, Reader& r);
Result<Dissociate> ReadDissociateWithHead(CommandHead head, Reader& r);
Result<Heartbeat> ReadHeartbeatWithHead(CommandHead head, Reader& r);
Result<Response> ReadResponseWithHead(CommandHead head, Reader& r);
Result<Connect> ReadConnect(Reader& r);
Result<Packet> ReadPacket(Reader& r);
Result<Response> ReadResponse(Reader& r);
// From a stream, reading exactly the command's bytes.
asio::awaitable<Result<Connect>> ReadConnect(net::Conn& c);
asio::awaitable<Result<Response>> ReadResponse(net::Conn& c);

// The token sent for a configured text: its 32-byte BLAKE3 hash.
std::array<uint8_t, 32> GenTKN(std::string_view token);

}  // namespace veltrane::transport::tuic::v4
