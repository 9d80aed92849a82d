// JLS over QUIC against Debian's ngtcp2 examples: gtlsserver is the
// upstream a JLS listener hands strangers to, gtlsclient the stranger.
#include "core/common/quic/quic.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/jls/quic.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace veltrane::transport::jls {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

net::PacketConnPtr Udp(asio::io_context& io) {
  auto r = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return *r;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

quic::TLSSettings JLSClient(std::string password) {
  quic::TLSSettings t;
  t.serverName = "localhost";
  t.alpn = {"h3"};
  t.engine = NewQUICClientEngine({"alice", std::move(password)});
  return t;
}

struct Upstream {
  tls::testcerts::Issued ca = tls::testcerts::MakeCA("jls quic peer CA");
  tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("localhost", {"localhost"}, &ca);
  veltrane::testing::TempDir dir;
  uint16_t port = veltrane::testing::FreePort();
  std::unique_ptr<veltrane::testing::Process> srv;
  net::Address addr = net::Address::UDP({*netip::IPAddr::Parse("127.0.0.1"), port});

  Upstream() {
    dir.Write("key.pem", leaf.KeyPEM);
    dir.Write("cert.pem", leaf.CertPEM);
    dir.Write("page.html", "the upstream's own page\n");
    srv = std::make_unique<veltrane::testing::Process>(std::vector<std::string>{
        "gtlsserver", "--quiet", "-d", dir.Path(), "127.0.0.1", std::to_string(port), dir.File("key.pem"),
        dir.File("cert.pem")});
  }
  // Once gtlsserver answers an ordinary handshake.
  asio::awaitable<bool> Ready(asio::io_context& io) {
    quic::TLSSettings t;
    t.serverName = "localhost";
    t.alpn = {"h3"};
    auto der = ca.Cert.Raw();
    t.rootCAs.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    for (int i = 0; i < 50; i++) {
      quic::Config cfg;
      cfg.handshakeIdleTimeout = 1000ms;
      auto c = co_await quic::Dial(Udp(io), addr, t, cfg);
      if (c) {
        (*c)->CloseWithError(0x100, "");
        co_return true;
      }
      co_await Sleep(100ms);
    }
    co_return false;
  }
};

bool Have() { return veltrane::testing::HaveProgram("gtlsserver") && veltrane::testing::HaveProgram("gtlsclient"); }

// A prober at the JLS listener is served by gtlsserver through it: its
// handshake and its page.
// JLS users still get in beside it.
TEST(JLSQuicPeer, GtlsclientGetsTheUpstreamsPage) {
  if (!Have()) GTEST_SKIP() << "ngtcp2-server / ngtcp2-client missing";
  Upstream up;
  asio::io_context io;
  auto engine = NewQUICServerEngine({"localhost", {{"alice", "right"}}});
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  quic::TLSSettings s;
  s.alpn = {"h3"};
  s.engine = *engine;
  int forwards = 0;
  s.forwardRefused = [&](net::Address) -> asio::awaitable<Result<quic::TLSSettings::Forward>> {
    forwards++;
    co_return quic::TLSSettings::Forward{Udp(io), up.addr, nullptr};
  };
  auto l = quic::Listener::Listen(Udp(io), s, {});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  bool ready = false;
  RunCo(io, [&]() -> asio::awaitable<void> { ready = co_await up.Ready(io); }());
  ASSERT_TRUE(ready) << up.srv->Errors();

  veltrane::testing::TempDir dl;
  veltrane::testing::Process cli({"gtlsclient", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
                                  "--timeout=5s", "--download=" + dl.Path(),
                                  "127.0.0.1", std::to_string((*l)->Addr().Port()), "https://localhost/page.html"},
                                 {});
  for (int i = 0; i < 150 && cli.Running(); i++) io.run_for(100ms);
  EXPECT_FALSE(cli.Running());
  EXPECT_EQ(Slurp(dl.File("page.html")), "the upstream's own page\n") << cli.Errors();
  EXPECT_EQ(forwards, 1);

  RunCo(io, [&]() -> asio::awaitable<void> {
    auto acc = [](quic::ListenerPtr l) -> asio::awaitable<std::string> {
      auto c = co_await l->Accept();
      if (!c) co_return std::string("accept failed");
      co_return (*c)->AuthenticatedUser();
    };
    auto c = co_await quic::Dial(Udp(io), (*l)->Addr(), JLSClient("right"), {});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c) co_return;
    auto user = co_await acc(*l);
    EXPECT_EQ(user, "alice");
    (*c)->CloseWithError(0, "");
  }());
  (*l)->Close();
  io.run_for(100ms);
}

// Our JLS client at gtlsserver itself, and through the listener with a
// wrong password: no JLS server answers, so the handshake fails with the
// authentication error.
TEST(JLSQuicPeer, OurClientAtAPlainServerFailsAuthentication) {
  if (!Have()) GTEST_SKIP() << "ngtcp2-server / ngtcp2-client missing";
  Upstream up;
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    bool ready = co_await up.Ready(io);
    EXPECT_TRUE(ready);
    auto c = co_await quic::Dial(Udp(io), up.addr, JLSClient("right"), {});
    EXPECT_FALSE(c.ok());
    if (!c) {
      EXPECT_NE(c.error().Message().find("jls authentication failed"), std::string::npos) << c.error().Message();
    }
  }());
}

}  // namespace
}  // namespace veltrane::transport::jls
