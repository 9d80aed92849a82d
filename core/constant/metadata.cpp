#include "core/constant/metadata.h"

#include "core/constant/version.h"

#include <charconv>
#include <utility>

namespace veltrane::constant {

std::string Chain::String() const {
  if (empty()) return {};
  if (size() == 1) return front();
  return fmt::format("{}[{}]", back(), front());
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (!DstIP.IsValid()) return "<nil>";
  return DstIP.String();
}

std::string Metadata::RemoteAddress() const { return netip::JoinHostPort(String(), std::to_string(DstPort)); }

std::string Metadata::SourceAddress() const {
  return netip::JoinHostPort(SrcIP.String(), std::to_string(SrcPort));
}

std::string Metadata::SourceDetail() const {
  if (Type == constant::Type::kInner) {
    // A relay the engine makes for a client (a fallback) names that client.
    if (SourceValid()) return fmt::format("{}({})", SourceAddress(), EngineName);
    return std::string(EngineName);
  }
  std::string a = SourceAddress();
  if (!Process.empty() && Uid != 0) return fmt::format("{}({}, uid={})", a, Process, Uid);
  if (Uid != 0) return fmt::format("{}(uid={})", a, Uid);
  if (!Process.empty()) return fmt::format("{}({})", a, Process);
  return a;
}

netip::AddrPort Metadata::AddrPort() const { return {DstIP.Unmap(), DstPort}; }

netip::AddrPort Metadata::SourceAddrPort() const { return {SrcIP.Unmap(), SrcPort}; }

std::optional<net::Address> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::kUDP || !DstIP.IsValid()) return std::nullopt;
  return net::Address::UDP({DstIP.Unmap(), DstPort});
}

uint8_t Metadata::AddrType() const {
  if (!Host.empty() || !DstIP.IsValid()) return kAtypDomainName;
  return DstIP.Is4() ? kAtypIPv4 : kAtypIPv6;
}

Error Metadata::SetRemoteAddress(std::string_view hostport) {
  std::string_view host, port;
  std::string err;
  if (!netip::SplitHostPort(hostport, host, port, &err)) return Error::New(std::move(err));

  uint16_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  DstPort = (ec == std::errc() && end == port.data() + port.size()) ? p : 0;

  if (auto ip = netip::IPAddr::Parse(host)) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    Host = std::string(host);
    DstIP = {};
  }
  return {};
}

Error Metadata::SetRemoteAddr(const net::Address& addr) {
  using Kind = net::Address::Kind;
  switch (addr.kind()) {
    case Kind::kNone:
      return {};
    case Kind::kCustom:
      // A labelled address: the real address underneath first.
      if (addr.RawAddr().IsValid() && !SetRemoteAddr(addr.RawAddr())) return {};
      break;
    case Kind::kTCP:
    case Kind::kUDP:
    case Kind::kSocks:
      if (addr.Port() != 0) DstPort = addr.Port();
      if (addr.IP().IsValid()) {
        DstIP = addr.IP().Unmap();
        return {};
      }
      // Only a proxy-protocol destination carries a host text.
      if (addr.kind() == Kind::kSocks) {
        Host = addr.Host();
        return {};
      }
      break;
    case Kind::kUnix:
      break;
  }
  return SetRemoteAddress(addr.String());
}

void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

MetadataPtr Pure(const MetadataPtr& m) {
  if (m && (m->DNSMode == DNSMode::kRedirHost || m->DNSMode == DNSMode::kHosts) && m->DstIP.IsValid()) {
    auto copy = m->Clone();
    copy->Host.clear();
    return copy;
  }
  return m;
}

}  // namespace veltrane::constant
