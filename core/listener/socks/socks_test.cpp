// The SOCKS port end to end on loopback: handshakes, the records handed to
// the tunnel, and the UDP association rule.
#include "core/listener/socks/socks.h"

#include "core/common/net/packet.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/socks5/socks5.h"

#include <gtest/gtest.h>

namespace veltrane::listener::socks {
namespace {

namespace vt = veltrane::testing;
namespace s5 = transport::socks5;
using namespace std::chrono_literals;

// A TCP echo server on its own worker.
class Echo {
 public:
  Echo() : workers_(1) {
    workers_.Start();
    auto l = net::TcpListener::Listen(workers_.At(0), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    lis_ = *l;
    runtime::Spawn(workers_.At(0), Accept(lis_), "echo");
    auto u = net::UdpConn::Listen(workers_.At(0), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    udp_ = *u;
    runtime::Spawn(workers_.At(0), UDP(udp_), "udp echo");
  }
  ~Echo() {
    lis_->Close();
    udp_->Close();
    workers_.Stop();
    workers_.Join();
  }
  uint16_t Port() const { return lis_->Addr().Port(); }
  uint16_t UDPPort() const { return udp_->LocalAddr().Port(); }

 private:
  static asio::awaitable<void> Serve(net::ConnPtr c) {
    std::array<uint8_t, 4096> b{};
    for (;;) {
      auto r = co_await c->Read(b);
      if (r.ec) break;
      co_await c->Write(std::span<const uint8_t>(b.data(), r.n));
    }
    c->Close();
  }
  static asio::awaitable<void> Accept(std::shared_ptr<net::TcpListener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn((*c)->GetExecutor(), Serve(*c), "echo conn");
    }
  }
  static asio::awaitable<void> UDP(std::shared_ptr<net::UdpConn> u) {
    std::array<uint8_t, 2048> b{};
    for (;;) {
      auto r = co_await u->ReadFrom(b);
      if (r.ec) co_return;
      co_await u->WriteTo(std::span<const uint8_t>(b.data(), r.n), r.from);
    }
  }
  runtime::Workers workers_;
  std::shared_ptr<net::TcpListener> lis_;
  std::shared_ptr<net::UdpConn> udp_;
};

class SocksListenerTest : public ::testing::Test {
 protected:
  SocksListenerTest() : workers_(2) { workers_.Start(); }
  ~SocksListenerTest() override {
    workers_.Stop();
    workers_.Join();
  }
  runtime::Workers workers_;
  Echo echo_;
  std::shared_ptr<testutil::DirectTunnel> tunnel_ = std::make_shared<testutil::DirectTunnel>();
  asio::io_context io_;
};

asio::awaitable<std::shared_ptr<net::TcpConn>> Dial(uint16_t port) {
  auto c = co_await testutil::DialLoopback(port);
  if (!c) throw std::runtime_error(c.error().Message());
  co_return *c;
}

asio::awaitable<std::string> EchoThrough(net::ConnPtr c, std::string text) {
  co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::string got(text.size(), '\0');
  auto ec = co_await net::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  if (ec) co_return "read failed: " + ec.message();
  co_return got;
}

asio::awaitable<std::string> Socks5Echo(uint16_t port, uint16_t target, const s5::Credentials* user) {
  auto c = co_await Dial(port);
  auto dst = s5::ParseAddr("127.0.0.1:" + std::to_string(target));
  auto hs = co_await s5::ClientHandshake(*c, dst, s5::CmdConnect, user);
  if (!hs) co_return "handshake: " + hs.error().Message();
  auto got = co_await EchoThrough(c, "ping5");
  c->Close();
  co_return got;
}

asio::awaitable<std::string> Socks4Echo(uint16_t port, uint16_t target, std::string user) {
  auto c = co_await Dial(port);
  std::vector<uint8_t> req = {4, 1, uint8_t(target >> 8), uint8_t(target), 127, 0, 0, 1};
  for (char ch : user) req.push_back(static_cast<uint8_t>(ch));
  req.push_back(0);
  co_await c->Write(req);
  std::array<uint8_t, 8> reply{};
  if (auto awaited = co_await net::ReadFull(*c, reply)) co_return "no reply";
  if (reply[1] != 90) co_return "rejected " + std::to_string(reply[1]);
  auto got = co_await EchoThrough(c, "ping4");
  c->Close();
  co_return got;
}

TEST_F(SocksListenerTest, Socks4And5ReachTheTunnel) {
  auto l = Listener::New(workers_.At(0), "127.0.0.1:0", tunnel_);
  ASSERT_TRUE(l) << l.error().Message();
  const uint16_t port = net::Address::ParseSocks((*l)->Address()).Port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(vt::RunCo(io_, Socks5Echo(port, echo_.Port(), nullptr)), "ping5");
  EXPECT_EQ(vt::RunCo(io_, Socks4Echo(port, echo_.Port(), "someone")), "ping4");
  auto md = tunnel_->TCP(2);
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(md[0].Type, constant::Type::kSocks5);
  EXPECT_EQ(md[0].InName, "DEFAULT-SOCKS");
  EXPECT_EQ(md[1].Type, constant::Type::kSocks4);
  EXPECT_EQ(md[1].InUser, "someone");
  EXPECT_EQ(md[1].DstPort, echo_.Port());
  (*l)->Close();
}

TEST_F(SocksListenerTest, UsersAndAdditions) {
  AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = NewAuthStore(auth::NewAuthenticator({{"bob", "pw"}, {"nopass", ""}}));
  auto l = Listener::NewWithConfig(workers_.At(0), nullptr, cfg, tunnel_,
                                   {adapter::inbound::WithInName("in-a"), adapter::inbound::WithSpecialProxy("P")});
  ASSERT_TRUE(l) << l.error().Message();
  const uint16_t port = net::Address::ParseSocks((*l)->Address()).Port();
  s5::Credentials good{"bob", "pw"}, bad{"bob", "nope"};
  EXPECT_EQ(vt::RunCo(io_, Socks5Echo(port, echo_.Port(), &good)), "ping5");
  EXPECT_NE(vt::RunCo(io_, Socks5Echo(port, echo_.Port(), &bad)), "ping5");
  // SOCKS4 passes only for a user whose password is empty.
  EXPECT_EQ(vt::RunCo(io_, Socks4Echo(port, echo_.Port(), "bob")), "rejected 93");
  EXPECT_EQ(vt::RunCo(io_, Socks4Echo(port, echo_.Port(), "nopass")), "ping4");
  auto md = tunnel_->TCP(2);
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(md[0].InName, "in-a");
  EXPECT_EQ(md[0].SpecialProxy, "P");
  EXPECT_EQ(md[0].InUser, "bob");
  EXPECT_EQ(md[1].InUser, "nopass");
  (*l)->Close();
}

TEST_F(SocksListenerTest, OtherFirstByteIsClosed) {
  auto l = Listener::New(workers_.At(0), "127.0.0.1:0", tunnel_);
  ASSERT_TRUE(l);
  const uint16_t port = net::Address::ParseSocks((*l)->Address()).Port();
  auto run = [](uint16_t p) -> asio::awaitable<bool> {
    auto c = co_await Dial(p);
    std::string get = "GET / HTTP/1.1\r\n\r\n";
    co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(get.data()), get.size()));
    std::array<uint8_t, 16> b{};
    auto r = co_await c->Read(b);
    co_return r.ec == make_error_code(NetErrc::eof);
  };
  EXPECT_TRUE(vt::RunCo(io_, run(port)));
  (*l)->Close();
}

// A datagram through the UDP listener; the reply payload, or "" when none
// came within the wait.
asio::awaitable<std::string> UDPRoundTrip(uint16_t port, uint16_t target, std::string text,
                                          std::chrono::milliseconds wait) {
  auto ex = co_await asio::this_coro::executor;
  auto u = net::UdpConn::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto frame = s5::EncodeUDPPacket(s5::ParseAddr("127.0.0.1:" + std::to_string(target)), payload);
  const net::Address to = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), port});
  co_await (*u)->WriteTo(*frame, to);
  (*u)->SetReadDeadline(net::Clock::now() + wait);
  std::array<uint8_t, 2048> b{};
  auto r = co_await (*u)->ReadFrom(b);
  (*u)->Close();
  if (r.ec) co_return "";
  auto d = s5::DecodeUDPPacket(std::span<uint8_t>(b.data(), r.n));
  if (!d) co_return "bad frame";
  co_return std::string(d->payload.begin(), d->payload.end());
}

TEST_F(SocksListenerTest, UDPWithoutUsersNeedsNoAssociation) {
  auto u = NewUDP(workers_.At(1), "127.0.0.1:0", tunnel_);
  ASSERT_TRUE(u) << u.error().Message();
  const uint16_t port = net::Address::ParseSocks((*u)->Address()).Port();
  EXPECT_EQ(vt::RunCo(io_, UDPRoundTrip(port, echo_.UDPPort(), "dgram", 10s)), "dgram");
  auto md = tunnel_->UDP(1);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Type, constant::Type::kSocks5);
  EXPECT_EQ(md[0].DstPort, echo_.UDPPort());
  (*u)->Close();
}

TEST_F(SocksListenerTest, UDPWithUsersNeedsAnOpenAssociation) {
  AuthServer cfg;
  const uint16_t tcpPort = vt::FreePort();
  cfg.Listen = "127.0.0.1:" + std::to_string(tcpPort);
  cfg.AuthStore = NewAuthStore(auth::NewAuthenticator({{"bob", "pw"}}));
  auto l = Listener::NewWithConfig(workers_.At(0), nullptr, cfg, tunnel_, {adapter::inbound::WithInName("x")});
  ASSERT_TRUE(l) << l.error().Message();
  auto u = NewUDPWithConfig(workers_.At(1), nullptr, cfg, tunnel_, {adapter::inbound::WithInName("x")});
  ASSERT_TRUE(u) << u.error().Message();

  EXPECT_EQ(vt::RunCo(io_, UDPRoundTrip(tcpPort, echo_.UDPPort(), "early", 300ms)), "");
  EXPECT_TRUE(tunnel_->UDP().empty());

  auto assoc = [](uint16_t p) -> asio::awaitable<std::shared_ptr<net::TcpConn>> {
    auto c = co_await Dial(p);
    s5::Credentials user{"bob", "pw"};
    auto hs = co_await s5::ClientHandshake(*c, s5::ParseAddr("0.0.0.0:0"), s5::CmdUDPAssociate, &user);
    if (!hs) throw std::runtime_error(hs.error().Message());
    co_return c;
  };
  auto control = vt::RunCo(io_, assoc(tcpPort));
  for (int i = 0; i < 100 && Associations(cfg.Listen, netip::IPAddr::V4(127, 0, 0, 1)) == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(vt::RunCo(io_, UDPRoundTrip(tcpPort, echo_.UDPPort(), "late", 10s)), "late");
  EXPECT_TRUE(tunnel_->TCP().empty());  // the association itself reaches no tunnel

  control->Close();
  for (int i = 0; i < 100 && Associations(cfg.Listen, netip::IPAddr::V4(127, 0, 0, 1)) != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Associations(cfg.Listen, netip::IPAddr::V4(127, 0, 0, 1)), 0);
  EXPECT_EQ(vt::RunCo(io_, UDPRoundTrip(tcpPort, echo_.UDPPort(), "after", 300ms)), "");
  EXPECT_EQ(tunnel_->UDP().size(), 1u);
  (*l)->Close();
  (*u)->Close();
}

}  // namespace
}  // namespace veltrane::listener::socks
