// The ShadowQUIC server listener: the JLS server name of an upstream
// address, the record's defaults and the refusals of New.
#include "core/listener/shadowquic/shadowquic.h"

#include "core/common/quic/quic.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/listener/testutil/workers.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "core/testing/quic_pki.h"
#include "core/transport/jls/quic.h"
#include "core/transport/shadowquic/client.h"

#include <gtest/gtest.h>

namespace veltrane::listener::shadowquic {
namespace {

namespace sq = transport::shadowquic;
using veltrane::testing::RunCo;

TEST(ShadowQuicListener, DefaultJLSServerName) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"example.com:443", "example.com"}, {"1.2.3.4:443", ""}, {"[::1]:443", ""},
      {"example.com", "example.com"},    {"1.2.3.4", ""},     {"fe80::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultJLSServerName(c.addr), c.want) << c.addr;
}

TEST(ShadowQuicListener, DefaultsAndRefusals) {
  config::ShadowQuicServer cfg;
  FillDefaults(cfg);
  EXPECT_EQ(cfg.MaxIdleTime, 30000);
  EXPECT_EQ(cfg.MaxDatagramFrameSize, 1400);
  EXPECT_EQ(cfg.CWND, 32);
  cfg.MaxIdleTime = 250;
  FillDefaults(cfg);
  EXPECT_EQ(cfg.MaxIdleTime, 250);
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  cfg.Listen = "127.0.0.1:0";
  cfg.JLSUpstream.Addr = "   ";
  auto r = New(asio::system_executor(), nullptr, cfg, tunnel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "shadowquic: jls-upstream.addr is required");
  cfg.JLSUpstream.Addr = "example.com:443";
  cfg.QUICVersions = {"v9"};
  EXPECT_FALSE(New(asio::system_executor(), nullptr, cfg, tunnel));
  cfg.QUICVersions = {"v2"};
  cfg.Listen = "127.0.0.1:0";
  r = New(asio::system_executor(), nullptr, cfg, tunnel);
  if (quic::VersionSupported(quic::kVersion2)) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE((*r)->Close());
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "shadowquic: QUIC version 2 is not available in this build");
  }
}

asio::awaitable<void> EchoStreams(quic::ListenerPtr l, std::shared_ptr<int> accepted) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    ++*accepted;
    auto s = co_await (*c)->AcceptStream();
    if (!s) continue;
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto r = co_await (*s)->Read(b);
      if (r.n) co_await (*s)->Write(std::span(b).first(r.n));
      if (r.ec) break;
    }
    (*s)->CloseWrite();
  }
}

asio::awaitable<std::string> Exchange(net::Conn& c, std::string text) {
  auto w = co_await c.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (w.ec) co_return "write: " + w.ec.message();
  std::string got(text.size(), '\0');
  auto ec = co_await net::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  if (ec) co_return "read: " + ec.message();
  co_return got;
}

// A JLS user's stream goes through the tunnel as that user; a QUIC client
// that knows no JLS is served by the upstream through the tunnel, on
// either socket of a listen list with blanks and an empty piece.
TEST(ShadowQuicListener, UsersAreServedStrangersReachTheUpstream) {
  asio::io_context io;
  testutil::TestWorkers w;
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  auto echo = testing::StartTcpEcho(io);
  auto upSock = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  ASSERT_TRUE(upSock.ok());
  auto up = quic::Listener::Listen(*upSock, testing::QuicCerts().Server(), {});
  ASSERT_TRUE(up.ok()) << up.error().Message();
  auto accepted = std::make_shared<int>(0);
  asio::co_spawn(io, EchoStreams(*up, accepted), asio::detached);

  config::ShadowQuicServer cfg;
  cfg.Listen = " 127.0.0.1:0 , ,127.0.0.1:0";
  cfg.Users = {{"bob", "pw-b"}, {"alice", "pw-a"}};
  cfg.JLSUpstream.Addr = (*up)->Addr().String();
  cfg.JLSUpstream.SNI = "localhost";
  auto l = New(w.Exs(), nullptr, cfg, tunnel);
  ASSERT_TRUE(l) << l.error().Message();
  auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);

  RunCo(io, [&]() -> asio::awaitable<void> {
    sq::ClientOption co;
    co.Dial = [&](Context::Ptr) -> asio::awaitable<Result<quic::ConnectionPtr>> {
      quic::TLSSettings t;
      t.serverName = "localhost";
      t.alpn = {"h3"};
      t.engine = transport::jls::NewQUICClientEngine({"alice", "pw-a"});
      quic::Config qc;
      qc.enableDatagrams = true;
      auto sock = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
      co_return co_await quic::Dial(*sock, addrs[0], t, qc);
    };
    auto client = sq::Client::New(std::move(co));
    auto dest = transport::socks5::ParseAddr("127.0.0.1:" + std::to_string(echo->Addr().Port()));
    auto c = co_await client->DialContext(Context::Background(), dest);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c) {
      auto got = co_await Exchange(**c, "through the tunnel");
      EXPECT_EQ(got, "through the tunnel");
      (*c)->Close();
    }
    client->Close();

    auto sock = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    auto p = co_await quic::Dial(*sock, addrs[1], testing::QuicCerts().Client(), {});
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (p) {
      auto s = co_await (*p)->OpenStream();
      EXPECT_TRUE(s.ok());
      if (s) {
        auto got = co_await Exchange(**s, "to the upstream");
        EXPECT_EQ(got, "to the upstream");
      }
      (*p)->CloseWithError(0, "");
    }
  }());
  auto tcp = tunnel->TCP(1);
  ASSERT_GE(tcp.size(), 1u);
  EXPECT_EQ(tcp[0].InUser, "alice");
  EXPECT_EQ(tcp[0].InName, "DEFAULT-SHADOWQUIC");
  EXPECT_EQ(*accepted, 1);
  EXPECT_FALSE((*l)->Close());
  (*up)->Close();
  io.run_for(std::chrono::milliseconds(100));
}

// With `zero-rtt` on both ends the client's second connection resumes
// with the first one's ticket and its first stream goes in 0-RTT, still as
// the JLS user.
TEST(ShadowQuicListener, TheNextConnectionGoesInZeroRTT) {
  asio::io_context io;
  testutil::TestWorkers w;
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  auto echo = testing::StartTcpEcho(io);
  config::ShadowQuicServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"alice", "pw-a"}};
  cfg.JLSUpstream.Addr = "127.0.0.1:9";
  cfg.JLSUpstream.SNI = "localhost";
  cfg.ZeroRTT = true;
  auto l = New(w.Exs(), nullptr, cfg, tunnel);
  ASSERT_TRUE(l) << l.error().Message();
  const auto at = (*l)->AddrList().at(0);

  auto cache = std::make_shared<quic::SessionCache>(1);
  RunCo(io, [&]() -> asio::awaitable<void> {
    sq::ClientOption co;
    co.Dial = [&, engine = transport::jls::NewQUICClientEngine({"alice", "pw-a"})](
                  Context::Ptr) -> asio::awaitable<Result<quic::ConnectionPtr>> {
      quic::TLSSettings t;
      t.serverName = "localhost";
      t.alpn = {"h3"};
      t.engine = engine;
      t.sessionCache = cache;
      quic::Config qc;
      qc.enableDatagrams = true;
      qc.allow0RTT = true;
      auto sock = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
      co_return co_await quic::Dial(*sock, at, t, qc, {.early = true});
    };
    auto client = sq::Client::New(std::move(co));
    auto dest = transport::socks5::ParseAddr("127.0.0.1:" + std::to_string(echo->Addr().Port()));
    for (int i = 0; i < 2; i++) {
      auto c = co_await client->DialContext(Context::Background(), dest);
      EXPECT_TRUE(c.ok()) << c.error().Message();
      if (!c) co_return;
      auto got = co_await Exchange(**c, "early or not");
      EXPECT_EQ(got, "early or not");
      auto state = client->Current();
      EXPECT_EQ(state->Conn()->Used0RTT(), i == 1) << i;
      EXPECT_EQ(state->Conn()->Resumed(), i == 1) << i;
      (*c)->Close();
      if (i == 0) {
        // The ticket comes after the handshake; then a new connection.
        const std::function<bool()> ticketed = [&] { return cache->Get("localhost|" + at.String()).has_value(); };
        const bool kept = co_await testing::Eventually(ticketed);
        EXPECT_TRUE(kept);
        state->Conn()->CloseWithError(0, "");
        const std::function<bool()> ended = [&] { return state->Ctx()->Done(); };
        const bool gone = co_await testing::Eventually(ended);
        EXPECT_TRUE(gone);
      }
    }
    client->Close();
  }());
  auto tcp = tunnel->TCP(2);
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_EQ(tcp[0].InUser, "alice");
  EXPECT_EQ(tcp[1].InUser, "alice");
  EXPECT_FALSE((*l)->Close());
  io.run_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace veltrane::listener::shadowquic
