// Realm rendezvous end to end: the test server registers its socket with
// a python3 rendezvous server (HTTPS, server-sent events) after learning
// its address from coturn; the hysteria2 outbound with realm-opts asks the
// rendezvous server to connect, punches through and carries a stream and
// datagrams over the punched path.
#include "core/adapter/outbound/test_util.h"
#include "core/common/net/tcp.h"
#include "core/component/tls/config.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "core/testing/process.h"
#include "core/testing/quic_pki.h"
#include "core/transport/hysteria2/realm.h"
#include "core/transport/hysteria2/stun.h"
#include "core/transport/hysteria2/test_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace veltrane::transport::hysteria2 {
namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
using vt::RunCo;
namespace outbound = veltrane::adapter::outbound;

const std::string kToken = "realm token";

class Hysteria2Realm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vt::HaveProgram("turnserver")) throw std::runtime_error("turnserver (coturn) is needed");
    dir_ = new vt::TempDir;
    stun_ = vt::FreePort();
    turn_ = new vt::Process({"turnserver", "-n", "--stun-only", "-L", "127.0.0.1", "-p", std::to_string(stun_),
                             "--no-cli", "--no-tls", "--no-dtls", "--db", dir_->File("turndb"), "--pidfile",
                             dir_->File("turn.pid"), "--log-file", dir_->File("turn.log")});
    https_ = vt::FreePort();
    rendezvous_ = new vt::Process(
        {"/usr/bin/python3", std::string(VELTRANE_SOURCE_DIR) + "/tests/hysteria2/realm_fixture.py", std::to_string(https_), kToken});
    if (!vt::WaitForPort(https_, 20s)) throw std::runtime_error("rendezvous: " + rendezvous_->Errors());
  }
  static void TearDownTestSuite() {
    delete rendezvous_;
    delete turn_;
    delete dir_;
  }

  // The server's side of the realm: requests straight to the fixture,
  // its self-signed certificate accepted.
  static realm::Options ServerRealm(std::string id) {
    realm::Options o;
    o.serverURL = "https://127.0.0.1:" + std::to_string(https_);
    o.token = kToken;
    o.realmID = std::move(id);
    o.stunServers = {"127.0.0.1:" + std::to_string(stun_)};
    ca::Option ca;
    ca.TLSConfig = std::make_shared<tls::Config>();
    ca.TLSConfig->InsecureSkipVerify = true;
    std::vector<http::Option> opts{
        http::WithCAOption(ca), http::WithDial([](Context::Ptr, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
          auto a = net::Address::ParseSocks(address);
          auto ex = co_await asio::this_coro::executor;
          const auto to = a.AddrPort();
          auto c = co_await net::DialTCP(ex, to);
          if (!c) co_return c.error();
          co_return net::ConnPtr(*c);
        })};
    o.request = [opts](Context::Ptr ctx, std::string method, std::string url, http::Header h,
                       std::optional<std::string> body) {
      return http::HttpRequest(std::move(ctx), std::move(url), std::move(method), std::move(h), std::move(body), opts);
    };
    return o;
  }

  static Result<outbound::ProxyAdapterPtr> Outbound(const std::string& realmID, const std::string& token,
                                                    const std::string& obfs) {
    yaml::Mapping realmRec{{"enable", true},
                           {"server-url", "https://127.0.0.1:" + std::to_string(https_)},
                           {"token", token},
                           {"realm-id", realmID},
                           {"stun-servers", yaml::Sequence{yaml::Value("127.0.0.1:" + std::to_string(stun_))}},
                           {"skip-cert-verify", true}};
    yaml::Mapping rec{{"name", "hy"},          {"server", "127.0.0.1"},    {"port", 1},
                      {"password", "hunter2"}, {"skip-cert-verify", true}, {"realm-opts", realmRec}};
    if (!obfs.empty()) {
      rec.Set("obfs", "salamander");
      rec.Set("obfs-password", obfs);
    }
    return outbound::testutil::BuildOutbound("hysteria2", std::move(rec), {});
  }

  static vt::TempDir* dir_;
  static vt::Process *turn_, *rendezvous_;
  static uint16_t stun_, https_;
};
vt::TempDir* Hysteria2Realm::dir_ = nullptr;
vt::Process* Hysteria2Realm::turn_ = nullptr;
vt::Process* Hysteria2Realm::rendezvous_ = nullptr;
uint16_t Hysteria2Realm::stun_ = 0;
uint16_t Hysteria2Realm::https_ = 0;

// coturn reports the socket's own address on loopback, and the socket
// still hands other datagrams to its reader.
TEST_F(Hysteria2Realm, StunDiscoveryThroughTheSharedSocket) {
  asio::io_context io;
  auto pc = *net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  auto sock = realm::Socket::New(pc);
  auto o = ServerRealm("unused");
  auto got = RunCo(io, sock->Discover(Context::Background(), o));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::vector<std::string>{pc->LocalAddr().String()});
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto other = *net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    std::vector<uint8_t> hello{'h', 'i'}, in(16);
    co_await other->WriteTo(hello, pc->LocalAddr());
    auto r = co_await sock->ReadFrom(in);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 2u);
    other->Close();
  }());
  o.stunServers = {"127.0.0.1:9"};  // nobody answers there
  auto none = RunCo(io, sock->Discover(Context::Background(), o));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "realm: no STUN server answered");
  sock->Close();
}

TEST_F(Hysteria2Realm, OutboundReachesTheServerThroughTheRealm) {
  asio::io_context io;
  testing::TestServerOptions so;
  so.salamander = "realm obfs";
  so.realm = ServerRealm("hy2-test");
  auto server = testing::TestServer::Start(io.get_executor(), vt::QuicCerts().Server(), so);
  for (int i = 0; i < 1000 && !server->Registration()->Registered(); i++) io.run_for(10ms);
  ASSERT_TRUE(server->Registration()->Registered()) << rendezvous_->Errors();

  auto tcp = vt::StartTcpEcho(io);
  auto udp = vt::StartUdpEcho(io);
  auto a = Outbound("hy2-test", kToken, "realm obfs");
  ASSERT_TRUE(a) << a.error().Message();
  RunCo(io, outbound::testutil::ExpectEchoes(**a, tcp->Addr(), udp->LocalAddr(), 2000));
  EXPECT_EQ(server->authOK(), 1u);
  EXPECT_GE(server->Registration()->PunchesAnswered(), 1u);
  (*a)->Close();

  // Refusals of the rendezvous server come back with its message.
  const std::pair<std::pair<std::string, std::string>, std::string> refusals[] = {
      {{"hy2-test", "wrong"}, "realm: connect: invalid realm token (status 401)"},
      {{"nobody-here", kToken}, "realm: connect: realm not registered (status 404)"},
  };
  for (const auto& [args, want] : refusals) {
    auto b = Outbound(args.first, args.second, "realm obfs");
    ASSERT_TRUE(b) << b.error().Message();
    auto r = RunCo(io, (*b)->DialContext(Context::Background(), outbound::testutil::Dest(tcp->Addr().String())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
    (*b)->Close();
  }
  server->Close();
  tcp->Close();
  udp->Close();
  io.run_for(200ms);
}

TEST_F(Hysteria2Realm, ConstructionNeedsAStunServer) {
  yaml::Mapping rec{{"name", "hy"},
                    {"server", "127.0.0.1"},
                    {"port", 1},
                    {"realm-opts", yaml::Mapping{{"enable", true}, {"server-url", "https://x"}, {"realm-id", "r"}}}};
  auto a = outbound::testutil::BuildOutbound("hysteria2", std::move(rec), {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "create control client: at least one STUN server is required");
}

// Punch packets of the fixture's form.
TEST(Hysteria2Punch, SealAndOpen) {
  realm::PunchKey key{};
  realm::Nonce nonce{};
  for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(i);
  for (size_t i = 0; i < nonce.size(); i++) nonce[i] = uint8_t(0xA0 + i);
  const std::array<uint8_t, 8> salt{1, 2, 3, 4, 5, 6, 7, 8};
  auto p = realm::SealPunch(key, nonce, realm::PunchKind::server, salt);
  ASSERT_EQ(p.size(), realm::kPunchLen);
  EXPECT_EQ(realm::OpenPunch(p, key, nonce), realm::PunchKind::server);
  auto otherNonce = nonce;
  otherNonce[0] ^= 1;
  EXPECT_FALSE(realm::OpenPunch(p, key, otherNonce));
  auto otherKey = key;
  otherKey[31] ^= 1;
  EXPECT_FALSE(realm::OpenPunch(p, otherKey, nonce));
  p.pop_back();
  EXPECT_FALSE(realm::OpenPunch(p, key, nonce));
}

}  // namespace
}  // namespace veltrane::transport::hysteria2
