#include "core/component/easytier/overlay.h"

#include <gtest/gtest.h>

namespace veltrane::easytier {
namespace {

netip::IPAddr IP(const char* s) { return *netip::IPAddr::Parse(s); }

TEST(EasyTierOverlay, Names) {
  EXPECT_EQ(NormalizeDNSName("  Node-A.ET.Net. "), "node-a.et.net");
  EXPECT_EQ(NormalizeDNSName("a.."), "a.");
  EXPECT_EQ(NormalizeZone(""), "et.net");
  EXPECT_EQ(NormalizeZone(" Corp.Example. "), "corp.example");
  EXPECT_EQ(OverlayNames("H", "corp"), (std::vector<std::string>{"h", "h.corp"}));
  EXPECT_EQ(OverlayNames("h.corp.", "corp"), (std::vector<std::string>{"h.corp"}));
  EXPECT_EQ(OverlayNames("corp", "corp"), (std::vector<std::string>{"corp"}));
  EXPECT_TRUE(OverlayNames(" ", "corp").empty());

  EXPECT_TRUE(IsMagicDNS("corp.", "corp"));
  EXPECT_TRUE(IsMagicDNS("a.b.CORP", "corp"));
  EXPECT_FALSE(IsMagicDNS("", "corp"));
  EXPECT_FALSE(IsMagicDNS("notcorp", "corp"));
  EXPECT_FALSE(IsMagicDNS("example.com", "corp"));
}

TEST(EasyTierOverlay, Lookups) {
  const std::vector<Node> nodes = {
      {"", IP("10.0.0.1")},           // no name: never found by name, skipped by PTR
      {"alpha", IP("10.0.0.1")},
      {"alpha", IP("10.0.0.2")},      // the same name later: the first wins
      {"beta.corp", IP("10.0.0.3")},
      {"gamma", IP("fd00::1")},       // not IPv4: skipped
      {"delta", netip::IPAddr()},
  };
  struct HostCase {
    const char* name;
    std::optional<netip::IPAddr> want;
  };
  const std::vector<HostCase> hosts = {
      {"alpha", IP("10.0.0.1")},    {"ALPHA.corp.", IP("10.0.0.1")}, {"beta.corp", IP("10.0.0.3")},
      {"beta", std::nullopt},       {"gamma", std::nullopt},         {"delta", std::nullopt},
      {"", std::nullopt},           {"alpha.other", std::nullopt},
  };
  for (const auto& c : hosts) EXPECT_EQ(LookupOverlayHost(c.name, "corp", nodes), c.want) << c.name;

  EXPECT_EQ(LookupOverlayPTR(IP("10.0.0.1"), "corp", nodes), "alpha.corp.");
  EXPECT_EQ(LookupOverlayPTR(IP("10.0.0.3"), "Corp.", nodes), "beta.corp.");
  EXPECT_EQ(LookupOverlayPTR(IP("10.0.0.9"), "corp", nodes), std::nullopt);
  EXPECT_EQ(LookupOverlayPTR(IP("::ffff:10.0.0.1"), "corp", nodes), std::nullopt);
}

TEST(EasyTierOverlay, ParsePTRIPv4) {
  struct Case {
    const char* name;
    std::optional<netip::IPAddr> want;
  };
  const std::vector<Case> cases = {
      {"1.0.0.10.in-addr.arpa.", IP("10.0.0.1")},
      {"1.0.0.10.IN-ADDR.ARPA", IP("10.0.0.1")},
      {"001.+0.0.10.in-addr.arpa", IP("10.0.0.1")},  // sign and leading zeros as the integer parser takes them
      {"5.1.0.0.10.in-addr.arpa", std::nullopt},
      {"0.0.10.in-addr.arpa", std::nullopt},
      {"1..0.10.in-addr.arpa", std::nullopt},
      {"256.0.0.10.in-addr.arpa", std::nullopt},
      {"-1.0.0.10.in-addr.arpa", std::nullopt},
      {"in-addr.arpa", std::nullopt},
      {"1.0.0.10.ip6.arpa", std::nullopt},
      {"a.0.0.10.in-addr.arpa", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePTRIPv4(c.name), c.want) << c.name;
}

TEST(EasyTierOverlay, ParseNodeIPv4) {
  auto a = ParseNodeIPv4(" 10.126.126.1/24 ");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, IP("10.126.126.1"));
  a = ParseNodeIPv4("::ffff:10.1.2.3");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, IP("10.1.2.3"));
  a = ParseNodeIPv4("fd00::5");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, IP("fd00::5"));
  a = ParseNodeIPv4("   ");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "easytier: empty overlay IPv4 address");
  EXPECT_FALSE(ParseNodeIPv4("10.0.0"));
}

}  // namespace
}  // namespace veltrane::easytier
