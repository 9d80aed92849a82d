// The commands both versions frame alike, over a version's wire constants
// V: V::VER, V::CommandType, V::AssocId (the association id's integer),
// V::kNoneHasPort (a port follows the none address) and V::kHasResponse
// (the command type 255 is a Response).
#pragma once

#include "core/transport/tuic/common/protocol.h"

#include <optional>

namespace veltrane::transport::tuic::common {

// Both versions number their commands alike; only version 4 has a Response.
enum class CommandType : uint8_t {
  Authenticate = 0,
  Connect = 1,
  Packet = 2,
  Dissociate = 3,
  Heartbeat = 4,
  Response = 255,
};

template <uint8_t Ver, class Assoc, bool NoneHasPort, bool HasResponse>
struct WireT {
  static constexpr uint8_t VER = Ver;
  using CommandType = common::CommandType;
  using AssocId = Assoc;
  static constexpr bool kNoneHasPort = NoneHasPort;
  static constexpr bool kHasResponse = HasResponse;
};

template <class V>
struct AddressT : Address {
  AddressT() = default;
  AddressT(Address a) : Address(std::move(a)) {}
  void WriteTo(std::vector<uint8_t>& out) const { WriteAddress(*this, V::kNoneHasPort, out); }
  size_t BytesLen() const { return 1 + (TYPE == AtypNone && !V::kNoneHasPort ? 0 : ADDR.size() + 2); }
};

template <class V>
struct CommandHeadT {
  uint8_t VER = V::VER;
  typename V::CommandType TYPE{};
  void WriteTo(std::vector<uint8_t>& out) const {
    out.push_back(VER);
    out.push_back(static_cast<uint8_t>(TYPE));
  }
};

template <class V>
void PutAssoc(std::vector<uint8_t>& out, typename V::AssocId id) {
  if constexpr (sizeof(id) == 4)
    PutU32(out, id);
  else
    PutU16(out, id);
}

template <class V>
Result<typename V::AssocId> ReadAssoc(Reader& r) {
  if constexpr (sizeof(typename V::AssocId) == 4)
    return r.ReadU32();
  else
    return r.ReadU16();
}

template <class V>
struct ConnectT {
  CommandHeadT<V> head{V::VER, V::CommandType::Connect};
  AddressT<V> ADDR;
  void WriteTo(std::vector<uint8_t>& out) const {
    head.WriteTo(out);
    ADDR.WriteTo(out);
  }
};

template <class V>
struct DissociateT {
  CommandHeadT<V> head{V::VER, V::CommandType::Dissociate};
  typename V::AssocId ASSOC_ID = 0;
  void WriteTo(std::vector<uint8_t>& out) const {
    head.WriteTo(out);
    PutAssoc<V>(out, ASSOC_ID);
  }
};

template <class V>
struct HeartbeatT {
  CommandHeadT<V> head{V::VER, V::CommandType::Heartbeat};
  void WriteTo(std::vector<uint8_t>& out) const { head.WriteTo(out); }
};

template <class V>
std::string CommandString(typename V::CommandType t) {
  return CommandName(static_cast<uint8_t>(t), V::kHasResponse);
}

template <class V>
Error CheckType(const CommandHeadT<V>& head, typename V::CommandType want) {
  return CheckCommandType(static_cast<uint8_t>(head.TYPE), static_cast<uint8_t>(want), V::kHasResponse);
}

template <class V>
Result<AddressT<V>> ReadAddressT(Reader& r) {
  auto a = ReadAddress(r, V::kNoneHasPort);
  if (!a) return a.error();
  return AddressT<V>(std::move(*a));
}

template <class V>
asio::awaitable<Result<AddressT<V>>> ReadAddressT(net::Conn& c) {
  auto a = co_await ReadAddress(c, V::kNoneHasPort);
  if (!a) co_return a.error();
  co_return AddressT<V>(std::move(*a));
}

template <class V>
Result<CommandHeadT<V>> ReadCommandHeadT(Reader& r) {
  uint8_t b[2];
  if (Error err = ReadHead(r, b)) return err;
  return CommandHeadT<V>{b[0], static_cast<typename V::CommandType>(b[1])};
}

template <class V>
asio::awaitable<Result<CommandHeadT<V>>> ReadCommandHeadT(net::Conn& c) {
  uint8_t b[2];
  if (Error err = co_await ReadHead(c, b)) co_return err;
  co_return CommandHeadT<V>{b[0], static_cast<typename V::CommandType>(b[1])};
}

// Each checks the head's type first: "error command type: Heartbeat".
template <class V>
Result<ConnectT<V>> ReadConnectWithHead(CommandHeadT<V> head, Reader& r) {
  if (Error err = CheckType(head, V::CommandType::Connect)) return err;
  auto addr = ReadAddressT<V>(r);
  if (!addr) return addr.error();
  ConnectT<V> c;
  c.head = head;
  c.ADDR = std::move(*addr);
  return c;
}

template <class V>
Result<DissociateT<V>> ReadDissociateWithHead(CommandHeadT<V> head, Reader& r) {
  if (Error err = CheckType(head, V::CommandType::Dissociate)) return err;
  auto assoc = ReadAssoc<V>(r);
  if (!assoc) return assoc.error();
  DissociateT<V> d;
  d.head = head;
  d.ASSOC_ID = *assoc;
  return d;
}

template <class V>
Result<HeartbeatT<V>> ReadHeartbeatWithHead(CommandHeadT<V> head, Reader&) {
  if (Error err = CheckType(head, V::CommandType::Heartbeat)) return err;
  HeartbeatT<V> h;
  h.head = head;
  return h;
}

// A head, then the command readWithHead reads after it.
template <class V, class ReadWithHead>
auto ReadCommand(Reader& r, ReadWithHead readWithHead) -> decltype(readWithHead(CommandHeadT<V>{}, r)) {
  auto head = ReadCommandHeadT<V>(r);
  if (!head) return head.error();
  return readWithHead(*head, r);
}

template <class V>
Result<ConnectT<V>> ReadConnectT(Reader& r) {
  return ReadCommand<V>(r, [](CommandHeadT<V> h, Reader& rd) { return ReadConnectWithHead(h, rd); });
}

// The Connect at the start of a stream, nothing after it.
template <class V>
asio::awaitable<Result<ConnectT<V>>> ReadConnectT(net::Conn& c) {
  auto head = co_await ReadCommandHeadT<V>(c);
  if (!head) co_return head.error();
  if (Error err = CheckType(*head, V::CommandType::Connect)) co_return err;
  auto addr = co_await ReadAddressT<V>(c);
  if (!addr) co_return addr.error();
  ConnectT<V> out;
  out.head = *head;
  out.ADDR = std::move(*addr);
  co_return out;
}

// The names each version's namespace takes from here as its own.
namespace names {
using common::AtypDomainName;
using common::AtypIPv4;
using common::AtypIPv6;
using common::AtypNone;
using common::AuthenticationFailed;
using common::AuthenticationTimeout;
using common::NewAddressAddrPort;
using common::NewAddressNetAddr;
using common::NewAddressSocks;
using common::ProtocolError;
using common::ReadConnectWithHead;
using common::ReadDissociateWithHead;
using common::Reader;
using common::ReadHeartbeatWithHead;
}  // namespace names

// The names a version's namespace declares alike over its own Wire, put
// there by this macro so that each version's header keeps only what differs.
#define VELTRANE_TUIC_WIRE_NAMES(Wire)                                                                                 \
  using namespace ::veltrane::transport::tuic::common::names;                                                          \
  using CommandType = ::veltrane::transport::tuic::common::CommandType;                                                \
  inline std::string String(CommandType t) { return ::veltrane::transport::tuic::common::CommandString<Wire>(t); }     \
  using Address = ::veltrane::transport::tuic::common::AddressT<Wire>;                                                 \
  using CommandHead = ::veltrane::transport::tuic::common::CommandHeadT<Wire>;                                         \
  using Connect = ::veltrane::transport::tuic::common::ConnectT<Wire>;                                                 \
  using Dissociate = ::veltrane::transport::tuic::common::DissociateT<Wire>;                                           \
  using Heartbeat = ::veltrane::transport::tuic::common::HeartbeatT<Wire>;                                             \
  inline Result<Address> ReadAddress(Reader& r) { return ::veltrane::transport::tuic::common::ReadAddressT<Wire>(r); } \
  /* The same from a stream, reading exactly the address's bytes. */                                                   \
  inline asio::awaitable<Result<Address>> ReadAddress(net::Conn& c) {                                                  \
    return ::veltrane::transport::tuic::common::ReadAddressT<Wire>(c);                                                 \
  }                                                                                                                    \
  inline Result<CommandHead> ReadCommandHead(Reader& r) {                                                              \
    return ::veltrane::transport::tuic::common::ReadCommandHeadT<Wire>(r);                                             \
  }                                                                                                                    \
  inline asio::awaitable<Result<CommandHead>> ReadCommandHead(net::Conn& c) {                                          \
    return ::veltrane::transport::tuic::common::ReadCommandHeadT<Wire>(c);                                             \
  }                                                                                                                    \
  inline Connect NewConnect(Address addr) { return Connect{.ADDR = std::move(addr)}; }                                 \
  inline Result<Connect> ReadConnect(Reader& r) { return ::veltrane::transport::tuic::common::ReadConnectT<Wire>(r); } \
  /* The Connect at the start of a stream, nothing after it. */                                                        \
  inline asio::awaitable<Result<Connect>> ReadConnect(net::Conn& c) {                                                  \
    return ::veltrane::transport::tuic::common::ReadConnectT<Wire>(c);                                                 \
  }

// The reassembly of a version without fragmentation: Feed(packet) gives
// the whole packet (here always the packet itself) or none.
struct NoReassembly {
  template <class P>
  std::optional<P> Feed(P p) {
    return p;
  }
};

}  // namespace veltrane::transport::tuic::common
