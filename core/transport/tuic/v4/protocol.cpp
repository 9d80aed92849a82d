#include "core/transport/tuic/v4/protocol.h"

#include "core/common/crypto/blake3.h"

#include <algorithm>

namespace veltrane::transport::tuic::v4 {

std::string String(CommandType t) { return common::CommandName(static_cast<uint8_t>(t), true); }

namespace {

using common::PutU16;
using common::PutU32;

Error CheckType(const CommandHead& head, CommandType want) {
  return common::CheckCommandType(static_cast<uint8_t>(head.TYPE), static_cast<uint8_t>(want), true);
}

}  // namespace

Result<Address> ReadAddress(Reader& r) {
  auto a = common::ReadAddress(r, true);
  if (!a) return a.error();
  return Address(std::move(*a));
}

asio::awaitable<Result<Address>> ReadAddress(net::Conn& c) {
  auto a = co_await common::ReadAddress(c, true);
  if (!a) co_return a.error();
  co_return Address(std::move(*a));
}

void CommandHead::WriteTo(std::vector<uint8_t>& out) const {
  out.push_back(VER);
  out.push_back(static_cast<uint8_t>(TYPE));
}

Result<CommandHead> ReadCommandHead(Reader& r) {
  uint8_t b[2];
  if (Error err = common::ReadHead(r, b)) return err;
  return CommandHead{b[0], static_cast<CommandType>(b[1])};
}

asio::awaitable<Result<CommandHead>> ReadCommandHead(net::Conn& c) {
  uint8_t b[2];
  if (Error err = co_await common::ReadHead(c, b)) co_return err;
  co_return CommandHead{b[0], static_cast<CommandType>(b[1])};
}

void Authenticate::WriteTo(std::vector<uint8_t>& out) const {
  head.WriteTo(out);
  out.insert(out.end(), TKN.begin(), TKN.end());
}

void Connect::WriteTo(std::vector<uint8_t>& out) const {
  head.WriteTo(out);
  ADDR.WriteTo(out);
}

void Packet::WriteTo(std::vector<uint8_t>& out) const {
  head.WriteTo(out);
  PutU32(out, ASSOC_ID);
  PutU16(out, LEN);
  ADDR.WriteTo(out);
  out.insert(out.end(), DATA.begin(), DATA.end());
}

void Dissociate::WriteTo(std::vector<uint8_t>& out) const {
  head.WriteTo(out);
  PutU32(out, ASSOC_ID);
}

void Response::WriteTo(std::vector<uint8_t>& out) const {
  head.WriteTo(out);
  out.push_back(REP);
}

Authenticate NewAuthenticate(std::span<const uint8_t, 32> token) {
  Authenticate a;
  std::copy(token.begin(), token.end(), a.TKN.begin());
  return a;
}

Connect NewConnect(Address addr) {
  Connect c;
  c.ADDR = std::move(addr);
  return c;
}

Packet NewPacket(uint32_t assocID, std::vector<uint8_t> data, Address addr) {
  Packet p;
  p.ASSOC_ID = assocID;
  p.LEN = static_cast<uint16_t>(data.size());
  p.DATA = std::move(data);
  p.ADDR = std::move(addr);
  return p;
}

Response NewResponse(bool ok) {
  Response r;
  r.REP = ok ? RepSucceeded : RepFailed;
  return r;
}

Result<Authenticate> ReadAuthenticateWithHead(CommandHead head, Reader& r) {
  if (Error err = CheckType(head, CommandType::Authenticate)) return err;
  Authenticate a;
  a.head = head;
  if (Error err = r.ReadFull(a.TKN)) return err;
  return a;
}

Result<Connect> ReadConnectWithHead(CommandHead head, Reader& r) {
  if (Error err = CheckType(head, CommandType::Connect)) return err;
  auto addr = ReadAddress(r);
  if (!addr) return addr.error();
  Connect c;
  c.head = head;
  c.ADDR = std::move(*addr);
  return c;
}

Result<Packet> ReadPacketWithHead(CommandHead head, Reader& r) {
  if (Error err = CheckType(head, CommandType::Packet)) return err;
  Packet p;
  p.head = head;
  auto assoc = r.ReadU32();
  if (!assoc) return assoc.error();
  auto len = r.ReadU16();
  if (!len) return len.error();
  auto addr = ReadAddress(r);
  if (!addr) return addr.error();
  p.ASSOC_ID = *assoc;
  p.LEN = *len;
  p.ADDR = std::move(*addr);
  // A truncated message fails before its buffer is made.
  if (r.Remaining() < p.LEN) return Error(make_error_code(NetErrc::unexpected_eof));
  p.DATA.resize(p.LEN);
  if (Error err = r.ReadFull(p.DATA)) return err;
  return p;
}

Result<Dissociate> ReadDissociateWithHead(CommandHead head, Reader& r) {
  if (Error err = CheckType(head, CommandType::Dissociate)) return err;
  auto assoc = r.ReadU32();
  if (!assoc) return assoc.error();
  Dissociate d;
  d.head = head;
  d.ASSOC_ID = *assoc;
  return d;
}

Result<Heartbeat> ReadHeartbeatWithHead(CommandHead head, Reader&) {
  if (Error err = CheckType(head, CommandType::Heartbeat)) return err;
  Heartbeat h;
  h.head = head;
  return h;
}

Result<Response> ReadResponseWithHead(CommandHead head, Reader& r) {
  if (Error err = CheckType(head, CommandType::Response)) return err;
  auto rep = r.ReadByte();
  if (!rep) return rep.error();
  Response out;
  out.head = head;
  out.REP = *rep;
  return out;
}

Result<Connect> ReadConnect(Reader& r) {
  auto head = ReadCommandHead(r);
  if (!head) return head.error();
  return ReadConnectWithHead(*head, r);
}

Result<Packet> ReadPacket(Reader& r) {
  auto head = ReadCommandHead(r);
  if (!head) return head.error();
  return ReadPacketWithHead(*head, r);
}

Result<Response> ReadResponse(Reader& r) {
  auto head = ReadCommandHead(r);
  if (!head) return head.error();
  return ReadResponseWithHead(*head, r);
}

asio::awaitable<Result<Connect>> ReadConnect(net::Conn& c) {
  auto head = co_await ReadCommandHead(c);
  if (!head) co_return head.error();
  if (Error err = CheckType(*head, CommandType::Connect)) co_return err;
  auto addr = co_await ReadAddress(c);
  if (!addr) co_return addr.error();
  Connect out;
  out.head = *head;
  out.ADDR = std::move(*addr);
  co_return out;
}

asio::awaitable<Result<Response>> ReadResponse(net::Conn& c) {
  // Exactly the three bytes: what follows is the relayed stream.
  uint8_t b[3];
  if (auto ec = co_await net::ReadFull(c, b)) co_return Error(ec);
  Reader r(b);
  co_return ReadResponse(r);
}

std::array<uint8_t, 32> GenTKN(std::string_view token) {
  std::array<uint8_t, 32> out{};
  crypto::Blake3Hash(std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()), out);
  return out;
}

}  // namespace veltrane::transport::tuic::v4
