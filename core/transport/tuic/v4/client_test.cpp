// The version-4 client against our version-4 server over loopback QUIC:
// token authentication, the Response to every Connect (also with fast
// open and under the request time-out), UDP in both relay modes, and the
// refusals.
#include "core/transport/tuic/v4/client.h"
#include "core/transport/tuic/server.h"

#include "core/common/net/adapters.h"
#include "core/testing/async.h"
#include "core/testing/quic_pki.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace veltrane::transport::tuic::v4 {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::QuicCerts;
using veltrane::testing::RunCo;

quic::Config QuicConfig() {
  quic::Config c;
  c.enableDatagrams = true;
  c.maxIdleTimeout = 10s;
  return c;
}

net::PacketConnPtr Udp(asio::io_context& io) {
  auto r = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  EXPECT_TRUE(r.ok());
  return *r;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<std::string> ReadN(net::Conn& c, size_t n) {
  std::string out;
  std::vector<uint8_t> b(65536);
  while (out.size() < n) {
    auto r = co_await c.Read(b);
    out.append(b.begin(), b.begin() + static_cast<long>(r.n));
    if (r.ec) break;
  }
  co_return out;
}

// The server's answer to a Connect by its host name: "refuse" fails the
// callback, "silent" holds it for two seconds, "eager" writes before the
// callback returns; anything else echoes behind "ok:".
struct Fixture {
  asio::io_context io;
  std::shared_ptr<tuic::Server> server;
  quic::ListenerPtr listener;
  std::vector<socks5::Addr> dests;
  int dials = 0;

  explicit Fixture(std::chrono::milliseconds authTimeout = 1000ms) {
    quic::TLSSettings s;
    auto der = QuicCerts().leaf.Cert.Raw();
    s.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    s.keyPEM = QuicCerts().leaf.KeyPEM;
    s.alpn = {"h3"};
    tuic::ServerOption opt;
    opt.TlsConfig = s;
    opt.QuicConfig = QuicConfig();
    opt.Tokens = {GenTKN("other"), GenTKN("secret")};
    opt.AuthenticationTimeout = authTimeout;
    opt.MaxUdpRelayPacketSize = 1252;
    opt.HandleTcpFn = [this](net::ConnPtr c, socks5::Addr dest, std::string) -> asio::awaitable<Error> {
      dests.push_back(dest);
      const std::string host = socks5::String(dest);
      if (host == "refuse.test:80") co_return Error::New("no route");
      if (host == "silent.test:80") co_await Sleep(2000ms);
      auto relay = [c]() -> asio::awaitable<void> {
        std::string ok = "ok:";
        co_await c->Write(Bytes(ok));
        std::vector<uint8_t> b(65536);
        for (;;) {
          auto r = co_await c->Read(b);
          if (r.n) {
            if (auto awaited = co_await c->Write(std::span(b).first(r.n)); awaited.ec) break;
          }
          if (r.ec) break;
        }
        c->CloseWrite();
      };
      asio::co_spawn(c->GetExecutor(), std::move(relay), asio::detached);  // keeps the capture alive
      if (host == "eager.test:80") co_await Sleep(200ms);  // the relay is writing by now
      co_return Error{};
    };
    opt.HandleUdpFn = [this](ServerUDPPacket p) -> asio::awaitable<void> {
      dests.push_back(p.Destination);
      EXPECT_EQ(p.User, "");
      std::reverse(p.Data.begin(), p.Data.end());
      co_await p.WriteBack(std::move(p.Data), socks5::UDPAddr(p.Destination));
    };
    auto srv = tuic::Server::New(std::move(opt), Udp(io));
    EXPECT_TRUE(srv.ok());
    server = *srv;
    listener = server->Listener();
    asio::co_spawn(io, [s = server]() -> asio::awaitable<void> { co_await s->Serve(); }, asio::detached);
  }
  ~Fixture() {
    server->Close();
    io.run_for(100ms);
  }

  asio::awaitable<Result<quic::ConnectionPtr>> Dial() {
    quic::TLSSettings t;
    t.serverName = "localhost";
    auto der = QuicCerts().ca.Cert.Raw();
    t.rootCAs.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    t.alpn = {"h3"};
    dials++;
    co_return co_await quic::Dial(Udp(io), listener->Addr(), t, QuicConfig());
  }

  ClientPtr NewClient(std::string token, bool udp, ClientOption o = {}) {
    o.Token = GenTKN(token);
    if (o.MaxUdpRelayPacketSize == 1500) o.MaxUdpRelayPacketSize = 1252;
    return Client::New(o, udp, [this](Context::Ptr) { return Dial(); });
  }
};

socks5::Addr Dest(const std::string& host) { return *socks5::AddrFromName(host, 80); }

TEST(TuicV4Client, StreamsGetTheirResponseBeforeTheRelayedBytes) {
  for (bool fastOpen : {false, true}) {
    SCOPED_TRACE(fastOpen);
    Fixture f;
    auto client = f.NewClient("secret", false, {.FastOpen = fastOpen});
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      // "eager" writes while the callback still runs: its bytes must follow
      // the Response, or the client would take them for it.
      for (const char* host : {"example.com", "eager.test", "example.com"}) {
        auto c = co_await client->DialContext(Context::Background(), Dest(host));
        EXPECT_TRUE(c.ok()) << c.error().Message();
        if (!c.ok()) co_return;
        std::string big(100000, 'x');
        co_await (*c)->Write(Bytes(big));
        EXPECT_EQ(co_await ReadN(**c, big.size() + 3), "ok:" + big) << host;
        (*c)->Close();
      }
    }());
    EXPECT_EQ(f.dials, 1);
    ASSERT_EQ(f.dests.size(), 3u);
    EXPECT_EQ(f.dests[1], Dest("eager.test"));
  }
}

TEST(TuicV4Client, AFailedConnectIsReportedAtDialOrAtTheFirstReadWithFastOpen) {
  Fixture f;
  auto slow = f.NewClient("secret", false);
  auto fast = f.NewClient("secret", false, {.FastOpen = true});
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await slow->DialContext(Context::Background(), Dest("refuse.test"));
    EXPECT_FALSE(c.ok());
    if (!c.ok()) {
      EXPECT_EQ(c.error().Message(), "connect failed");
    }
    auto e = co_await fast->DialContext(Context::Background(), Dest("refuse.test"));
    EXPECT_TRUE(e.ok());
    if (!e.ok()) co_return;
    std::vector<uint8_t> b(16);
    auto r = co_await (*e)->Read(b);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.ec);
    // The connection stays up for the next stream.
    auto ok = co_await slow->DialContext(Context::Background(), Dest("example.com"));
    EXPECT_TRUE(ok.ok());
  }());
  EXPECT_EQ(f.dials, 2);  // one per client
}

TEST(TuicV4Client, TheRequestTimeoutEndsAWaitForTheResponse) {
  Fixture f;
  auto client = f.NewClient("secret", false, {.RequestTimeout = 200ms});
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto start = net::Clock::now();
    auto c = co_await client->DialContext(Context::Background(), Dest("silent.test"));
    EXPECT_FALSE(c.ok());
    if (!c.ok()) {
      EXPECT_TRUE(c.error().IsTimeout()) << c.error().Message();
    }
    EXPECT_LT(net::Clock::now() - start, 1500ms);
    // Not a network failure of the connection: the next stream reuses it.
    auto ok = co_await client->DialContext(Context::Background(), Dest("example.com"));
    EXPECT_TRUE(ok.ok());
  }());
  EXPECT_EQ(f.dials, 1);
}

TEST(TuicV4Client, UdpInBothRelayModesWithoutFragmentation) {
  for (auto mode : {UdpRelayMode::Native, UdpRelayMode::Quic}) {
    SCOPED_TRACE(int(mode));
    Fixture f;
    auto client = f.NewClient("secret", true, {.RelayMode = mode});
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      auto s = co_await client->ListenPacket(Context::Background());
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      auto to = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 53), 53});
      // Native packets must also fit the path's datagram (about 1200 bytes
      // here): there is no fragmentation to fall back on.
      std::vector<size_t> sizes = {10, 1100};
      if (mode == UdpRelayMode::Quic) sizes.push_back(20000);  // a stream takes any size
      for (size_t n : sizes) {
        std::vector<uint8_t> payload(n);
        for (size_t i = 0; i < n; i++) payload[i] = uint8_t(i * 13);
        EXPECT_FALSE(co_await (*s)->WriteTo(payload, to));
        std::vector<uint8_t> b(65536);
        (*s)->SetReadDeadline(net::Clock::now() + 5s);
        auto r = co_await (*s)->ReadFrom(b);
        EXPECT_FALSE(r.ec) << r.ec.message();
        std::reverse(payload.begin(), payload.end());
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + long(r.n)), payload) << n;
        EXPECT_EQ(r.from.String(), "10.0.0.53:53");
      }
      std::vector<uint8_t> big(mode == UdpRelayMode::Native ? 1253 : 70000);
      EXPECT_EQ(co_await (*s)->WriteTo(big, to), make_error_code(quic::Errc::datagram_too_large));
      (*s)->Close();
      std::vector<uint8_t> b(10);
      EXPECT_EQ((co_await (*s)->ReadFrom(b)).ec, make_error_code(NetErrc::closed));
      EXPECT_EQ(co_await (*s)->WriteTo(b, to), make_error_code(NetErrc::closed));
    }());
    EXPECT_EQ(f.dests.size(), mode == UdpRelayMode::Quic ? 3u : 2u);
  }
}

asio::awaitable<std::optional<quic::CloseInfo>> CloseOf(const net::ConnPtr& c) {
  auto qc = std::dynamic_pointer_cast<quic::Stream>(c->Upstream())->Conn();
  co_await qc->Done();
  co_return qc->CloseReason();
}

TEST(TuicV4Client, AnUnknownTokenIsRefused) {
  Fixture f;
  auto client = f.NewClient("wrong", false, {.FastOpen = true});
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await client->DialContext(Context::Background(), Dest("example.com"));
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    std::vector<uint8_t> b(16);
    EXPECT_TRUE((co_await (*c)->Read(b)).ec);
    auto early = std::dynamic_pointer_cast<net::EarlyConn>(*c);
    EXPECT_TRUE(early);
    if (!early) co_return;
    auto why = co_await CloseOf(early->Upstream());
    EXPECT_TRUE(why && why->remote);
    if (why) {
      EXPECT_EQ(why->code, AuthenticationFailed);
      EXPECT_EQ(why->reason, "AuthenticationFailed");
    }
  }());
  EXPECT_TRUE(f.dests.empty());
}

// A peer that never authenticates is closed once the time-out has passed.
TEST(TuicV4Server, AConnectionWithoutAuthenticationTimesOut) {
  Fixture f(200ms);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await f.Dial();
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) co_return;
    co_await (*conn)->Done();
    auto why = (*conn)->CloseReason();
    EXPECT_TRUE(why && why->remote);
    if (why) {
      EXPECT_EQ(why->code, AuthenticationTimeout);
      EXPECT_EQ(why->reason, "AuthenticationTimeout");
    }
  }());
}

}  // namespace
}  // namespace veltrane::transport::tuic::v4
