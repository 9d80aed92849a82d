#include "core/component/iface/iface.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>

namespace veltrane::iface {
namespace {

netip::IPAddr IP(std::string_view s) {
  auto a = netip::IPAddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(netip::IPAddr());
}

netip::Prefix P(std::string_view s) {
  auto p = netip::Prefix::Parse(s);
  EXPECT_TRUE(p) << s;
  return p.value_or(netip::Prefix());
}

Interface Make(std::string name, int index, bool up, std::vector<std::string_view> prefixes) {
  Interface i;
  i.Name = std::move(name);
  i.Index = index;
  i.Flags = up ? FlagUp : 0;
  for (auto p : prefixes) i.Addresses.push_back(P(p));
  return i;
}

TEST(PrefixFromAddr, MasksAndForms) {
  using B = std::vector<uint8_t>;
  const B v4 = {192, 0, 2, 7};
  const B mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  const B v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  B mask64(16, 0);
  std::fill(mask64.begin(), mask64.begin() + 8, 0xff);
  struct Case {
    const char* name;
    B ip, mask;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"v4 /24", v4, {255, 255, 255, 0}, "192.0.2.7/24"},
      {"v4 /0", v4, {0, 0, 0, 0}, "192.0.2.7/0"},
      {"v4 /32", v4, {255, 255, 255, 255}, "192.0.2.7/32"},
      {"v4 /20", v4, {255, 255, 240, 0}, "192.0.2.7/20"},
      {"non-canonical mask gives length 0", v4, {255, 0, 255, 0}, "192.0.2.7/0"},
      {"holes inside a byte", v4, {255, 255, 0b10100000, 0}, "192.0.2.7/0"},
      {"mapped under a 4-byte mask becomes IPv4", mapped, {255, 255, 255, 0}, "192.0.2.7/24"},
      {"mapped under a non-canonical mask stays IPv6", mapped, {255, 0, 255, 0}, "::ffff:192.0.2.7/0"},
      {"v6 /64", v6, mask64, "2001:db8::1/64"},
      {"bare v4 is a host prefix", v4, {}, "192.0.2.7/32"},
      {"bare mapped is unmapped first", mapped, {}, "192.0.2.7/32"},
      {"bare v6", v6, {}, "2001:db8::1/128"},
      {"length beyond the family", v4, mask64, std::nullopt},
      {"odd address length", {1, 2, 3}, {255, 255, 255}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PrefixFromAddr(c.ip, c.mask);
    ASSERT_EQ(p.has_value(), c.want.has_value());
    if (p) {
      EXPECT_EQ(p->String(), *c.want);
    }
  }
}

TEST(Snapshot, LookupsByNameAndAddress) {
  auto snap = Snapshot::Build({
      Make("eth0", 2, true, {"10.1.2.3/8", "2001:db8:1::5/64"}),
      Make("eth1", 3, true, {"10.1.2.200/24"}),
      Make("down0", 4, false, {"192.0.2.1/24"}),
      Make("dup", 5, true, {"198.51.100.1/24"}),
      Make("dup", 6, true, {"198.51.100.2/24"}),
  });
  struct Case {
    const char* addr;
    const char* owner;  // nullptr: not found
    bool local;
  };
  const Case cases[] = {
      // An exact address beats a longer prefix of another interface.
      {"10.1.2.3", "eth0", true},
      {"10.1.2.200", "eth1", true},
      // Inside a subnet but not assigned: the longest prefix, not local.
      {"10.1.2.9", "eth1", false},
      {"10.9.9.9", "eth0", false},
      {"2001:db8:1::77", "eth0", false},
      // A down interface owns none of its addresses.
      {"192.0.2.1", nullptr, false},
      {"192.0.2.55", nullptr, false},
      // Addresses are looked up as given.
      {"::ffff:10.1.2.3", nullptr, false},
      {"203.0.113.1", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto r = snap->ResolveInterfaceByAddr(IP(c.addr));
    if (c.owner == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrIfaceNotFound));
      EXPECT_EQ(r.error().Message(), "interface not found");
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((*r)->Name, c.owner);
    }
    EXPECT_EQ(snap->IsLocalIp(IP(c.addr)), c.local);
  }

  auto down = snap->ResolveInterface("down0");
  ASSERT_TRUE(down);
  EXPECT_FALSE((*down)->Up());
  // A later interface of the same name replaces the earlier one, in every map.
  auto dup = snap->ResolveInterface("dup");
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)->Index, 6);
  EXPECT_TRUE(snap->IsLocalIp(IP("198.51.100.1")));  // the address map keeps what it was given
  EXPECT_EQ((*snap->ResolveInterfaceByAddr(IP("198.51.100.77")))->Index, 6);
  EXPECT_TRUE(snap->ResolveInterface("nope").error().Is(ErrIfaceNotFound));
}

TEST(Interface, PickAddresses) {
  auto ifc = Make("x", 1, true, {"169.254.1.2/16", "192.168.1.5/24", "10.0.0.1/8", "fe80::1/64", "2001:db8::9/64"});
  auto ll6 = Make("y", 2, true, {"fe80::1/64", "fe80::2/64", "192.0.2.1/24"});
  struct Case {
    const Interface* ifc;
    bool v4;
    const char* dst;  // "" for none
    const char* want;  // nullptr: addr not found
  };
  const Case cases[] = {
      {&ifc, true, "", "192.168.1.5/24"},
      {&ifc, true, "169.254.9.9", "169.254.1.2/16"},
      {&ifc, true, "10.20.30.40", "10.0.0.1/8"},
      {&ifc, true, "203.0.113.1", "192.168.1.5/24"},
      {&ifc, false, "", "2001:db8::9/64"},
      {&ifc, false, "fe80::abcd", "fe80::1/64"},
      {&ifc, false, "2001:db8::1234", "2001:db8::9/64"},
      {&ll6, false, "", nullptr},
      {&ll6, false, "2001:db8::1", nullptr},
      {&ll6, true, "", "192.0.2.1/24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ifc->Name) + (c.v4 ? " v4 " : " v6 ") + c.dst);
    netip::IPAddr dst = *c.dst ? IP(c.dst) : netip::IPAddr();
    auto r = c.v4 ? c.ifc->PickIPv4Addr(dst) : c.ifc->PickIPv6Addr(dst);
    if (c.want == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrAddrNotFound));
      EXPECT_EQ(r.error().Message(), "addr not found");
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->String(), c.want);
    }
  }
}

// The real table: the loopback interface is always there.
TEST(SystemTable, LoopbackIsListed) {
  auto lo = ResolveInterface("lo");
  ASSERT_TRUE(lo) << lo.error().Message();
  EXPECT_EQ((*lo)->Index, static_cast<int>(::if_nametoindex("lo")));
  EXPECT_GT((*lo)->MTU, 0);
  EXPECT_TRUE((*lo)->HardwareAddr.empty());
  if ((*lo)->Up()) {
    auto has = std::find((*lo)->Addresses.begin(), (*lo)->Addresses.end(), P("127.0.0.1/8"));
    EXPECT_NE(has, (*lo)->Addresses.end());
    EXPECT_TRUE(IsLocalIp(IP("127.0.0.1")));
    EXPECT_FALSE(IsLocalIp(IP("127.9.9.9")));
    auto by = ResolveInterfaceByAddr(IP("127.9.9.9"));
    ASSERT_TRUE(by);
    EXPECT_EQ((*by)->Name, "lo");
  }
  EXPECT_TRUE(ResolveInterface("no-such-if0").error().Is(ErrIfaceNotFound));
  // Reused until flushed, then built anew.
  auto a = getCache(), b = getCache();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  FlushInterfaceTable();
  auto c = getCache();
  ASSERT_TRUE(c);
  EXPECT_NE(*a, *c);
}

}  // namespace
}  // namespace veltrane::iface
