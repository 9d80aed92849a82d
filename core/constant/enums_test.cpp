#include "core/constant/enums.h"

#include "core/constant/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace veltrane::constant {
namespace {

// Every value's text in table order, then the default for the first value
// past the table (and for a negative value).
template <typename E>
void ExpectTexts(const std::vector<std::string>& texts, const std::string& fallback) {
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(String(static_cast<E>(i)), texts[i]) << "value " << i;
  }
  EXPECT_EQ(String(static_cast<E>(texts.size())), fallback);
  EXPECT_EQ(String(static_cast<E>(-1)), fallback);
}

TEST(Enums, AdapterTypeTexts) {
  ExpectTexts<AdapterType>(
      {"Direct",    "Reject",     "RejectDrop",  "Compatible", "Pass",       "PassRule",  "Rematch",     "Dns",
       "Relay",     "Selector",   "Fallback",    "URLTest",    "LoadBalance", "Shadowsocks", "ShadowsocksR",
       "Snell",     "Socks5",     "Http",        "Vmess",      "Vless",      "Trojan",    "Hysteria",    "Hysteria2",
       "WireGuard", "Tuic",       "Ssh",         "Mieru",      "AnyTLS",     "Sudoku",    "Masque",      "TrustTunnel",
       "ShadowQuic", "OpenVPN",   "Tailscale",   "ZeroTier",   "EasyTier",   "GostRelay"},
      "Unknown");
  EXPECT_EQ(String(AdapterType::kGostRelay), "GostRelay");
  EXPECT_EQ(static_cast<int>(AdapterType::kGostRelay), 36);
}

TEST(Enums, TypeTexts) {
  ExpectTexts<Type>({"HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", "Snell", "Vmess", "Vless", "Redir", "TProxy",
                     "Trojan", "Tunnel", "Tun", "Tuic", "Hysteria2", "AnyTLS", "Mieru", "Sudoku", "TrustTunnel",
                     "ShadowQuic", "Inner"},
                    "Unknown");
  EXPECT_EQ(static_cast<int>(Type::kInner), 20);
}

TEST(Enums, RuleTypeTexts) {
  ExpectTexts<RuleType>(
      {"Domain",         "DomainSuffix",     "DomainKeyword",    "DomainRegex",         "DomainWildcard",
       "GeoSite",        "GeoIP",            "SrcGeoIP",         "IPASN",               "SrcIPASN",
       "IPCIDR",         "SrcIPCIDR",        "IPSuffix",         "SrcIPSuffix",         "SrcPort",
       "DstPort",        "InPort",           "DSCP",             "InUser",              "InName",
       "InType",         "ProcessName",      "ProcessPath",      "ProcessNameRegex",    "ProcessPathRegex",
       "ProcessNameWildcard", "ProcessPathWildcard", "RematchName", "RuleSet",          "Network",
       "Uid",            "SubRules",         "Match",            "AND",                 "OR",
       "NOT"},
      "Unknown");
  EXPECT_EQ(static_cast<int>(RuleType::kNOT), 35);
}

TEST(Enums, SmallEnumTexts) {
  ExpectTexts<NetWork>({"tcp", "udp", "all"}, "invalid");
  ExpectTexts<DNSMode>({"normal", "fake-ip", "redir-host", "hosts"}, "unknown");
  ExpectTexts<DNSPrefer>({"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"}, "dual");
  EXPECT_EQ(String(static_cast<DNSPrefer>(9)), "dual");
  ExpectTexts<FilterMode>({"blacklist", "whitelist", "rule"}, "unknown");
  ExpectTexts<TUNStack>({"gVisor", "System", "Mixed", "Mips"}, "unknown");
}

TEST(Enums, MarshalForms) {
  EXPECT_EQ(MarshalJSON(NetWork::kUDP), "\"udp\"");
  EXPECT_EQ(MarshalJSON(static_cast<NetWork>(3)), "\"invalid\"");
  EXPECT_EQ(MarshalJSON(Type::kSocks5), "\"Socks5\"");
  EXPECT_EQ(MarshalText(DNSMode::kRedirHost), "redir-host");
  EXPECT_EQ(MarshalText(DNSPrefer::kIPv6Prefer), "ipv6-prefer");
  EXPECT_EQ(MarshalText(FilterMode::kWhitelist), "whitelist");
  // Written with capitals although the parser takes any case.
  EXPECT_EQ(MarshalText(TUNStack::kGvisor), "gVisor");
  EXPECT_EQ(fmt::format("{} {}", NetWork::kTCP, TUNStack::kMixed), "tcp Mixed");
}

TEST(Enums, ParseType) {
  const std::vector<std::string> texts = {"HTTP",   "HTTPS",  "SOCKS4",      "SOCKS5",     "SHADOWSOCKS", "SNELL",
                                          "VMESS",  "VLESS",  "REDIR",       "TPROXY",     "TROJAN",      "TUNNEL",
                                          "TUN",    "TUIC",   "HYSTERIA2",   "ANYTLS",     "MIERU",       "SUDOKU",
                                          "TRUSTTUNNEL", "SHADOWQUIC", "INNER"};
  for (size_t i = 0; i < texts.size(); ++i) {
    auto t = ParseType(texts[i]);
    ASSERT_TRUE(t.ok()) << texts[i];
    EXPECT_EQ(static_cast<size_t>(*t), i) << texts[i];
  }
  // The mixed-case texts String writes are not accepted.
  for (const char* bad : {"Socks5", "socks5", "Tun", "", "SOCKS5 ", "UNKNOWN"}) {
    auto t = ParseType(bad);
    ASSERT_FALSE(t.ok()) << bad;
    EXPECT_EQ(t.error().Message(), std::string("unknown type: ") + bad);
  }
}

TEST(Enums, UnmarshalDNSModeAndFilterMode) {
  struct Case {
    std::string in;
    int want;  // -1: refused
  };
  for (const Case& c : std::vector<Case>{{"normal", 0},
                                         {"fake-ip", 1},
                                         {"FAKE-IP", 1},
                                         {"Redir-Host", 2},
                                         {"hosts", -1},
                                         {"", -1},
                                         {"fakeip", -1}}) {
    DNSMode m = DNSMode::kHosts;
    Error e = UnmarshalText(c.in, m);
    if (c.want < 0) {
      EXPECT_EQ(e.Message(), "invalid mode") << c.in;
      EXPECT_EQ(m, DNSMode::kHosts) << "left unchanged: " << c.in;
    } else {
      EXPECT_TRUE(e.ok()) << c.in;
      EXPECT_EQ(static_cast<int>(m), c.want) << c.in;
    }
  }
  for (const Case& c : std::vector<Case>{{"blacklist", 0}, {"WhiteList", 1}, {"RULE", 2}, {"black", -1}, {"", -1}}) {
    FilterMode m = FilterMode::kRule;
    Error e = UnmarshalText(c.in, m);
    if (c.want < 0) {
      EXPECT_EQ(e.Message(), "invalid mode") << c.in;
      EXPECT_EQ(m, FilterMode::kRule) << c.in;
    } else {
      EXPECT_TRUE(e.ok()) << c.in;
      EXPECT_EQ(static_cast<int>(m), c.want) << c.in;
    }
  }
}

TEST(Enums, UnmarshalDNSPreferNeverFails) {
  struct Case {
    std::string in;
    DNSPrefer want;
  };
  for (const Case& c : std::vector<Case>{{"dual", DNSPrefer::kDual},
                                         {"IPv4", DNSPrefer::kIPv4},
                                         {"ipv6", DNSPrefer::kIPv6},
                                         {"ipv4-prefer", DNSPrefer::kIPv4Prefer},
                                         {"IPV6-PREFER", DNSPrefer::kIPv6Prefer},
                                         {"", DNSPrefer::kDual},
                                         {"ipv5", DNSPrefer::kDual}}) {
    DNSPrefer p = DNSPrefer::kIPv6;
    EXPECT_TRUE(UnmarshalText(c.in, p).ok()) << c.in;
    EXPECT_EQ(p, c.want) << c.in;
  }
}

TEST(Enums, UnmarshalTUNStack) {
  struct Case {
    std::string in;
    int want;
  };
  for (const Case& c : std::vector<Case>{{"gvisor", 0}, {"gVisor", 0}, {"SYSTEM", 1}, {"mixed", 2}, {"Mips", 3},
                                         {"lwip", -1}, {"", -1}}) {
    TUNStack s = TUNStack::kMixed;
    Error e = UnmarshalText(c.in, s);
    if (c.want < 0) {
      EXPECT_EQ(e.Message(), "invalid tun stack") << c.in;
      EXPECT_EQ(s, TUNStack::kMixed) << c.in;
    } else {
      EXPECT_TRUE(e.ok()) << c.in;
      EXPECT_EQ(static_cast<int>(s), c.want) << c.in;
    }
  }
  // MarshalText and UnmarshalText round-trip every stack.
  for (int i = 0; i < 4; ++i) {
    TUNStack s = TUNStack::kGvisor;
    ASSERT_TRUE(UnmarshalText(MarshalText(static_cast<TUNStack>(i)), s).ok());
    EXPECT_EQ(static_cast<int>(s), i);
  }
}

TEST(BuildIdentity, VersionNameAndBuildTime) {
  EXPECT_EQ(EngineName, "veltrane-core");
  EXPECT_EQ(EngineVersion, "v1.1.4");
  // date(1) in UTC: the day of the month padded with a space.
  const std::regex form(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} UTC [0-9]{4})");
  EXPECT_TRUE(std::regex_match(std::string(EngineBuildTime), form)) << EngineBuildTime;
}

}  // namespace
}  // namespace veltrane::constant
