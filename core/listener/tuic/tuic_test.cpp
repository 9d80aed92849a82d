// The TUIC server listener: the datagram sizes, the checks of New and the
// sockets of a two-address listen.
#include "core/listener/tuic/tuic.h"

#include "core/listener/testutil/direct_tunnel.h"
#include "core/listener/testutil/workers.h"
#include "core/transport/tuic/v4/protocol.h"
#include "core/transport/tuic/v5/protocol.h"

#include <gtest/gtest.h>

namespace veltrane::listener::tuic {
namespace {

namespace tt = transport::tuic;

TEST(TuicSizes, FrameAndRelay) {
  const size_t v4 = tt::v4::PacketOverhead, v5 = tt::v5::PacketOverhead;
  struct Case {
    int relay;
    bool tokens;
    size_t frame, want;
  } cases[] = {
      {0, false, 1400, 1400 - v5},     {1500, false, 1400, 1400 - v5}, {1000, false, 1000 + v5, 1000},
      {1500, true, 1400, 1400 - v4},   {1000, true, 1000 + v4, 1000},  {1400 - int(v5), false, 1400, 1400 - v5},
  };
  for (const auto& c : cases) {
    config::TuicServer cfg;
    cfg.MaxUdpRelayPacketSize = c.relay;
    cfg.Users = {{"00000000-0000-0000-0000-000000000001", "pw"}};
    if (c.tokens) cfg.Token = {"tk"};
    auto s = Sizes(cfg);
    EXPECT_EQ(s.frame, c.frame) << c.relay << c.tokens;
    EXPECT_EQ(s.relay, c.want) << c.relay << c.tokens;
  }
}

class TuicListener : public ::testing::Test, protected testutil::TestWorkers {};

TEST_F(TuicListener, RefusalsAndSockets) {
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  config::TuicServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"a3482e88-686a-4a58-8126-99c9df64b7bf", "pw"}};
  auto ech = cfg;
  ech.EchKey = "anything";
  auto r = New(Exs(), nullptr, ech, tunnel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ECH is not supported over QUIC");
  auto half = cfg;
  half.Certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(New(Exs(), nullptr, half, tunnel));
  // Neither certificate nor key: a self-signed pair; two addresses, their
  // sockets in order.
  cfg.Listen = "127.0.0.1:0,127.0.0.2:0";
  auto l = New(Exs(), nullptr, cfg, tunnel);
  ASSERT_TRUE(l) << l.error().Message();
  auto addrs = (*l)->AddrList();
  ASSERT_GE(addrs.size(), 2u);
  EXPECT_EQ(addrs.front().String().rfind("127.0.0.1:", 0), 0u) << addrs.front().String();
  EXPECT_EQ(addrs.back().String().rfind("127.0.0.2:", 0), 0u) << addrs.back().String();
  EXPECT_FALSE((*l)->Close());
}

}  // namespace
}  // namespace veltrane::listener::tuic
