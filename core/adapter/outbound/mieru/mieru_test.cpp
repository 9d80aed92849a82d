// The record checks in their order with their texts, the configuration the
// client gets, the address of a port range, the destination mapping, and a
// client that cannot start reaching the dial.
#include "core/adapter/outbound/mieru/mieru.h"

#include "core/adapter/outbound/registry.h"
#include "core/testing/async.h"
#include "core/transport/mieru/pattern.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::mieru {
namespace {

MieruOption Valid() {
  MieruOption o;
  o.Name = "m";
  o.Server = "example.com";
  o.Port = 443;
  o.Transport = "TCP";
  o.UserName = "u";
  o.Password = "p";
  return o;
}

TEST(MieruOutbound, ValidationRulesInOrder) {
  struct Case {
    const char* what;
    std::function<void(MieruOption&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no name", [](MieruOption& o) { o.Name.clear(); o.Server.clear(); }, "name is empty"},
      {"no server", [](MieruOption& o) { o.Server.clear(); o.Port = 0; }, "server is empty"},
      {"no port", [](MieruOption& o) { o.Port = 0; }, "either port or port-range must be set"},
      {"both", [](MieruOption& o) { o.PortRange = "2000-2010"; }, "port and port-range cannot be set at the same time"},
      {"port high", [](MieruOption& o) { o.Port = 65536; }, "port must be between 1 and 65535"},
      {"port negative", [](MieruOption& o) { o.Port = -1; }, "port must be between 1 and 65535"},
      {"range colon", [](MieruOption& o) { o.Port = 0; o.PortRange = "2000:2010"; }, "invalid port-range format"},
      {"range begin", [](MieruOption& o) { o.Port = 0; o.PortRange = "0-10"; }, "begin port must be between 1 and 65535"},
      {"range end", [](MieruOption& o) { o.Port = 0; o.PortRange = "10-70000"; }, "end port must be between 1 and 65535"},
      {"range reversed", [](MieruOption& o) { o.Port = 0; o.PortRange = "2010-2000"; },
       "begin port must be less than or equal to end port"},
      {"transport lower", [](MieruOption& o) { o.Transport = "tcp"; o.UserName.clear(); }, "transport must be TCP or UDP"},
      {"no user", [](MieruOption& o) { o.UserName.clear(); o.Password.clear(); }, "username is empty"},
      {"no password", [](MieruOption& o) { o.Password.clear(); }, "password is empty"},
      {"mux lower", [](MieruOption& o) { o.Multiplexing = "multiplexing_low"; o.HandshakeMode = "x"; },
       "invalid multiplexing level: multiplexing_low"},
      {"mode", [](MieruOption& o) { o.HandshakeMode = "HANDSHAKE_FAST"; }, "invalid handshake mode: HANDSHAKE_FAST"},
      {"pattern not base64", [](MieruOption& o) { o.TrafficPattern = "!!"; },
       "failed to decode traffic pattern \"!!\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MieruOption o = Valid();
    c.change(o);
    Error err = validateMieruOption(o);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().substr(0, c.text.size()), c.text);
    auto a = NewMieru(o);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message().substr(0, 0 + std::string("failed to build mieru client config: failed to validate mieru option: ").size()),
              "failed to build mieru client config: failed to validate mieru option: ");
  }
  // A pattern that decodes but breaks a range.
  transport::mieru::TrafficPattern bad;
  bad.tcpFragment = true;
  bad.maxSleepMs = 1000;
  MieruOption o = Valid();
  o.TrafficPattern = transport::mieru::EncodeTrafficPattern(bad);
  EXPECT_EQ(validateMieruOption(o).Message(), "invalid traffic pattern \"" + o.TrafficPattern +
                                                  "\": tcpFragment maxSleepMs 1000 is out of range [0, 100]");
}

TEST(MieruOutbound, AcceptedRecords) {
  MieruOption o = Valid();
  o.Port = 0;
  o.PortRange = "2000-2010";
  o.Server = "::1";
  o.Multiplexing = "MULTIPLEXING_LOW";
  o.HandshakeMode = "HANDSHAKE_NO_WAIT";
  auto a = NewMieru(o);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->Addr(), "[::1]:2000");
  EXPECT_EQ((*a)->Type(), constant::AdapterType::kMieru);
  EXPECT_TRUE((*a)->SupportUOT());
  EXPECT_FALSE((*a)->SupportUDP());
  auto cfg = (*a)->Client()->Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->profile.servers.at(0).ipAddress, "::1");
  EXPECT_EQ(cfg->profile.servers.at(0).portBindings.at(0).portRange, "2000-2010");
  EXPECT_EQ(cfg->profile.multiplexing, transport::mieru::MultiplexingLevel::kLow);
  EXPECT_EQ(cfg->profile.handshakeMode, transport::mieru::HandshakeMode::kNoWait);
  EXPECT_TRUE(cfg->dnsBypassDialer);
  EXPECT_FALSE((*a)->Client()->IsRunning());

  auto named = NewMieru(Valid());
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->Client()->Load()->profile.servers.at(0).domainName, "example.com");
  EXPECT_EQ((*named)->Addr(), "example.com:443");
}

TEST(MieruOutbound, DestinationMapping) {
  constant::Metadata m;
  m.Host = "example.org";
  m.DstIP = netip::IPAddr::V4(1, 2, 3, 4);
  m.DstPort = 80;
  auto s = metadataToMieruNetAddrSpec(m);
  EXPECT_EQ(s.net, "tcp");
  EXPECT_EQ(s.fqdn, "example.org");
  EXPECT_TRUE(s.ip.empty());
  constant::Metadata mapped;
  mapped.NetWork = constant::NetWork::kUDP;
  mapped.DstIP = *netip::IPAddr::Parse("::ffff:10.0.0.1");
  mapped.DstPort = 53;
  s = metadataToMieruNetAddrSpec(mapped);
  EXPECT_EQ(s.net, "udp");
  EXPECT_EQ(s.ip.size(), 16u);
}

TEST(MieruOutbound, FailedStartReachesTheDial) {
  MieruOption o = Valid();
  o.Server = "127.0.0.1";
  auto a = NewMieru(o);
  ASSERT_TRUE(a) << a.error().Message();
  // A configuration the client keeps but cannot start with.
  auto cfg = (*a)->Client()->Load();
  ASSERT_TRUE(cfg);
  cfg->profile.servers[0].ipAddress = "not-an-ip";
  ASSERT_FALSE((*a)->Client()->Store(std::move(*cfg)));
  asio::io_context io;
  auto md = std::make_shared<constant::Metadata>();
  md->Host = "example.org";
  md->DstPort = 80;
  auto c = testing::RunCo(io, (*a)->DialContext(Context::Background(), md));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "failed to start mieru client: server IP address not-an-ip is not an IP address");
  EXPECT_FALSE((*a)->Close());
}

TEST(MieruOutbound, RegisteredAsMieru) {
  EXPECT_TRUE(registry::Table<ProxyKind>::Find("mieru"));
}

}  // namespace
}  // namespace veltrane::adapter::outbound::mieru
