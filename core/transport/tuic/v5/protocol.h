// The version-5 wire format: every stream and datagram starts with a
// two-byte command head (version, type); integers are big-endian.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/address.h"
#include "core/common/net/conn.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/asio.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/tuic/common/protocol.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::tuic::v5 {

inline constexpr uint8_t VER = 0x05;

enum class CommandType : uint8_t {
  Authenticate = 0,
  Connect = 1,
  Packet = 2,
  Dissociate = 3,
  Heartbeat = 4,
};
// "Authenticate", ... or "UnknowCommand: 0x9" for any other value.
std::string String(CommandType t);

// A Packet with an IPv6 address and no data: the header room a datagram
// needs besides its payload.
inline constexpr size_t PacketOverhead = 2 + 2 + 2 + 1 + 1 + 2 + 1 + 16 + 2;
// The largest data of one datagram whose fragment with an IPv6 address
// stays within 1197 bytes.
inline constexpr size_t MaxFragmentSize = 1197 - PacketOverhead;

using common::AuthenticationFailed;
using common::AuthenticationTimeout;
using common::AtypDomainName;
using common::AtypIPv4;
using common::AtypIPv6;
using common::AtypNone;
using common::ProtocolError;
using common::Reader;

// The none address is the type byte alone.
struct Address : common::Address {
  Address() = default;
  Address(common::Address a) : common::Address(std::move(a)) {}
  void WriteTo(std::vector<uint8_t>& out) const { common::WriteAddress(*this, false, out); }
  size_t BytesLen() const { return 1 + (TYPE == AtypNone ? 0 : ADDR.size() + 2); }
};

inline Address NoneAddress() { return Address{}; }
using common::NewAddressAddrPort;
using common::NewAddressNetAddr;
using common::NewAddressSocks;

Result<Address> ReadAddress(Reader& r);
// The same from a stream, reading exactly the address's bytes.
asio::awaitable<Result<Address>> ReadAddress(net::Conn& c);

struct CommandHead {
  uint8_t VER = v5::VER;
  CommandType TYPE{};
  void WriteTo(std::vector<uint8_t>& out) const;
};
Result<CommandHead> ReadCommandHead(Reader& r);
asio::awaitable<Result<CommandHead>> ReadCommandHead(net::Conn& c);

struct Authenticate {
  CommandHead head{VER, CommandType::Authenticate};
  std::array<uint8_t, 16> UUID{};
  std::array<uint8_t, 32> TOKEN{};
  void WriteTo(std::vector<uint8_t>& out) const;
};

struct Connect {
  CommandHead head{VER, CommandType::Connect};
  Address ADDR;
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

struct Dissociate {
  CommandHead head{VER, CommandType::Dissociate};
  uint16_t ASSOC_ID = 0;
  void WriteTo(std::vector<uint8_t>& out) const;
};

struct Heartbeat {
  CommandHead head{VER, CommandType::Heartbeat};
  void WriteTo(std::vector<uint8_t>& out) const { head.WriteTo(out); }
};

Authenticate NewAuthenticate(std::span<const uint8_t, 16> uuid, std::span<const uint8_t, 32> token);
Connect NewConnect(Address addr);
Packet NewPacket(uint16_t assocID, uint16_t pktID, uint8_t fragTotal, uint8_t fragID, std::vector<uint8_t> data,
                 Address addr);

// Each checks the head's type first: "error command type: Heartbeat".
Result<Authenticate> ReadAuthenticateWithHead(CommandHead head, Reader& r);
Result<Connect> ReadConnectWithHead(CommandHead head, Reader& r);
Result<Packet> ReadPacketWithHead(CommandHead head, Reader& r);
Result<Dissociate> ReadDissociateWithHead(CommandHead head, Reader& r);
Result<Heartbeat> ReadHeartbeatWithHead(CommandHead head, Reader& r);
Result<Connect> ReadConnect(Reader& r);
// A Packet from a whole datagram, its payload left in the datagram's own
// buffer (no copy); what follows SIZE bytes of payload is dropped.
Result<Packet> ReadPacketFromDatagram(std::vector<uint8_t> d);
Result<Packet> ReadPacket(Reader& r);
// The Connect at the start of a stream, nothing after it.
asio::awaitable<Result<Connect>> ReadConnect(net::Conn& c);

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
