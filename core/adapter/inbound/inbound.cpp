#include "core/adapter/inbound/inbound.h"

#include "core/common/netip/netip.h"

#include <array>

namespace veltrane::adapter::inbound {
namespace {

// The IP and port of a socket address, IPv4-mapped read as IPv4; nothing
// for addresses without an IP (names, Unix paths, none).
std::optional<netip::AddrPort> ReadAddrPort(const net::Address& a) {
  const net::Address& raw = a.RawAddr();
  if (!raw.IP().IsValid()) return std::nullopt;
  return netip::AddrPort{raw.IP().Unmap(), raw.Port()};
}

std::string_view TrimTrailingDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

void StreamAddresses(constant::Metadata& m, const net::Conn& conn) {
  WithSrcAddr(conn.RemoteAddr())(m);
  WithInAddr(conn.LocalAddr())(m);
}

}  // namespace

Addition WithInName(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.InName = name; };
}

Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}

Addition WithSpecialRules(std::string specialRules) {
  return [s = std::move(specialRules)](constant::Metadata& m) { m.SpecialRules = s; };
}

Addition WithSpecialProxy(std::string specialProxy) {
  return [s = std::move(specialProxy)](constant::Metadata& m) { m.SpecialProxy = s; };
}

Addition WithDstAddr(net::Address addr) {
  return [addr = std::move(addr)](constant::Metadata& m) { m.SetRemoteAddr(addr); };
}

Addition WithSrcAddr(net::Address addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    if (auto ap = ReadAddrPort(addr)) {
      m.SrcIP = ap->addr;
      m.SrcPort = ap->port;
    }
  };
}

Addition WithInAddr(net::Address addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    if (auto ap = ReadAddrPort(addr)) {
      m.InIP = ap->addr;
      m.InPort = ap->port;
    }
  };
}

Addition Placeholder() {
  return [](constant::Metadata&) {};
}

void ApplyAdditions(constant::Metadata& metadata, const Additions& additions) {
  for (const auto& a : additions) {
    if (a) a(metadata);
  }
}

void parseSocksAddr(SocksAddr target, constant::Metadata& m) {
  if (target.empty()) return;
  auto port_at = [&](size_t i) -> std::optional<uint16_t> {
    if (target.size() < i + 2) return std::nullopt;
    return static_cast<uint16_t>(target[i] << 8 | target[i + 1]);
  };
  switch (target[0]) {
    case constant::kAtypIPv4: {
      auto port = port_at(5);
      if (!port) return;
      m.DstIP = netip::IPAddr::V4(target[1], target[2], target[3], target[4]);
      m.DstPort = *port;
      return;
    }
    case constant::kAtypIPv6: {
      auto port = port_at(17);
      if (!port) return;
      std::array<uint8_t, 16> b{};
      std::copy(target.begin() + 1, target.begin() + 17, b.begin());
      m.DstIP = netip::IPAddr::V6(b).Unmap();
      m.DstPort = *port;
      return;
    }
    case constant::kAtypDomainName: {
      if (target.size() < 2) return;
      const size_t len = target[1];
      auto port = port_at(2 + len);
      if (!port) return;
      std::string_view name(reinterpret_cast<const char*>(target.data() + 2), len);
      m.Host = std::string(TrimTrailingDots(name));
      m.DstPort = *port;
      return;
    }
    default:
      return;
  }
}

void parseHTTPAddr(std::string_view urlHost, constant::Metadata& m) {
  std::string_view host = urlHost, port;
  std::string_view h, p;
  if (netip::SplitHostPort(urlHost, h, p)) {
    host = h;
    port = p;
  } else if (urlHost.size() >= 2 && urlHost.front() == '[' && urlHost.back() == ']') {
    host = urlHost.substr(1, urlHost.size() - 2);  // a bracketed IPv6 host without a port
  }
  host = TrimTrailingDots(host);
  if (port.empty()) port = "80";
  // A parse failure leaves the destination empty.
  m.SetRemoteAddress(netip::JoinHostPort(host, port));
}

constant::MetadataPtr NewSocket(SocksAddr target, const net::Conn& conn, constant::Type type,
                                const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  parseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::kTCP;
  m->Type = type;
  StreamAddresses(*m, conn);
  ApplyAdditions(*m, additions);
  return m;
}

constant::MetadataPtr NewHTTP(SocksAddr target, const net::Conn& source, const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  parseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::kTCP;
  m->Type = constant::Type::kHTTP;
  m->RawSrcAddr = source.RemoteAddr();
  m->RawDstAddr = source.LocalAddr();
  StreamAddresses(*m, source);
  ApplyAdditions(*m, additions);
  return m;
}

constant::MetadataPtr NewHTTPS(std::string_view urlHost, const net::Conn& conn, const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  parseHTTPAddr(urlHost, *m);
  m->NetWork = constant::NetWork::kTCP;
  m->Type = constant::Type::kHTTPS;
  m->RawSrcAddr = conn.RemoteAddr();
  m->RawDstAddr = conn.LocalAddr();
  StreamAddresses(*m, conn);
  ApplyAdditions(*m, additions);
  return m;
}

constant::MetadataPtr NewPacket(SocksAddr target, const constant::UDPPacket& packet, constant::Type type,
                                const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  parseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::kUDP;
  m->Type = type;
  const net::Address local = packet.LocalAddr();
  m->RawSrcAddr = local;
  if (auto dst = m->UDPAddr()) m->RawDstAddr = *dst;
  WithSrcAddr(local)(*m);
  if (const auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(&packet)) WithInAddr(in->InAddr())(*m);
  ApplyAdditions(*m, additions);
  return m;
}

}  // namespace veltrane::adapter::inbound
