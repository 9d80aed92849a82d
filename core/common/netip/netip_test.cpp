#include "core/common/netip/netip.h"

#include <gtest/gtest.h>

namespace veltrane::netip {
namespace {

TEST(IPAddr, ParseAndPrint) {
  struct Case { std::string in; std::string out;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"10.100.105.250", "10.100.105.250"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.168.0.90", "192.168.0.90"},
      {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::", "::"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::102:304", "::102:304"},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::Parse(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.out);
  }
  for (const char* bad : {"", "1.2.3", "1.02.3.4", "256.1.1.1", "1.2.3.4%eth0", "::1%", "x", "1::2::3"}) {
    EXPECT_FALSE(IPAddr::Parse(bad)) << bad;
  }
}

TEST(IPAddr, UnsetIsDistinct) {
  IPAddr unset;
  EXPECT_FALSE(unset.IsValid());
  EXPECT_NE(unset, *IPAddr::Parse("0.0.0.0"));
  EXPECT_NE(unset, *IPAddr::Parse("::"));
  EXPECT_EQ(unset.String(), "invalid IP");
}

TEST(IPAddr, UnmapGivesFourBytes) {
  auto m = *IPAddr::Parse("::ffff:10.0.0.1");
  EXPECT_TRUE(m.Is6());
  EXPECT_TRUE(m.Is4In6());
  auto u = m.Unmap();
  EXPECT_TRUE(u.Is4());
  EXPECT_EQ(u, IPAddr::V4(10, 0, 0, 1));
  EXPECT_EQ(u.size(), 4u);
}

TEST(IPAddr, Classes) {
  EXPECT_TRUE(IPAddr::Parse("127.0.0.1")->IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("192.168.1.1")->IsPrivate());
  EXPECT_TRUE(IPAddr::Parse("fd00::1")->IsPrivate());
  EXPECT_TRUE(IPAddr::Parse("fe80::1")->IsLinkLocalUnicast());
  EXPECT_TRUE(IPAddr::Parse("8.8.8.8")->IsGlobalUnicast());
  EXPECT_FALSE(IPAddr::Parse("255.255.255.255")->IsGlobalUnicast());
}

TEST(Prefix, ContainsAndMask) {
  auto p = *Prefix::Parse("10.1.2.3/8");
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p.Contains(*IPAddr::Parse("10.200.0.1")));
  EXPECT_FALSE(p.Contains(*IPAddr::Parse("11.0.0.1")));
  EXPECT_FALSE(p.Contains(*IPAddr::Parse("::ffff:10.0.0.1"))) << "families differ";
  auto q = *Prefix::Parse("2001:db8::/33");
  EXPECT_TRUE(q.Contains(*IPAddr::Parse("2001:db8:7fff::1")));
  EXPECT_FALSE(q.Contains(*IPAddr::Parse("2001:db8:8000::1")));
  EXPECT_FALSE(Prefix::Parse("1.2.3.4/33"));
  EXPECT_FALSE(Prefix::Parse("1.2.3.4/08"));
}

TEST(SplitHostPort, Forms) {
  std::string_view h, p;
  ASSERT_TRUE(SplitHostPort("[::1]:80", h, p));
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "80");
  ASSERT_TRUE(SplitHostPort("example.com:", h, p));
  EXPECT_EQ(h, "example.com");
  EXPECT_EQ(p, "");
  ASSERT_TRUE(SplitHostPort(":53", h, p));
  EXPECT_EQ(h, "");
  std::string err;
  EXPECT_FALSE(SplitHostPort("example.com", h, p, &err));
  EXPECT_EQ(err, "address example.com: missing port in address");
  EXPECT_FALSE(SplitHostPort("::1:80", h, p, &err));
  EXPECT_EQ(err, "address ::1:80: too many colons in address");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "7890"), "127.0.0.1:7890");
  EXPECT_EQ(JoinHostPort("example.com", ""), "example.com:");
}

}  // namespace
}  // namespace veltrane::netip
