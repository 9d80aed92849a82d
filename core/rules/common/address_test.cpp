#include "core/rules/common/ip.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veltrane::rules::common {
namespace {

netip::IPAddr IP(std::string_view s) {
  auto ip = netip::IPAddr::Parse(s);
  EXPECT_TRUE(ip) << s;
  return ip ? *ip : netip::IPAddr{};
}

// A connection record with a resolver stub that fills DstIP from a fixed
// answer and counts its calls.
struct Conn {
  constant::Metadata m;
  std::optional<netip::IPAddr> answer;
  int resolves = 0;
  constant::RuleMatchHelper helper;

  Conn() {
    helper.ResolveIP = [this] {
      ++resolves;
      if (!m.DstIP.IsValid() && answer) m.DstIP = *answer;
    };
  }
};

struct CidrCase {
  std::string prefix;
  bool src, noResolve;
  std::string srcIP, dstIP;  // empty: unset
  bool want;
};

class CidrRules : public ::testing::TestWithParam<CidrCase> {};

TEST_P(CidrRules, TestTheChosenAddress) {
  const CidrCase& c = GetParam();
  auto rule = NewIPCIDR(c.prefix, "P", {WithIPCIDRSourceIP(c.src), WithIPCIDRNoResolve(c.noResolve)});
  ASSERT_TRUE(rule) << rule.error().Message();
  Conn conn;
  if (!c.srcIP.empty()) conn.m.SrcIP = IP(c.srcIP);
  if (!c.dstIP.empty()) conn.m.DstIP = IP(c.dstIP);
  EXPECT_EQ((*rule)->Match(conn.m, conn.helper).Matched, c.want) << c.prefix << " src=" << c.srcIP << " dst=" << c.dstIP;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CidrRules,
    ::testing::Values(CidrCase{"10.0.0.0/8", false, true, "", "10.1.2.3", true},
                      CidrCase{"10.0.0.0/8", false, true, "", "11.0.0.1", false},
                      // Host bits in the payload are ignored for matching.
                      CidrCase{"10.1.2.3/8", false, true, "", "10.200.0.1", true},
                      CidrCase{"192.168.0.0/16", false, true, "", "::ffff:192.168.1.1", false},
                      CidrCase{"::ffff:192.168.0.0/112", false, true, "", "192.168.1.1", false},
                      CidrCase{"2001:db8::/32", false, true, "", "2001:db8::1", true},
                      CidrCase{"2001:db8::/32", false, true, "", "10.0.0.1", false},
                      // Zones do not take part.
                      CidrCase{"fe80::/10", false, true, "", "fe80::1%eth0", true},
                      CidrCase{"0.0.0.0/0", false, true, "", "1.2.3.4", true},
                      CidrCase{"0.0.0.0/0", false, true, "", "", false},
                      CidrCase{"10.0.0.0/8", true, true, "10.0.0.1", "192.0.2.1", true},
                      CidrCase{"10.0.0.0/8", true, true, "192.0.2.1", "10.0.0.1", false}));

TEST(CidrRules, ResolvesOnlyWithoutNoResolveAndSource) {
  struct Case {
    bool src, noResolve;
    int resolves;
    bool want;
  };
  for (Case c : {Case{false, false, 1, true}, Case{false, true, 0, false}, Case{true, true, 0, false},
                 Case{true, false, 0, false}}) {
    auto rule = NewIPCIDR("10.0.0.0/8", "P", {WithIPCIDRSourceIP(c.src), WithIPCIDRNoResolve(c.noResolve)});
    ASSERT_TRUE(rule);
    Conn conn;
    conn.m.Host = "internal.example";
    conn.answer = IP("10.9.9.9");
    EXPECT_EQ((*rule)->Match(conn.m, conn.helper).Matched, c.want) << c.src << c.noResolve;
    EXPECT_EQ(conn.resolves, c.resolves) << c.src << c.noResolve;
  }
  // An absent helper is simply not called.
  auto rule = NewIPCIDR("10.0.0.0/8", "P");
  ASSERT_TRUE(rule);
  constant::Metadata m;
  m.Host = "internal.example";
  EXPECT_FALSE((*rule)->Match(m, {}).Matched);
}

TEST(CidrRules, PayloadTypeAndErrors) {
  auto a = NewIPCIDR("10.1.2.3/8", "P");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Payload(), "10.1.2.3/8");
  EXPECT_EQ((*a)->RuleType(), constant::RuleType::kIPCIDR);
  auto b = NewIPCIDR("2001:DB8::0/32", "P", {WithIPCIDRSourceIP(true)});
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->Payload(), "2001:db8::/32");
  EXPECT_EQ((*b)->RuleType(), constant::RuleType::kSrcIPCIDR);
  // Later options win.
  auto c = NewIPCIDR("10.0.0.0/8", "P", {WithIPCIDRSourceIP(true), WithIPCIDRSourceIP(false)});
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->IsSourceIP());
  for (std::string bad : {"10.0.0.0", "10.0.0.0/33", "fe80::1%eth0/64", "example.com/8", "10.0.0.0/08", ""}) {
    auto r = NewIPCIDR(bad, "P");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "payloadRule error");
    EXPECT_TRUE(r.error().Is(ErrPayload));
  }
}

struct SuffixCase {
  std::string payload;
  std::string dstIP;
  bool want;
};

class SuffixRules : public ::testing::TestWithParam<SuffixCase> {};

TEST_P(SuffixRules, CompareTheLastBits) {
  const SuffixCase& c = GetParam();
  auto rule = NewIPSuffix(c.payload, "P", false, true);
  ASSERT_TRUE(rule) << rule.error().Message();
  Conn conn;
  if (!c.dstIP.empty()) conn.m.DstIP = IP(c.dstIP);
  EXPECT_EQ((*rule)->Match(conn.m, conn.helper).Matched, c.want) << c.payload << " vs " << c.dstIP;
}

INSTANTIATE_TEST_SUITE_P(Table, SuffixRules,
                         ::testing::Values(SuffixCase{"0.0.0.1/8", "10.1.2.1", true},
                                           SuffixCase{"0.0.0.1/8", "10.1.2.2", false},
                                           SuffixCase{"0.0.0.1/8", "::1", false},
                                           SuffixCase{"0.0.0.1/8", "::ffff:10.1.2.1", false},
                                           SuffixCase{"0.0.0.5/8", "192.0.2.5", true},
                                           // Last byte 0 and the low 4 bits of the third byte 1.
                                           SuffixCase{"0.0.1.0/12", "10.0.17.0", true},
                                           SuffixCase{"0.0.1.0/12", "10.0.16.0", false},
                                           SuffixCase{"0.0.1.0/12", "10.0.1.1", false},
                                           SuffixCase{"1.2.3.4/32", "1.2.3.4", true},
                                           SuffixCase{"1.2.3.4/32", "0.2.3.4", false},
                                           SuffixCase{"9.9.9.9/0", "1.2.3.4", true},
                                           SuffixCase{"9.9.9.9/0", "::1", false},
                                           SuffixCase{"::1/16", "2001:db8::1", true},
                                           SuffixCase{"::1/16", "2001:db8::2", false},
                                           // A mapped payload is 16 bytes long and takes IPv6 only.
                                           SuffixCase{"::ffff:0.0.0.1/8", "::2:1", true},
                                           SuffixCase{"::ffff:0.0.0.1/8", "10.0.0.1", false},
                                           SuffixCase{"0.0.0.1/8", "", false}));

TEST(SuffixRules, PayloadAsWrittenAndSourceSide) {
  auto rule = NewIPSuffix("0.0.0.1/8", "P", true, true);
  ASSERT_TRUE(rule);
  EXPECT_EQ((*rule)->Payload(), "0.0.0.1/8");
  EXPECT_EQ((*rule)->RuleType(), constant::RuleType::kSrcIPSuffix);
  Conn conn;
  conn.m.SrcIP = IP("10.0.0.1");
  conn.m.DstIP = IP("10.0.0.2");
  EXPECT_TRUE((*rule)->Match(conn.m, conn.helper).Matched);
  EXPECT_EQ(conn.resolves, 0);
  auto bad = NewIPSuffix("0.0.0.1", "P", false, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "payloadRule error");
}

}  // namespace
}  // namespace veltrane::rules::common
