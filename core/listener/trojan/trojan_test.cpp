// The Trojan server: the checks of New, the request reader's fault table
// (nothing written back, nothing handed on), the user and in-name of a
// good request, and a real association over a socket.
#include "core/listener/trojan/trojan.h"

#include "core/common/net/packet.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/listener/testutil/workers.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/trojan/trojan.h"

#include <gtest/gtest.h>

namespace veltrane::listener::trojan {
namespace {

namespace tj = transport::trojan;
using testing::RunCo;
using testing::ScriptedConn;

config::TrojanServer Insecure(std::string password = "pw") {
  config::TrojanServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Users = std::vector<config::TrojanUser>{{"alice", std::move(password)}};
  c.AllowInsecure = true;
  return c;
}

std::string KeyText(std::string_view password) {
  auto k = tj::NewKey(password);
  return std::string(k.begin(), k.end());
}

TEST(TrojanNew, Refusals) {
  struct Case {
    const char* name;
    std::function<void(config::TrojanServer&)> change;
    std::string want;
  } cases[] = {
      {"no layer", [](auto& c) { c.AllowInsecure = false; },
       "disallow using Trojan without any certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure config"},
      {"ss without password", [](auto& c) { c.TrojanSSOption.Enabled = true; }, "empty password"},
      {"client auth alone", [](auto& c) { c.ClientAuthType = "require-any"; }, "client-auth requires certificate"},
      {"two modes",
       [](auto& c) {
         c.RealityConfig.PrivateKey = "k";
         c.ShadowTLS.Enable = true;
       },
       "security modes are mutually exclusive: reality, shadow-tls"},
      {"brutal", [](auto& c) { c.MuxOption.Brutal.Enabled = true; }, "TCP Brutal is only supported on Linux"},
  };
  for (const auto& c : cases) {
    auto cfg = Insecure();
    c.change(cfg);
    auto s = NewServer(cfg, std::make_shared<testutil::DirectTunnel>());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
  }
  // ss alone is a layer; an unknown method is PickCipher's error.
  auto cfg = Insecure();
  cfg.AllowInsecure = false;
  cfg.TrojanSSOption = {true, "", "secret"};
  EXPECT_TRUE(NewServer(cfg, std::make_shared<testutil::DirectTunnel>()));
  cfg.TrojanSSOption.Method = "no-such-method";
  EXPECT_FALSE(NewServer(cfg, std::make_shared<testutil::DirectTunnel>()));
}

// A camouflage layer stands in for the certificate; its settings are
// checked when the listener is made.
TEST(TrojanNew, CamouflageLayers) {
  runtime::Workers w(1);
  struct Case {
    const char* name;
    std::function<void(config::TrojanServer&)> change;
    std::string want;  // empty: listens
  } cases[] = {
      {"shadow-tls v3 without users",
       [](auto& c) {
         c.ShadowTLS.Enable = true;
         c.ShadowTLS.Version = 3;
         c.ShadowTLS.Handshake.Dest = "127.0.0.1:1";
       },
       "shadow-tls: at least one user is required"},
      {"jls-config without dest",
       [](auto& c) {
         c.JLSConfig.Enable = true;
         c.JLSConfig.Users = std::vector<config::JLSUser>{{"u", "p"}};
       },
       "jls: dest is required"},
      {"res-tls", [](auto& c) {
         c.ResTLS.Enable = true;
         c.ResTLS.Dest = "127.0.0.1:1";
       }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Insecure();
    cfg.AllowInsecure = false;
    c.change(cfg);
    auto l = New(Executors(w.At(0)), nullptr, cfg, std::make_shared<testutil::DirectTunnel>());
    if (c.want.empty()) {
      ASSERT_TRUE(l) << l.error().Message();
      (*l)->Close();
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Message(), c.want);
    }
  }
}

TEST(TrojanRequest, FaultsGetNothingBack) {
  const std::string key = KeyText("pw") + "\r\n";
  const std::string ipv4 = std::string("\x01\x7f\x00\x00\x01\x00\x50", 7);
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"short key", key.substr(0, 30)},
      {"wrong key", KeyText("other") + "\r\n\x01" + ipv4 + "\r\n"},
      {"key without crlf", key.substr(0, 56)},
      {"no command", key},
      {"bad command", key + "\x02" + ipv4 + "\r\n"},
      {"mux command", key + "\x7f" + ipv4 + "\r\n"},
      {"bad address type", key + "\x01\x05\x7f\x00\x00\x01\x00\x50\r\n"},
      {"short address", key + "\x01" + ipv4.substr(0, 4)},
      {"short domain", key + std::string("\x01\x03\x09" "ab", 5)},
      {"no closing crlf", key + "\x01" + ipv4},
  };
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(false);
  auto server = NewServer(Insecure(), tunnel);
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    asio::io_context io;
    for (std::vector<size_t> chunks : {std::vector<size_t>{}, std::vector<size_t>{1}}) {
      ScriptedConn::Options opt;
      opt.chunks = chunks;
      if (chunks.size() == 1) opt.chunks.assign(c.input.size(), 1);
      auto conn = ScriptedConn::Make(io.get_executor(), c.input, opt);
      RunCo(io, HandleConn(*server, conn));
      EXPECT_TRUE(conn->Closed()) << c.name;
      EXPECT_EQ(conn->Written(), "") << c.name;
    }
  }
  EXPECT_TRUE(tunnel->TCP().empty());
  EXPECT_TRUE(tunnel->UDP().empty());
}

TEST(TrojanRequest, ConnectCarriesUserAndDefaults) {
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(false);
  auto cfg = Insecure("pw");
  cfg.Users->push_back({"bob", "pw"});  // the later user with one password wins
  auto server = NewServer(cfg, tunnel);
  ASSERT_TRUE(server);
  asio::io_context io;
  // The CRLFs are consumed whatever their values.
  auto conn = ScriptedConn::Make(io.get_executor(), KeyText("pw") + "xx\x01\x03\x07" "example\x01\xbbzzpayload");
  RunCo(io, HandleConn(*server, conn));
  auto got = tunnel->TCP(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Host, "example");
  EXPECT_EQ(got[0].DstPort, 443);
  EXPECT_EQ(got[0].InUser, "bob");
  EXPECT_EQ(got[0].InName, "DEFAULT-TROJAN");
  EXPECT_EQ(got[0].Type, constant::Type::kTrojan);
}

class TrojanSockets : public ::testing::Test, protected testutil::TestWorkers {};

// Two associations from one client reach a UDP echo and come back, each a
// NAT entry of its own.
TEST_F(TrojanSockets, AssociationsEchoThroughTheTunnel) {
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  auto l = New(Exs(), nullptr, Insecure(), tunnel);
  ASSERT_TRUE(l) << l.error().Message();
  const uint16_t port = (*l)->AddrList()[0].Port();
  asio::io_context io;
  auto echo = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(echo);
  auto echoAddr = (*echo)->LocalAddr();
  asio::co_spawn(io, testutil::UdpEcho(*echo), asio::detached);
  auto client = [&](std::string payload) -> asio::awaitable<std::string> {
    auto c = co_await testutil::DialLoopback(port);
    if (!c) co_return "dial";
    auto key = tj::NewKey("pw");
    auto target = transport::socks5::ParseAddrToSocksAddr(echoAddr);
    if (auto awaited = co_await tj::WriteHeader(**c, tj::CommandUDP, target, key)) co_return "header";
    auto pc = tj::NewPacketConn(*c);
    if (auto awaited = co_await pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                             net::Address::UDP(echoAddr.AddrPort())))
      co_return "write";
    std::vector<uint8_t> b(2048);
    (*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
    auto r = co_await pc->ReadFrom(b);
    pc->Close();
    if (r.ec) co_return r.ec.message();
    co_return std::string(b.begin(), b.begin() + r.n);
  };
  EXPECT_EQ(RunCo(io, client("first")), "first");
  EXPECT_EQ(RunCo(io, client("second")), "second");
  auto md = tunnel->UDP(2);
  ASSERT_GE(md.size(), 2u);
  EXPECT_EQ(md[0].InUser, "alice");
  (*echo)->Close();
  EXPECT_FALSE((*l)->Close());
}

}  // namespace
}  // namespace veltrane::listener::trojan
