#include "app/netif/netif.h"

#include <gtest/gtest.h>

namespace tamrix::netif {
namespace {

Adapter A(std::string name, uint32_t type, bool up, std::vector<std::string> v4 = {"10.0.0.2"},
          std::vector<std::string> v6 = {}) {
  Adapter a;
  a.name = std::move(name);
  a.if_type = type;
  a.up = up;
  a.ipv4 = std::move(v4);
  a.ipv6 = std::move(v6);
  return a;
}

TEST(NetIf, Classification) {
  struct Case {
    Adapter a;
    Kind want;
  } cases[] = {
      {A("lo", kTypeLoopback, true), Kind::Loopback},
      {A("WireGuard0", kTypeEthernet, true), Kind::Vpn},
      {A("wg-home", kTypeWifi, true), Kind::Vpn},  // name rules win over type rules
      {A("tailscale0", kTypeTunnel, true), Kind::Vpn},
      {A("docker0", kTypeEthernet, true), Kind::Bridge},
      {A("br-1a2b", kTypeEthernet, false), Kind::Bridge},
      {A("Bridge5", kTypeEthernet, false), Kind::Bridge},
      {A("wlan0", kTypeWifi, true), Kind::Wifi},
      {A("tun0", kTypeTunnel, false), Kind::Tun},
      {A("ppp0", kTypePpp, true), Kind::Tun},
      {A("ppp0", kTypePpp, false), Kind::Ethernet},
      {A("eth0", kTypeEthernet, true), Kind::Ethernet},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.a), c.want) << c.a.name << " " << c.a.if_type;
}

TEST(NetIf, ListingFiltersOrdersAndLabels) {
  auto eth = A("eth0", kTypeEthernet, false, {"192.168.1.5"}, {"fe80::1"});
  eth.mac = std::array<uint8_t, 6>{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  auto wg = A("wg0", kTypeEthernet, true, {}, {"fd00::2"});
  wg.friendly_name = "wg0";  // equal to the name: the default label
  auto named = A("wlan0", kTypeWifi, true);
  named.friendly_name = "Home Wi-Fi";
  std::vector<Adapter> in = {A("lo", kTypeLoopback, true, {"127.0.0.1"}), eth, A("dummy0", kTypeEthernet, true, {}, {}),
                             wg, named};
  auto list = ListNetInterfaces(in);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(NetInterfacesJson(list),
            R"([{"name":"eth0","kind":"ethernet","mac":"0a:1b:2c:3d:4e:5f","addrs":["192.168.1.5","fe80::1"],)"
            R"("status":"down","label":"以太网"},)"
            R"({"name":"wg0","kind":"vpn","mac":null,"addrs":["fd00::2"],"status":"up","label":"VPN"},)"
            R"({"name":"wlan0","kind":"wifi","mac":null,"addrs":["10.0.0.2"],"status":"up","label":"Home Wi-Fi"}])");
}

TEST(NetIf, ReadsThisMachine) {
  // Loopback always exists here and is always left out.
  auto adapters = ReadAdapters();
  bool saw_lo = false;
  for (const auto& a : adapters) {
    if (a.name == "lo") {
      saw_lo = true;
      EXPECT_EQ(a.if_type, kTypeLoopback);
    }
    // IPv4 before IPv6 is the listing's job; here each family is its own list.
    for (const auto& v4 : a.ipv4) EXPECT_EQ(v4.find(':'), std::string::npos);
  }
  EXPECT_TRUE(saw_lo);
  for (const auto& n : ListNetInterfaces(adapters)) EXPECT_NE(n.name, "lo");
}

}  // namespace
}  // namespace tamrix::netif
