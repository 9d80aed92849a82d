// The upstream kinds that stand for no single server: result codes, the
// VPN registries, the system's servers and DHCP-announced servers.
#include "core/component/iface/iface.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/dhcp.h"
#include "core/dns/fake_client_test.h"
#include "core/dns/rcode.h"
#include "core/dns/resolver.h"
#include "core/dns/system.h"
#include "core/dns/vpn.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::dns {
namespace {

using namespace std::chrono_literals;
using testfakes::Query;
using testing::RunCo;

TEST(RCode, NamesAndReplies) {
  asio::io_context io;
  struct Case {
    const char* name;
    uint16_t code;
  } cases[] = {{"success", 0}, {"format_error", 1}, {"server_failure", 2},
               {"name_error", 3}, {"not_implemented", 4}, {"refused", 5}};
  for (const auto& c : cases) {
    auto rc = newRCodeClient(c.name);
    ASSERT_TRUE(rc) << c.name;
    EXPECT_EQ((*rc)->Address(), std::string("rcode://") + c.name);
    auto q = Query("a.example.", dnsmsg::TypeA);
    auto r = RunCo(io, (*rc)->ExchangeContext(nullptr, q));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Rcode, c.code);
    EXPECT_TRUE(r->Response);
    EXPECT_EQ(r->Id, q.Id);
    EXPECT_EQ(r->Question, q.Question);
  }
  auto bad = newRCodeClient("teapot");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported RCode type: teapot");
}

TEST(VpnRegistry, NewerRegistrationSurvivesTheOlderUnregister) {
  asio::io_context io;
  auto first = testfakes::Answering("fake://first", {"192.0.2.1"});
  auto second = testfakes::Answering("fake://second", {"192.0.2.2"});
  tailscaleDNSClient ts("wg \"one\"");
  auto none = RunCo(io, ts.ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "proxy \"wg \\\"one\\\"\" does not provide Tailscale DNS");

  auto un1 = RegisterTailscaleDnsClient("wg \"one\"", first);
  auto un2 = RegisterTailscaleDnsClient("wg \"one\"", second);
  un1();
  auto r = RunCo(io, ts.ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_TRUE(r);
  EXPECT_EQ(second->calls.load(), 1);
  EXPECT_EQ(first->calls.load(), 0);
  un2();
  EXPECT_FALSE(RunCo(io, ts.ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA))));

  easyTierDNSClient et("net");
  EXPECT_EQ(et.Address(), "easytier://net");
  auto unE = RegisterEasyTierDnsClient("net", first);
  EXPECT_TRUE(RunCo(io, et.ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA))));
  unE();
  auto gone = RunCo(io, et.ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "proxy \"net\" does not provide EasyTier DNS");
}

TEST(ResolvConf, ParsesNameserverLines) {
  auto got = parseResolvConf(
      "# comment\n"
      "search example\n"
      "nameserver 192.0.2.53\n"
      "nameserver fec0:0:0:ffff::1\n"
      "nameserver   192.0.2.53 \n"
      "nameserver fe80::1%eth0 ; trailing\n"
      "nameserver not-an-ip\n"
      "nameserver 2001:db8::53");
  std::vector<std::string> want = {"192.0.2.53", "fe80::1%eth0", "2001:db8::53"};
  EXPECT_EQ(got, want);
  auto missing = dnsReadConfig("/nonexistent/resolv.conf");
  EXPECT_FALSE(missing);
}

class SystemClientTest : public ::testing::Test {
 protected:
  // The list the "system" reports, and a clock the test moves.
  std::vector<std::string> listed;
  int reads = 0;
  systemClient::Clock::time_point now = systemClient::Clock::now();

  std::shared_ptr<systemClient> Make(std::vector<dnsClientPtr> defaults = {}) {
    return std::make_shared<systemClient>(
        [this]() -> Result<std::vector<std::string>> {
          ++reads;
          return listed;
        },
        std::move(defaults), [this] { return now; });
  }
};

TEST_F(SystemClientTest, ServersComeAndGo) {
  listed = parseResolvConf("nameserver 192.0.2.53\nnameserver fec0:0:0:ffff::1\n");
  auto c = Make();
  EXPECT_EQ(c->Address(), "system(udp://192.0.2.53:53)");
  EXPECT_EQ(reads, 1);
  (void)c->getDnsClients();
  EXPECT_EQ(reads, 1) << "re-read at most every 300 s while servers are in use";

  // The server stops being listed: not asked from the next re-read on,
  // removed on the 14th re-read in a row without it.
  listed = {"192.0.2.54"};
  resolver::AddSystemDnsBlacklist({"192.0.2.54"});
  int rereads = 0;
  for (; rereads < 20 && c->tableSize() > 0; ++rereads) {
    now += 301s;
    auto got = c->getDnsClients();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  EXPECT_EQ(rereads, 14);
  resolver::RemoveSystemDnsBlacklist({"192.0.2.54"});
  // With nothing in use the list is read on every call.
  int before = reads;
  (void)c->getDnsClients();
  EXPECT_EQ(reads, before + 1);
  EXPECT_EQ(c->Address(), "system(udp://192.0.2.54:53)");
}

TEST_F(SystemClientTest, BlacklistIsLookedAtOnlyWhenAdding) {
  listed = {"192.0.2.60"};
  auto c = Make();
  EXPECT_EQ(c->getDnsClients()->size(), 1u);
  resolver::AddSystemDnsBlacklist({"192.0.2.60"});
  now += 301s;
  EXPECT_EQ(c->getDnsClients()->size(), 1u) << "a known server stays in use";
  resolver::RemoveSystemDnsBlacklist({"192.0.2.60"});
}

TEST_F(SystemClientTest, DefaultsWhenTheSystemHasNone) {
  asio::io_context io;
  auto d1 = testfakes::Answering("udp://192.0.2.1:53", {"192.0.2.100"});
  auto d2 = testfakes::Answering("udp://192.0.2.2:53", {"192.0.2.100"}, 200ms);
  auto c = Make({d1, d2});
  EXPECT_EQ(c->Address(), "system[defaultNS](udp://192.0.2.1:53,udp://192.0.2.2:53)");
  auto r = RunCo(io, c->ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_TRUE(r);
  EXPECT_EQ(d1->calls.load(), 1);

  auto plain = Make();
  auto e = RunCo(io, plain->ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "all DNS requests failed");
}

TEST(SystemResolver, UsesTheGivenDefaults) {
  auto rs = NewSystemResolver({"192.0.2.1:53", "192.0.2.2:53"},
                              []() -> Result<std::vector<std::string>> { return std::vector<std::string>{}; });
  ASSERT_NE(rs->Main, nullptr);
  ASSERT_EQ(rs->Main->mainClients().size(), 1u);
  EXPECT_EQ(rs->Main->mainClients()[0]->Address(), "system[defaultNS](udp://192.0.2.1:53,udp://192.0.2.2:53)");
  EXPECT_TRUE(rs->Invalid());
  EXPECT_EQ(DefaultSystemNameservers.size(), 2u);
  // Installed in the facade before anything is configured.
  EXPECT_NE(resolver::GlobalSystemResolver(), nullptr);
}

TEST(DHCPClient, MissingInterfaceFailsEveryQueryWithoutDHCP) {
  asio::io_context io;
  auto c = newDHCPClient("nosuchif0");
  for (int i = 0; i < 2; ++i) {
    auto r = RunCo(io, c->ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(iface::ErrIfaceNotFound)) << r.error().Message();
  }
  EXPECT_EQ(c->Address(), "");
}

}  // namespace
}  // namespace veltrane::dns
