#include "core/transport/tuic/v5/protocol.h"

#include <fmt/format.h>

#include <algorithm>

namespace veltrane::transport::tuic::v5 {

std::string String(CommandType t) {
  switch (t) {
    case CommandType::Authenticate: return "Authenticate";
    case CommandType::Connect: return "Connect";
    case CommandType::Packet: return "Packet";
    case CommandType::Dissociate: return "Dissociate";
    case CommandType::Heartbeat: return "Heartbeat";
  }
  return fmt::format("UnknowCommand: {:#x}", static_cast<unsigned>(t));
}

Error Reader::ReadFull(std::span<uint8_t> out) {
  if (Remaining() < out.size()) {
    off_ = b_.size();
    return Error(make_error_code(NetErrc::unexpected_eof));
  }
  std::copy_n(b_.begin() + static_cast<long>(off_), out.size(), out.begin());
  off_ += out.size();
  return {};
}

Result<uint8_t> Reader::ReadByte() {
  if (Remaining() < 1) return Error(make_error_code(NetErrc::unexpected_eof));
  return b_[off_++];
}

Result<uint16_t> Reader::ReadU16() {
  uint8_t b[2];
  if (Error err = ReadFull(b)) return err;
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

namespace {

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

Error CheckType(const CommandHead& head, CommandType want) {
  if (head.TYPE == want) return {};
  return Error::Format("error command type: {}", String(head.TYPE));
}

}  // namespace

void Address::WriteTo(std::vector<uint8_t>& out) const {
  out.push_back(TYPE);
  if (TYPE == AtypNone) return;
  out.insert(out.end(), ADDR.begin(), ADDR.end());
  PutU16(out, PORT);
}

std::string Address::String() const {
  if (TYPE == AtypDomainName) {
    std::string_view name;
    if (!ADDR.empty()) name = {reinterpret_cast<const char*>(ADDR.data()) + 1, ADDR.size() - 1};
    if (name.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", name, PORT);
    return fmt::format("{}:{}", name, PORT);
  }
  return netip::AddrPort{UDPAddr().IP(), PORT}.String();
}

net::Address Address::UDPAddr() const {
  if (ADDR.size() == 4) {
    std::array<uint8_t, 4> b;
    std::copy(ADDR.begin(), ADDR.end(), b.begin());
    return net::Address::UDP({netip::IPAddr::V4(b), PORT});
  }
  if (ADDR.size() == 16 && TYPE != AtypDomainName) {
    std::array<uint8_t, 16> b;
    std::copy(ADDR.begin(), ADDR.end(), b.begin());
    return net::Address::UDP({netip::IPAddr::V6(b), PORT});
  }
  return {};
}

socks5::Addr Address::SocksAddr() const {
  uint8_t t = 0;
  switch (TYPE) {
    case AtypDomainName: t = socks5::AtypDomainName; break;
    case AtypIPv4: t = socks5::AtypIPv4; break;
    case AtypIPv6: t = socks5::AtypIPv6; break;
    default: break;
  }
  socks5::Addr out{t};
  out.insert(out.end(), ADDR.begin(), ADDR.end());
  PutU16(out, PORT);
  return out;
}

Result<Address> NewAddressSocks(socks5::AddrView a) {
  auto whole = socks5::SplitAddr(a);
  if (whole.empty() || whole.size() != a.size()) return Error::New("tuic: invalid destination address");
  Address out;
  switch (a[0]) {
    case socks5::AtypDomainName: out.TYPE = AtypDomainName; break;
    case socks5::AtypIPv4: out.TYPE = AtypIPv4; break;
    case socks5::AtypIPv6: out.TYPE = AtypIPv6; break;
    default: return Error::New("tuic: invalid destination address");
  }
  out.ADDR.assign(a.begin() + 1, a.end() - 2);
  out.PORT = static_cast<uint16_t>(a[a.size() - 2] << 8 | a[a.size() - 1]);
  return out;
}

Address NewAddressAddrPort(const netip::AddrPort& ap) {
  Address out;
  netip::IPAddr ip = ap.addr.Unmap();
  if (ip.Is4()) {
    auto b = ip.As4();
    out.TYPE = AtypIPv4;
    out.ADDR.assign(b.begin(), b.end());
  } else {
    auto b = ip.As16();
    out.TYPE = AtypIPv6;
    out.ADDR.assign(b.begin(), b.end());
  }
  out.PORT = ap.port;
  return out;
}

Result<Address> NewAddressNetAddr(const net::Address& a) {
  if (a.IP().IsValid()) return NewAddressAddrPort(a.AddrPort());
  auto s = socks5::ParseAddr(a.String());
  if (s.empty()) return Error::Format("tuic: invalid address {}", a.String());
  return NewAddressSocks(s);
}

Result<Address> ReadAddress(Reader& r) {
  Address out;
  auto t = r.ReadByte();
  if (!t) return t.error();
  out.TYPE = *t;
  switch (out.TYPE) {
    case AtypDomainName: {
      auto l = r.ReadByte();
      if (!l) return l.error();
      out.ADDR.resize(size_t(*l) + 1);
      out.ADDR[0] = *l;
      if (Error err = r.ReadFull(std::span(out.ADDR).subspan(1))) return err;
      break;
    }
    case AtypIPv4: out.ADDR.resize(4); break;
    case AtypIPv6: out.ADDR.resize(16); break;
    case AtypNone: return out;
    default: break;
  }
  if (out.TYPE != AtypDomainName)
    if (Error err = r.ReadFull(out.ADDR)) return err;
  auto p = r.ReadU16();
  if (!p) return p.error();
  out.PORT = *p;
  return out;
}

asio::awaitable<Result<Address>> ReadAddress(net::Conn& c) {
  // Collect exactly the address's bytes, then decode them as one block.
  std::vector<uint8_t> b(2);
  if (auto ec = co_await net::ReadFull(c, std::span(b).first(1))) co_return Error(ec);
  size_t rest = 2;
  switch (b[0]) {
    case AtypDomainName: {
      if (auto ec = co_await net::ReadFull(c, std::span(b).subspan(1, 1))) co_return Error(ec);
      rest = size_t(b[1]) + 2;
      break;
    }
    case AtypIPv4: rest = 4 + 2; break;
    case AtypIPv6: rest = 16 + 2; break;
    case AtypNone: rest = 0; break;
    default: break;
  }
  size_t have = b[0] == AtypDomainName ? 2 : 1;
  b.resize(have + rest);
  if (rest)
    if (auto ec = co_await net::ReadFull(c, std::span(b).subspan(have))) co_return Error(ec);
  Reader r(b);
  co_return ReadAddress(r);
}

void CommandHead::WriteTo(std::vector<uint8_t>& out) const {
  out.push_back(VER);
  out.push_back(static_cast<uint8_t>(TYPE));
}

Result<CommandHead> ReadCommandHead(Reader& r) {
  uint8_t b[2];
  if (Error err = r.ReadFull(b)) return err;
  return CommandHead{b[0], static_cast<CommandType>(b[1])};
}

asio::awaitable<Result<CommandHead>> ReadCommandHead(net::Conn& c) {
  uint8_t b[2];
  if (auto ec = co_await net::ReadFull(c, b)) co_return Error(ec);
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
  head.WriteTo(out);
  PutU16(out, ASSOC_ID);
  PutU16(out, PKT_ID);
  out.push_back(FRAG_TOTAL);
  out.push_back(FRAG_ID);
  PutU16(out, SIZE);
  ADDR.WriteTo(out);
  out.insert(out.end(), DATA.begin(), DATA.end());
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

Result<Packet> ReadPacketWithHead(CommandHead head, Reader& r) {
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
  // A truncated message fails before its buffer is made.
  if (r.Remaining() < p.SIZE) return Error(make_error_code(NetErrc::unexpected_eof));
  p.DATA.resize(p.SIZE);
  if (Error err = r.ReadFull(p.DATA)) return err;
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
