// The version-4 client against our version-4 server over loopback QUIC:
// token authentication, the Response to every Connect (also with fast
// open and under the request time-out), UDP in both relay modes, and the
// refusals.
#include "core/transport/tuic/v4/client.h"
#include "core/transport/tuic/server.h"

#include "core/testing/async.h"
#include "core/transport/tuic/common/loopback_test.h"

#include <gtest/gtest.h>

namespace veltrane::transport::tuic::v4 {
namespace {

using namespace std::chrono_literals;
using namespace common::loopback;
using veltrane::testing::RunCo;

quic::Config QuicConfig() {
  quic::Config c;
  c.enableDatagrams = true;
  c.maxIdleTimeout = 10s;
  return c;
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
    tuic::ServerOption opt;
    opt.TlsConfig = ServerTls();
    opt.QuicConfig = QuicConfig();
    opt.Tokens = {GenTKN("other"), GenTKN("secret")};
    opt.AuthenticationTimeout = authTimeout;
    opt.MaxUdpRelayPacketSize = 1252;
    opt.HandleTcpFn = [this](net::ConnPtr c, socks5::Addr dest, std::string) -> asio::awaitable<Error> {
      dests.push_back(dest);
      const std::string host = socks5::String(dest);
      if (host == "refuse.test:80") co_return Error::New("no route");
      if (host == "silent.test:80") co_await Sleep(2000ms);
      SpawnEchoAfterOk(c);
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
    dials++;
    co_return co_await quic::Dial(Udp(io), listener->Addr(), ClientTls(), QuicConfig());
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
      // Native packets must also fit the path's datagram (about 1200 bytes
      // here): there is no fragmentation to fall back on.
      std::vector<size_t> sizes = {10, 1100};
      if (mode == UdpRelayMode::Quic) sizes.push_back(20000);  // a stream takes any size
      co_await UdpRoundTrips(**s, sizes, mode == UdpRelayMode::Native ? 1253 : 70000);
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
    ExpectRemoteClose(co_await CloseOf(early->Upstream()), AuthenticationFailed, "AuthenticationFailed");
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
    ExpectRemoteClose((*conn)->CloseReason(), AuthenticationTimeout, "AuthenticationTimeout");
  }());
}

}  // namespace
}  // namespace veltrane::transport::tuic::v4
