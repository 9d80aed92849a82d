#include "core/component/cidr/ipcidr_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::cidr {
namespace {

netip::IPAddr IP(std::string_view s) { return *netip::IPAddr::Parse(s); }

IpCidrSet Build(std::initializer_list<const char*> prefixes) {
  IpCidrSet s;
  for (const char* p : prefixes) EXPECT_FALSE(s.AddIpCidrForString(p)) << p;
  s.Merge();
  return s;
}

std::vector<std::string> Prefixes(const IpCidrSet& s) {
  std::vector<std::string> out;
  s.Foreach([&](const netip::Prefix& p) {
    out.push_back(p.String());
    return true;
  });
  return out;
}

std::vector<std::string> Ranges(const IpCidrSet& s) {
  std::vector<std::string> out;
  for (const IPRange& r : s.ToIPSet()) out.push_back(r.From().String() + "-" + r.To().String());
  return out;
}

TEST(IpCidrSet, MergesOverlappingAndAdjacentPrefixes) {
  EXPECT_EQ(Ranges(Build({"10.0.0.0/8", "10.1.0.0/16"})), std::vector<std::string>{"10.0.0.0-10.255.255.255"});
  IpCidrSet adj = Build({"10.0.1.0/24", "10.0.0.0/24"});
  EXPECT_EQ(Ranges(adj), std::vector<std::string>{"10.0.0.0-10.0.1.255"});
  EXPECT_EQ(Prefixes(adj), std::vector<std::string>{"10.0.0.0/23"});
  // Host bits are cleared; families stay apart, IPv4 first.
  EXPECT_EQ(Ranges(Build({"2001:db8::/32", "10.0.0.5/24", "255.255.255.255/32"})),
            (std::vector<std::string>{"10.0.0.0-10.0.0.255", "255.255.255.255-255.255.255.255",
                                      "2001:db8::-2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}));
}

TEST(IpCidrSet, ContainsByFamily) {
  IpCidrSet s = Build({"10.0.0.0/8", "192.168.0.0/16", "2001:db8::/32", "::ffff:172.16.0.0/108"});
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},      {"9.255.255.255", false}, {"11.0.0.0", false},      {"192.168.255.255", true},
      {"2001:db8::1", true},   {"2001:db9::", false},    {"::ffff:10.0.0.1", false}, {"172.16.0.1", false},
      {"::ffff:172.16.0.1", true}, {"2001:db8::1%eth0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(s.IsContain(IP(c.ip)), c.want) << c.ip;
  EXPECT_FALSE(s.IsContain(netip::IPAddr()));
  EXPECT_FALSE(IpCidrSet().MatchIp(IP("10.0.0.1")));
}

TEST(IpCidrSet, RefusesWhatIsNotAPrefix) {
  IpCidrSet s;
  for (const char* bad : {"10.0.0.1", "fe80::1%eth0/64", "10.0.0.0/33", "example.com/8", ""}) {
    EXPECT_TRUE(s.AddIpCidrForString(bad)) << bad;
  }
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.AddIpCidr(netip::Prefix()).Message(), "not valid ipcidr range: invalid Prefix");
}

TEST(IpCidrSet, ForeachCoversARangeWithTheFewestPrefixes) {
  // 10.0.0.1 to 10.0.0.6, as a file may hold it.
  std::vector<uint8_t> bin{1, 0, 0, 0, 0, 0, 0, 0, 1};
  for (uint8_t last : {1, 6}) {
    std::vector<uint8_t> a(10, 0);
    a.insert(a.end(), {0xFF, 0xFF, 10, 0, 0, last});
    bin.insert(bin.end(), a.begin(), a.end());
  }
  std::span<const uint8_t> in(bin);
  auto s = ReadIpCidrSet(in);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Prefixes(**s), (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}));
  int seen = 0;
  (*s)->Foreach([&](const netip::Prefix&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(Prefixes(Build({"::/0"})), std::vector<std::string>{"::/0"});
}

TEST(IpCidrSet, BinaryFormRoundTrips) {
  IpCidrSet s = Build({"2001:db8::/32", "10.0.0.0/8"});
  std::vector<uint8_t> bin;
  s.WriteBin(bin);
  ASSERT_EQ(bin.size(), 1u + 8 + 64);
  EXPECT_EQ(bin[0], 1);
  EXPECT_EQ(bin[8], 2);
  // The IPv4 range first, mapped.
  const std::vector<uint8_t> first{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(bin.begin() + 9, bin.begin() + 25), first);
  std::span<const uint8_t> in(bin);
  auto back = ReadIpCidrSet(in);
  ASSERT_TRUE(back);
  EXPECT_TRUE(in.empty());
  EXPECT_EQ((*back)->ToIPSet(), s.ToIPSet());

  // A mapped prefix stays IPv6 in the set and reads back as IPv4.
  IpCidrSet mapped = Build({"::ffff:10.0.0.0/104"});
  EXPECT_FALSE(mapped.IsContain(IP("10.1.1.1")));
  bin.clear();
  mapped.WriteBin(bin);
  in = bin;
  back = ReadIpCidrSet(in);
  ASSERT_TRUE(back);
  EXPECT_EQ(Ranges(**back), std::vector<std::string>{"10.0.0.0-10.255.255.255"});
  EXPECT_TRUE((*back)->IsContain(IP("10.1.1.1")));
}

TEST(IpCidrSet, ReaderRefusesBadBodies) {
  auto body = [](std::vector<uint8_t> head, std::vector<std::pair<std::string, std::string>> ranges) {
    for (auto& [a, b] : ranges) {
      for (const auto& t : {a, b}) {
        auto x = IP(t).As16();
        head.insert(head.end(), x.begin(), x.end());
      }
    }
    return head;
  };
  const std::vector<uint8_t> two{1, 0, 0, 0, 0, 0, 0, 0, 2};
  struct Case {
    const char* name;
    std::vector<uint8_t> bin;
    std::string want;
  } cases[] = {
      {"version", {2, 0, 0, 0, 0, 0, 0, 0, 1}, "version is invalid"},
      {"zero count", {1, 0, 0, 0, 0, 0, 0, 0, 0}, "length is invalid"},
      {"negative count", {1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "length is invalid"},
      {"count beyond input", {1, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "length is invalid"},
      {"empty", {}, "EOF"},
      {"short count", {1, 0, 0}, "unexpected EOF"},
      {"unsorted", body(two, {{"10.0.1.0", "10.0.1.255"}, {"10.0.0.0", "10.0.0.255"}}), "ranges are not in order"},
      {"overlapping", body(two, {{"10.0.0.0", "10.0.1.255"}, {"10.0.1.0", "10.0.2.255"}}), "ranges are not in order"},
      {"IPv6 before IPv4", body(two, {{"2001:db8::", "2001:db8::1"}, {"10.0.0.0", "10.0.0.1"}}),
       "ranges are not in order"},
      {"mixed families", body({1, 0, 0, 0, 0, 0, 0, 0, 1}, {{"10.0.0.0", "2001:db8::"}}), "ranges are not in order"},
      {"reversed", body({1, 0, 0, 0, 0, 0, 0, 0, 1}, {{"10.0.0.9", "10.0.0.1"}}), "ranges are not in order"},
  };
  for (const auto& c : cases) {
    std::span<const uint8_t> in(c.bin);
    auto s = ReadIpCidrSet(in);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::cidr
