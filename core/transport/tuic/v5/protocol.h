// The version-5 wire format: every stream and datagram starts with a
// two-byte command head (version, type); integers are big-endian.
#pragma once

#include "core/transport/tuic/common/wire.h"

#include <array>
#include <string_view>

namespace veltrane::transport::tuic::v5 {

inline constexpr uint8_t VER = 0x05;

// The none address is the type byte alone; there is no Response.
using Wire = common::WireT<VER, uint16_t, /*NoneHasPort=*/false, /*HasResponse=*/false>;

// String gives "Authenticate", ... or "UnknowCommand: 0xff" (255 too).
VELTRANE_TUIC_WIRE_NAMES(Wire)

// A Packet with an IPv6 address and no data: the header room a datagram
// needs besides its payload.
inline constexpr size_t PacketOverhead = 2 + 2 + 2 + 1 + 1 + 2 + 1 + 16 + 2;
// The largest data of one datagram whose fragment with an IPv6 address
// stays within 1197 bytes.
inline constexpr size_t MaxFragmentSize = 1197 - PacketOverhead;

inline Address NoneAddress() { return Address{}; }

struct Authenticate {
  CommandHead head{VER, CommandType::Authenticate};
  std::array<uint8_t, 16> UUID{};
  std::array<uint8_t, 32> TOKEN{};
  void WriteTo(std::vector<uint8_t>& out) const;
};

struct Packet {
  CommandHead head{VER, CommandType::Packet};
  uint16_t ASSOC_ID = 0;
  uint16_t PKT_ID = 0;
  uint8_t FRAG_TOTAL = 1;
  uint8_t FRAG_ID = 0;
  uint16_t SIZE = 0;
  Address ADDR;
  std::vector<uint8_t> DATA;
  void WriteTo(std::vector<uint8_t>& out) const;
  size_t BytesLen() const { return 10 + ADDR.BytesLen() + DATA.size(); }
};

// A Packet's bytes from its parts, appended to out (reserved to size once;
// data is not copied into a Packet first).
void AppendPacket(std::vector<uint8_t>& out, uint16_t assoc, uint16_t pkt, uint8_t total, uint8_t id,
                  const Address& addr, std::span<const uint8_t> data);

Authenticate NewAuthenticate(std::span<const uint8_t, 16> uuid, std::span<const uint8_t, 32> token);
Packet NewPacket(uint16_t assocID, uint16_t pktID, uint8_t fragTotal, uint8_t fragID, std::vector<uint8_t> data,
                 Address addr);

// Each checks the head's type first: "error command type: Heartbeat".
Result<Authenticate> ReadAuthenticateWithHead(CommandHead head, Reader& r);
Result<Packet> ReadPacketWithHead(CommandHead head, Reader& r);
// A Packet from a whole datagram, its payload left in the datagram's own
// buffer (no copy); what follows SIZE bytes of payload is dropped.
Result<Packet> ReadPacketFromDatagram(std::vector<uint8_t> d);
Result<Packet> ReadPacket(Reader& r);

// The connection's token: the TLS exporter with the 16 raw UUID bytes as
// label and the password as context, 32 bytes.
template <class Conn>
Result<std::array<uint8_t, 32>> GenToken(Conn& conn, std::span<const uint8_t, 16> uuid, std::string_view password) {
  std::string_view label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  std::span<const uint8_t> ctx(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  auto r = conn.ExportKeyingMaterial(label, ctx, 32);
  if (!r) return r.error();
  std::array<uint8_t, 32> out{};
  if (r->size() != out.size()) return Error::New("tuic: short keying material");
  std::copy(r->begin(), r->end(), out.begin());
  return out;
}

}  // namespace veltrane::transport::tuic::v5
