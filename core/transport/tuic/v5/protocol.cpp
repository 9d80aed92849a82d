#include "core/transport/tuic/v5/protocol.h"

#include <algorithm>

namespace veltrane::transport::tuic::v5 {

using common::CheckType;
using common::PutU16;

void Authenticate::WriteTo(std::vector<uint8_t>& out) const {
  head.WriteTo(out);
  out.insert(out.end(), UUID.begin(), UUID.end());
  out.insert(out.end(), TOKEN.begin(), TOKEN.end());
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

Authenticate NewAuthenticate(std::span<const uint8_t, 16> uuid, std::span<const uint8_t, 32> token) {
  Authenticate a;
  std::copy(uuid.begin(), uuid.end(), a.UUID.begin());
  std::copy(token.begin(), token.end(), a.TOKEN.begin());
  return a;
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

Result<Packet> ReadPacket(Reader& r) { return common::ReadCommand<Wire>(r, ReadPacketWithHead); }

}  // namespace veltrane::transport::tuic::v5
