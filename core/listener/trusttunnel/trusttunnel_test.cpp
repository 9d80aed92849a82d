// The TrustTunnel server listener: the network rule, the certificate
// refusal, the socket order of a TCP and UDP listen, and the protocols
// offered by ALPN to curl and nghttp.
#include "core/listener/trusttunnel/trusttunnel.h"

#include "core/component/tls/testcerts.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/listener/testutil/workers.h"
#include "core/testing/process.h"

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

// Clients that pick the protocol by ALPN alone: each must get the one it
// asks for (the server's answer to a plain GET proves it spoke it).
TEST_F(TrustTunnelListener, OffersH2AndHttp11ByAlpn) {
  namespace vt = veltrane::testing;
  if (!vt::HaveProgram("curl") || !vt::HaveProgram("nghttp")) GTEST_SKIP() << "curl or nghttp missing";
  config::TrustTunnelServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"u", "p"}};
  auto leaf = tls::testcerts::MakeLeaf("tt.example", {"tt.example"}, nullptr);
  cfg.Certificate = leaf.CertPEM;
  cfg.PrivateKey = leaf.KeyPEM;
  auto l = New(Exs(), nullptr, cfg, std::make_shared<testutil::DirectTunnel>());
  ASSERT_TRUE(l) << l.error().Message();
  const std::string url = "https://127.0.0.1:" + std::to_string((*l)->AddrList()[0].Port()) + "/";
  struct Case {
    const char* flag;
    const char* want;  // "<http version> <status>"
  } cases[] = {{"--http2", "2 405"}, {"--http1.1", "1.1 405"}};
  for (const auto& c : cases) {
    auto r = vt::Run({"curl", "-sk", "--max-time", "10", c.flag, "-H", "Proxy-Authorization: Basic dTpw", "-o", "/dev/null", "-w",
                      "%{http_version} %{http_code}", url});
    EXPECT_EQ(r.out, c.want) << c.flag << ": " << r.err;
  }
  // nghttp speaks HTTP/2 only when ALPN selects it.
  auto r = vt::Run({"nghttp", "-v", "-t", "10", "-H", "proxy-authorization: Basic dTpw", url});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The negotiated protocol: h2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(":status: 405"), std::string::npos) << r.out;
  EXPECT_FALSE((*l)->Close());
}

}  // namespace
}  // namespace veltrane::listener::trusttunnel
