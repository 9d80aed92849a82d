#include "core/common/netip/netip.h"

#include <arpa/inet.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <cstring>

namespace veltrane::netip {

IPAddr IPAddr::V4(std::array<uint8_t, 4> b) {
  IPAddr a;
  a.family_ = 4;
  a.bytes_[10] = 0xff;
  a.bytes_[11] = 0xff;
  std::memcpy(a.bytes_.data() + 12, b.data(), 4);
  return a;
}

IPAddr IPAddr::V6(std::array<uint8_t, 16> b, std::string zone) {
  IPAddr a;
  a.family_ = 6;
  a.bytes_ = b;
  a.zone_ = std::move(zone);
  return a;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view s) {
  if (s.empty() || s.size() > 128) return std::nullopt;
  std::string zone;
  std::string_view body = s;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    body = s.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  char buf[64];
  if (body.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, body.data(), body.size());
  buf[body.size()] = 0;
  if (body.find(':') == std::string_view::npos) {
    if (!zone.empty()) return std::nullopt;
    std::array<uint8_t, 4> b4{};
    if (inet_pton(AF_INET, buf, b4.data()) != 1) return std::nullopt;
    return V4(b4);
  }
  std::array<uint8_t, 16> b6{};
  if (inet_pton(AF_INET6, buf, b6.data()) != 1) return std::nullopt;
  return V6(b6, std::move(zone));
}

IPAddr IPAddr::FromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return V4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  std::string zone;
  if (v6.scope_id() != 0) zone = std::to_string(v6.scope_id());
  return V6(v6.to_bytes(), std::move(zone));
}

boost::asio::ip::address IPAddr::ToAsio() const {
  if (family_ == 4) return boost::asio::ip::address_v4(As4());
  if (family_ == 6) {
    unsigned long scope = 0;
    if (!zone_.empty()) {
      char* end = nullptr;
      scope = std::strtoul(zone_.c_str(), &end, 10);
      if (end == nullptr || *end != 0) scope = if_nametoindex(zone_.c_str());
    }
    return boost::asio::ip::address_v6(bytes_, static_cast<unsigned>(scope));
  }
  return {};
}

bool IPAddr::Is4In6() const {
  if (family_ != 6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IPAddr IPAddr::WithZone(std::string zone) const {
  if (family_ != 6) return *this;
  IPAddr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

std::array<uint8_t, 4> IPAddr::As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

std::array<uint8_t, 16> IPAddr::As16() const { return bytes_; }

bool IPAddr::IsUnspecified() const {
  if (family_ == 4) return As4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  if (family_ == 6) return bytes_ == std::array<uint8_t, 16>{};
  return false;
}

bool IPAddr::IsLoopback() const {
  if (family_ == 4) return bytes_[12] == 127;
  if (family_ == 6) {
    std::array<uint8_t, 16> one{};
    one[15] = 1;
    return bytes_ == one;
  }
  return false;
}

bool IPAddr::IsMulticast() const {
  if (family_ == 4) return (bytes_[12] & 0xf0) == 0xe0;
  if (family_ == 6) return bytes_[0] == 0xff;
  return false;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (family_ == 4) return bytes_[12] == 169 && bytes_[13] == 254;
  if (family_ == 6) return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
  return false;
}

bool IPAddr::IsLinkLocalMulticast() const {
  if (family_ == 4) return bytes_[12] == 224 && bytes_[13] == 0 && bytes_[14] == 0;
  if (family_ == 6) return bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
  return false;
}

bool IPAddr::IsPrivate() const {
  if (family_ == 4) {
    uint8_t a = bytes_[12], b = bytes_[13];
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  if (family_ == 6) return (bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool IPAddr::IsGlobalUnicast() const {
  if (family_ == 0) return false;
  if (family_ == 4 && As4() == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

namespace {

// Dotted quad of b[0..3]; written by hand, as addresses are formatted a few
// times for every connection and fmt parses its format string each time.
void AppendQuad(std::string& out, const uint8_t* b) {
  char buf[15];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    const unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

}  // namespace

std::string IPAddr::String() const {
  if (family_ == 0) return "invalid IP";
  if (family_ == 4) {
    std::string out;
    AppendQuad(out, &bytes_[12]);
    return out;
  }
  std::string out;
  if (Is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  } else {
    uint16_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
    // The longest run of two or more zero groups becomes "::" (the first one on a tie).
    int best = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (w[i] != 0) { ++i; continue; }
      int j = i;
      while (j < 8 && w[j] == 0) ++j;
      if (j - i > bestLen && j - i >= 2) { best = i; bestLen = j - i; }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        i += bestLen - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", w[i]);
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b) {
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

std::string AddrPort::String() const {
  if (!addr.IsValid()) return "invalid AddrPort";
  if (addr.Is6()) return fmt::format("[{}]:{}", addr.String(), port);
  return fmt::format("{}:{}", addr.String(), port);
}

std::optional<Prefix> Prefix::Parse(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IPAddr::Parse(s.substr(0, slash));
  if (!ip || !ip->Zone().empty()) return std::nullopt;
  auto bits_text = s.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > ip->BitLen()) return std::nullopt;
  return Prefix(*ip, bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  auto b = addr_.As16();
  int base = addr_.Is4() ? 96 : 0;
  int keep = base + bits_;
  for (int i = 0; i < 128; ++i) {
    if (i >= keep) b[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  }
  if (addr_.Is4()) return Prefix(IPAddr::V4({b[12], b[13], b[14], b[15]}), bits_);
  return Prefix(IPAddr::V6(b), bits_);
}

bool Prefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.Is4() != addr_.Is4()) return false;
  auto x = ip.As16();
  auto y = addr_.As16();
  int base = addr_.Is4() ? 96 : 0;
  int n = base + bits_;
  int full = n / 8;
  if (std::memcmp(x.data(), y.data(), full) != 0) return false;
  if (n % 8 == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff00u >> (n % 8));
  return (x[full] & mask) == (y[full] & mask);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

bool SplitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port,
                   std::string* err) {
  auto fail = [&](const char* why) {
    if (err) *err = fmt::format("address {}: {}", hostport, why);
    return false;
  };
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return fail("unexpected '[' in address");
    }
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  port = hostport.substr(colon + 1);
  if (port.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (port.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

}  // namespace veltrane::netip
