#include "core/transport/tuic/v4/protocol.h"

#include "core/common/crypto/blake3.h"

#include <algorithm>

namespace veltrane::transport::tuic::v4 {

using common::CheckType;
using common::PutU16;
using common::PutU32;

void Authenticate::WriteTo(std::vector<uint8_t>& out) const {
  head.WriteTo(out);
  out.insert(out.end(), TKN.begin(), TKN.end());
}

void Packet::WriteTo(std::vector<uint8_t>& out) const {
  head.WriteTo(out);
  PutU32(out, ASSOC_ID);
  PutU16(out, LEN);
  ADDR.WriteTo(out);
  out.insert(out.end(), DATA.begin(), DATA.end());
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

namespace {

// Everything but the payload, whose LEN bytes follow in r.
Result<Packet> ReadPacketHeader(CommandHead head, Reader& r) {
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
  return p;
}

}  // namespace

Result<Packet> ReadPacketWithHead(CommandHead head, Reader& r) {
  auto p = ReadPacketHeader(head, r);
  if (!p) return p;
  p->DATA.resize(p->LEN);
  if (Error err = r.ReadFull(p->DATA)) return err;
  return p;
}

Result<Packet> ReadPacketFromDatagram(std::vector<uint8_t> d) {
  Reader r(d);
  auto head = common::ReadCommandHeadT<Wire>(r);
  if (!head) return head.error();
  const size_t total = d.size();
  auto p = ReadPacketHeader(*head, r);
  if (!p) return p;
  // The payload stays in d's buffer.
  d.erase(d.begin(), d.begin() + static_cast<long>(total - r.Remaining()));
  d.resize(p->LEN);
  p->DATA = std::move(d);
  return p;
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

Result<Packet> ReadPacket(Reader& r) { return common::ReadCommand<Wire>(r, ReadPacketWithHead); }

Result<Response> ReadResponse(Reader& r) { return common::ReadCommand<Wire>(r, ReadResponseWithHead); }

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
