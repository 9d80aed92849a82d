#include "core/transport/hysteria2/client.h"

#include "core/common/quic/quic.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "core/testing/log_capture.h"
#include "core/testing/quic_pki.h"
#include "core/transport/hysteria2/obfs.h"
#include "core/transport/hysteria2/test_server.h"
#include "core/transport/hysteria/conns/udp/hop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace veltrane::transport::hysteria2 {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::TestServerOptions;
using veltrane::testing::RunCo;

using veltrane::testing::QuicCerts;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A server, TCP and UDP echo targets, and a client config that dials the
// server.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<TestServer> server;
  std::shared_ptr<net::TcpListener> tcpEcho;
  std::shared_ptr<net::UdpConn> udpEcho;
  int dials = 0;
  int hookRuns = 0;

  // A named default: g++ 12 warns of a value-initialised temporary's
  // strings as maybe uninitialised.
  static TestServerOptions Defaults() {
    TestServerOptions so;
    return so;
  }
  Fixture() : Fixture(Defaults()) {}
  explicit Fixture(TestServerOptions so) {
    server = TestServer::Start(io.get_executor(), QuicCerts().Server(), so);
    tcpEcho = veltrane::testing::StartTcpEcho(io);
    udpEcho = veltrane::testing::StartUdpEcho(io);
  }
  ~Fixture() {
    server->Close();
    tcpEcho->Close();
    udpEcho->Close();
    io.run_for(100ms);
  }

  std::string salamander;  // the client's obfuscation password
  GeckoOptions gecko;      // or Gecko's, when its password is set
  std::chrono::milliseconds quicHandshake{5000};
  // With more than one server port: the socket hops among them at these
  // intervals.
  std::chrono::milliseconds hopMin{0}, hopMax{0};

  ClientConfig Config(std::string password = "hunter2") {
    ClientConfig c;
    c.auth = std::move(password);
    c.dial = [this](Context::Ptr ctx) -> asio::awaitable<Result<quic::ConnectionPtr>> {
      dials++;
      auto pc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
      if (!pc) co_return pc.error();
      net::PacketConnPtr under = *pc;
      const auto ports = server->Ports();
      if (ports.size() > 1) {
        transport::hysteria::HopSettings hs;
        hs.source = server->Addr();
        for (uint16_t p : ports) hs.targets.push_back(net::Address::UDP({*netip::IPAddr::Parse("127.0.0.1"), p}));
        hs.minInterval = hopMin;
        hs.maxInterval = hopMax;
        hs.open = [this]() -> asio::awaitable<Result<net::PacketConnPtr>> {
          auto s = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
          if (!s) co_return s.error();
          co_return net::PacketConnPtr(*s);
        };
        under = transport::hysteria::NewUDPHopPacketConn(under, std::move(hs));
      }
      if (!gecko.password.empty()) {
        auto g = NewGeckoPacketConn(under, gecko);
        if (!g) co_return g.error();
        under = *g;
      } else if (!salamander.empty()) {
        under = NewSalamanderPacketConn(under, salamander);
      }
      quic::Config qc;
      qc.enableDatagrams = true;
      qc.handshakeIdleTimeout = quicHandshake;
      // As the outbound's dial: the handshake ends with the dial's time.
      if (auto d = ctx->Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
        if (left.count() <= 0) co_return Error(ErrDeadlineExceeded);
        qc.handshakeIdleTimeout = std::min(qc.handshakeIdleTimeout, left);
      }
      co_return co_await quic::Dial(under, server->Addr(), QuicCerts().Client(), qc);
    };
    c.congestionHook = [this](const quic::ConnectionPtr&) { hookRuns++; };
    return c;
  }
};

TEST(Hysteria2ClientTest, WrongPasswordMeetsTheMasquerade) {
  Fixture f;
  auto c = Client::New(f.Config("wrong"));
  auto r = RunCo(f.io, c->TCP(Context::Background(), f.tcpEcho->Addr().String()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "hysteria2: authentication failed, status code: 404");
  EXPECT_EQ(f.server->authFailed(), 1);
  EXPECT_EQ(f.server->tcpRequests(), 0);
}

TEST(Hysteria2ClientTest, StreamsShareOneConnectionAndReachTheTarget) {
  Fixture f;
  auto cfg = f.Config();
  cfg.receiveBPS = 12'500'000;
  auto c = Client::New(cfg);
  // Two first uses at once make one dial and one authentication.
  std::optional<Result<net::ConnPtr>> r1, r2;
  auto ctx = Context::Background();
  auto start = [&](std::optional<Result<net::ConnPtr>>& dst) {
    asio::co_spawn(f.io, [&, ctx]() -> asio::awaitable<void> { dst.emplace(co_await c->TCP(ctx, f.tcpEcho->Addr().String())); },
                   asio::detached);
  };
  start(r1);
  start(r2);
  for (int i = 0; i < 500 && !(r1 && r2); i++) f.io.run_for(10ms);
  ASSERT_TRUE(r1 && r2);
  for (auto* r : {&*r1, &*r2}) {
    ASSERT_TRUE(r->ok()) << r->error().Message();
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      std::string msg = "hello through hysteria2";
      co_await (**r)->Write(Bytes(msg));
      std::string got(msg.size(), '\0');
      auto ec = co_await net::ReadFull(***r, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(got, msg);
      (**r)->Close();
    }());
  }
  EXPECT_EQ(f.dials, 1);
  EXPECT_EQ(f.server->authOK(), 1);
  EXPECT_EQ(f.server->tcpRequests(), 2);
  EXPECT_EQ(f.server->lastClientRX(), "12500000");
  EXPECT_EQ(f.server->lastTCPTarget(), f.tcpEcho->Addr().String());
}

TEST(Hysteria2ClientTest, RefusedTargetFailsWithTheServersMessage) {
  Fixture f;
  auto c = Client::New(f.Config());
  auto r = RunCo(f.io, c->TCP(Context::Background(), "127.0.0.1:1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("hysteria2: server refused 127.0.0.1:1: ")) << r.error().Message();
}

// Datagrams above udp-mtu go as fragments and come back whole.
TEST(Hysteria2ClientTest, UDPSessionFragmentsAndReassembles) {
  Fixture f;
  auto c = Client::New(f.Config());
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto pc = co_await c->UDP(Context::Background());
    EXPECT_TRUE(pc.ok()) << pc.error().Message();
    if (!pc) co_return;
    for (size_t n : {size_t{10}, size_t{3000}, size_t{0}}) {
      std::vector<uint8_t> out(n);
      for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(i * 7);
      auto ec = co_await (*pc)->WriteTo(out, f.udpEcho->LocalAddr());
      EXPECT_FALSE(ec) << ec.message();
      std::vector<uint8_t> in(65536);
      (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      auto r = co_await (*pc)->ReadFrom(in);
      EXPECT_FALSE(r.ec) << r.ec.message();
      in.resize(r.n);
      EXPECT_EQ(in, out);
      EXPECT_EQ(r.from.String(), f.udpEcho->LocalAddr().String());
    }
    // A read deadline ends a wait with the time-out.
    (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    std::vector<uint8_t> in(16);
    auto r = co_await (*pc)->ReadFrom(in);
    EXPECT_EQ(r.ec, make_error_code(NetErrc::timeout));
    (*pc)->Close();
  }());
  EXPECT_GE(f.server->udpFragments(), 3);
}

// Salamander or Gecko on both sides carries streams and fragmented
// datagrams; a client without it (or with another password) never gets
// through.
TEST(Hysteria2ClientTest, Obfuscation) {
  for (bool useGecko : {false, true}) {
    SCOPED_TRACE(useGecko ? "gecko" : "salamander");
    TestServerOptions so;
    if (useGecko) {
      so.gecko = {"obfs secret", 200, 700};
    } else {
      so.salamander = "obfs secret";
    }
    Fixture f(so);
    f.salamander = so.salamander;
    f.gecko = so.gecko;
    auto c = Client::New(f.Config());
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      auto s = co_await c->TCP(Context::Background(), f.tcpEcho->Addr().String());
      EXPECT_TRUE(s.ok()) << s.error().Message();
      if (s) {
        std::vector<uint8_t> out(100000), in(out.size());
        for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(i * 31 + i / 256);
        co_await (*s)->Write(out);
        EXPECT_FALSE(co_await net::ReadFull(**s, in));
        EXPECT_EQ(in, out);
        (*s)->Close();
      }
      auto pc = co_await c->UDP(Context::Background());
      EXPECT_TRUE(pc.ok()) << pc.error().Message();
      if (!pc) co_return;
      std::vector<uint8_t> out(2500, 0x33), in(4096);
      EXPECT_FALSE(co_await (*pc)->WriteTo(out, f.udpEcho->LocalAddr()));
      (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      auto r = co_await (*pc)->ReadFrom(in);
      EXPECT_FALSE(r.ec) << r.ec.message();
      in.resize(r.n);
      EXPECT_EQ(in, out);
    }());
    for (std::string other : {"", "wrong"}) {
      f.salamander = useGecko ? "" : other;
      f.gecko = {useGecko ? other : "", 200, 700};
      f.quicHandshake = 300ms;
      auto bad = Client::New(f.Config());
      auto r = RunCo(f.io, bad->TCP(Context::Background(), f.tcpEcho->Addr().String()));
      EXPECT_FALSE(r) << other;
    }
    EXPECT_EQ(f.server->authOK(), 1u);
  }
}

TEST(Hysteria2ClientTest, UDPRefusedWhenTheServerDisallowsIt) {
  TestServerOptions so;
  so.udp = false;
  Fixture f(so);
  auto c = Client::New(f.Config());
  auto r = RunCo(f.io, c->UDP(Context::Background()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "hysteria2: UDP not enabled by the server");
}

// Brutal at the lower of our rate and the server's; the hook when the
// server says "auto" or we know no rate.
TEST(Hysteria2ClientTest, CongestionChoice) {
  struct Case {
    std::string serverRX;  // "auto": the server ignores our rate and has none of its own
    uint64_t up;
    uint64_t wantRate;  // 0: the hook
  };
  const Case cases[] = {
      {"1000000", 5'000'000, 1'000'000},
      {"9000000", 5'000'000, 5'000'000},
      {"0", 5'000'000, 5'000'000},
      {"auto", 5'000'000, 0},
      {"1000000", 0, 0},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.serverRX + " " + std::to_string(cs.up));
    TestServerOptions so;
    if (cs.serverRX == "auto") {
      so.ignoreClientBandwidth = true;
    } else {
      so.down = std::stoull(cs.serverRX);
    }
    Fixture f(so);
    auto cfg = f.Config();
    cfg.sendBPS = cs.up;
    auto c = Client::New(cfg);
    auto r = RunCo(f.io, c->TCP(Context::Background(), f.tcpEcho->Addr().String()));
    ASSERT_TRUE(r) << r.error().Message();
    (*r)->Close();
    auto auth = c->LastAuth();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->sendRate, cs.wantRate);
    EXPECT_EQ(f.hookRuns, cs.wantRate ? 0 : 1);
    EXPECT_EQ(auth->rxAuto, cs.serverRX == "auto");
  }
}

// A server that ignores client rates but has a receive rate of its own
// wants the client to send at it: a client that declares no rate (and so
// would run BBR) meets the masquerade.
TEST(Hysteria2ClientTest, BBRDisabledByServer) {
  std::vector<std::string> lines;
  TestServerOptions so;
  so.ignoreClientBandwidth = true;
  so.down = 1'000'000;
  so.log = [&](const std::string& l) { lines.push_back(l); };
  Fixture f(so);
  auto r = RunCo(f.io, Client::New(f.Config())->TCP(Context::Background(), f.tcpEcho->Addr().String()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "hysteria2: authentication failed, status code: 404");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("process connection from 127.0.0.1:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": BBR disabled by server")) << lines[0];
  auto cfg = f.Config();
  cfg.receiveBPS = 2'000'000;
  cfg.sendBPS = 5'000'000;
  auto c = Client::New(cfg);
  auto ok = RunCo(f.io, c->TCP(Context::Background(), f.tcpEcho->Addr().String()));
  ASSERT_TRUE(ok) << ok.error().Message();
  (*ok)->Close();
  EXPECT_EQ(c->LastAuth()->sendRate, 1'000'000u);  // the server's receive rate
}

// The socket hops among three server ports at random intervals while a
// stream and a UDP session keep their bytes whole; it reaches every port
// from new local sockets, on one QUIC connection.
TEST(Hysteria2ClientTest, PortHopping) {
  TestServerOptions so;
  so.ports = {0, 0, 0};
  so.salamander = "hop";
  Fixture f(so);
  f.salamander = "hop";
  // Hops well after the handshake even under load: QUIC takes no new path
  // before its handshake is confirmed.
  f.hopMin = 150ms;
  f.hopMax = 300ms;
  auto c = Client::New(f.Config());
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto s = co_await c->TCP(Context::Background(), f.tcpEcho->Addr().String());
    EXPECT_TRUE(s.ok()) << s.error().Message();
    auto pc = co_await c->UDP(Context::Background());
    EXPECT_TRUE(pc.ok()) << pc.error().Message();
    if (!s || !pc) co_return;
    std::vector<uint8_t> out(20000), in(out.size()), din(4096);
    for (int round = 0; round < 2000 && (f.server->PortsReached() < 3 || f.server->Peers() < 4); round++) {
      for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(i + round);
      co_await (*s)->Write(out);
      EXPECT_FALSE(co_await net::ReadFull(**s, in));
      EXPECT_EQ(in, out);
      std::vector<uint8_t> d(1500, uint8_t(round));
      co_await (*pc)->WriteTo(d, f.udpEcho->LocalAddr());
      // A datagram may be lost to a hop; the stream's bytes may not.
      (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
      auto r = co_await (*pc)->ReadFrom(din);
      if (!r.ec) {
        EXPECT_EQ(std::vector<uint8_t>(din.begin(), din.begin() + long(r.n)), d);
      }
    }
    (*s)->Close();
  }());
  EXPECT_EQ(f.server->PortsReached(), 3u);
  EXPECT_GE(f.server->Peers(), 4u);  // local sockets of several hops
  EXPECT_EQ(f.server->authOK(), 1u);
  EXPECT_EQ(f.dials, 1);
}

TEST(Hysteria2ClientTest, RedialsAfterTheConnectionEnds) {
  Fixture f;
  auto c = Client::New(f.Config());
  for (int i = 0; i < 2; i++) {
    auto r = RunCo(f.io, c->TCP(Context::Background(), f.tcpEcho->Addr().String()));
    ASSERT_TRUE(r) << r.error().Message();
    (*r)->Close();
    if (i == 0) {
      auto qc = std::dynamic_pointer_cast<quic::Stream>(*r)->Conn();
      qc->CloseWithError(0, "gone");
      f.io.run_for(50ms);
    }
  }
  EXPECT_EQ(f.dials, 2);
  c->Close("proxy removed");
  auto r = RunCo(f.io, c->TCP(Context::Background(), f.tcpEcho->Addr().String()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "hysteria2: client closed");
}

// A server that died under a quiet connection, met as the engine meets it:
// the outbound's QUIC settings (no handshake time-out of its own) and the
// tunnel's 5-second dial budget. The request is not taken on the dead
// connection; the check leaves the budget room for a new connection, so
// with the server back on its port the request goes out on one, and with
// none there it fails within the budget, saying so.
TEST(Hysteria2ClientTest, AServerThatDiedIsNoticedAndTheRequestRetriedOnANewConnection) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted" : "dead");
    Fixture f;
    auto c = Client::New(f.Config());
    veltrane::testing::LogLines log;
    auto r = RunCo(f.io, c->TCP(Context::Background(), f.tcpEcho->Addr().String()));
    ASSERT_TRUE(r) << r.error().Message();
    // Quiet only once path MTU discovery is over (loopback carries the
    // largest probe): a probe sent after the kill would reach the restarted
    // server, whose stateless reset would end the connection before any
    // check.
    auto qc = std::dynamic_pointer_cast<quic::Stream>(*r)->Conn();
    for (int i = 0; i < 200 && qc->Stats().pathMTU < 1444; i++) f.io.run_for(10ms);
    (*r)->Close();
    const auto server = f.server->Addr();
    f.server->Kill();
    f.io.run_for(50ms);
    if (restart) {
      TestServerOptions so;
      so.ports = {server.Port()};
      f.server = TestServer::Start(f.io.get_executor(), QuicCerts().Server(), so);
    }
    f.io.run_for(quic::Connection::kReuseQuiet + 200ms);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    const auto deadline = *ctx->Deadline();
    r = RunCo(f.io, c->TCP(ctx, f.tcpEcho->Addr().String()));
    const auto ended = std::chrono::steady_clock::now();
    cancel();
    EXPECT_EQ(r.ok(), restart) << (r ? std::string("taken") : r.error().Message());
    if (r) {
      EXPECT_LT(ended, deadline);
      (*r)->Close();
    } else {
      EXPECT_NE(r.error().Message().find("did not answer a PING"), std::string::npos) << r.error().Message();
      // At the budget's end, not a whole handshake time-out past it.
      EXPECT_LT(ended, deadline + 500ms);
    }
    EXPECT_EQ(f.dials, 2);
    EXPECT_EQ(log.Count("hysteria2: the QUIC server at " + server.String() +
                        " did not answer a PING within 1000 ms; dialing a new connection"),
              1u)
        << log.Text();
  }
}

}  // namespace
}  // namespace veltrane::transport::hysteria2
