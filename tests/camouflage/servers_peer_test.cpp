// The camouflage layers on a protocol server, end to end: our Shadowsocks
// listener with shadow-tls (v3), res-tls or jls-config in front of it and
// nginx as the real site, our "ss" outbound with the matching plugin
// through it to an echo target; a prober that reaches the listener gets
// nginx's page. Our Trojan outbound's restls-opts (the stream TLS layer)
// through our Trojan listener's res-tls; our VMess outbound's tlsmirror-opts
// through our VMess listener's tlsmirror-config.
#include "core/adapter/outbound/shadowsocks/shadowsocks.h"
#include "core/adapter/outbound/trojan/trojan.h"
#include "core/adapter/outbound/vmess/vmess.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/sing_shadowsocks/shadowsocks.h"
#include "core/listener/sing_vmess/vmess.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/listener/trojan/trojan.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "core/testing/process.h"
#include "tests/camouflage/peer_util.h"

#include <gtest/gtest.h>

namespace veltrane::camotest {
namespace {

namespace ss = adapter::outbound::shadowsocks;
namespace lc = listener::config;

Nginx& N() {
  static Nginx n;
  return n;
}

struct Case {
  const char* name;
  std::function<void(lc::ShadowsocksServer&, const std::string& dest)> server;
  std::string plugin;
  yaml::Mapping opts;
};

template <typename Adapter>
asio::awaitable<Result<std::string>> EchoThrough(std::shared_ptr<Adapter> a, uint16_t echo, size_t n) {
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::kTCP;
  md->SetRemoteAddress("127.0.0.1:" + std::to_string(echo));
  auto ctx = Context::Background();
  auto c = co_await a->DialContext(ctx, md);
  if (!c) co_return c.error();
  auto r = co_await Echo(*c, n);
  (*c)->Close();
  co_return r;
}

// A prober that reaches the listener gets the real site's page.
void ExpectProberGetsTheSite(uint16_t port) {
  const std::string p = std::to_string(port);
  auto curl = vt::Run({"curl", "-sS", "--http1.1", "--resolve", "www.decoy.test:" + p + ":127.0.0.1", "--cacert",
                       T().dir.File("ca.pem"), "https://www.decoy.test:" + p + "/"});
  EXPECT_EQ(curl.status, 0) << curl.err;
  EXPECT_EQ(curl.out, kPage);
}

TEST(CamouflageServers, ShadowsocksListenerBehindEachLayer) {
  (void)T();
  if (!HaveNginx()) GTEST_SKIP() << "nginx-light missing";
  const std::string dest = "127.0.0.1:" + std::to_string(N().TLSPort());
  const Case cases[] = {
      {"shadow-tls v3",
       [](lc::ShadowsocksServer& c, const std::string& d) {
         c.ShadowTLS.Enable = true;
         c.ShadowTLS.Version = 3;
         c.ShadowTLS.Users = std::vector<lc::ShadowTLSUser>{{"u", "st-secret"}};
         c.ShadowTLS.Handshake.Dest = d;
       },
       "shadow-tls",
       {{"host", "www.decoy.test"}, {"password", "st-secret"}, {"version", 3}}},
      {"restls",
       [](lc::ShadowsocksServer& c, const std::string& d) {
         c.ResTLS.Enable = true;
         c.ResTLS.Dest = d;
         c.ResTLS.Password = "rt-secret";
       },
       "restls",
       {{"host", "www.decoy.test"}, {"password", "rt-secret"}, {"version-hint", "tls13"}}},
      {"jls",
       [](lc::ShadowsocksServer& c, const std::string& d) {
         c.JLSConfig.Enable = true;
         c.JLSConfig.Users = std::vector<lc::JLSUser>{{"alice", "jls-secret"}};
         c.JLSConfig.SNI = "www.decoy.test";
         c.JLSConfig.Dest = d;
       },
       "jls",
       {{"host", "www.decoy.test"}, {"username", "alice"}, {"password", "jls-secret"}}},
  };
  runtime::Workers w(1);
  w.Start();
  asio::io_context io;
  auto echo = testing::StartTcpEcho(io);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lc::ShadowsocksServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    cfg.Cipher = "aes-128-gcm";
    cfg.Password = "ss-secret";
    c.server(cfg, dest);
    auto l = listener::sing_shadowsocks::New(listener::Executors(w.At(0)), nullptr, cfg,
                                             std::make_shared<listener::testutil::DirectTunnel>());
    ASSERT_TRUE(l) << l.error().Message();
    const uint16_t port = (*l)->AddrList()[0].Port();

    ss::ShadowSocksOption o;
    o.Name = "s";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Cipher = "aes-128-gcm";
    o.Password = "ss-secret";
    o.Plugin = c.plugin;
    o.PluginOpts = yaml::Value(c.opts);
    o.ClientFingerprint = "chrome";
    auto a = ss::NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().Message();
    auto r = testing::RunCo(io, EchoThrough(*a, echo->Addr().Port(), 300000));
    EXPECT_TRUE(r.ok()) << r.error().Message();

    ExpectProberGetsTheSite(port);
    (*l)->Close();
  }
  echo->Close();
  w.Stop();
  w.Join();
}

TEST(CamouflageServers, TrojanOverRestls) {
  (void)T();
  if (!HaveNginx()) GTEST_SKIP() << "nginx-light missing";
  runtime::Workers w(1);
  w.Start();
  asio::io_context io;
  auto echo = testing::StartTcpEcho(io);
  lc::TrojanServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = std::vector<lc::TrojanUser>{{"u", "trojan-secret"}};
  cfg.ResTLS.Enable = true;
  cfg.ResTLS.Dest = "127.0.0.1:" + std::to_string(N().TLSPort());
  cfg.ResTLS.Password = "rt-secret";
  cfg.ResTLS.RestlsScript = "250~50,400<1";
  cfg.ResTLS.MinRecordLen = 300;
  auto l = listener::trojan::New(listener::Executors(w.At(0)), nullptr, cfg,
                                 std::make_shared<listener::testutil::DirectTunnel>());
  ASSERT_TRUE(l) << l.error().Message();

  adapter::outbound::trojan::TrojanOption o;
  o.Name = "t";
  o.Server = "127.0.0.1";
  o.Port = (*l)->AddrList()[0].Port();
  o.Password = "trojan-secret";
  o.SNI = "www.decoy.test";
  o.RestlsOpts = yaml::Value(yaml::Mapping{{"password", "rt-secret"}, {"version-hint", "tls13"},
                                           {"restls-script", "300,200~100<2"}});
  auto a = adapter::outbound::trojan::NewTrojan(o);
  ASSERT_TRUE(a) << a.error().Message();
  auto r = testing::RunCo(io, EchoThrough(*a, echo->Addr().Port(), 300000));
  EXPECT_TRUE(r.ok()) << r.error().Message();
  (*l)->Close();
  echo->Close();
  w.Stop();
  w.Join();
}

TEST(CamouflageServers, VmessOverTLSMirror) {
  (void)T();
  if (!HaveNginx()) GTEST_SKIP() << "nginx-light missing";
  const std::string key = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  runtime::Workers w(1);
  w.Start();
  asio::io_context io;
  auto echo = testing::StartTcpEcho(io);
  lc::VmessServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = std::vector<lc::VmessUser>{{"u", uuid, 0}};
  cfg.TLSMirrorConfig.PrimaryKey = key;
  cfg.TLSMirrorConfig.Dest = "127.0.0.1:" + std::to_string(N().TLSPort());
  auto l = listener::sing_vmess::New(listener::Executors(w.At(0)), nullptr, cfg,
                                     std::make_shared<listener::testutil::DirectTunnel>());
  ASSERT_TRUE(l) << l.error().Message();
  const uint16_t port = (*l)->AddrList()[0].Port();

  adapter::outbound::vmess::VmessOption o;
  o.Name = "v";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = uuid;
  o.Cipher = "auto";
  o.TLS = true;
  o.ServerName = "www.decoy.test";
  o.TLSOpts.SkipCertVerify = true;
  o.TLSMirrorOpts = yaml::Value(yaml::Mapping{{"primary-key", key}});
  auto a = adapter::outbound::vmess::NewVmess(o);
  ASSERT_TRUE(a) << a.error().Message();
  auto r = testing::RunCo(io, EchoThrough(*a, echo->Addr().Port(), 300000));
  EXPECT_TRUE(r.ok()) << r.error().Message();

  ExpectProberGetsTheSite(port);
  (*l)->Close();
  echo->Close();
  w.Stop();
  w.Join();
}

}  // namespace
}  // namespace veltrane::camotest
