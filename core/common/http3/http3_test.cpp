#include "core/common/http3/http3.h"

#include "core/testing/quic_pki.h"
#include "core/testing/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace veltrane::http3 {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 31 + (i >> 13));
  return b;
}

asio::awaitable<std::vector<uint8_t>> ReadAll(net::Conn& c, std::error_code* last = nullptr) {
  std::vector<uint8_t> out, b(50000);
  for (;;) {
    auto r = co_await c.Read(b);
    out.insert(out.end(), b.begin(), b.begin() + static_cast<long>(r.n));
    if (r.ec) {
      if (last) *last = r.ec;
      break;
    }
  }
  co_return out;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

using veltrane::testing::QuicCerts;

net::PacketConnPtr Udp(asio::io_context& io) {
  auto r = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return *r;
}

// A server on loopback with the handler of the test, and a transport that
// dials it.
struct Fixture {
  asio::io_context io;
  quic::ListenerPtr listener;
  std::shared_ptr<Server> server;
  quic::Config qcfg;
  quic::TLSSettings ctls = QuicCerts().Client();
  int dials = 0;

  Fixture(Handler h, ServerOptions opts = {}, quic::Config cfg = {}) : qcfg(cfg) {
    auto l = quic::Listener::Listen(Udp(io), QuicCerts().Server(), qcfg);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    listener = *l;
    server = std::make_shared<Server>(std::move(h), std::move(opts));
    asio::co_spawn(io, server->Serve(listener), asio::detached);
  }
  ~Fixture() {
    server->Close();
    io.run_for(100ms);
  }
  DialFunc Dialer(bool early = false) {
    return [this, early](Context::Ptr) -> asio::awaitable<Result<quic::ConnectionPtr>> {
      dials++;
      quic::DialOptions o;
      o.early = early;
      co_return co_await quic::Dial(Udp(io), listener->Addr(), ctls, qcfg, o);
    };
  }
};

RequestHead Get(std::string path) {
  RequestHead r;
  r.authority = "localhost";
  r.path = std::move(path);
  return r;
}

// Echoes the request body after a head that names the request.
asio::awaitable<void> EchoHandler(StreamPtr s) {
  const auto& rq = s->Request();
  Headers h{{"x-method", rq.method}, {"x-path", rq.path}, {"x-protocol", rq.protocol}, {"x-authority", rq.authority}};
  s->Respond(200, h);
  std::vector<uint8_t> b(40000);
  for (;;) {
    auto r = co_await s->Read(b);
    if (r.n) {
      if (auto awaited = co_await s->Write(std::span(b).first(r.n)); awaited.ec) break;
    }
    if (r.ec) break;
  }
}

// Requests and responses with bodies both ways, large enough that both
// sides' buffers fill (back-pressure) and several requests at once share
// the connection.
TEST(HTTP3, StreamedBodiesBothWays) {
  Fixture f(EchoHandler);
  Transport t(f.Dialer());
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto ctx = Context::Background();
    int ok = 0;
    auto one = [&](size_t n) -> asio::awaitable<void> {
      auto rq = Get("/echo");
      rq.method = "POST";
      auto s = co_await t.Open(ctx, rq, true);
      EXPECT_TRUE(s.ok()) << s.error().Message();
      if (!s) co_return;
      auto body = Pattern(n);
      // The executor is named first: g++ 12 destroys a lambda built in the
      // same expression as a co_await twice.
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [s = *s, &body]() -> asio::awaitable<void> {
            co_await s->Write(body);
            s->CloseWrite();
          },
          asio::detached);
      auto head = co_await (*s)->Response();
      EXPECT_TRUE(head.ok()) << head.error().Message();
      if (!head) co_return;
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(HeaderValue(head->headers, "x-method"), "POST");
      EXPECT_EQ(HeaderValue(head->headers, "x-path"), "/echo");
      std::error_code last;
      auto got = co_await ReadAll(**s, &last);
      EXPECT_EQ(last, make_error_code(NetErrc::eof));
      EXPECT_EQ(got.size(), n);
      if (got == body) ok++;
    };
    auto ex = co_await asio::this_coro::executor;
    int done = 0;
    for (size_t n : {size_t{0}, size_t{1}, size_t{70000}, size_t{6 << 20}}) {
      asio::co_spawn(ex, one(n), [&](std::exception_ptr) { done++; });
    }
    while (done < 4) co_await Sleep(10ms);
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(f.dials, 1);
  }());
}

// A handler that answers without reading the body, and one that ends
// without a head: status 200 and an empty body. A client that drops a
// stream mid-response stops it: the server's writes fail, nothing stays
// in flight.
TEST(HTTP3, HandlerEndsEarly) {
  bool bigStopped = false;
  Fixture f([&](StreamPtr s) -> asio::awaitable<void> {
    if (s->Request().path == "/quiet") co_return;
    if (s->Request().path == "/big") {
      auto chunk = Pattern(65536);
      for (int i = 0; i < 1000; i++) {
        if (auto awaited = co_await s->Write(chunk); awaited.ec) {
          bigStopped = true;
          break;
        }
      }
      co_return;
    }
    s->Respond(404, {{"content-type", "text/plain"}});
    std::string msg = "nope";
    co_await s->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  });
  Transport t(f.Dialer());
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto ctx = Context::Background();
    auto rq = Get("/upload");
    rq.method = "PUT";
    auto s = co_await t.Open(ctx, rq, true);
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    co_await (*s)->Write(Pattern(3000));
    auto head = co_await (*s)->Response();
    EXPECT_TRUE(head.ok());
    if (head) {
      EXPECT_EQ(head->status, 404);
      EXPECT_EQ(HeaderValue(head->headers, "Content-Type"), "text/plain");
    }
    auto body = co_await ReadAll(**s);
    EXPECT_EQ(std::string(body.begin(), body.end()), "nope");
    (*s)->Close();

    auto q = co_await t.Open(ctx, Get("/quiet"), false);
    EXPECT_TRUE(q.ok());
    if (!q) co_return;
    auto h2 = co_await (*q)->Response();
    EXPECT_TRUE(h2.ok());
    if (h2) {
      EXPECT_EQ(h2->status, 200);
    }
    EXPECT_TRUE((co_await ReadAll(**q)).empty());
    {
      auto big = co_await t.Open(ctx, Get("/big"), false);
      EXPECT_TRUE(big.ok());
      if (!big) co_return;
      EXPECT_TRUE((co_await (*big)->Response()).ok());
      std::vector<uint8_t> b(1000);
      (void)co_await (*big)->Read(b);
    }
    for (int i = 0; i < 100 && !bigStopped; i++) co_await Sleep(10ms);
    EXPECT_TRUE(bigStopped);
    co_await Sleep(50ms);
    auto c = t.Current();
    EXPECT_TRUE(c && c->InFlight() == 0) << (c ? c->InFlight() : 99);
  }());
}

// Writes to several idle streams in one turn: each one's bytes go out,
// not only the first one's (the queue's head was a stream with nothing
// left, and writing stopped there until some other event).
TEST(HTTP3, WritesToSeveralIdleStreamsAllLeave) {
  std::vector<StreamPtr> held;
  Fixture f([&](StreamPtr s) -> asio::awaitable<void> {
    s->Respond(200, {});
    held.push_back(s);
    std::vector<uint8_t> b(16);
    for (;;) {
      auto r = co_await s->Read(b);
      if (r.ec) break;
    }
  });
  Transport t(f.Dialer());
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto ctx = Context::Background();
    constexpr size_t kStreams = 6;
    std::vector<StreamPtr> streams;
    for (size_t i = 0; i < kStreams; i++) {
      auto rq = Get("/");
      rq.method = "CONNECT";
      auto s = co_await t.Open(ctx, rq, true);
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      auto head = co_await (*s)->Response();
      EXPECT_TRUE(head.ok());
      streams.push_back(*s);
    }
    while (held.size() < kStreams) co_await Sleep(10ms);
    co_await Sleep(50ms);  // every stream's writer has found nothing to send
    auto ex = co_await asio::this_coro::executor;
    static const uint8_t one[1] = {'x'};
    for (auto& s : held) {
      asio::co_spawn(ex, [s]() -> asio::awaitable<void> { co_await s->Write(one); }, asio::detached);
    }
    size_t got = 0;
    for (auto& s : streams) {
      std::vector<uint8_t> b(4);
      // Bounded only so a lost write fails the test instead of hanging it.
      s->SetReadDeadline(net::Clock::now() + 10s);
      auto r = co_await s->Read(b);
      if (r.n == 1) got++;
    }
    EXPECT_EQ(got, kStreams);
    for (auto& s : streams) s->Close();
    held.clear();  // before the fixture's io_context goes
  }());
}

// CONNECT without :protocol carries neither :scheme nor :path; extended
// CONNECT carries all three and its protocol, and needs the server's
// setting. Both tunnels carry bytes both ways.
TEST(HTTP3, ConnectAndExtendedConnect) {
  ServerOptions so;
  so.settings.enableExtendedConnect = true;
  Fixture f(EchoHandler, so);
  Transport t(f.Dialer());
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto ctx = Context::Background();
    struct Case {
      std::string protocol, wantPath;
    };
    for (const Case& tc : {Case{"", ""}, Case{"connect-udp", "/.well-known/masque/udp/h/53/"}}) {
      RequestHead rq;
      rq.method = "CONNECT";
      rq.authority = "example.com:443";
      rq.protocol = tc.protocol;
      if (!tc.protocol.empty()) rq.path = tc.wantPath;
      auto s = co_await t.Open(ctx, rq, true);
      EXPECT_TRUE(s.ok()) << s.error().Message();
      if (!s) co_return;
      auto head = co_await (*s)->Response();
      EXPECT_TRUE(head.ok()) << head.error().Message();
      if (!head) co_return;
      EXPECT_EQ(HeaderValue(head->headers, "x-method"), "CONNECT");
      EXPECT_EQ(HeaderValue(head->headers, "x-protocol"), tc.protocol);
      EXPECT_EQ(HeaderValue(head->headers, "x-path"), tc.wantPath);
      EXPECT_EQ(HeaderValue(head->headers, "x-authority"), "example.com:443");
      for (int i = 0; i < 3; i++) {
        auto b = Pattern(1000 + i);
        co_await (*s)->Write(b);
        std::vector<uint8_t> got(b.size());
        auto ec = co_await net::ReadFull(**s, got);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(got, b);
      }
      (*s)->Close();
    }
    auto ps = co_await t.Current()->ReceivedSettings();
    EXPECT_TRUE(ps.ok());
    if (ps) {
      EXPECT_TRUE(ps->ExtendedConnect());
    }
  }());
}

// Datagrams and settings: each side sees the other's extra entries and the
// datagram setting; a request's datagrams come back on the same request;
// the largest payload passes and one byte more fails naming the size.
TEST(HTTP3, DatagramsAndSettings) {
  quic::Config qc;
  qc.enableDatagrams = true;
  std::optional<PeerSettings> serverSaw;
  ServerOptions so;
  so.settings.enableDatagrams = true;
  so.settings.enableExtendedConnect = true;
  so.settings.extraSettings = {{0x1f2e, 7}};
  Fixture* fp = nullptr;
  Fixture f(
      [&](StreamPtr s) -> asio::awaitable<void> {
        auto ps = co_await s->GetConn()->ReceivedSettings();
        if (ps) serverSaw = *ps;
        s->Respond(200, {});
        for (;;) {
          auto d = co_await s->ReceiveDatagram();
          if (!d) break;
          if (d->empty()) break;
          (void)co_await s->SendDatagram(*d);
        }
      },
      so, qc);
  fp = &f;
  Settings cs;
  cs.enableDatagrams = true;
  cs.extraSettings = {{0x276, 1}, {0x33, 5}};
  Transport t(f.Dialer(), cs);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto ctx = Context::Background();
    RequestHead rq;
    rq.method = "CONNECT";
    rq.protocol = "connect-ip";
    rq.authority = "localhost";
    rq.path = "/ip";
    auto s = co_await t.Open(ctx, rq, true);
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    auto head = co_await (*s)->Response();
    EXPECT_TRUE(head.ok());
    auto ps = co_await (*s)->GetConn()->ReceivedSettings();
    EXPECT_TRUE(ps.ok());
    if (ps) {
      EXPECT_TRUE(ps->Datagrams());
      EXPECT_TRUE(ps->ExtendedConnect());
      EXPECT_EQ(ps->Get(0x1f2e), 7u);
    }
    auto msg = Pattern(300);
    EXPECT_FALSE(co_await (*s)->SendDatagram(msg));
    auto back = co_await (*s)->ReceiveDatagram();
    EXPECT_TRUE(back.ok());
    if (back) {
      EXPECT_EQ(*back, msg);
    }
    // The stream ID 0 takes a one-byte prefix.
    size_t max = t.Current()->QUIC()->MaxDatagramPayload() - 1;
    EXPECT_FALSE(co_await (*s)->SendDatagram(Pattern(max)));
    auto big = co_await (*s)->ReceiveDatagram();
    EXPECT_TRUE(big.ok() && big->size() == max);
    // Path MTU discovery may have grown the size meanwhile.
    max = t.Current()->QUIC()->MaxDatagramPayload() - 1;
    auto e = co_await (*s)->SendDatagram(Pattern(max + 1));
    EXPECT_TRUE(e.Is(quic::Errc::datagram_too_large));
    EXPECT_NE(e.Message().find(std::to_string(max) + " bytes"), std::string::npos) << e.Message();
    (void)co_await (*s)->SendDatagram({});
    (*s)->Close();
    co_await Sleep(50ms);
  }());
  ASSERT_TRUE(serverSaw.has_value());
  EXPECT_EQ(serverSaw->Get(0x276), 1u);
  // Ours first: an extra entry repeating the datagram setting is left out.
  EXPECT_EQ(serverSaw->Get(0x33), 1u);
  (void)fp;
}

// Without the server's datagram setting a datagram fails before it goes.
TEST(HTTP3, DatagramNeedsBothSides) {
  quic::Config qc;
  qc.enableDatagrams = true;
  Fixture f(EchoHandler, {}, qc);
  Settings cs;
  cs.enableDatagrams = true;
  Transport t(f.Dialer(), cs);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto s = co_await t.Open(Context::Background(), Get("/"), true);
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    (void)co_await (*s)->Response();
    auto e = co_await (*s)->SendDatagram(Pattern(10));
    EXPECT_TRUE(e);
    EXPECT_NE(e.Message().find("not enabled"), std::string::npos);
  }());
}

// A stream whose first frame type the hijacker claims is handed over with
// the bytes after the type; requests on the same connection still work.
TEST(HTTP3, HijackerTakesStreamByFrameType) {
  std::vector<uint64_t> seen;
  ServerOptions so;
  so.hijacker = [&](uint64_t ft, const quic::ConnectionPtr&, const quic::StreamPtr&, net::ConnPtr rest) {
    seen.push_back(ft);
    if (ft != 0x401) return false;
    asio::co_spawn(
        rest->GetExecutor(),
        [rest]() -> asio::awaitable<void> {
          auto got = co_await ReadAll(*rest);
          co_await rest->Write(got);
          rest->CloseWrite();
        },
        asio::detached);
    return true;
  };
  Fixture f(EchoHandler, so);
  Transport t(f.Dialer());
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto ctx = Context::Background();
    auto s = co_await t.Open(ctx, Get("/"), false);
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    EXPECT_TRUE((co_await (*s)->Response()).ok());
    auto qs = co_await t.Current()->QUIC()->OpenStream();
    EXPECT_TRUE(qs.ok());
    if (!qs) co_return;
    // Frame type 0x401 as a two-byte varint, then the payload.
    std::vector<uint8_t> raw{0x44, 0x01, 'h', 'e', 'l', 'l', 'o'};
    co_await (*qs)->Write(raw);
    (*qs)->CloseWrite();
    auto back = co_await ReadAll(**qs);
    EXPECT_EQ(std::string(back.begin(), back.end()), "hello");
    auto again = co_await t.Open(ctx, Get("/again"), false);
    EXPECT_TRUE(again.ok());
    if (again) {
      EXPECT_TRUE((co_await (*again)->Response()).ok());
    }
  }());
  // HEADERS (0x01) of both requests was offered too, and declined.
  EXPECT_EQ(seen, (std::vector<uint64_t>{0x01, 0x401, 0x01}));
}

// Cached-connection-only round trips fail without a connection, use one
// once there; after Close every request fails.
TEST(HTTP3, CachedConnectionOnlyAndClose) {
  Fixture f(EchoHandler);
  Transport t(f.Dialer());
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto ctx = Context::Background();
    RoundTripOptions cached;
    cached.onlyCachedConn = true;
    auto none = co_await t.Open(ctx, Get("/"), false, cached);
    EXPECT_FALSE(none.ok());
    if (!none) {
      EXPECT_EQ(none.error().Message(), "http3: no cached connection was available");
    }
    EXPECT_EQ(f.dials, 0);
    auto first = co_await t.Open(ctx, Get("/"), false);
    EXPECT_TRUE(first.ok());
    auto again = co_await t.Open(ctx, Get("/"), false, cached);
    EXPECT_TRUE(again.ok());
    if (again) {
      EXPECT_TRUE((co_await (*again)->Response()).ok());
    }
    EXPECT_EQ(f.dials, 1);
    t.Close();
    auto after = co_await t.Open(ctx, Get("/"), false);
    EXPECT_FALSE(after.ok());
    if (!after) {
      EXPECT_TRUE(after.error().Is(NetErrc::closed)) << after.error().Message();
    }
  }());
}

// "GET_0RTT" goes as a GET before the handshake ends: on a resumed
// connection the server answers a request that arrived as early data.
TEST(HTTP3, Get0RTTOnResumedConnection) {
  quic::Config qc;
  qc.allow0RTT = true;
  std::vector<std::string> methods;
  Fixture f(
      [&](StreamPtr s) -> asio::awaitable<void> {
        methods.push_back(s->Request().method);
        s->Respond(200, {});
        std::string m = "early";
        co_await s->Write(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
      },
      {}, qc);
  f.ctls.sessionCache = std::make_shared<quic::SessionCache>();
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto ctx = Context::Background();
    {
      Transport t(f.Dialer(true));
      auto s = co_await t.Open(ctx, Get("/"), false);
      EXPECT_TRUE(s.ok());
      if (s) (void)co_await ReadAll(**s);
      EXPECT_FALSE(t.Current()->QUIC()->Used0RTT());
      co_await Sleep(100ms);
      t.Close();
    }
    Transport t(f.Dialer(true));
    auto rq = Get("/");
    rq.method = std::string(kMethodGet0RTT);
    auto s = co_await t.Open(ctx, rq, false);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (!s) co_return;
    auto head = co_await (*s)->Response();
    EXPECT_TRUE(head.ok());
    auto body = co_await ReadAll(**s);
    EXPECT_EQ(std::string(body.begin(), body.end()), "early");
    EXPECT_TRUE(t.Current()->QUIC()->Used0RTT());
  }());
  EXPECT_EQ(methods, (std::vector<std::string>{"GET", "GET"}));
}

// A peer that ends the QUIC connection fails requests in flight.
TEST(HTTP3, ConnectionEndFailsStreams) {
  Fixture f([](StreamPtr s) -> asio::awaitable<void> {
    s->GetConn()->QUIC()->CloseWithError(0x102, "bye");
    co_return;
  });
  Transport t(f.Dialer());
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto s = co_await t.Open(Context::Background(), Get("/"), false);
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    auto head = co_await (*s)->Response();
    EXPECT_FALSE(head.ok());
    co_await t.Current()->Wait();
    EXPECT_FALSE(t.Current()->Available());
    EXPECT_TRUE(t.Current()->Err());
  }());
}

TEST(HTTP3, Varints) {
  for (uint64_t v : {uint64_t{0}, uint64_t{63}, uint64_t{64}, uint64_t{16383}, uint64_t{16384},
                     (uint64_t{1} << 30) - 1, uint64_t{1} << 30, (uint64_t{1} << 62) - 1}) {
    std::vector<uint8_t> b;
    detail::AppendVarint(b, v);
    auto r = detail::ReadVarint(b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, v);
    EXPECT_EQ(r->second, b.size());
    EXPECT_FALSE(detail::ReadVarint(std::span(b).first(b.size() - 1)).has_value());
  }
}

}  // namespace
}  // namespace veltrane::http3
