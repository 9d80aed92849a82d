// The version-4 wire format: the same command heads as version 5, a token
// as the whole authentication, 32-bit association ids, no fragmentation,
// a Response to every Connect, and a port after every address type.
#pragma once

#include "core/transport/tuic/common/wire.h"

#include <array>
#include <string_view>

namespace veltrane::transport::tuic::v4 {

inline constexpr uint8_t VER = 0x04;

// Every type, the none type included, carries its ADDR and a port.
using Wire = common::WireT<VER, uint32_t, /*NoneHasPort=*/true, /*HasResponse=*/true>;

// String gives "Authenticate", ..., "Response" or "UnknowCommand: 0x9".
VELTRANE_TUIC_WIRE_NAMES(Wire)

// A Packet with an IPv6 address and no data: the header room a datagram
// needs besides its payload.
inline constexpr size_t PacketOverhead = 2 + 4 + 2 + 1 + 16 + 2;

inline constexpr uint8_t RepSucceeded = 0x00;
inline constexpr uint8_t RepFailed = 0xff;

struct Authenticate {
  CommandHead head{VER, CommandType::Authenticate};
  std::array<uint8_t, 32> TKN{};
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

struct Response {
  CommandHead head{VER, CommandType::Response};
  uint8_t REP = RepSucceeded;
  bool IsSucceed() const { return REP == RepSucceeded; }
  void WriteTo(std::vector<uint8_t>& out) const;
};

Authenticate NewAuthenticate(std::span<const uint8_t, 32> token);
Packet NewPacket(uint32_t assocID, std::vector<uint8_t> data, Address addr);
Response NewResponse(bool ok);

// Each checks the head's type first: "error command type: Heartbeat".
Result<Authenticate> ReadAuthenticateWithHead(CommandHead head, Reader& r);
Result<Packet> ReadPacketWithHead(CommandHead head, Reader& r);
Result<Response> ReadResponseWithHead(CommandHead head, Reader& r);
Result<Packet> ReadPacket(Reader& r);
// A whole datagram's Packet, its payload left in d's buffer.
Result<Packet> ReadPacketFromDatagram(std::vector<uint8_t> d);
Result<Response> ReadResponse(Reader& r);
// From a stream, reading exactly the command's bytes.
asio::awaitable<Result<Response>> ReadResponse(net::Conn& c);

// The token sent for a configured text: its 32-byte BLAKE3 hash.
std::array<uint8_t, 32> GenTKN(std::string_view token);

}  // namespace veltrane::transport::tuic::v4
