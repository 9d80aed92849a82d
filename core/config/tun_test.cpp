#include "core/config/tun.h"

#include "core/config/general.h"
#include "core/hub/route/route.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <set>

namespace veltrane::config {
namespace {

using Strings = std::vector<std::string>;

TEST(TunSort, PrefixOrderAndKeptOrders) {
  Tun t;
  t.RouteAddress = {"fd00::/8", "192.168.1.0/24", "bogus", "10.0.0.0/24", "192.168.0.0/16", "::/0"};
  t.LoopbackAddress = {"10.7.0.2", "10.7.0.1"};
  t.ExcludeSrcPort = {9, 3};
  t.ExcludeDstPort = {53, 22};
  t.ExcludeDstPortRange = {"9000:9100", "100:200"};
  t.IncludeUID = {1001, 1000};
  t.DNSHijack = {"udp://any:53", "tcp://any:53"};
  t.Sort();
  // An invalid text first, then IPv4 by length and address, then IPv6.
  EXPECT_EQ(t.RouteAddress, (Strings{"bogus", "192.168.0.0/16", "10.0.0.0/24", "192.168.1.0/24", "::/0", "fd00::/8"}));
  EXPECT_EQ(t.LoopbackAddress, (Strings{"10.7.0.2", "10.7.0.1"}));
  EXPECT_EQ(t.ExcludeSrcPort, (std::vector<int64_t>{9, 3}));
  EXPECT_EQ(t.ExcludeDstPort, (std::vector<int64_t>{53, 22}));
  EXPECT_EQ(t.ExcludeDstPortRange, (Strings{"9000:9100", "100:200"}));
  EXPECT_EQ(t.IncludeUID, (std::vector<int64_t>{1000, 1001}));
  EXPECT_EQ(t.DNSHijack, (Strings{"tcp://any:53", "udp://any:53"}));
}

TEST(TunEqual, AfterSortOfBoth) {
  struct Case {
    const char* name;
    void (*a)(Tun&);
    void (*b)(Tun&);
    bool equal;
  };
  const Case cases[] = {
      {"route order", [](Tun& t) { t.RouteAddress = {"10.0.0.0/8", "fd00::/8"}; },
       [](Tun& t) { t.RouteAddress = {"fd00::/8", "10.0.0.0/8"}; }, true},
      {"loopback order counts", [](Tun& t) { t.LoopbackAddress = {"10.7.0.1", "10.7.0.2"}; },
       [](Tun& t) { t.LoopbackAddress = {"10.7.0.2", "10.7.0.1"}; }, false},
      {"missing and empty hijack", [](Tun& t) { t.DNSHijack.clear(); }, [](Tun& t) { t.DNSHijack = Strings{}; },
       true},
      {"prefix text forms", [](Tun& t) { t.Inet6Address = {"fdfe:dcba:9876:0::1/126"}; },
       [](Tun& t) { t.Inet6Address = {"fdfe:dcba:9876::1/126"}; }, true},
      {"mtu", [](Tun& t) { t.MTU = 1500; }, [](Tun& t) { t.MTU = 9000; }, false},
      {"stack", [](Tun& t) { t.Stack = constant::TUNStack::kSystem; },
       [](Tun& t) { t.Stack = constant::TUNStack::kMixed; }, false},
      // A reload that changes only the exclude ports must be applied.
      {"exclude-dst-port", [](Tun& t) { t.ExcludeDstPort = {53}; }, [](Tun&) {}, false},
      {"exclude-src-port", [](Tun& t) { t.ExcludeSrcPort = {22}; }, [](Tun&) {}, false},
      {"exclude-dst-port-range", [](Tun& t) { t.ExcludeDstPortRange = {"1:2"}; }, [](Tun&) {}, false},
      {"exclude-src-port-range", [](Tun& t) { t.ExcludeSrcPortRange = {"1:2"}; }, [](Tun&) {}, false},
      {"exclude-port order", [](Tun& t) { t.ExcludeDstPort = {53, 22}; },
       [](Tun& t) { t.ExcludeDstPort = {22, 53}; }, false},
      {"last field", [](Tun& t) { t.ProcessorsPerChannel = 2; }, [](Tun&) {}, false},
  };
  for (const Case& c : cases) {
    Tun a, b;
    a.Enable = b.Enable = true;
    c.a(a);
    c.b(b);
    a.Sort();
    b.Sort();
    EXPECT_EQ(a.Equal(b), c.equal) << c.name;
    EXPECT_EQ(b.Equal(a), c.equal) << c.name;
  }
}

TEST(TunJSON, OnlyEnableWritesTheAlwaysKeys) {
  General g;
  g.Tun.Enable = true;
  auto v = boost::json::parse(hub::route::GeneralJSON(g));
  const auto& tun = v.as_object().at("tun").as_object();
  std::set<std::string> keys;
  for (const auto& kv : tun) keys.insert(std::string(kv.key()));
  EXPECT_EQ(keys, (std::set<std::string>{"enable", "device", "stack", "dns-hijack", "auto-route",
                                         "auto-detect-interface", "file-descriptor"}));
  EXPECT_TRUE(tun.at("dns-hijack").is_null());
  EXPECT_EQ(tun.at("stack").as_string(), "gVisor");
}

}  // namespace
}  // namespace veltrane::config
