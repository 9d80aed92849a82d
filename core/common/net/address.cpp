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

Address Address::Custom(std::string network, std::string text, Address raw) {
  Address a(Kind::kCustom, raw.ip_, raw.host_, raw.port_);
  a.custom_ = std::make_shared<const CustomRep>(CustomRep{std::move(network), std::move(text), std::move(raw)});
  return a;
}

const Address& Address::RawAddr() const { return custom_ ? custom_->raw : *this; }

bool Address::IsFqdn() const {
  if (custom_) return custom_->raw.IsFqdn();
  return kind_ == Kind::kSocks && !ip_.IsValid();
}

bool operator==(const Address& a, const Address& b) {
  if (a.kind_ != b.kind_ || a.port_ != b.port_ || a.ip_ != b.ip_ || a.host_ != b.host_) return false;
  if (a.custom_ == b.custom_) return true;
  if (!a.custom_ || !b.custom_) return false;
  return a.custom_->network == b.custom_->network && a.custom_->text == b.custom_->text &&
         a.custom_->raw == b.custom_->raw;
}

std::string_view Address::Network() const {
  switch (kind_) {
    case Kind::kCustom: return custom_->network;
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
    case Kind::kCustom: return custom_->text;
    default: break;
  }
  std::string h = ip_.IsValid() ? ip_.String() : host_;
  return netip::JoinHostPort(h, std::to_string(port_));
}

}  // namespace veltrane::net
