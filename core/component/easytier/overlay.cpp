#include "core/component/easytier/overlay.h"

#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace veltrane::easytier {

namespace {

bool UnderZone(std::string_view n, std::string_view z) {
  if (n == z) return true;
  return n.size() > z.size() + 1 && n.substr(n.size() - z.size()) == z && n[n.size() - z.size() - 1] == '.';
}

// A decimal label as strconv.Atoi reads it: an optional sign, then digits.
std::optional<long> ParseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace

std::string NormalizeDNSName(std::string_view name) {
  std::string_view n = utils::TrimSpace(name);
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  std::string out(n);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string NormalizeZone(std::string_view zone) {
  std::string z = NormalizeDNSName(zone);
  if (z.empty()) z = NormalizeDNSName(kDefaultOverlayZone);
  return z;
}

std::vector<std::string> OverlayNames(std::string_view hostname, std::string_view zone) {
  std::string h = NormalizeDNSName(hostname);
  if (h.empty()) return {};
  std::string z = NormalizeDNSName(zone);
  if (UnderZone(h, z)) return {h};
  std::string q = h + "." + z;
  return {std::move(h), std::move(q)};
}

bool IsMagicDNS(std::string_view name, std::string_view zone) {
  std::string n = NormalizeDNSName(name);
  if (n.empty()) return false;
  return UnderZone(n, NormalizeDNSName(zone));
}

std::optional<netip::IPAddr> LookupOverlayHost(std::string_view name, std::string_view zone,
                                               const std::vector<Node>& nodes) {
  std::string n = NormalizeDNSName(name);
  if (n.empty()) return std::nullopt;
  for (const auto& node : nodes) {
    if (!node.IPv4.Is4()) continue;
    for (const auto& candidate : OverlayNames(node.Hostname, zone)) {
      if (candidate == n) return node.IPv4;
    }
  }
  return std::nullopt;
}

std::optional<std::string> LookupOverlayPTR(const netip::IPAddr& addr, std::string_view zone,
                                            const std::vector<Node>& nodes) {
  if (!addr.Is4()) return std::nullopt;
  std::string z = NormalizeDNSName(zone);
  for (const auto& node : nodes) {
    if (!(node.IPv4 == addr)) continue;
    auto names = OverlayNames(node.Hostname, z);
    if (!names.empty()) return names.back() + ".";
  }
  return std::nullopt;
}

Result<netip::IPAddr> ParseNodeIPv4(std::string_view text) {
  std::string_view t = utils::TrimSpace(text);
  if (t.empty()) return Error::New("easytier: empty overlay IPv4 address");
  netip::IPAddr a;
  if (auto p = netip::Prefix::Parse(t); p && p->IsValid()) {
    a = p->Addr();
  } else if (auto ip = netip::IPAddr::Parse(t)) {
    a = *ip;
  } else {
    return Error::Format("ParseAddr({}): unable to parse IP", textfmt::Quote(t));
  }
  if (a.Is4In6()) a = a.Unmap();
  return a;
}

std::optional<netip::IPAddr> ParsePTRIPv4(std::string_view name) {
  static constexpr std::string_view kSuffix = ".in-addr.arpa";
  std::string n = NormalizeDNSName(name);
  if (n.size() <= 12 || n.substr(n.size() - kSuffix.size()) != kSuffix) return std::nullopt;
  std::string_view rest = std::string_view(n).substr(0, n.size() - kSuffix.size());
  std::array<uint8_t, 4> b{};
  int count = 0;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (count == 4) return std::nullopt;
    auto v = ParseDecimal(label);
    if (!v || *v < 0 || *v > 255) return std::nullopt;
    b[3 - count] = uint8_t(*v);
    ++count;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (count != 4) return std::nullopt;
  return netip::IPAddr::V4(b);
}

}  // namespace veltrane::easytier
