#include "core/common/net/address.h"

#include <charconv>

namespace veltrane::net {

Address Address::ParseSocks(std::string_view hostport) {
  std::string_view host, port;
  if (!netip::SplitHostPort(hostport, host, port)) return {};
  uint16_t p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size()) return {};
  if (auto ip = netip::IPAddr::Parse(host)) return Socks(ip->Unmap(), {}, p);
  return Socks({}, std::string(host), p);
}

std::string_view Address::Network() const {
  switch (kind_) {
    case Kind::kTCP: return "tcp";
    case Kind::kUDP: return "udp";
    case Kind::kUnix: return "unix";
    default: return "";
  }
}

std::string Address::String() const {
  switch (kind_) {
    case Kind::kNone: return "<nil>";
    case Kind::kUnix: return host_;
    default: break;
  }
  std::string h = ip_.IsValid() ? ip_.String() : host_;
  return netip::JoinHostPort(h, std::to_string(port_));
}

}  // namespace veltrane::net
