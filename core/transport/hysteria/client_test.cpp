#include "core/transport/hysteria/core/client.h"

#include "core/common/net/tcp.h"
#include "core/common/quic/congestion_adapter.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "core/testing/quic_pki.h"
#include "core/transport/hysteria/congestion/brutal.h"
#include "core/transport/hysteria/test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace veltrane::transport::hysteria {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::TestServerOptions;
using veltrane::testing::QuicCerts;
using veltrane::testing::RunCo;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

using testing::LoopbackDialer;

quic::TLSSettings ServerTLS() {
  auto t = QuicCerts().Server();
  t.alpn = {"hysteria"};
  return t;
}

struct Fixture {
  asio::io_context io;
  std::shared_ptr<TestServer> server;
  std::shared_ptr<net::TcpListener> tcpEcho;
  std::shared_ptr<net::UdpConn> udpEcho;
  std::shared_ptr<LoopbackDialer> dialer = std::make_shared<LoopbackDialer>(io);
  std::vector<uint64_t> factoryRates;
  TestServerOptions so;

  explicit Fixture(TestServerOptions o = {}) : so(std::move(o)) {
    server = TestServer::Start(io.get_executor(), ServerTLS(), so);
    tcpEcho = veltrane::testing::StartTcpEcho(io);
    udpEcho = veltrane::testing::StartUdpEcho(io);
  }
  ~Fixture() {
    server->Close();
    tcpEcho->Close();
    udpEcho->Close();
    io.run_for(100ms);
  }

  ClientOptions Options(std::string auth = "hunter2") {
    ClientOptions o;
    o.serverAddr = server->Addr().String();
    o.auth = std::move(auth);
    o.sendBPS = 1'250'000;
    o.recvBPS = 2'500'000;
    o.tls = QuicCerts().Client();
    o.tls.alpn = {"hysteria"};
    o.quic.handshakeIdleTimeout = 5s;
    if (!so.obfs.empty())
      o.obfuscator = std::make_shared<XPlusObfuscator>(std::vector<uint8_t>(so.obfs.begin(), so.obfs.end()));
    if (so.wechat) o.protocol = "wechat-video";
    o.congestionFactory = [this](uint64_t bps) {
      factoryRates.push_back(bps);
      return std::make_unique<BrutalSender>(static_cast<int64_t>(bps));
    };
    return o;
  }

  std::string EchoTCP(Client& c, std::string_view msg, Error* err = nullptr) {
    auto conn = RunCo(io, c.DialTCP("127.0.0.1", tcpEcho->Addr().Port(), dialer));
    if (!conn) {
      if (err) *err = conn.error();
      return "";
    }
    EXPECT_FALSE(RunCo(io, (*conn)->Write(Bytes(msg))).ec);
    std::string got(msg.size(), '\0');
    auto ec = RunCo(io, net::ReadFull(**conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_FALSE(ec) << ec.message();
    (*conn)->Close();
    return got;
  }
};

// The socket kinds the client runs on, each against a server on the same
// kind: TCP through the server to an echo, and UDP whose payload needs
// fragments both ways.
TEST(HysteriaClientTest, TCPAndUDPOverEachSocketKind) {
  struct Case {
    const char* name;
    std::string obfs;
    bool wechat;
  };
  for (const Case& k : {Case{"udp", "", false}, Case{"obfs", "xplus key", false}, Case{"wechat", "", true},
                        Case{"wechat+obfs", "xplus key", true}}) {
    SCOPED_TRACE(k.name);
    TestServerOptions so;
    so.obfs = k.obfs;
    so.wechat = k.wechat;
    Fixture f(so);
    auto c = Client::New(f.Options());
    EXPECT_EQ(f.EchoTCP(*c, "hello through hysteria"), "hello through hysteria");
    // Brutal from the server's receive rate, installed once.
    EXPECT_EQ(f.factoryRates, std::vector<uint64_t>{12'500'000});
    auto hello = f.server->LastHello();
    EXPECT_EQ(hello.sendBPS, 1'250'000u);
    EXPECT_EQ(hello.recvBPS, 2'500'000u);
    EXPECT_EQ(hello.auth, "hunter2");

    auto u = RunCo(f.io, c->DialUDP(f.dialer));
    ASSERT_TRUE(u) << u.error().Message();
    for (size_t size : {size_t{5}, size_t{3000}}) {
      std::vector<uint8_t> payload(size);
      for (size_t i = 0; i < size; i++) payload[i] = uint8_t(i * 7 + 1);
      ASSERT_FALSE(RunCo(f.io, (*u)->WriteTo(payload, f.udpEcho->LocalAddr())));
      std::vector<uint8_t> back(65536);
      auto r = RunCo(f.io, (*u)->ReadFrom(back));
      ASSERT_FALSE(r.ec) << r.ec.message();
      back.resize(r.n);
      EXPECT_EQ(back, payload) << size;
      EXPECT_EQ(r.from.String(), f.udpEcho->LocalAddr().String());
    }
    EXPECT_GT(f.server->maxFragCount.load(), 1) << "the large payload went as fragments";
    (*u)->Close();
    EXPECT_EQ(f.dialer->sockets, 1) << "one connection served both";
    c->Close();
  }
}

// Hopping over three server ports (one listener behind them): the
// connection survives the hops, with obfuscation on the hopping sockets.
TEST(HysteriaClientTest, PortHoppingKeepsTheConnection) {
  TestServerOptions so;
  so.extraPorts = 2;
  so.obfs = "hop key";
  Fixture f(so);
  auto opt = f.Options();
  std::string ports;
  for (uint16_t p : f.server->Ports()) ports += (ports.empty() ? "" : ",") + std::to_string(p);
  opt.serverPorts = ports;
  opt.hopInterval = 60ms;
  auto c = Client::New(opt);
  auto u = RunCo(f.io, c->DialUDP(f.dialer));
  ASSERT_TRUE(u) << u.error().Message();
  for (int i = 0; i < 60 && (i < 10 || f.server->Peers() < 3 || f.server->PortsReached() < 2); i++) {
    EXPECT_EQ(f.EchoTCP(*c, "hop " + std::to_string(i)), "hop " + std::to_string(i));
    std::vector<uint8_t> payload(1660, uint8_t(i));
    ASSERT_FALSE(RunCo(f.io, (*u)->WriteTo(payload, f.udpEcho->LocalAddr())));
    std::vector<uint8_t> back(4096);
    auto r = RunCo(f.io, (*u)->ReadFrom(back));
    ASSERT_FALSE(r.ec) << i;
    back.resize(r.n);
    EXPECT_EQ(back, payload);
    f.io.run_for(30ms);
  }
  EXPECT_GE(f.server->Peers(), 3u) << "datagrams came from several local sockets";
  EXPECT_GE(f.server->PortsReached(), 2u) << "and went to several server ports";
  EXPECT_EQ(f.server->helloOK.load(), 1) << "one connection throughout";
  c->Close();
}

TEST(HysteriaClientTest, RefusalsAndTheirTexts) {
  {
    Fixture f;
    auto c = Client::New(f.Options("wrong"));
    Error err;
    f.EchoTCP(*c, "x", &err);
    EXPECT_EQ(err.Message(), "auth error: wrong password");
    EXPECT_EQ(f.server->helloRefused.load(), 1);
    EXPECT_TRUE(f.factoryRates.empty()) << "no controller for a refused hello";
    // The server sees the client's close: code 2, "auth error".
    for (int i = 0; i < 500 && f.server->refusedClosed.load() == 0; i++) f.io.run_for(10ms);
    auto why = f.server->RefusedClose();
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->remote);
    EXPECT_EQ(why->kind, quic::Errc::application_error);
    EXPECT_EQ(why->code, 2u);
    EXPECT_EQ(why->reason, "auth error");
  }
  TestServerOptions so;
  so.rejectTCP = "blocked by rule";
  Fixture f(so);
  auto c = Client::New(f.Options());
  Error err;
  f.EchoTCP(*c, "x", &err);
  EXPECT_EQ(err.Message(), "connection rejected: blocked by rule");
  // With fast open the dial returns at once; the refusal shows at the first
  // read.
  auto opt = f.Options();
  opt.fastOpen = true;
  auto fast = Client::New(opt);
  auto conn = RunCo(f.io, fast->DialTCP("127.0.0.1", 9, f.dialer));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_FALSE(RunCo(f.io, (*conn)->Write(Bytes("early"))).ec);
  std::vector<uint8_t> b(10);
  auto r = RunCo(f.io, (*conn)->Read(b));
  EXPECT_EQ(r.ec, make_error_code(Errc::connection_rejected));
  // After Close every dial fails.
  c->Close();
  auto after = RunCo(f.io, c->DialTCP("127.0.0.1", 9, f.dialer));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "closed");
}

TEST(HysteriaClientTest, ServerRestartIsRedialled) {
  Fixture f;
  auto c = Client::New(f.Options());
  EXPECT_EQ(f.EchoTCP(*c, "one"), "one");
  auto u = RunCo(f.io, c->DialUDP(f.dialer));
  ASSERT_TRUE(u);
  const uint16_t port = f.server->Addr().Port();
  f.server->Close();
  f.io.run_for(200ms);
  TestServerOptions so = f.so;
  so.port = port;
  f.server = TestServer::Start(f.io.get_executor(), ServerTLS(), so);
  EXPECT_EQ(f.EchoTCP(*c, "two"), "two");
  EXPECT_EQ(f.dialer->sockets, 2);
  EXPECT_EQ(f.server->helloOK.load(), 1) << "authenticated again";
  EXPECT_EQ(f.factoryRates.size(), 2u);
  // The old UDP session ended with its connection.
  std::vector<uint8_t> b(10);
  auto r = RunCo(f.io, (*u)->ReadFrom(b));
  EXPECT_TRUE(r.ec);
}

TEST(HysteriaTransportTest, SocketChoice) {
  asio::io_context io;
  auto d = std::make_shared<LoopbackDialer>(io);
  auto remote = net::Address::UDP({*netip::IPAddr::Parse("127.0.0.1"), 1});
  auto fake = RunCo(io, ClientTransport::QUICPacketConn("faketcp", remote, "", nullptr, 10s, d));
  ASSERT_FALSE(fake);
  EXPECT_EQ(fake.error().Message(), "faketcp is not supported on this platform");
  auto other = RunCo(io, ClientTransport::QUICPacketConn("tcp", remote, "", nullptr, 10s, d));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "unsupported protocol: tcp");
  EXPECT_EQ(d->sockets, 0);
  // "wechat-video" ignores a port list.
  auto wechat = RunCo(io, ClientTransport::QUICPacketConn("wechat-video", remote, "1-3", nullptr, 10s, d));
  ASSERT_TRUE(wechat) << wechat.error().Message();
  (*wechat)->Close();
  auto plain = RunCo(io, ClientTransport::QUICPacketConn("", remote, "", nullptr, 10s, d));
  ASSERT_TRUE(plain);
  EXPECT_NE(std::dynamic_pointer_cast<net::UdpConn>(*plain), nullptr) << "no obfuscator: the socket itself";
  (*plain)->Close();
}

}  // namespace
}  // namespace veltrane::transport::hysteria
