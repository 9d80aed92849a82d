#include "core/constant/enums.h"

#include <array>

namespace veltrane::constant {
namespace {

template <size_t N>
std::string_view Lookup(const std::array<std::string_view, N>& texts, int32_t v, std::string_view fallback) {
  if (v < 0 || static_cast<size_t>(v) >= N) return fallback;
  return texts[static_cast<size_t>(v)];
}

constexpr std::array<std::string_view, 37> kAdapterTexts = {
    "Direct",      "Reject",     "RejectDrop", "Compatible", "Pass",      "PassRule",    "Rematch",
    "Dns",         "Relay",      "Selector",   "Fallback",   "URLTest",   "LoadBalance", "Shadowsocks",
    "ShadowsocksR", "Snell",     "Socks5",     "Http",       "Vmess",     "Vless",       "Trojan",
    "Hysteria",    "Hysteria2",  "WireGuard",  "Tuic",       "Ssh",       "Mieru",       "AnyTLS",
    "Sudoku",      "Masque",     "TrustTunnel", "ShadowQuic", "OpenVPN",  "Tailscale",   "ZeroTier",
    "EasyTier",    "GostRelay",
};

constexpr std::array<std::string_view, 21> kTypeTexts = {
    "HTTP",  "HTTPS", "Socks4",    "Socks5", "ShadowSocks", "Snell",  "Vmess",       "Vless",
    "Redir", "TProxy", "Trojan",   "Tunnel", "Tun",         "Tuic",   "Hysteria2",   "AnyTLS",
    "Mieru", "Sudoku", "TrustTunnel", "ShadowQuic", "Inner",
};

constexpr std::array<std::string_view, 36> kRuleTexts = {
    "Domain",           "DomainSuffix",     "DomainKeyword",       "DomainRegex",         "DomainWildcard",
    "GeoSite",          "GeoIP",            "SrcGeoIP",            "IPASN",               "SrcIPASN",
    "IPCIDR",           "SrcIPCIDR",        "IPSuffix",            "SrcIPSuffix",         "SrcPort",
    "DstPort",          "InPort",           "DSCP",                "InUser",              "InName",
    "InType",           "ProcessName",      "ProcessPath",         "ProcessNameRegex",    "ProcessPathRegex",
    "ProcessNameWildcard", "ProcessPathWildcard", "RematchName",   "RuleSet",             "Network",
    "Uid",              "SubRules",         "Match",               "AND",                 "OR",
    "NOT",
};

constexpr std::array<std::string_view, 3> kNetworkTexts = {"tcp", "udp", "all"};
constexpr std::array<std::string_view, 4> kDNSModeTexts = {"normal", "fake-ip", "redir-host", "hosts"};
constexpr std::array<std::string_view, 5> kDNSPreferTexts = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterModeTexts = {"blacklist", "whitelist", "rule"};
constexpr std::array<std::string_view, 4> kTUNStackTexts = {"gVisor", "System", "Mixed", "Mips"};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The index of the first of the first n entries whose lower-cased text
// equals the lower-cased input, or -1.
template <size_t N>
int FindLower(const std::array<std::string_view, N>& texts, size_t n, std::string_view s) {
  const std::string in = Lower(s);
  for (size_t i = 0; i < n && i < N; ++i) {
    if (Lower(texts[i]) == in) return static_cast<int>(i);
  }
  return -1;
}

const Error& ErrInvalidMode() {
  static const Error e = Error::New("invalid mode");
  return e;
}

}  // namespace

std::string_view String(AdapterType v) { return Lookup(kAdapterTexts, static_cast<int32_t>(v), "Unknown"); }
std::string_view String(Type v) { return Lookup(kTypeTexts, static_cast<int32_t>(v), "Unknown"); }
std::string_view String(RuleType v) { return Lookup(kRuleTexts, static_cast<int32_t>(v), "Unknown"); }
std::string_view String(NetWork v) { return Lookup(kNetworkTexts, static_cast<int32_t>(v), "invalid"); }
std::string_view String(DNSMode v) { return Lookup(kDNSModeTexts, static_cast<int32_t>(v), "unknown"); }
std::string_view String(DNSPrefer v) { return Lookup(kDNSPreferTexts, static_cast<int32_t>(v), "dual"); }
std::string_view String(FilterMode v) { return Lookup(kFilterModeTexts, static_cast<int32_t>(v), "unknown"); }
std::string_view String(TUNStack v) { return Lookup(kTUNStackTexts, static_cast<int32_t>(v), "unknown"); }

Result<Type> ParseType(std::string_view s) {
  // The parsed form is the upper-case text, and only that.
  for (size_t i = 0; i < kTypeTexts.size(); ++i) {
    if (Upper(kTypeTexts[i]) == s) return static_cast<Type>(i);
  }
  return Error::Format("unknown type: {}", s);
}

std::string MarshalJSON(NetWork v) { return fmt::format("\"{}\"", String(v)); }
std::string MarshalJSON(Type v) { return fmt::format("\"{}\"", String(v)); }

std::string MarshalText(DNSMode v) { return std::string(String(v)); }
std::string MarshalText(DNSPrefer v) { return std::string(String(v)); }
std::string MarshalText(FilterMode v) { return std::string(String(v)); }
std::string MarshalText(TUNStack v) { return std::string(String(v)); }

Error UnmarshalText(std::string_view text, DNSMode& out) {
  // "hosts" is only ever set by the tunnel, never configured.
  int i = FindLower(kDNSModeTexts, 3, text);
  if (i < 0) return ErrInvalidMode();
  out = static_cast<DNSMode>(i);
  return {};
}

Error UnmarshalText(std::string_view text, DNSPrefer& out) {
  int i = FindLower(kDNSPreferTexts, kDNSPreferTexts.size(), text);
  out = i < 0 ? DNSPrefer::kDual : static_cast<DNSPrefer>(i);
  return {};
}

Error UnmarshalText(std::string_view text, FilterMode& out) {
  int i = FindLower(kFilterModeTexts, kFilterModeTexts.size(), text);
  if (i < 0) return ErrInvalidMode();
  out = static_cast<FilterMode>(i);
  return {};
}

Error UnmarshalText(std::string_view text, TUNStack& out) {
  static const Error kInvalid = Error::New("invalid tun stack");
  int i = FindLower(kTUNStackTexts, kTUNStackTexts.size(), text);
  if (i < 0) return kInvalid;
  out = static_cast<TUNStack>(i);
  return {};
}

}  // namespace veltrane::constant
