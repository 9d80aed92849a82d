// The TrustTunnel server listener: the network rule, the certificate
// refusal and the socket order of a TCP and UDP listen.
#include "core/listener/trusttunnel/trusttunnel.h"

#include "core/component/tls/testcerts.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/listener/testutil/workers.h"

#include <gtest/gtest.h>

namespace veltrane::listener::trusttunnel {
namespace {

TEST(TrustTunnelNetworks, PrefixRule) {
  struct Case {
    std::vector<std::string> in;
    bool tcp, udp;
  } cases[] = {
      {{}, true, false},           {{"TCP", "Udp"}, true, true}, {{"tcp6"}, true, false},
      {{"udp"}, false, true},      {{"quic", "sctp"}, false, false},
  };
  for (const auto& c : cases) {
    auto n = ParseNetworks(c.in);
    EXPECT_EQ(n.tcp, c.tcp) << c.in.size();
    EXPECT_EQ(n.udp, c.udp) << c.in.size();
  }
}

class TrustTunnelListener : public ::testing::Test, protected testutil::TestWorkers {};

TEST_F(TrustTunnelListener, CertificateRequiredAndSocketOrder) {
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  config::TrustTunnelServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0,127.0.0.2:0";
  cfg.Users = {{"u", "p"}};
  auto none = New(Exs(), nullptr, cfg, tunnel);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "disallow using TrustTunnel without certificates config");
  auto leaf = tls::testcerts::MakeLeaf("tt.example", {"tt.example"}, nullptr);
  cfg.Certificate = leaf.CertPEM;
  cfg.PrivateKey = leaf.KeyPEM;
  cfg.Network = {"TCP", "Udp"};
  auto l = New(Exs(), nullptr, cfg, tunnel);
  ASSERT_TRUE(l) << l.error().Message();
  auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 4u);
  EXPECT_EQ(addrs[0].String().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(addrs[1].String().rfind("127.0.0.2:", 0), 0u);
  EXPECT_EQ(addrs[2].String().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(addrs[3].String().rfind("127.0.0.2:", 0), 0u);
  EXPECT_FALSE((*l)->Close());
  // An ECH key is kept on TCP and refused on QUIC.
  cfg.EchKey = "not a key";
  EXPECT_FALSE(New(Exs(), nullptr, cfg, tunnel));
}

}  // namespace
}  // namespace veltrane::listener::trusttunnel
