#include "core/transport/tuic/v5/protocol.h"

#include <algorithm>

namespace veltrane::transport::tuic::v5 {

std::string String(CommandType t) { return common::CommandName(static_cast<uint8_t>(t), false); }

namespace {

using common::PutU16;

Error CheckType(const CommandHead& head, CommandType want) {
  return common::CheckCommandType(static_cast<uint8_t>(head.TYPE), static_cast<uint8_t>(want), false);
}

}  // namespace

Result<Address> ReadAddress(Reader& r) {
  auto a = common::ReadAddress(r, false);
  if (!a) return a.error();
  return Address(std::move(*a));
}

asio::awaitable<Result<Address>> ReadAddress(net::Conn& c) {
  auto a = co_await common::ReadAddress(c, false);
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
  out.insert(out.end(), UUID.begin(), UUID.end());
  out.insert(out.end(), TOKEN.begin(), TOKEN.end());
}

void Connect::WriteTo(std::vector<uint8_t>& out) const {
  head.WriteTo(out);
  ADDR.WriteTo(out);
}

void Packet::WriteTo(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + BytesLen());
  head.WriteTo(out);
  PutU16(out, ASSOC_ID);
  PutU16(out, PKT_ID);
  out.push_back(FRAG_TOTAL);
  out.push_back(FRAG_ID);
  PutU16(out, SIZE);
  ADDR.WriteTo(out);
  out.insert(out.end(), DATA.begin(), DATA.end());
}

void AppendPacket(std::vector<uint8_t>& out, uint16_t assoc, uint16_t pkt, uint8_t total, uint8_t id,
                  const Address& addr, std::span<const uint8_t> data) {
  out.reserve(out.size() + 10 + addr.BytesLen() + data.size());
  CommandHead{VER, CommandType::Packet}.WriteTo(out);
  PutU16(out, assoc);
  PutU16(out, pkt);
  out.push_back(total);
  out.push_back(id);
  PutU16(out, static_cast<uint16_t>(data.size()));
  addr.WriteTo(out);
  out.insert(out.end(), data.begin(), data.end());
}

void Dissociate::WriteTo(std::vector<uint8_t>& out) const {
  head.WriteTo(out);
  PutU16(out, ASSOC_ID);
}

Authenticate NewAuthenticate(std::span<const uint8_t, 16> uuid, std::span<const uint8_t, 32> token) {
  Authenticate a;
  std::copy(uuid.begin(), uuid.end(), a.UUID.begin());
  std::copy(token.begin(), token.end(), a.TOKEN.begin());
  return a;
}

Connect NewConnect(Address addr) {
  Connect c;
  c.ADDR = std::move(addr);
  return c;
}

Packet NewPacket(uint16_t assocID, uint16_t pktID, uint8_t fragTotal, uint8_t fragID, std::vector<uint8_t> data,
                 Address addr) {
  Packet p;
  p.ASSOC_ID = assocID;
  p.PKT_ID = pktID;
  p.FRAG_TOTAL = fragTotal;
  p.FRAG_ID = fragID;
  p.SIZE = static_cast<uint16_t>(data.size());
  p.DATA = std::move(data);
  p.ADDR = std::move(addr);
  return p;
}

Result<Authenticate> ReadAuthenticateWithHead(CommandHead head, Reader& r) {
  if (Error err = CheckType(head, CommandType::Authenticate)) return err;
  Authenticate a;
  a.head = head;
  if (Error err = r.ReadFull(a.UUID)) return err;
  if (Error err = r.ReadFull(a.TOKEN)) return err;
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

namespace {

// Everything of a Packet up to its payload.
Result<Packet> ReadPacketHeader(CommandHead head, Reader& r) {
  if (Error err = CheckType(head, CommandType::Packet)) return err;
  Packet p;
  p.head = head;
  auto assoc = r.ReadU16();
  if (!assoc) return assoc.error();
  auto pkt = r.ReadU16();
  if (!pkt) return pkt.error();
  auto total = r.ReadByte();
  if (!total) return total.error();
  auto id = r.ReadByte();
  if (!id) return id.error();
  auto size = r.ReadU16();
  if (!size) return size.error();
  auto addr = ReadAddress(r);
  if (!addr) return addr.error();
  p.ASSOC_ID = *assoc;
  p.PKT_ID = *pkt;
  p.FRAG_TOTAL = *total;
  p.FRAG_ID = *id;
  p.SIZE = *size;
  p.ADDR = std::move(*addr);
  return p;
}

}  // namespace

Result<Packet> ReadPacketWithHead(CommandHead head, Reader& r) {
  auto hdr = ReadPacketHeader(head, r);
  if (!hdr) return hdr.error();
  Packet p = std::move(*hdr);
  // A truncated message fails before its buffer is made.
  if (r.Remaining() < p.SIZE) return Error(make_error_code(NetErrc::unexpected_eof));
  p.DATA.resize(p.SIZE);
  if (Error err = r.ReadFull(p.DATA)) return err;
  return p;
}

Result<Packet> ReadPacketFromDatagram(std::vector<uint8_t> d) {
  Reader r(d);
  auto head = ReadCommandHead(r);
  if (!head) return head.error();
  // The header alone: its payload, of SIZE 0, is taken from d below.
  const size_t total = d.size();
  auto hdr = ReadPacketHeader(*head, r);
  if (!hdr) return hdr.error();
  const size_t at = total - r.Remaining();
  if (r.Remaining() < hdr->SIZE) return Error(make_error_code(NetErrc::unexpected_eof));
  Packet p = std::move(*hdr);
  d.erase(d.begin(), d.begin() + static_cast<long>(at));
  d.resize(p.SIZE);
  p.DATA = std::move(d);
  return p;
}

Result<Dissociate> ReadDissociateWithHead(CommandHead head, Reader& r) {
  if (Error err = CheckType(head, CommandType::Dissociate)) return err;
  auto assoc = r.ReadU16();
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

}  // namespace veltrane::transport::tuic::v5
