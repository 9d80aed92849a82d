#include "core/transport/tuic/common/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace veltrane::transport::tuic::common {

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

Result<uint32_t> Reader::ReadU32() {
  uint8_t b[4];
  if (Error err = ReadFull(b)) return err;
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}

std::string CommandName(uint8_t type, bool hasResponse) {
  switch (type) {
    case 0: return "Authenticate";
    case 1: return "Connect";
    case 2: return "Packet";
    case 3: return "Dissociate";
    case 4: return "Heartbeat";
    case 255:
      if (hasResponse) return "Response";
      break;
    default: break;
  }
  return fmt::format("UnknowCommand: {:#x}", static_cast<unsigned>(type));
}

Error CheckCommandType(uint8_t got, uint8_t want, bool hasResponse) {
  if (got == want) return {};
  return Error::Format("error command type: {}", CommandName(got, hasResponse));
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

void WriteAddress(const Address& a, bool noneHasPort, std::vector<uint8_t>& out) {
  out.push_back(a.TYPE);
  if (a.TYPE == AtypNone && !noneHasPort) return;
  out.insert(out.end(), a.ADDR.begin(), a.ADDR.end());
  PutU16(out, a.PORT);
}

Result<Address> ReadAddress(Reader& r, bool noneHasPort) {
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
    case AtypNone:
      if (!noneHasPort) return out;
      break;
    default: break;
  }
  if (out.TYPE != AtypDomainName)
    if (Error err = r.ReadFull(out.ADDR)) return err;
  auto p = r.ReadU16();
  if (!p) return p.error();
  out.PORT = *p;
  return out;
}

asio::awaitable<Result<Address>> ReadAddress(net::Conn& c, bool noneHasPort) {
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
    case AtypNone: rest = noneHasPort ? 2 : 0; break;
    default: break;
  }
  size_t have = b[0] == AtypDomainName ? 2 : 1;
  b.resize(have + rest);
  if (rest)
    if (auto ec = co_await net::ReadFull(c, std::span(b).subspan(have))) co_return Error(ec);
  Reader r(b);
  co_return ReadAddress(r, noneHasPort);
}

Error ReadHead(Reader& r, uint8_t (&head)[2]) { return r.ReadFull(head); }

asio::awaitable<Error> ReadHead(net::Conn& c, uint8_t (&head)[2]) {
  if (auto ec = co_await net::ReadFull(c, head)) co_return Error(ec);
  co_return Error{};
}

}  // namespace veltrane::transport::tuic::common
