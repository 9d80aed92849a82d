#include "core/transport/trusttunnel/client.h"

#include "core/testing/async.h"
#include "core/transport/trusttunnel/test_server.h"
#include "core/transport/trusttunnel/test_util.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

namespace veltrane::transport::trusttunnel {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using veltrane::testing::RunCo;
using testutil::Bytes;
using testutil::TcpDialer;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

struct Fixture {
  asio::io_context io;
  testutil::TestServer server{io, "user", "p:ss"};
  ClientOptions Options(std::string password = "p:ss") {
    return testutil::LoopbackOptions(server.Addr(), std::move(password));
  }
  std::string Echo(net::Conn& c, std::string_view text) { return testutil::Echo(io, c, text); }
  ~Fixture() {
    server.Close();
    io.poll();
  }
};

TEST(TrustTunnelClient, TunnelCarriesBytesWithTheConventions) {
  Fixture f;
  auto c = Client::New(Context::Background(), f.Options());
  ASSERT_TRUE(c) << c.error().Message();
  auto conn = RunCo(f.io, (*c)->Dial(Context::Background(), "[2001:db8::1]:443"));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(f.Echo(**conn, "hello through the tunnel"), "hello through the tunnel");
  EXPECT_EQ(f.Echo(**conn, std::string(200000, 'x')), std::string(200000, 'x'));
  EXPECT_TRUE((*conn)->RemoteAddr().IsValid());
  EXPECT_EQ((*conn)->RemoteAddr().Port(), f.server.Port());
  ASSERT_EQ(f.server.requests.size(), 1u);
  const auto& req = f.server.requests[0];
  EXPECT_EQ(req.method, "CONNECT");
  EXPECT_EQ(req.authority, "[2001:db8::1]:443");
  EXPECT_EQ(http2::HeaderValue(req.headers, "user-agent"), TCPUserAgent());
  EXPECT_EQ(http2::HeaderValue(req.headers, "proxy-authorization"), "Basic dXNlcjpwOnNz");
  EXPECT_EQ(req.headers.size(), 2u);
  EXPECT_EQ((*c)->Count(), 1);
  (*conn)->Close();
  (*conn)->Close();
  EXPECT_EQ((*c)->Count(), 0);  // given back once
}

// A refused CONNECT: Dial has returned already; the first read and later
// writes carry the status.
TEST(TrustTunnelClient, RefusalSurfacesAtTheFirstRead) {
  Fixture f;
  auto c = Client::New(Context::Background(), f.Options("wrong"));
  ASSERT_TRUE(c);
  auto conn = RunCo(f.io, (*c)->Dial(Context::Background(), "127.0.0.1:80"));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto res = RunCo(f.io, [&]() -> asio::awaitable<std::string> {
    std::vector<uint8_t> b(16);
    auto r = co_await (*conn)->Read(b);
    auto w = co_await (*conn)->Write(Bytes("late"));
    co_return r.ec.message() + " / " + w.ec.message();
  }());
  EXPECT_EQ(res, "unexpected status code: 407 / unexpected status code: 407");
  f.server.refuse["10.0.0.1:25"] = 403;
  auto ok = Client::New(Context::Background(), f.Options());
  auto udp = RunCo(f.io, (*ok)->ListenPacket(Context::Background()));
  ASSERT_TRUE(udp);
  auto conn2 = RunCo(f.io, (*ok)->Dial(Context::Background(), "10.0.0.1:25"));
  ASSERT_TRUE(conn2);
  EXPECT_EQ(f.Echo(**conn2, "x"), "read: unexpected status code: 403");
}

TEST(TrustTunnelClient, UdpAssociationCarriesDatagramsWithAddresses) {
  Fixture f;
  auto c = Client::New(Context::Background(), f.Options());
  auto pc = RunCo(f.io, (*c)->ListenPacket(Context::Background()));
  ASSERT_TRUE(pc) << pc.error().Message();
  auto res = RunCo(f.io, [&]() -> asio::awaitable<std::string> {
    std::string out;
    for (std::string to : {"192.0.2.1:53", "[2001:db8::7]:5353", "[::1]:9"}) {
      auto dst = net::Address::ParseSocks(to);
      const std::string text = "dgram " + to;
      if (auto ec = co_await (*pc)->WriteTo(Bytes(text), dst)) co_return "write: " + ec.message();
      std::vector<uint8_t> b(2048);
      auto r = co_await (*pc)->ReadFrom(b);
      if (r.ec) co_return "read: " + r.ec.message();
      out += std::string(b.begin(), b.begin() + long(r.n)) + " from " + r.from.String() + "; ";
    }
    const auto named = net::Address::ParseSocks("example.com:53");
    auto name = co_await (*pc)->WriteTo(Bytes("x"), named);
    co_return out + name.message();
  }());
  EXPECT_EQ(res,
            "dgram 192.0.2.1:53 from 192.0.2.1:53; dgram [2001:db8::7]:5353 from [2001:db8::7]:5353; "
            "dgram [::1]:9 from [::1]:9; only support IP");
  ASSERT_EQ(f.server.requests.size(), 1u);
  EXPECT_EQ(f.server.requests[0].authority, "_udp2");
  EXPECT_EQ(http2::HeaderValue(f.server.requests[0].headers, "user-agent"), "linux _udp2");
}

TEST(TrustTunnelClient, CloseBeforeTheResponseAndDeadlines) {
  Fixture f;
  auto c = Client::New(Context::Background(), f.Options());
  auto conn = RunCo(f.io, (*c)->Dial(Context::Background(), "slow:1"));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto res = RunCo(f.io, [&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await Sleep(100ms);
      (*conn)->Close();
      co_await Sleep(50ms);
      f.server.ReleaseSlow();
    }, asio::detached);
    std::vector<uint8_t> b(16);
    auto r = co_await (*conn)->Read(b);  // waits for the response until Close
    co_await Sleep(200ms);
    auto again = co_await (*conn)->Read(b);
    co_return r.ec.message() + " / " + again.ec.message();
  }());
  EXPECT_EQ(res, "use of closed network connection / use of closed network connection");
  EXPECT_EQ((*c)->Count(), 0);

  // A deadline in the past closes the tunnel; a zero one does not reopen it.
  auto d = RunCo(f.io, (*c)->Dial(Context::Background(), "127.0.0.1:7"));
  ASSERT_TRUE(d);
  EXPECT_EQ(f.Echo(**d, "before"), "before");
  (*d)->SetReadDeadline(net::Clock::now() - 1s);
  RunCo(f.io, Sleep(50ms));
  (*d)->SetDeadline(net::TimePoint{});
  auto after = f.Echo(**d, "after");
  EXPECT_TRUE(after.starts_with("write: ") || after.starts_with("read: ")) << after;
  EXPECT_EQ((*c)->Count(), 0);
}

// The caller's context ends while the transport is still dialing.
TEST(TrustTunnelClient, CallerContextEndsDuringTheDial) {
  Fixture f;
  auto o = f.Options();
  o.Dialer = [](Context::Ptr ctx, const std::string&) -> asio::awaitable<Result<net::ConnPtr>> {
    co_await ctx->Wait();
    co_return ctx->Err();
  };
  auto c = Client::New(Context::Background(), o);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto conn = RunCo(f.io, (*c)->Dial(ctx, "127.0.0.1:7"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "context deadline exceeded");
  EXPECT_EQ((*c)->Count(), 0);
  cancel();
}

TEST(TrustTunnelClient, AlpnRules) {
  Fixture f;
  auto o = f.Options();
  o.TLSConfig.NextProtos = std::vector<std::string>{"http/1.1"};
  auto bad = Client::New(Context::Background(), o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "require alpn h2");
  o.QUIC = true;
  o.TLSConfig.NextProtos = std::vector<std::string>{"h2"};
  EXPECT_EQ(Client::New(Context::Background(), o).error().Message(), "require alpn h3");
  EXPECT_EQ(PoolClient::New(Context::Background(), o).error().Message(), "require alpn h3");
  o = f.Options();
  o.TLSConfig.NextProtos = std::vector<std::string>{};
  auto c = Client::New(Context::Background(), o);
  ASSERT_TRUE(c);
  auto conn = RunCo(f.io, (*c)->Dial(Context::Background(), "127.0.0.1:7"));
  ASSERT_TRUE(conn);
  EXPECT_EQ(f.Echo(**conn, "h2 by default"), "h2 by default");
}

// Buffer reads, as a relay makes them: an empty buffer comes back as the
// piece the stream received (lent, not copied), a buffer holding bytes
// gets the next ones behind them, and a read cancelled while it waits for
// the answer or for data takes nothing from the stream.
TEST(TrustTunnelClient, BufferReadsLendPiecesAndCancelledOnesTakeNothing) {
  Fixture f;
  auto c = Client::New(Context::Background(), f.Options());
  auto conn = RunCo(f.io, (*c)->Dial(Context::Background(), "slow:1"));
  ASSERT_TRUE(conn) << conn.error().Message();
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  auto res = RunCo(f.io, [&]() -> asio::awaitable<std::string> {
    buf::Buffer b;
    auto before = co_await ((*conn)->ReadBuffer(b) || Sleep(50ms));  // no answer yet
    if (before.index() != 1) co_return "a read before the answer returned";
    f.server.ReleaseSlow();
    auto idle = co_await ((*conn)->ReadBuffer(b) || Sleep(100ms));  // answered, no data
    if (idle.index() != 1 || !b.IsEmpty()) co_return "a read of an idle tunnel returned";
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, (*conn)->Write(Bytes(data)), asio::detached);
    std::string got;
    int lent = 0;
    for (int i = 0; got.size() < data.size(); i++) {
      buf::Buffer piece;
      if (i % 3 == 2) {
        piece = buf::Buffer::NewSize(4096);
        piece.Write(Bytes("<>"));
      }
      if (auto ec = co_await (*conn)->ReadBuffer(piece)) co_return "read: " + ec.message();
      std::string_view bytes(reinterpret_cast<const char*>(piece.Bytes().data()), piece.Len());
      if (i % 3 == 2) {
        if (!bytes.starts_with("<>") || bytes.size() == 2) co_return "bytes behind held ones were lost";
        bytes.remove_prefix(2);
      } else {
        if (bytes.empty()) co_return "an empty piece";
        lent += !piece.IsManaged();
      }
      got += bytes;
    }
    if (lent == 0) co_return "no piece was lent";
    co_return got == data ? "intact" : "corrupted";
  }());
  EXPECT_EQ(res, "intact");
  (*conn)->Close();
}

// Client::Close closes every connection: open tunnels fail.
TEST(TrustTunnelClient, CloseEndsOpenTunnels) {
  Fixture f;
  auto c = Client::New(Context::Background(), f.Options());
  auto conn = RunCo(f.io, (*c)->Dial(Context::Background(), "127.0.0.1:7"));
  ASSERT_TRUE(conn);
  EXPECT_EQ(f.Echo(**conn, "one"), "one");
  (*c)->Close();
  auto after = f.Echo(**conn, "two");
  EXPECT_TRUE(after.starts_with("write: ") || after.starts_with("read: ")) << after;
  // The closed client makes no new tunnel.
  auto late = RunCo(f.io, (*c)->Dial(Context::Background(), "127.0.0.1:7"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "http2: transport closed");
}

TEST(TrustTunnelPool, ChoiceRules) {
  struct Case {
    const char* name;
    int maxConnections, minStreams, maxStreams;
    int tunnels;
    std::vector<int64_t> counts;  // per client, in creation order
  };
  const std::vector<Case> cases = {
      // All 0: 5 per client up to 8 clients, then the least loaded.
      {"defaults", 0, 0, 0, 42, {6, 6, 5, 5, 5, 5, 5, 5}},
      {"max-streams alone", 0, 0, 4, 9, {4, 4, 1}},
      {"min-streams alone", 0, 3, 0, 3, {1, 1, 1}},
      {"max-connections alone", 2, 0, 0, 5, {3, 2}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    auto o = f.Options();
    o.MaxConnections = tc.maxConnections;
    o.MinStreams = tc.minStreams;
    o.MaxStreams = tc.maxStreams;
    auto p = PoolClient::New(Context::Background(), o);
    ASSERT_TRUE(p) << p.error().Message();
    std::vector<net::ConnPtr> held;
    for (int i = 0; i < tc.tunnels; i++) {
      auto conn = RunCo(f.io, (*p)->Dial(Context::Background(), "127.0.0.1:7"));
      ASSERT_TRUE(conn) << conn.error().Message();
      held.push_back(*conn);
    }
    std::vector<int64_t> counts;
    for (const auto& c : (*p)->Clients()) counts.push_back(c->Count());
    EXPECT_EQ(counts, tc.counts);
    EXPECT_EQ(f.Echo(*held.back(), "last"), "last");
    EXPECT_EQ(f.server.connections.load(), int(tc.counts.size()));
    held.clear();
    for (const auto& c : (*p)->Clients()) EXPECT_EQ(c->Count(), 0);
    (*p)->Close();
    EXPECT_TRUE((*p)->Clients().empty());
    // Still usable: a fresh client.
    auto again = RunCo(f.io, (*p)->Dial(Context::Background(), "127.0.0.1:7"));
    ASSERT_TRUE(again);
    EXPECT_EQ((*p)->Clients().size(), 1u);
    (*p)->Close();
  }
}

// Checks go out only after the interval without a new tunnel (injected
// here as 500 ms), then every interval while idle.
TEST(TrustTunnelClient, HealthChecksOnlyWhenIdle) {
  Fixture f;
  auto o = f.Options();
  o.HealthCheck = true;
  o.HealthCheckInterval = 500ms;
  auto c = Client::New(Context::Background(), o);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 8; i++) {
      auto conn = co_await (*c)->Dial(Context::Background(), "127.0.0.1:7");
      if (conn) co_await (*conn)->Write(Bytes("x"));
      co_await Sleep(100ms);
    }
  }());
  EXPECT_EQ(f.server.checks.load(), 0);
  RunCo(f.io, Sleep(1700ms));
  EXPECT_GE(f.server.checks.load(), 2);
  EXPECT_LE(f.server.checks.load(), 4);
  EXPECT_EQ((*c)->HealthChecksSent(), f.server.checks.load());
  const auto& last = f.server.requests.back();
  EXPECT_EQ(last.authority, "_check");
  EXPECT_EQ(http2::HeaderValue(last.headers, "user-agent"), "linux");
  (*c)->Close();
  int before = f.server.checks.load();
  RunCo(f.io, Sleep(1100ms));
  EXPECT_EQ(f.server.checks.load(), before);
}

}  // namespace
}  // namespace veltrane::transport::trusttunnel
