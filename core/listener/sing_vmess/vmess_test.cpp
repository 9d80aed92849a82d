// The VMess server: the checks of New, the sealed request's fault table
// (nothing written back, nothing handed on), a replayed auth id, the
// legacy form through the kept auth values, what a good request hands the
// tunnel, a real listener and ParseVmessURL.
#include "core/listener/sing_vmess/vmess.h"

#include "core/adapter/inbound/settings.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/listener/testutil/workers.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/mkcp/mkcp.h"
#include "core/transport/vmess/protocol/protocol.h"
#include "core/transport/zorev/client.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testcerts.h"

#include <gtest/gtest.h>

namespace veltrane::listener::sing_vmess {
namespace {

using testing::RunCo;
using testing::ScriptedConn;
namespace vp = transport::vmess::protocol;
namespace s5 = transport::socks5;

const char* kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";
const char* kOld = "27f6d2bd-1c1a-4b5e-9f2c-0d0e2c9d2a11";  // with alterIds
constexpr int64_t kNow = 1'800'000'000;

Service::Clock Fixed(int64_t t = kNow) {
  return [t] { return std::chrono::system_clock::time_point(std::chrono::seconds(t)); };
}

config::VmessServer Plain() {
  config::VmessServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Users = std::vector<config::VmessUser>{{"alice", kAlice, 0}, {"old", kOld, 2}};
  return c;
}

std::vector<uint8_t> PlainHeader(uint8_t command = vp::kCommandTCP) {
  vp::RequestHeader h;
  h.bodyIV.fill(3);
  h.bodyKey.fill(4);
  h.responseAuth = 0x55;
  h.option = vp::kOptionChunkStream;
  h.command = command;
  if (command != vp::kCommandMux) h.addr = s5::ParseAddr("127.0.0.1:8080");
  return *vp::EncodeRequest(h);
}

std::string AEAD(const char* uuid, int64_t t = kNow, uint8_t command = vp::kCommandTCP, uint8_t random = 1) {
  vp::SealRandoms r;
  r.authRandom.fill(random);
  r.nonce.fill(7);
  auto b = vp::SealAEAD(vp::CmdKey(utils::UUIDMap(uuid)), PlainHeader(command), t, r);
  return std::string(b.begin(), b.end());
}

std::string Legacy(const char* uuid, size_t alt, int64_t t = kNow) {
  auto id = utils::UUIDMap(uuid);
  auto ids = vp::NewAlterIDs(id, 2);
  auto b = vp::SealLegacy(id, alt == 0 ? id : ids.at(alt - 1), PlainHeader(), t);
  return std::string(b.begin(), b.end());
}

TEST(VmessNew, Refusals) {
  struct Case {
    const char* name;
    std::function<void(config::VmessServer&)> change;
    std::string want;
  } cases[] = {
      {"brutal", [](auto& c) { c.MuxOption.Brutal.Enabled = true; }, "TCP Brutal is only supported on Linux"},
      {"mekya and mkcp",
       [](auto& c) {
         c.ZorevConfig.Enable = true;
         c.MKCPConfig.Enable = true;
       },
       "mkcp-config is unavailable in mekya"},
      {"mekya and ws",
       [](auto& c) {
         c.ZorevConfig.Enable = true;
         c.WsPath = "/ws";
       },
       "ws and grpc are unavailable in mekya"},
      {"client auth alone", [](auto& c) { c.ClientAuthType = "require-any"; }, "client-auth requires certificate"},
      {"two modes",
       [](auto& c) {
         c.RealityConfig.PrivateKey = "k";
         c.TLSMirrorConfig.PrimaryKey = "p";
       },
       "security modes are mutually exclusive: reality, tlsmirror"},
      {"mkcp under shadow-tls",
       [](auto& c) {
         c.MKCPConfig.Enable = true;
         c.ShadowTLS.Enable = true;
       },
       "ShadowTLS only supports TCP transports"},
      {"bad alterId", [](auto& c) { c.Users->at(0).AlterID = 70000; }, "vmess: invalid alterId: 70000"},
  };
  for (const auto& c : cases) {
    auto cfg = Plain();
    c.change(cfg);
    auto s = NewService(cfg, std::make_shared<testutil::DirectTunnel>(), {}, Fixed());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
  }
}

TEST(VmessRequest, FaultsGetNothingBack) {
  const std::string good = AEAD(kAlice);
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"short auth id", good.substr(0, 10)},
      {"truncated header", good.substr(0, good.size() - 3)},
      {"unknown user", AEAD("00000000-0000-0000-0000-000000000001")},
      {"time out of the window", AEAD(kAlice, kNow - 200)},
      {"bad header seal", good.substr(0, 40) + std::string(good.size() - 40, '\x5a')},
      {"legacy for a user without alterIds", Legacy(kAlice, 0)},
      {"legacy outside the window", Legacy(kOld, 1, kNow - 300)},
      {"legacy truncated", Legacy(kOld, 1).substr(0, 30)},
      {"bad command", AEAD(kAlice, kNow, 9)},
  };
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(false);
  auto service = NewService(Plain(), tunnel, {}, Fixed());
  ASSERT_TRUE(service) << service.error().Message();
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      asio::io_context io;
      ScriptedConn::Options opt;
      if (bytewise) opt.chunks.assign(c.input.size() + 1, 1);
      auto conn = ScriptedConn::Make(io.get_executor(), c.input, opt);
      RunCo(io, HandleConn(*service, conn));
      EXPECT_TRUE(conn->Closed()) << c.name;
      EXPECT_EQ(conn->Written(), "") << c.name;
    }
  }
  EXPECT_TRUE(tunnel->TCP().empty());
  EXPECT_TRUE(tunnel->UDP().empty());
}

// The same AEAD request twice: the second is refused, whole or in pieces;
// another auth id of the same user passes.
TEST(VmessRequest, ReplayedAuthIdRefused) {
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(false);
  auto service = NewService(Plain(), tunnel, {}, Fixed());
  ASSERT_TRUE(service);
  asio::io_context io;
  const std::string req = AEAD(kAlice);
  EXPECT_FALSE(RunCo(io, (*service)->NewConnection(ScriptedConn::Make(io.get_executor(), req))));
  for (int i = 0; i < 2; i++) {
    auto again = ScriptedConn::Make(io.get_executor(), req);
    Error err = RunCo(io, (*service)->NewConnection(again));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "vmess: replayed request");
    EXPECT_EQ(again->Written(), "");
  }
  EXPECT_FALSE(RunCo(io, (*service)->NewConnection(ScriptedConn::Make(io.get_executor(), AEAD(kAlice, kNow, 1, 2)))));
  EXPECT_EQ(tunnel->TCP(2).size(), 2u);
}

TEST(VmessRequest, GoodRequestsCarryUser) {
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(false);
  auto service = NewService(Plain(), tunnel, {}, Fixed());
  ASSERT_TRUE(service);
  // Start filled the legacy values: three ids of one user over the window.
  EXPECT_EQ((*service)->LegacyAuthCount(), 3u * (2 * 120 + 10 + 1));
  asio::io_context io;
  for (const std::string& req : {AEAD(kAlice), Legacy(kOld, 0), Legacy(kOld, 2, kNow + 100)}) {
    ScriptedConn::Options opt;
    opt.chunks = {7, 1, 30};
    EXPECT_FALSE(RunCo(io, (*service)->NewConnection(ScriptedConn::Make(io.get_executor(), req + "payload", opt))));
  }
  auto got = tunnel->TCP(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].InUser, "alice");
  EXPECT_EQ(got[1].InUser, "old");
  EXPECT_EQ(got[2].InUser, "old");
  EXPECT_EQ(got[0].InName, "DEFAULT-VMESS");
  EXPECT_EQ(got[0].Type, constant::Type::kVmess);
  EXPECT_EQ(got[0].DstPort, 8080);
  (*service)->Close();
}

TEST(VmessListener, PlainStartsWithoutLayer) {
  testutil::TestWorkers workers;
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  auto cfg = Plain();
  cfg.Listen = "127.0.0.1:0,127.0.0.1:0";
  auto l = New(workers.Exs(), nullptr, cfg, tunnel);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ((*l)->AddrList().size(), 2u);
  EXPECT_EQ((*l)->Config(), cfg.String());
  EXPECT_FALSE((*l)->Close());
}

// A client that sends part of a request and then nothing is closed once
// the handshake time is up (30 s by default; shortened here), with nothing
// written back.
TEST(VmessListener, SilentClientClosedAfterHandshakeTime) {
  testutil::TestWorkers workers;
  adapter::inbound::SetHandshakeTimeout(std::chrono::milliseconds(200));
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  auto l = New(workers.Exs(), nullptr, Plain(), tunnel);
  ASSERT_TRUE(l) << l.error().Message();
  const uint16_t port = (*l)->AddrList()[0].Port();
  asio::io_context io;
  auto client = [&]() -> asio::awaitable<std::string> {
    auto c = co_await testutil::DialLoopback(port);
    if (!c) co_return "dial failed";
    const std::string part = AEAD(kAlice).substr(0, 10);  // not yet an auth id
    co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
    uint8_t b[1];
    auto r = co_await (*c)->Read(b);
    (*c)->Close();
    co_return r.n == 0 && r.ec ? "closed" : "answered";
  };
  EXPECT_EQ(RunCo(io, client()), "closed");
  adapter::inbound::SetHandshakeTimeout(adapter::inbound::kDefaultHandshakeTimeout);
  EXPECT_TRUE(tunnel->TCP().empty());
  EXPECT_FALSE((*l)->Close());
}

// With mkcp-config every piece of listen is an mKCP listener on UDP (no
// TCP socket): a request over a conversation reaches the tunnel with its
// user, and the conversation's socket is the one AddrList names.
TEST(VmessListener, ServesOverMKCP) {
  testutil::TestWorkers workers;
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(false);
  auto cfg = Plain();
  cfg.MKCPConfig.Enable = true;
  cfg.MKCPConfig.TTI = 20;
  cfg.MKCPConfig.Seed = "kcp-seed";
  auto l = New(workers.Exs(), nullptr, cfg, tunnel);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ((*l)->AddrList().size(), 1u);
  const uint16_t port = (*l)->AddrList()[0].Port();
  EXPECT_FALSE(testutil::ListensOnTCP(port));
  asio::io_context io;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string req = AEAD(kAlice, now) + "payload";
  auto client = [](uint16_t port, std::string req) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = net::UdpConn::Listen(ex, {*netip::IPAddr::Parse("127.0.0.1"), 0});
    if (!pc) co_return false;
    transport::mkcp::Config kc{.TTI = 20, .Seed = "kcp-seed"};
    auto c = transport::mkcp::Dial(*pc, net::Address::UDP({*netip::IPAddr::Parse("127.0.0.1"), port}), kc);
    if (!c) co_return false;
    auto w = co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    // Held until the server has read the request.
    std::array<uint8_t, 1> b{};
    (*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
    co_await (*c)->Read(b);
    (*c)->Close();
    co_return !w.ec;
  };
  EXPECT_TRUE(RunCo(io, client(port, req)));
  auto got = tunnel->TCP(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].InUser, "alice");
  EXPECT_EQ(got[0].DstPort, 8080);
  EXPECT_FALSE((*l)->Close());
}

// Sends every byte back until the peer ends.
asio::awaitable<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> b(16384);
  for (;;) {
    auto r = co_await c->Read(b);
    if (r.n > 0) {
      auto w = co_await c->Write(std::span<const uint8_t>(b.data(), r.n));
      if (w.ec) break;
    }
    if (r.ec) break;
  }
  c->Close();
}

asio::awaitable<void> EchoServer(net::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, Echo(*c), asio::detached);
  }
}

// A VMess stream over a mekya conversation to port (under TLS offering
// alpn unless it is empty) to the echo at echoPort: what comes back for
// text.
asio::awaitable<std::string> EchoOverMekya(uint16_t port, std::vector<std::string> alpn, uint16_t echoPort,
                                           std::string text) {
  auto ex = co_await asio::this_coro::executor;
  auto dial = [port, alpn](Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
    return [](uint16_t port, std::vector<std::string> alpn, Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
      auto c = co_await testutil::DialLoopback(port);
      if (!c) co_return c.error();
      if (alpn.empty()) co_return net::ConnPtr(*c);
      auto cfg = std::make_shared<tls::Config>();
      cfg->ServerName = "vmess.test";
      cfg->InsecureSkipVerify = true;
      cfg->NextProtos = alpn;
      auto t = co_await tls::DialContext(ctx, *c, cfg);
      if (!t) co_return t.error();
      co_return net::ConnPtr(*t);
    }(port, alpn, std::move(ctx));
  };
  transport::zorev::Config zc;
  zc.URL = "https://vmess.test:" + std::to_string(port) + "/";
  zc.PollingIntervalInitial = 50;
  zc.MaxWriteDelay = 5;
  zc.KCP.TTI = 20;
  auto client = transport::zorev::Client::New(Context::Background(), dial, zc);
  if (!client) co_return "client: " + client.error().Message();
  auto kcp = co_await (*client)->Dial(Context::Background(), ex);
  if (!kcp) co_return "dial: " + kcp.error().Message();
  auto req = vp::NewClientRequest(utils::UUIDMap(kAlice), 0, *vp::ParseSecurity("aes-128-gcm"), true, true,
                                  vp::kCommandTCP, s5::ParseAddr("127.0.0.1:" + std::to_string(echoPort)));
  auto c = vp::NewClientConn(*kcp, req);
  std::string back;
  auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (w.ec) back = "write: " + w.ec.message();
  std::vector<uint8_t> b(8192);
  c->SetReadDeadline(net::Clock::now() + std::chrono::seconds(20));
  while (!w.ec && back.size() < text.size()) {
    auto r = co_await c->Read(b);
    back.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.ec) break;
  }
  c->Close();
  (*client)->Close();
  co_return back;
}

// With zorev-config every piece of listen serves mekya on TCP in the
// security layer: a VMess stream over a conversation reaches the echo and
// comes back, with its user, in the clear (h2c) and under TLS, whichever
// of HTTP/2 and HTTP/1.1 the client asks for. The HTTP/1.1 client spreads
// a session's requests over several connections, which land on both
// workers' sockets: those must share one session table.
TEST(VmessListener, ServesOverMekya) {
  static const auto leaf = tls::testcerts::MakeLeaf("vmess.test", {"vmess.test"}, nullptr);
  const struct {
    const char* name;
    bool tls;
    std::vector<std::string> alpn;
    std::string listen;  // the client goes to its last piece
  } cases[] = {
      {"clear, two pieces", false, {}, "127.0.0.1:0,127.0.0.1:0"},
      {"tls h2", true, {"h2", "http/1.1"}, "127.0.0.1:0"},
      {"tls http/1.1", true, {"http/1.1"}, "127.0.0.1:0"},
  };
  asio::io_context io;
  auto echo = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(echo);
  asio::co_spawn(io, EchoServer(*echo), asio::detached);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testutil::TestWorkers workers;
    auto tunnel = std::make_shared<testutil::DirectTunnel>();
    auto cfg = Plain();
    cfg.ZorevConfig.Enable = true;
    cfg.ZorevConfig.MaxWriteDurationMs = 1000;
    cfg.ZorevConfig.PacketWritingBuffer = 64;
    cfg.ZorevConfig.KCP.TTI = 20;
    cfg.Listen = k.listen;
    if (k.tls) {
      cfg.Certificate = leaf.CertPEM;
      cfg.PrivateKey = leaf.KeyPEM;
    }
    auto l = New(workers.Exs(), nullptr, cfg, tunnel);
    ASSERT_TRUE(l) << l.error().Message();
    const auto addrs = (*l)->AddrList();
    ASSERT_EQ(addrs.size(), SplitListen(k.listen).size());
    const uint16_t port = addrs.back().Port();
    const std::string text(100000, 'm');
    EXPECT_EQ(RunCo(io, EchoOverMekya(port, k.tls ? k.alpn : std::vector<std::string>{}, (*echo)->Addr().Port(), text)),
              text);
    auto got = tunnel->TCP(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].InUser, "alice");
    EXPECT_EQ(got[0].DstPort, (*echo)->Addr().Port());
    EXPECT_FALSE((*l)->Close());
  }
  (*echo)->Close();
}

TEST(VmessURL, Parse) {
  auto u = ParseVmessURL("vmess://alice:" + std::string(kAlice) + "@127.0.0.1:10086");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->addr, "127.0.0.1:10086");
  EXPECT_EQ(u->username, "alice");
  EXPECT_EQ(u->password, kAlice);
  auto bare = ParseVmessURL("x://127.0.0.1:1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->addr, "127.0.0.1:1");
  EXPECT_EQ(bare->username, "");
  EXPECT_EQ(bare->password, "");
  EXPECT_FALSE(ParseVmessURL("vmess://a\x01@h:1"));
}

}  // namespace
}  // namespace veltrane::listener::sing_vmess
