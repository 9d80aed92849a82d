#include "core/common/maphash/maphash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace veltrane::maphash {
namespace {

TEST(Maphash, IntegerHashKnownAnswers) {
  struct Case {
    uint64_t seed, x, want;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{0, 1, 0xca813bf4c7abf0a9ULL},
                        Case{0x123456789abcdef0ULL, 80, 0x81fdecb061be2e43ULL},
                        Case{~0ULL, 0xdeadbeef, 0xf49446c950abff60ULL}}) {
    EXPECT_EQ(HashUint64(SeedForTest(c.seed), c.x), c.want) << c.seed << " " << c.x;
  }
  // Integer keys of every width take the integer hash of their value.
  const Seed s = SeedForTest(7);
  EXPECT_EQ(Comparable(s, uint16_t{443}), HashUint64(s, 443));
  EXPECT_EQ(Comparable(s, uint32_t{443}), HashUint64(s, 443));
  EXPECT_EQ(Comparable(s, uint8_t{3}), HashUint64(s, 3));
}

TEST(Maphash, SeedsAreRandomAndNonZero) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 64; ++i) {
    Seed s = MakeSeed();
    EXPECT_NE(s.Bits(), 0u);
    seen.insert(s.Bits());
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Maphash, HashAgreesWithEquality) {
  const Seed s = MakeSeed();
  std::string a = "example.com", b = std::string("example.") + "com";
  EXPECT_EQ(Comparable(s, a), Comparable(s, b));
  EXPECT_EQ(Comparable(s, a), Comparable(s, std::string_view(b)));
  EXPECT_NE(Comparable(s, a), Comparable(s, std::string("example.org")));
  EXPECT_NE(Comparable(s, a), Comparable(MakeSeed(), a));

  auto ip = [](const char* t) { return *netip::IPAddr::Parse(t); };
  EXPECT_EQ(Comparable(s, ip("10.1.2.3")), Comparable(s, netip::IPAddr::V4(10, 1, 2, 3)));
  // Distinct addresses that share bytes or differ only in form or zone.
  std::set<uint64_t> distinct;
  for (const char* t : {"10.1.2.3", "::ffff:10.1.2.3", "fe80::1", "fe80::1%eth0", "fe80::1%eth1", "::", "0.0.0.0"}) {
    distinct.insert(Comparable(s, ip(t)));
  }
  distinct.insert(Comparable(s, netip::IPAddr{}));
  EXPECT_EQ(distinct.size(), 8u);

  netip::AddrPort p1{ip("10.1.2.3"), 80}, p2{ip("10.1.2.3"), 80}, p3{ip("10.1.2.3"), 81};
  EXPECT_EQ(Comparable(s, p1), Comparable(s, p2));
  EXPECT_NE(Comparable(s, p1), Comparable(s, p3));
}

}  // namespace
}  // namespace veltrane::maphash
