#include "core/adapter/outbound/v2transport/v2transport.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/yaml/value.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::v2 {
namespace {

using V = std::optional<std::vector<std::string>>;

TEST(V2Transport, AlpnTable) {
  const V none;
  const V mine = std::vector<std::string>{"x/1"};
  const V h2 = std::vector<std::string>{"h2"};
  const V h1 = std::vector<std::string>{"http/1.1"};
  const V both = std::vector<std::string>{"h2", "http/1.1"};
  struct Case {
    Adapter a;
    std::string network;
    V alpn, want;
  } cases[] = {
      {Adapter::kTrojan, "", none, both},       {Adapter::kTrojan, "tcp", mine, mine},
      {Adapter::kTrojan, "ws", none, h1},       {Adapter::kTrojan, "ws", mine, mine},
      {Adapter::kTrojan, "grpc", mine, h2},     {Adapter::kTrojan, "h2", none, both},
      {Adapter::kTrojan, "http", none, both},   {Adapter::kVMess, "", none, none},
      {Adapter::kVMess, "tcp", mine, mine},     {Adapter::kVMess, "ws", mine, h1},
      {Adapter::kVMess, "h2", mine, h2},        {Adapter::kVMess, "http", mine, mine},
      {Adapter::kVLESS, "grpc", none, h2},      {Adapter::kVLESS, "http", none, none},
      {Adapter::kVLESS, "H2", none, none},  // compared exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextProtos(c.a, c.network, c.alpn), c.want) << int(c.a) << " " << c.network;
  }
}

TEST(V2Transport, HostTable) {
  struct Case {
    Adapter a;
    std::string serverName, server;
    uint16_t port;
    std::string tls, grpc, ws;
  } cases[] = {
      {Adapter::kTrojan, "sni.example", "10.0.0.1", 443, "sni.example", "sni.example", "sni.example"},
      {Adapter::kVMess, "", "srv.example", 8443, "srv.example", "srv.example:8443", "srv.example"},
      {Adapter::kVMess, "name.example", "srv.example", 8443, "name.example", "name.example", "srv.example"},
      {Adapter::kVLESS, "", "2001:db8::1", 443, "2001:db8::1", "[2001:db8::1]:443", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GrpcTLSHost(c.a, c.serverName, c.server), c.tls);
    EXPECT_EQ(GrpcHost(c.a, c.serverName, c.server, c.port), c.grpc);
    EXPECT_EQ(WSHost(c.a, c.serverName, c.server), c.ws);
  }
}

TEST(V2Transport, PoolLimitsAndPlaceholderHost) {
  struct Case {
    GrpcOptions o;
    int maxConnections, minStreams, maxStreams;
  } cases[] = {
      {GrpcOptions{}, 1, 0, 0},
      {GrpcOptions{.MaxConnections = 0, .MinStreams = 0, .MaxStreams = 4}, 0, 0, 4},
      {GrpcOptions{.MaxConnections = 2, .MinStreams = 3}, 2, 3, 0},
  };
  for (const auto& c : cases) {
    auto l = GrpcPoolLimits(c.o);
    EXPECT_EQ(l.maxConnections, c.maxConnections);
    EXPECT_EQ(l.minStreams, c.minStreams);
    EXPECT_EQ(l.maxStreams, c.maxStreams);
  }
  HTTP2Options h;
  DefaultH2Hosts("ws", h);
  EXPECT_TRUE(h.Host.empty());
  DefaultH2Hosts("h2", h);
  EXPECT_EQ(h.Host, std::vector<std::string>{kH2PlaceholderHost});
}

TEST(V2Transport, OptionKeys) {
  GrpcOptions g;
  yaml::Mapping gm{{"grpc-service-name", "svc"}, {"grpc-user-agent", "ua"}, {"ping-interval", "5"},
                   {"max-connections", "2"}, {"min-streams", "3"}, {"max-streams", "4"}};
  ASSERT_FALSE(RecordDecoder().Decode(gm, &g));
  EXPECT_EQ(g.GrpcServiceName, "svc");
  EXPECT_EQ(g.GrpcUserAgent, "ua");
  EXPECT_EQ(g.PingInterval, 5);
  EXPECT_EQ(g.MaxConnections + g.MinStreams + g.MaxStreams, 9);
  auto c = GrpcConfig(g, "authority.example");
  EXPECT_EQ(c.ServiceName, "svc");
  EXPECT_EQ(c.Host, "authority.example");
  EXPECT_EQ(c.PingInterval, 5);
}

}  // namespace
}  // namespace veltrane::adapter::outbound::v2
