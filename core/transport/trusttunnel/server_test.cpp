#include "core/transport/trusttunnel/server.h"

#include "core/component/tls/conn.h"
#include "core/testing/async.h"
#include "core/transport/trusttunnel/client.h"
#include "core/transport/trusttunnel/test_service.h"
#include "core/transport/trusttunnel/test_util.h"

#include <gtest/gtest.h>

namespace veltrane::transport::trusttunnel {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;
using testutil::Bytes;
using testutil::TcpDialer;
using veltrane::testing::SleepFor;

struct Fixture {
  asio::io_context io;
  std::shared_ptr<testutil::EchoHandler> handler = std::make_shared<testutil::EchoHandler>();
  testutil::TestService server{io.get_executor(), handler, {{"user", "p:ss"}, {"other", "x"}}, true};

  ClientOptions Options(std::string password = "p:ss", bool quic = false) {
    ClientOptions o = testutil::LoopbackOptions(server.Addr(), std::move(password));
    o.QUIC = quic;
    o.PacketDialer = std::make_shared<testutil::UdpPacketDialer>(io.get_executor());
    return o;
  }
  std::string Echo(net::Conn& c, std::string_view text) { return testutil::Echo(io, c, text); }
  ~Fixture() {
    RunCo(io, server.service->Close());
    io.poll();
  }
};

class TrustTunnelBothBranches : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Http, TrustTunnelBothBranches, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HTTP3" : "HTTP2"; });

TEST_P(TrustTunnelBothBranches, OurClientThroughOurServer) {
  Fixture f;
  ASSERT_FALSE(f.server.startErr) << f.server.startErr.Message();
  auto c = Client::New(Context::Background(), f.Options("p:ss", GetParam()));
  ASSERT_TRUE(c);
  auto conn = RunCo(f.io, (*c)->Dial(Context::Background(), "[::ffff:192.0.2.9]:8443"));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(f.Echo(**conn, "through our own server"), "through our own server");
  EXPECT_EQ(f.Echo(**conn, std::string(300000, 'y')), std::string(300000, 'y'));
  ASSERT_EQ(f.handler->seen.size(), 1u);
  EXPECT_EQ(f.handler->seen[0].Protocol, "trusttunnel");
  EXPECT_EQ(f.handler->seen[0].User, "user");
  EXPECT_EQ(f.handler->seen[0].Destination.String(), "192.0.2.9:8443");  // mapped form unmapped
  EXPECT_EQ(f.handler->seen[0].Source.Port(), (*conn)->LocalAddr().Port());

  // The association: the first datagram (read before the handler was
  // called) comes through first, then the others, to any endpoint.
  auto pc = RunCo(f.io, (*c)->ListenPacket(Context::Background()));
  ASSERT_TRUE(pc) << pc.error().Message();
  auto res = RunCo(f.io, [&]() -> asio::awaitable<std::string> {
    std::string out;
    const auto mapped = net::Address::UDP(
        {netip::IPAddr::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 1}), 53});
    for (const auto& to : {mapped, net::Address::ParseSocks("[2001:db8::7]:5353"), net::Address::ParseSocks("192.0.2.1:9")}) {
      const std::string text = "dgram " + to.String();
      if (auto ec = co_await (*pc)->WriteTo(Bytes(text), to)) co_return "write: " + ec.message();
      std::vector<uint8_t> b(2048);
      auto r = co_await (*pc)->ReadFrom(b);
      if (r.ec) co_return "read: " + r.ec.message();
      out += std::string(b.begin(), b.begin() + long(r.n)) + " from " + r.from.String() + "; ";
    }
    co_return out;
  }());
  EXPECT_EQ(res,
            "dgram [::ffff:198.51.100.1]:53 from [::ffff:198.51.100.1]:53; dgram [2001:db8::7]:5353 from "
            "[2001:db8::7]:5353; dgram 192.0.2.1:9 from 192.0.2.1:9; ");
  ASSERT_EQ(f.handler->seen.size(), 2u);
  EXPECT_EQ(f.handler->seen[1].Destination.String(), "198.51.100.1:53");
  EXPECT_FALSE(RunCo(f.io, (*c)->HealthCheck(Context::Background())));

  // A refusal meets the first read.
  auto bad = Client::New(Context::Background(), f.Options("wrong", GetParam()));
  auto refused = RunCo(f.io, (*bad)->Dial(Context::Background(), "127.0.0.1:1"));
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(f.Echo(**refused, "x"), "read: unexpected status code: 407");
  (*bad)->Close();
  (*conn)->Close();
  (*pc)->Close();
  (*c)->Close();
}

// Servers end a connection that resets too many streams (nghttp2's guard
// against rapid reset): a client closing thousands of tunnels, each before
// our server has ended it, keeps its one connection.
TEST(TrustTunnelServer, ThousandsOfClosedTunnelsKeepTheConnection) {
  Fixture f;
  ASSERT_FALSE(f.server.startErr) << f.server.startErr.Message();
  std::atomic<int> dials{0};
  auto o = f.Options();
  o.Dialer = TcpDialer(&dials);
  auto c = Client::New(Context::Background(), o);
  ASSERT_TRUE(c);
  EXPECT_EQ(testutil::OpenAndCloseTunnels(f.io, **c, "192.0.2.9:8443", 3000), "");
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(f.handler->seen.size(), 3000u);
  (*c)->Close();
}

// Credentials first, then the method; the users table decides.
TEST(TrustTunnelServer, VerifyTable) {
  Fixture f;
  struct Case {
    std::string header;
    std::optional<std::string> user;
  };
  const std::vector<Case> cases = {
      {BasicAuth("user", "p:ss"), "user"},
      {BasicAuth("other", "x"), "other"},
      {"basic " + BasicAuth("user", "p:ss").substr(6), "user"},
      {BasicAuth("user", "p:s"), std::nullopt},
      {BasicAuth("user", "p:ssx"), std::nullopt},
      {BasicAuth("nobody", "p:ss"), std::nullopt},
      {BasicAuth("user", ""), std::nullopt},
      {"", std::nullopt},
      {"Bearer abc", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(f.server.service->verify(tc.header), tc.user) << tc.header;
  auto empty = Service::New({});
  EXPECT_EQ(empty->verify(BasicAuth("user", "p:ss")), std::nullopt);

  auto c = Client::New(Context::Background(), f.Options("wrong"));
  auto conn = RunCo(f.io, (*c)->Dial(Context::Background(), "127.0.0.1:1"));
  ASSERT_TRUE(conn);
  EXPECT_EQ(f.Echo(**conn, "x"), "read: unexpected status code: 407");
  EXPECT_TRUE(f.handler->seen.empty());
  (*c)->Close();
}

// The handler returned, its relay still holds the tunnel: a late write
// fails and never reaches the response writer the HTTP layer took back.
TEST(TrustTunnelServer, WritesAfterTheHandlerReturnedFail) {
  Fixture f;
  f.handler->stash = true;
  auto c = Client::New(Context::Background(), f.Options());
  auto conn = RunCo(f.io, (*c)->Dial(Context::Background(), "127.0.0.1:1"));
  ASSERT_TRUE(conn);
  auto pc = RunCo(f.io, (*c)->ListenPacket(Context::Background()));
  ASSERT_TRUE(pc);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    co_await (*conn)->Write(Bytes("hello"));
    const auto dst = net::Address::ParseSocks("192.0.2.1:53");
    co_await (*pc)->WriteTo(Bytes("first"), dst);
    for (int i = 0; i < 200 && !(f.handler->stashedConn && f.handler->stashedPacket); i++) co_await SleepFor(10ms);
  }());
  ASSERT_TRUE(f.handler->stashedConn);
  ASSERT_TRUE(f.handler->stashedPacket);
  auto res = RunCo(f.io, [&]() -> asio::awaitable<std::string> {
    auto w = co_await f.handler->stashedConn->Write(Bytes("late"));
    auto handed = buf::Buffer::NewSize(20000);
    handed.Extend(20000);
    auto g = co_await f.handler->stashedConn->WriteBuffer(std::move(handed));
    const auto dst = net::Address::ParseSocks("192.0.2.1:53");
    auto p = co_await f.handler->stashedPacket->WriteTo(Bytes("late"), dst);
    co_return w.ec.message() + " / " + g.message() + " / " + p.message();
  }());
  EXPECT_EQ(res,
            "use of closed network connection / use of closed network connection / use of closed network "
            "connection");
  f.handler->stashedConn.reset();
  f.handler->stashedPacket.reset();
  (*c)->Close();
}

// The sizes a relay-like writer cuts its bytes into: pooled buffers handed
// over whole (below the HTTP/2 layer's 16 KiB they are copied), every third
// one written with a plain Write instead.
constexpr size_t kHandSizes[] = {65536, 16384, 8192, 40000, 65536, 17, 32768, 20001, 16385};
constexpr size_t kHandTotal = 1500000;

asio::awaitable<std::error_code> WriteMixed(net::Conn& c, std::span<const uint8_t> data) {
  size_t at = 0;
  for (size_t i = 0; at < data.size(); i++) {
    const size_t n = std::min(kHandSizes[i % std::size(kHandSizes)], data.size() - at);
    const auto part = data.subspan(at, n);
    at += n;
    if (i % 3 == 2) {
      auto r = co_await c.Write(part);
      if (r.ec) co_return r.ec;
      continue;
    }
    auto b = buf::Buffer::NewSize(n);
    b.Write(part);
    if (auto ec = co_await c.WriteBuffer(std::move(b))) co_return ec;
  }
  co_return std::error_code{};
}

// Echoes kHandTotal bytes as a relay does: where the tunnel takes buffers
// (the link the relay writes to, under the deadline wrapper), each read
// fills a fresh pooled buffer that is handed over.
class HandOverEcho : public Handler {
 public:
  bool takes = false;
  std::string err;
  asio::awaitable<Error> NewConnection(Context::Ptr, net::ConnPtr c, InboundInfo) override {
    net::ConnPtr w = c;
    while (w->WriterReplaceable() && w->Upstream()) w = w->Upstream();
    takes = w->TakesBuffers();
    std::vector<uint8_t> all(kHandTotal);
    for (size_t at = 0, i = 0; at < all.size(); i++) {
      const size_t n = std::min(kHandSizes[(i + 4) % std::size(kHandSizes)], all.size() - at);
      if (auto ec = co_await net::ReadFull(*c, std::span(all).subspan(at, n))) {
        err = "read: " + ec.message();
        break;
      }
      // Each piece goes back as soon as it is in, before the rest is read.
      const auto piece = std::span<const uint8_t>(all).subspan(at, n);
      at += n;
      if (auto ec = co_await WriteMixed(*w, piece)) {
        err = "write: " + ec.message();
        break;
      }
    }
    co_await net::ReadFull(*c, std::span(all).first(1));  // until the client ends
    c->Close();
    co_return Error{};
  }
  asio::awaitable<Error> NewPacketConnection(Context::Ptr, net::PacketConnPtr pc, InboundInfo) override {
    pc->Close();
    co_return Error{};
  }
};

// Buffers handed over both ways (the client's upload, the server's
// download), mixed with plain writes of the same stream: every byte comes
// back in order. A refused tunnel's handed buffer fails with the refusal.
TEST(TrustTunnelServer, HandedBuffersArriveInOrderBothWays) {
  asio::io_context io;
  auto handler = std::make_shared<HandOverEcho>();
  testutil::TestService server{io.get_executor(), handler, {{"user", "p:ss"}}};
  ASSERT_FALSE(server.startErr) << server.startErr.Message();
  auto c = Client::New(Context::Background(), testutil::LoopbackOptions(server.Addr(), "p:ss"));
  ASSERT_TRUE(c);
  auto conn = RunCo(io, (*c)->Dial(Context::Background(), "192.0.2.9:80"));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE((*conn)->TakesBuffers());
  std::vector<uint8_t> data(kHandTotal);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  auto res = RunCo(io, [&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    std::string werr;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      if (auto ec = co_await WriteMixed(**conn, data)) werr = ec.message();
    }, asio::detached);
    std::vector<uint8_t> got(data.size());
    if (auto ec = co_await net::ReadFull(**conn, got)) co_return "read: " + ec.message() + " " + werr;
    if (!werr.empty()) co_return "write: " + werr;
    co_return got == data ? "intact" : "reordered or corrupted";
  }());
  EXPECT_EQ(res, "intact");
  EXPECT_TRUE(handler->takes);
  EXPECT_EQ(handler->err, "");
  (*conn)->Close();

  auto refused = Client::New(Context::Background(), testutil::LoopbackOptions(server.Addr(), "wrong"));
  auto bad = RunCo(io, (*refused)->Dial(Context::Background(), "192.0.2.9:80"));
  ASSERT_TRUE(bad) << bad.error().Message();
  auto failed = RunCo(io, [&]() -> asio::awaitable<std::string> {
    std::vector<uint8_t> b(16);
    auto r = co_await (*bad)->Read(b);
    auto handed = buf::Buffer::NewSize(32768);
    handed.Extend(32768);
    auto ec = co_await (*bad)->WriteBuffer(std::move(handed));
    co_return r.ec.message() + " / " + ec.message();
  }());
  EXPECT_EQ(failed, "unexpected status code: 407 / unexpected status code: 407");
  (*c)->Close();
  (*refused)->Close();
  RunCo(io, server.service->Close());
  io.poll();
}

// HTTP/1.1 CONNECT on the TLS connection, its first tunnel bytes in the
// same write as the head; then a refusal in HTTP/1.1.
TEST(TrustTunnelServer, Http11Connect) {
  Fixture f;
  auto exchange = [&](std::string head, std::string_view until) {
    return RunCo(f.io, [&]() -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), f.server.Port()};
      auto raw = co_await net::DialTCP(ex, to);
      if (!raw) co_return "dial: " + raw.error().Message();
      auto cfg = std::make_shared<tls::Config>();
      cfg->ServerName = "tt.example";
      cfg->InsecureSkipVerify = true;
      auto t = co_await tls::DialContext(Context::Background(), *raw, cfg);
      if (!t) co_return "tls: " + t.error().Message();
      co_await (*t)->Write(Bytes(head));
      std::string got;
      std::vector<uint8_t> b(4096);
      while (got.find(until) == std::string::npos) {
        auto r = co_await (*t)->Read(b);
        got.append(b.begin(), b.begin() + long(r.n));
        if (r.ec) break;
      }
      (*t)->Close();
      co_return got;
    }());
  };
  const std::string auth = "Proxy-Authorization: " + BasicAuth("user", "p:ss") + "\r\n";
  EXPECT_EQ(exchange("CONNECT 192.0.2.4:80 HTTP/1.1\r\nHost: 192.0.2.4:80\r\n" + auth + "\r\npipelined bytes",
                     "pipelined bytes"),
            "HTTP/1.1 200 OK\r\n\r\npipelined bytes");
  ASSERT_EQ(f.handler->seen.size(), 1u);
  EXPECT_EQ(f.handler->seen[0].Destination.String(), "192.0.2.4:80");
  auto refused = exchange("CONNECT 192.0.2.4:80 HTTP/1.1\r\nHost: 192.0.2.4:80\r\n\r\n", "\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << refused;
  EXPECT_EQ(refused.find("Proxy-Authenticate"), std::string::npos) << refused;
  auto get = exchange("GET / HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", "\r\n\r\n");
  EXPECT_TRUE(get.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << get;
}

// Close: an idle connection goes at once, an open tunnel is waited for;
// one that outlasts the limit is cut and the time-out returned.
TEST(TrustTunnelServer, GracefulClose) {
  asio::io_context io;
  auto handler = std::make_shared<testutil::EchoHandler>();
  testutil::TestService server(io.get_executor(), handler, {{"u", "p"}});
  auto opts = [&] {
    ClientOptions o;
    o.Dialer = TcpDialer();
    o.Server = server.Addr();
    o.Username = "u";
    o.Password = "p";
    o.TLSConfig.Host = "tt.example";
    o.TLSConfig.SkipCertVerify = true;
    return o;
  };
  auto idle = Client::New(Context::Background(), opts());
  auto busy = Client::New(Context::Background(), opts());
  ASSERT_FALSE(RunCo(io, (*idle)->HealthCheck(Context::Background())));
  auto tunnel = RunCo(io, (*busy)->Dial(Context::Background(), "127.0.0.1:1"));
  ASSERT_TRUE(tunnel);
  auto res = RunCo(io, [&]() -> asio::awaitable<std::string> {
    co_await (*tunnel)->Write(Bytes("a"));
    std::vector<uint8_t> b(16);
    co_await (*tunnel)->Read(b);
    auto ex = co_await asio::this_coro::executor;
    auto closed = std::make_shared<std::optional<Error>>();
    auto closer = [](ServicePtr s, std::shared_ptr<std::optional<Error>> out) -> asio::awaitable<void> {
      *out = co_await s->Close();
    };
    runtime::Spawn(ex, closer(server.service, closed), "close");
    co_await SleepFor(100ms);
    // The idle connection is gone; the tunnel still works during shutdown.
    auto check = co_await (*idle)->HealthCheck(Context::Background());
    co_await (*tunnel)->Write(Bytes("b"));
    auto r = co_await (*tunnel)->Read(b);
    std::string out = (check ? "idle refused" : "idle served") + std::string(" / ") +
                      std::string(b.begin(), b.begin() + long(r.n));
    (*tunnel)->Close();
    for (int i = 0; i < 300 && !*closed; i++) co_await SleepFor(10ms);
    co_return out + " / " + (*closed ? ((*closed)->Message().empty() ? "closed" : (*closed)->Message()) : "open");
  }());
  EXPECT_EQ(res, "idle refused / b / closed");

  // A tunnel still open at the limit is cut, and the service may go then.
  ServiceOptions o;
  o.Handler = handler;
  o.Users = {{"u", "p"}};
  o.ShutdownTimeout = 200ms;
  auto lis = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis);
  auto s = Service::New(o);
  ASSERT_FALSE(s->Start(io.get_executor(), *lis, nullptr, testutil::ServerTLS()));
  auto o2 = opts();
  o2.Server = "127.0.0.1:" + std::to_string((*lis)->Addr().Port());
  auto c = Client::New(Context::Background(), o2);
  auto t = RunCo(io, (*c)->Dial(Context::Background(), "127.0.0.1:1"));
  ASSERT_TRUE(t);
  auto cut = RunCo(io, [&]() -> asio::awaitable<std::string> {
    co_await (*t)->Write(Bytes("a"));
    std::vector<uint8_t> b(16);
    co_await (*t)->Read(b);
    Error e = co_await s->Close();
    // Its owner may drop the service once Close returned: the connection
    // still ending must not need it.
    s.reset();
    auto r = co_await (*t)->Read(b);
    co_await SleepFor(100ms);
    co_return e.Message() + " / " + (r.ec ? "tunnel cut" : "tunnel open");
  }());
  EXPECT_EQ(cut, "context deadline exceeded / tunnel cut");
  (*idle)->Close();
  (*busy)->Close();
  (*c)->Close();
  io.poll();
}

}  // namespace
}  // namespace veltrane::transport::trusttunnel
