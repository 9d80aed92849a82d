#include "core/listener/sing_tun/options.h"

#include "core/common/structure/number.h"

#include <fmt/format.h>

namespace veltrane::listener::sing_tun {

namespace {

Result<uint32_t> Bound(std::string_view text, int bits, std::string_view which) {
  auto n = structure::ParseUint(text, bits);
  if (!n) return Error::Wrap(which, n.error());
  return static_cast<uint32_t>(*n);
}

Result<tun::Range> ParseRange(std::string_view s, int bits) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return Error::New(fmt::format("missing ':' in range: {}", s));
  if (colon == 0) return Error::New(fmt::format("missing range start: {}", s));
  if (colon == s.size() - 1) return Error::New(fmt::format("missing range end: {}", s));
  auto start = Bound(s.substr(0, colon), bits, "parse range start");
  if (!start) return start.error();
  auto end = Bound(s.substr(colon + 1), bits, "parse range end");
  if (!end) return end.error();
  return tun::Range{*start, *end};
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PrefixList(const std::vector<netip::Prefix>& list) {
  std::vector<std::string> texts;
  for (const auto& p : list) texts.push_back(p.String());
  return fmt::format("[{}]", fmt::join(texts, " "));
}

}  // namespace

Result<std::vector<tun::Range>> ParseRanges(const std::vector<int64_t>& singles, const std::vector<std::string>& texts,
                                            int bits, std::string_view key) {
  std::vector<tun::Range> out;
  for (int64_t v : singles) out.push_back({static_cast<uint32_t>(v), static_cast<uint32_t>(v)});
  for (const std::string& t : texts) {
    auto r = ParseRange(t, bits);
    if (!r) return Error::Wrap(fmt::format("parse {}", key), r.error());
    out.push_back(*r);
  }
  return out;
}

Result<std::vector<uint8_t>> ParseHardwareAddr(std::string_view s) {
  auto bad = [&] { return Error::New(fmt::format("address {}: invalid MAC address", s)); };
  std::vector<uint8_t> out;
  if (s.size() >= 14 && s[4] == '.') {
    // Groups of four hexadecimal digits: 0000.5e00.5301.
    if ((s.size() + 1) % 5 != 0) return bad();
    for (size_t i = 0; i < s.size(); i += 5) {
      if (i + 4 < s.size() && s[i + 4] != '.') return bad();
      for (size_t k = 0; k < 4; k += 2) {
        int hi = Hex(s[i + k]), lo = Hex(s[i + k + 1]);
        if (hi < 0 || lo < 0) return bad();
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
    }
  } else if (s.size() >= 17 && (s[2] == ':' || s[2] == '-')) {
    if ((s.size() + 1) % 3 != 0) return bad();
    for (size_t i = 0; i < s.size(); i += 3) {
      if (i + 2 < s.size() && s[i + 2] != s[2]) return bad();
      int hi = Hex(s[i]), lo = Hex(s[i + 1]);
      if (hi < 0 || lo < 0) return bad();
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
  } else {
    return bad();
  }
  if (out.size() != 6 && out.size() != 8 && out.size() != 20) return bad();
  return out;
}

netip::IPAddr NextAddr(const netip::Prefix& p) {
  std::array<uint8_t, 16> b = p.Addr().As16();
  for (int i = 15; i >= 0 && ++b[static_cast<size_t>(i)] == 0; --i) {
  }
  if (p.Addr().Is4()) return netip::IPAddr::V4(b[12], b[13], b[14], b[15]);
  return netip::IPAddr::V6(b);
}

Result<std::vector<netip::AddrPort>> DnsHijackList(const std::vector<std::string>& entries,
                                                   const std::vector<netip::Prefix>& inet4,
                                                   const std::vector<netip::Prefix>& inet6) {
  std::vector<netip::AddrPort> out;
  for (std::string e : entries) {
    if (auto at = e.find("://"); at != std::string::npos) e = e.substr(at + 3);
    if (auto at = e.find("any"); at != std::string::npos) e.replace(at, 3, "0.0.0.0");
    std::string_view host, port;
    std::string why;
    if (!netip::SplitHostPort(e, host, port, &why)) {
      return Error::New(fmt::format("parse dns-hijack url error: {}", why));
    }
    auto ip = netip::IPAddr::Parse(host);
    if (!ip) return Error::New(fmt::format("parse dns-hijack url error: ParseAddr(\"{}\"): invalid IP address", host));
    auto n = structure::ParseUint(port, 16);
    if (!n || port.empty()) return Error::New(fmt::format("parse dns-hijack url error: invalid port \"{}\"", port));
    out.push_back({*ip, static_cast<uint16_t>(*n)});
  }
  for (const auto* list : {&inet4, &inet6}) {
    for (const netip::Prefix& p : *list) out.push_back({NextAddr(p), 53});
  }
  return out;
}

bool ShouldHijackDns(const std::vector<netip::AddrPort>& list, const netip::AddrPort& dst) {
  for (const netip::AddrPort& e : list) {
    if (e == dst) return true;
    if (e.addr.IsUnspecified() && dst.port == 53) return true;
  }
  return false;
}

std::string DisplayText(const std::string& name, int64_t fd, const std::vector<netip::Prefix>& inet4,
                        const std::vector<netip::Prefix>& inet6, uint32_t mtu, bool autoRoute,
                        constant::TUNStack stack) {
  std::string shown = fd != 0 ? fmt::format("{}(fd={})", name, fd) : name;
  return fmt::format("{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}", shown, PrefixList(inet4),
                     PrefixList(inet6), mtu, autoRoute, false, constant::String(stack));
}

}  // namespace veltrane::listener::sing_tun
