// The tuic outbound in-process through our server (versions 5 and 4 on
// one port) to real peers: a python3 http.server over a TCP stream, dnsmasq over
// UDP in both relay modes.
#include "core/adapter/outbound/test_util.h"
#include "core/adapter/outbound/tuic/tuic.h"
#include "core/component/ca/ca.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/tuic/server.h"
#include "tests/support/relay_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::tuic {
namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
namespace v4 = transport::tuic::v4;
namespace v5 = transport::tuic::v5;
namespace socks5 = transport::socks5;

const char* kUUID = "3b1f5a0e-7c2d-4e61-9a8b-0c1d2e3f4a5b";
const char* kToken = "peer token";

struct TestServer {
  transport::tuic::ServerPtr server;
  std::string caPEM;
  uint16_t port = 0;
};

// Each datagram from a socket of its own, its one answer sent back.
asio::awaitable<void> AnswerUdp(asio::io_context& io, transport::tuic::common::ServerUDPPacket p) {
  auto s = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  if (!s) co_return;
  auto to = socks5::UDPAddr(p.Destination);
  if (auto err = co_await (*s)->WriteTo(p.Data, to)) co_return;
  (*s)->SetReadDeadline(net::Clock::now() + 5s);
  std::vector<uint8_t> b(65536);
  auto r = co_await (*s)->ReadFrom(b);
  (*s)->Close();
  if (r.ec) co_return;
  b.resize(r.n);
  co_await p.WriteBack(std::move(b), r.from);
}

// Our server on loopback: streams relayed to their destination, each
// datagram sent from a socket of its own with its one answer sent back.
TestServer StartServer(asio::io_context& io) {
  TestServer out;
  auto ca = tls::testcerts::MakeCA("tuic peer CA");
  out.caPEM = ca.CertPEM;
  auto leaf = tls::testcerts::MakeLeaf("localhost", {"localhost", "127.0.0.1"}, &ca);
  quic::TLSSettings s;
  auto der = leaf.Cert.Raw();
  s.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
  s.keyPEM = leaf.KeyPEM;
  s.alpn = {"h3"};
  transport::tuic::ServerOption opt;
  opt.TlsConfig = s;
  opt.Users[utils::ParseUUID(kUUID)->bytes] = "pw";
  opt.Tokens = {v4::GenTKN(kToken)};
  opt.HandleTcpFn = [](net::ConnPtr c, socks5::Addr dest, std::string) -> asio::awaitable<Error> {
    asio::co_spawn(c->GetExecutor(), vt::RelayTo(c, socks5::String(dest)), asio::detached);
    co_return Error{};
  };
  opt.HandleUdpFn = [&io](transport::tuic::ServerUDPPacket p) { return AnswerUdp(io, std::move(p)); };
  auto udp = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  if (!udp.ok()) return out;
  auto srv = transport::tuic::Server::New(std::move(opt), *udp);
  if (!srv.ok()) return out;
  out.server = *srv;
  out.port = out.server->Addr().Port();
  asio::co_spawn(io, [s = out.server]() -> asio::awaitable<void> { co_await s->Serve(); }, asio::detached);
  return out;
}

class TuicPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vt::HaveProgram("dnsmasq")) return;
    dir_ = new vt::TempDir();
    dir_->Write("hello.txt", "hello through tuic\n");
    http_ = vt::FreePort();
    httpd_ = new vt::Process({"python3", "-m", "http.server", std::to_string(http_), "--bind", "127.0.0.1",
                              "--directory", dir_->Path()});
    dns_ = vt::FreePort();
    dnsmasq_ = new vt::Process({"dnsmasq", "--no-daemon", "--port=" + std::to_string(dns_),
                                "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                "--pid-file=", "--log-facility=-", "--address=/a.test/192.0.2.10"});
    up_ = vt::WaitForPort(http_) && vt::WaitForPort(dns_);
  }
  static void TearDownTestSuite() {
    delete httpd_;
    delete dnsmasq_;
    delete dir_;
  }
  void SetUp() override {
    if (!up_) GTEST_SKIP() << "dnsmasq or python3 not available";
    auto srv = StartServer(io_);
    ASSERT_TRUE(srv.server);
    server_ = srv.server;
    caPEM_ = srv.caPEM;
    port_ = srv.port;
  }
  void TearDown() override {
    if (server_) server_->Close();
    io_.run_for(100ms);
  }

  std::shared_ptr<Tuic> Outbound(yaml::Mapping extra) {
    yaml::Mapping m{{"name", "t"},        {"server", "127.0.0.1"},     {"port", int(port_)}, {"uuid", kUUID},
                    {"password", "pw"}, {"skip-cert-verify", true}};
    auto a = testutil::BuildOutbound("tuic", std::move(m), extra);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? std::dynamic_pointer_cast<Tuic>(*a) : nullptr;
  }

  asio::io_context io_;
  std::string caPEM_;
  transport::tuic::ServerPtr server_;
  uint16_t port_ = 0;
  static inline vt::TempDir* dir_ = nullptr;
  static inline vt::Process *httpd_ = nullptr, *dnsmasq_ = nullptr;
  static inline uint16_t http_ = 0, dns_ = 0;
  static inline bool up_ = false;
};

// Version 4 with and without fast open (its Response comes first either way).
const std::vector<yaml::Mapping> kVersions = {
    {}, {{"token", kToken}}, {{"token", kToken}, {"fast-open", true}}};

TEST_F(TuicPeer, HttpServerPageThroughAStream) {
  for (const auto& version : kVersions) {
  auto t = Outbound(version);
  ASSERT_TRUE(t);
  std::string got;
  vt::RunCo(io_, [&]() -> asio::awaitable<void> {
    auto c = co_await t->DialContext(Context::Background(), testutil::Dest("127.0.0.1:" + std::to_string(http_)));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c) co_return;
    std::string req = "GET /hello.txt HTTP/1.0\r\nHost: x\r\n\r\n";
    co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto r = co_await (*c)->Read(b);
      got.append(b.begin(), b.begin() + long(r.n));
      if (r.ec) break;
    }
    (*c)->Close();
  }());
  EXPECT_NE(got.find("200"), std::string::npos) << got;
  EXPECT_NE(got.find("hello through tuic"), std::string::npos) << got;
  t->Close();
  }
}

TEST_F(TuicPeer, DnsmasqAnswersOverUdpInBothRelayModes) {
  for (const char* mode : {"native", "quic"})
  for (const char* token : {"", kToken}) {
    SCOPED_TRACE(std::string(mode) + (*token ? " v4" : " v5"));
    yaml::Mapping m{{"udp-relay-mode", mode}};
    if (*token) m.Set("token", token);
    auto t = Outbound(m);
    ASSERT_TRUE(t);
    vt::RunCo(io_, [&]() -> asio::awaitable<void> {
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::kUDP;
      EXPECT_FALSE(m->SetRemoteAddress("127.0.0.1:" + std::to_string(dns_)));
      auto pc = co_await t->ListenPacketContext(Context::Background(), m);
      EXPECT_TRUE(pc.ok()) << pc.error().Message();
      if (!pc) co_return;
      // a.test IN A, id 0x1234, recursion desired.
      const std::vector<uint8_t> q = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a',
                                      4,    't',  'e', 's', 't', 0, 0, 1, 0, 1};
      auto to = net::Address::UDP({*netip::IPAddr::Parse("127.0.0.1"), dns_});
      auto got1 = co_await (*pc)->WriteTo(q, to);
      EXPECT_FALSE(got1);
      (*pc)->SetReadDeadline(net::Clock::now() + 5s);
      std::vector<uint8_t> b(2048);
      auto r = co_await (*pc)->ReadFrom(b);
      EXPECT_FALSE(r.ec) << r.ec.message();
      b.resize(r.n);
      EXPECT_GE(b.size(), 16u);
      if (b.size() < 16) co_return;
      EXPECT_EQ(b[0], 0x12);
      EXPECT_EQ(b[1], 0x34);
      const std::vector<uint8_t> ip = {192, 0, 2, 10};
      EXPECT_NE(std::search(b.begin(), b.end(), ip.begin(), ip.end()), b.end());
      (*pc)->Close();
    }());
    t->Close();
  }
}

// With max-open-streams 2 a client holds one stream at a time: the second
// one open at once goes to a fresh client, and the caller sees no error.
TEST_F(TuicPeer, TheStreamLimitIsInvisibleBehindThePool) {
  for (const auto& version : kVersions) {
    yaml::Mapping m = version;
    m.Set("max-open-streams", 2);
    auto t = Outbound(m);
    ASSERT_TRUE(t);
    vt::RunCo(io_, [&]() -> asio::awaitable<void> {
      std::vector<constant::ConnPtr> open;
      for (int i = 0; i < 3; i++) {
        auto c = co_await t->DialContext(Context::Background(), testutil::Dest("127.0.0.1:" + std::to_string(http_)));
        EXPECT_TRUE(c.ok()) << (c ? "" : c.error().Message());
        if (!c) co_return;
        open.push_back(*c);
      }
      std::string req = "GET /hello.txt HTTP/1.0\r\nHost: x\r\n\r\n";
      for (auto& c : open) {
        co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
        std::string got;
        std::vector<uint8_t> b(4096);
        for (;;) {
          auto r = co_await c->Read(b);
          got.append(b.begin(), b.begin() + long(r.n));
          if (r.ec) break;
        }
        EXPECT_NE(got.find("hello through tuic"), std::string::npos) << got;
        c->Close();
      }
    }());
  }
}

// Without SNI on the wire the certificate is still checked against the
// name the record gives.
TEST_F(TuicPeer, DisableSniStillVerifiesTheName) {
  ASSERT_FALSE(ca::AddCertificate(caPEM_));
  struct Case {
    const char* sni;
    bool disableSni;
    bool ok;
  } cases[] = {{"localhost", false, true}, {"localhost", true, true}, {"other.test", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sni) + (c.disableSni ? " without sni" : ""));
    auto t = Outbound({{"skip-cert-verify", false}, {"sni", c.sni}, {"disable-sni", c.disableSni}});
    ASSERT_TRUE(t);
    vt::RunCo(io_, [&]() -> asio::awaitable<void> {
      auto conn = co_await t->DialContext(Context::Background(), testutil::Dest("127.0.0.1:" + std::to_string(http_)));
      EXPECT_EQ(conn.ok(), c.ok) << (conn ? "" : conn.error().Message());
      if (conn) (*conn)->Close();
    }());
    t->Close();
  }
  ca::ResetCertificate();
}

}  // namespace
}  // namespace veltrane::adapter::outbound::tuic
