#include "core/listener/sing_tun/options.h"

#include "core/listener/sing_tun/dns_limit.h"

#include <gtest/gtest.h>

namespace veltrane::listener::sing_tun {
namespace {

netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }
netip::AddrPort AP(const char* ip, uint16_t port) { return {*netip::IPAddr::Parse(ip), port}; }

TEST(TunRanges, TextsSinglesAndErrors) {
  struct Case {
    std::string text;
    int bits;
    std::string error;  // "" : parses to want
    tun::Range want;
  };
  const Case cases[] = {
      {"0x10:0x20", 32, "", {16, 32}},
      {"010:0b11", 32, "", {8, 3}},  // a leading 0 is octal; start is not checked against end
      {"1_000:2_000", 32, "", {1000, 2000}},
      {"1000", 32, "parse include_uid_range: missing ':' in range: 1000", {}},
      {":5", 32, "parse include_uid_range: missing range start: :5", {}},
      {"5:", 32, "parse include_uid_range: missing range end: 5:", {}},
      {"x:5", 32, "parse include_uid_range: parse range start: ", {}},
      {"5:4294967296", 32, "parse include_uid_range: parse range end: ", {}},
      // A port bound above 65535 is refused, not cut to 16 bits.
      {"65536:65537", 16, "parse include_uid_range: parse range start: ", {}},
      {"1:65535", 16, "", {1, 65535}},
  };
  for (const Case& c : cases) {
    auto r = ParseRanges({}, {c.text}, c.bits, "include_uid_range");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0], c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
    }
  }
  auto both = ParseRanges({1000, 53}, {"2000:3000"}, 32, "include_uid_range");
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (std::vector<tun::Range>{{1000, 1000}, {53, 53}, {2000, 3000}}));
}

TEST(TunHardwareAddr, Forms) {
  for (const char* good : {"00:00:5e:00:53:01", "00-00-5E-00-53-01", "0000.5e00.5301", "02:00:5e:10:00:00:00:01",
                           "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"}) {
    EXPECT_TRUE(ParseHardwareAddr(good)) << good;
  }
  for (const char* bad : {"", "00:00:5e:00:53", "00:00:5e:00:53:0g", "00:00-5e:00:53:01", "0000.5e00.530",
                          "00:00:5e:00:53:01:02"}) {
    auto r = ParseHardwareAddr(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), std::string("address ") + bad + ": invalid MAC address");
  }
}

TEST(TunDnsHijack, ListAndMatch) {
  auto list = DnsHijackList({"any:53", "tcp://192.0.2.53:53", "[::]:53"}, {P("198.18.0.1/30")},
                            {P("fdfe:dcba:9876::1/126")});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(*list, (std::vector<netip::AddrPort>{AP("0.0.0.0", 53), AP("192.0.2.53", 53), AP("::", 53),
                                                 AP("198.18.0.2", 53), AP("fdfe:dcba:9876::2", 53)}));
  auto noPort = DnsHijackList({"192.0.2.53"}, {}, {});
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().Message(), "parse dns-hijack url error: address 192.0.2.53: missing port in address");
  EXPECT_FALSE(DnsHijackList({"udp://dns.example:53"}, {}, {}));

  struct Case {
    std::vector<netip::AddrPort> list;
    netip::AddrPort dst;
    bool hijack;
  };
  const Case cases[] = {
      {{AP("0.0.0.0", 53)}, AP("192.0.2.1", 53), true},
      {{AP("0.0.0.0", 53)}, AP("2001:db8::1", 53), true},  // either family
      {{AP("0.0.0.0", 53)}, AP("192.0.2.1", 5353), false},
      {{AP("0.0.0.0", 5353)}, AP("192.0.2.53", 5353), false},  // an unspecified entry's own port plays no part
      {{AP("0.0.0.0", 5353)}, AP("192.0.2.53", 53), true},
      {{AP("198.18.0.2", 53)}, AP("198.18.0.2", 53), true},
      {{AP("198.18.0.2", 53)}, AP("198.18.0.3", 53), false},
      {{AP("192.0.2.53", 5353)}, AP("192.0.2.53", 5353), true},
  };
  for (const Case& c : cases) EXPECT_EQ(ShouldHijackDns(c.list, c.dst), c.hijack) << c.dst.String();
}

// A flow that floods takes only its own turns: another flow (another client
// port, or another queried address) is still answered; the cap over all
// flows holds too, and given-back turns are taken again.
TEST(TunDnsHijack, RelayTasksCappedPerFlow) {
  DnsRelayLimit limit(3, 5);
  const netip::AddrPort a = AP("198.18.0.1", 40000), b = AP("198.18.0.1", 40001), dns = AP("192.0.2.53", 53);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Acquire(a, dns)) << i;
  EXPECT_FALSE(limit.Acquire(a, dns));
  EXPECT_TRUE(limit.Acquire(b, dns));
  EXPECT_TRUE(limit.Acquire(a, AP("198.18.0.2", 53)));
  EXPECT_FALSE(limit.Acquire(AP("198.18.0.1", 40002), dns));  // five in flight: all flows wait
  EXPECT_EQ(limit.InFlight(), 5);
  limit.Release(a, dns);
  EXPECT_TRUE(limit.Acquire(a, dns));
  EXPECT_FALSE(limit.Acquire(a, dns));
  for (int i = 0; i < 3; ++i) limit.Release(a, dns);
  limit.Release(b, dns);
  limit.Release(a, AP("198.18.0.2", 53));
  limit.Release(b, dns);  // not held: changes nothing
  EXPECT_EQ(limit.InFlight(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Acquire(b, dns)) << i;
}

TEST(TunDisplayText, Forms) {
  EXPECT_EQ(DisplayText("Orbis", 0, {P("198.18.0.1/30")}, {P("fdfe:dcba:9876::1/126")}, 9000, true,
                        constant::TUNStack::kSystem),
            "Orbis([198.18.0.1/30],[fdfe:dcba:9876::1/126]), mtu: 9000, auto route: true, auto redir: false, "
            "ip stack: System");
  EXPECT_EQ(DisplayText("", 7, {}, {}, 1500, false, constant::TUNStack::kMips),
            "(fd=7)([],[]), mtu: 1500, auto route: false, auto redir: false, ip stack: Mips");
  EXPECT_EQ(NextAddr(P("10.0.0.255/8")).String(), "10.0.1.0");
}

}  // namespace
}  // namespace veltrane::listener::sing_tun
