// The client against the server over loopback QUIC (TCP, UDP in both
// modes, Brutal negotiation, the extensions), and the connection state's
// id space, hold-back and queues on an in-memory connection.
#include "core/transport/shadowquic/client.h"
#include "core/transport/shadowquic/server.h"

#include "core/common/net/try_write.h"

#include "core/testing/async.h"
#include "core/testing/quic_mem.h"
#include "core/testing/quic_pki.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace veltrane::transport::shadowquic {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::QuicCerts;
using veltrane::testing::Eventually;
using veltrane::testing::ReadToEnd;
using veltrane::testing::RunCo;
using veltrane::testing::SleepFor;
using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> S(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

net::PacketConnPtr Udp(asio::io_context& io) {
  auto r = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  EXPECT_TRUE(r.ok());
  return *r;
}

// A server answering each stream with its target's text and each UDP
// packet with the payload reversed, sent from the packet's destination.
struct Fixture {
  asio::io_context io;
  ServerPtr server;
  std::vector<std::string> sources;
  std::vector<ConnStatePtr> conns;  // the server's side of each connection
  int dials = 0;

  explicit Fixture(ServerOption opt = {}) {
    opt.TLSConfig = QuicCerts().Server();
    opt.HandleTcpFn = [](net::ConnPtr c, socks5::Addr dest, std::string) -> asio::awaitable<Error> {
      auto answer = [](net::ConnPtr c, std::string text) -> asio::awaitable<void> {
        co_await c->Write(S(text));
        c->Close();
      };
      asio::co_spawn(c->GetExecutor(), answer(c, socks5::String(dest)), asio::detached);
      co_return Error{};
    };
    opt.HandleUdpFn = [this](ServerUDPPacket p) -> asio::awaitable<void> {
      sources.push_back(p.source.String());
      std::reverse(p.data.Bytes().begin(), p.data.Bytes().end());
      (void)co_await p.WriteBack(p.data.Bytes(), AddrToNetAddr(*p.destination));
    };
    auto s = Server::New(std::move(opt), Udp(io));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    server = *s;
    auto serve = [](std::shared_ptr<Fixture*> self) -> asio::awaitable<void> {
      Fixture& f = **self;
      for (;;) {
        auto c = co_await f.server->Listener()->Accept();
        if (!c) co_return;
        f.conns.push_back(f.server->ServeConnection(*c));
      }
    };
    asio::co_spawn(io, serve(std::make_shared<Fixture*>(this)), asio::detached);
  }
  ~Fixture() {
    server->Close();
    io.run_for(100ms);
  }

  ClientPtr NewClient(ClientOption o = {}) {
    o.Dial = [this](Context::Ptr) -> asio::awaitable<Result<quic::ConnectionPtr>> {
      dials++;
      quic::Config c;
      c.enableDatagrams = true;
      co_return co_await quic::Dial(Udp(io), server->Addr(), QuicCerts().Client(), c);
    };
    return Client::New(std::move(o));
  }
};

TEST(ShadowQUIC, StreamsShareOneDialAndCarryTheirTarget) {
  Fixture f;
  auto c = f.NewClient();
  // Two callers at once: the second waits for the first one's dial.
  auto fetch = [](ClientPtr c, socks5::Addr dest, std::shared_ptr<std::string> out) -> asio::awaitable<void> {
    auto s = co_await c->DialContext(Context::Background(), dest);
    // No conditional around the co_await: g++ 12 frees the conditional's
    // temporary wrongly in a coroutine.
    if (s) {
      *out = co_await ReadToEnd(**s);
    } else {
      *out = "error: " + s.error().Message();
    }
  };
  auto a = std::make_shared<std::string>(), b = std::make_shared<std::string>();
  asio::co_spawn(f.io, fetch(c, *socks5::AddrFromName("a.test", 80), a), asio::detached);
  asio::co_spawn(f.io, fetch(c, socks5::ParseAddr("1.2.3.4:443"), b), asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    const std::function<bool()> got1Cond = [&] { return !a->empty() && !b->empty(); };
    auto got1 = co_await Eventually(got1Cond);
    EXPECT_TRUE(got1);
  }());
  EXPECT_EQ(*a, "a.test:80");
  EXPECT_EQ(*b, "1.2.3.4:443");
  EXPECT_EQ(f.dials, 1);
  EXPECT_FALSE(c->Close());
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto after = co_await c->DialContext(Context::Background(), *socks5::AddrFromName("a.test", 80));
    EXPECT_FALSE(after.ok());
    if (!after) {
      EXPECT_TRUE(after.error().Is(NetErrc::closed));
    }
  }());
}

TEST(ShadowQUIC, TheConnectionIsDialedAgainAfterItEnded) {
  Fixture f;
  auto c = f.NewClient();
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto a = co_await c->DialContext(Context::Background(), *socks5::AddrFromName("a.test", 80));
    EXPECT_TRUE(a.ok());
    auto first = c->Current();
    first->Conn()->CloseWithError(0, "gone");
    const std::function<bool()> got2Cond = [&] { return first->Ctx()->Done(); };
    auto got2 = co_await Eventually(got2Cond);
    EXPECT_TRUE(got2);
    auto b = co_await c->DialContext(Context::Background(), *socks5::AddrFromName("b.test", 80));
    EXPECT_TRUE(b.ok());
    if (b) {
      auto got = co_await ReadToEnd(**b);
      EXPECT_EQ(got, "b.test:80");
    }
  }());
  EXPECT_EQ(f.dials, 2);
}

TEST(ShadowQUIC, UdpInBothModes) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "datagram");
    Fixture f;
    auto c = f.NewClient({.UDPOverStream = stream});
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      auto p1 = co_await c->ListenPacket(Context::Background());
      auto p2 = co_await c->ListenPacket(Context::Background());
      EXPECT_TRUE(p1.ok() && p2.ok());
      if (!p1 || !p2) co_return;
      const auto to = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 53), 53});
      const auto byName = AddrToNetAddr(*socks5::AddrFromName("dns.test", 5353));
      std::vector<size_t> sizes = {0, 5, 1000};
      if (stream) sizes.push_back(65535);
      for (size_t n : sizes) {
        Bytes payload(n);
        for (size_t i = 0; i < n; i++) payload[i] = uint8_t(i * 7);
        for (auto* pc : {&*p1, &*p2}) {
          for (const auto& dest : {to, byName}) {
            auto wec = co_await (*pc)->WriteTo(payload, dest);
            EXPECT_FALSE(wec) << n << " " << wec.message();
            (*pc)->SetReadDeadline(net::Clock::now() + 5s);
            Bytes b(70000);
            auto r = co_await (*pc)->ReadFrom(b);
            EXPECT_FALSE(r.ec) << r.ec.message();
            b.resize(r.n);
            Bytes want(payload.rbegin(), payload.rend());
            EXPECT_EQ(b, want);
            EXPECT_EQ(r.from.String(), dest.String());
          }
        }
      }
      Bytes over(65536);
      auto got3 = co_await (*p1)->WriteTo(over, to);
      EXPECT_EQ(got3, make_error_code(Errc::packet_too_large));
      if (!stream) {
        Bytes big(5000);
        auto got4 = co_await (*p1)->WriteTo(big, to);
        EXPECT_EQ(got4, make_error_code(quic::Errc::datagram_too_large));
      }
      EXPECT_EQ((*p1)->Close(), (*p1)->Close());
      Bytes b(10);
      auto afterClose = co_await (*p1)->ReadFrom(b);
      EXPECT_EQ(afterClose.ec, make_error_code(NetErrc::closed));
      auto got5 = co_await (*p1)->WriteTo(b, to);
      EXPECT_EQ(got5, make_error_code(NetErrc::closed));
    }());
    // Each association one source, its own.
    std::set<std::string> distinct(f.sources.begin(), f.sources.end());
    EXPECT_EQ(distinct.size(), 2u);
    for (const auto& s : distinct) EXPECT_EQ(s.rfind("shadowquic-0x", 0), 0u) << s;
  }
}

// Taken packets: a burst arrives whole and in order; only datagram mode to
// a destination already announced writes at once; a kept packet's reply
// reaches the client.
TEST(ShadowQUIC, TakenPacketsKeepTheirOrder) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "datagram");
    std::vector<ServerUDPPacket> kept;
    ServerOption o;
    o.TakeUdpFn = [&kept](ServerUDPPacket& p) { kept.push_back(std::move(p)); };
    Fixture f(std::move(o));
    auto c = f.NewClient({.UDPOverStream = stream});
    constexpr int kBurst = 100;
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      auto pc = co_await c->ListenPacket(Context::Background());
      EXPECT_TRUE(pc.ok());
      if (!pc) co_return;
      auto* now = dynamic_cast<net::TryPacketWriter*>(pc->get());
      EXPECT_TRUE(now);
      if (!now) co_return;
      const auto to = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 53), 53});
      EXPECT_FALSE(now->TryWriteTo(S("first"), to));  // its control record waits
      EXPECT_FALSE(co_await (*pc)->WriteTo(S("n0"), to));
      // Bound first: at most 32 wait for their binding.
      EXPECT_TRUE(co_await Eventually([&] { return !kept.empty(); }));
      int direct = 0;
      for (int i = 1; i < kBurst; i++) {
        const std::string payload = "n" + std::to_string(i);
        if (auto done = now->TryWriteTo(S(payload), to)) {
          EXPECT_FALSE(*done);
          direct++;
        } else {
          EXPECT_FALSE(co_await (*pc)->WriteTo(S(payload), to));
        }
      }
      EXPECT_EQ(direct, stream ? 0 : kBurst - 1);
      EXPECT_TRUE(co_await Eventually([&] { return kept.size() >= size_t(kBurst); }));
      if (kept.empty()) co_return;
      EXPECT_FALSE(co_await kept.back().WriteBack(S("back"), to));
      (*pc)->SetReadDeadline(net::Clock::now() + 5s);
      Bytes b(16);
      auto r = co_await (*pc)->ReadFrom(b);
      EXPECT_FALSE(r.ec) << r.ec.message();
      b.resize(r.n);
      EXPECT_EQ(std::string(b.begin(), b.end()), "back");
      (*pc)->Close();
    }());
    ASSERT_EQ(kept.size(), size_t(kBurst));
    for (int i = 0; i < kBurst; i++) {
      const auto& p = kept[i];
      EXPECT_EQ(std::string(p.data.Bytes().begin(), p.data.Bytes().end()), "n" + std::to_string(i));
      EXPECT_EQ(socks5::String(*p.destination), "10.0.0.53:53");
      EXPECT_EQ(p.source, kept[0].source);
    }
    kept.clear();  // their associations go while the executor runs
  }
}

// The server's side of the Brutal tables; the rates each end installs are
// read from their connection states.
TEST(ShadowQUIC, BrutalDecisions) {
  struct Case {
    const char* name;
    uint64_t serverSend, serverReceive;
    bool ignore;
    uint64_t client;
    BrutalDecision want;
  } cases[] = {
      {"the client's rate", 0, 0, false, 20000000, {true, false, 20000000}},
      {"capped by SendBPS", 10000000, 0, false, 20000000, {true, false, 10000000}},
      {"ignored without a rate of ours", 0, 0, true, 20000000, {true, true, 0}},
      {"ignored, a rate of ours, a client at 0", 0, 50000000, true, 0, {false, false, 0}},
      {"ignored, a rate of ours, a client rate", 0, 50000000, true, 1000000, {true, false, 1000000}},
      {"a client at 0", 0, 0, false, 0, {true, true, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOption o;
    o.SendBPS = c.serverSend;
    o.ReceiveBPS = c.serverReceive;
    o.IgnoreClientBandwidth = c.ignore;
    auto d = DecideBrutal(o, c.client);
    EXPECT_EQ(d.answer, c.want.answer);
    EXPECT_EQ(d.declined, c.want.declined);
    EXPECT_EQ(d.brutalRate, c.want.brutalRate);
  }
}

TEST(ShadowQUIC, BrutalNegotiationOverAConnection) {
  struct Case {
    const char* name;
    uint64_t serverReceive;
    bool ignore;
    uint64_t clientSend, clientReceive;
    ConnState::Controller server, client;
  } cases[] = {
      // The server answers 0, not declined: the client sends at its own cap.
      {"answer 0", 0, false, 10000000, 20000000, {"brutal", 20000000}, {"brutal", 10000000}},
      {"answer below the cap", 5000000, false, 10000000, 20000000, {"brutal", 20000000}, {"brutal", 5000000}},
      // Declined: both use "bbr" whatever the client's controller was.
      {"declined", 0, true, 10000000, 20000000, {"bbr", 0}, {"bbr", 0}},
      // A client sending at 0 uses "bbr".
      {"no send rate", 0, false, 0, 20000000, {"brutal", 20000000}, {"bbr", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOption so;
    so.ReceiveBPS = c.serverReceive;
    so.IgnoreClientBandwidth = c.ignore;
    Fixture f(so);
    auto client = f.NewClient({.CongestionController = "cubic", .SendBPS = c.clientSend, .ReceiveBPS = c.clientReceive});
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      auto s = co_await client->DialContext(Context::Background(), *socks5::AddrFromName("a.test", 80));
      EXPECT_TRUE(s.ok());
      auto cs = client->Current();
      const std::function<bool()> got6Cond = [&] { return cs->CurrentController().name != "cubic"; };
      auto got6 = co_await Eventually(got6Cond);
      EXPECT_TRUE(got6);
      EXPECT_EQ(cs->CurrentController().name, c.client.name);
      EXPECT_EQ(cs->CurrentController().rate, c.client.rate);
      EXPECT_EQ(f.conns.size(), 1u);
      if (f.conns.empty()) co_return;
      EXPECT_EQ(f.conns[0]->CurrentController().name, c.server.name);
      EXPECT_EQ(f.conns[0]->CurrentController().rate, c.server.rate);
    }());
  }
}

// Raw requests on one connection: the extension answers, and commands
// outside the table closed without one.
TEST(ShadowQUIC, ExtensionsAndUnknownCommands) {
  Fixture f;
  struct Case {
    Bytes request;
    Bytes answerPrefix;
    size_t answerSize;
  } cases[] = {
      {{0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0x1A}, 31},
      {{0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 1}, {1, 0}, 2},
      {{0xFF, 0, 0, 0, 0, 0, 0, 0, 2, 7}, {1, 0}, 2},
      {{0xFF, 0, 0, 0, 0, 0, 0, 0, 9}, {1, 0}, 2},
      {{2, 1, 1, 2, 3, 4, 0, 80}, {}, 0},
      {{5}, {}, 0},
      {{1, 9, 0, 0}, {}, 0},  // a SOCKS type outside 1, 3, 4
  };
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    quic::Config qc;
    qc.enableDatagrams = true;
    auto conn = co_await quic::Dial(Udp(f.io), f.server->Addr(), QuicCerts().Client(), qc);
    EXPECT_TRUE(conn.ok());
    if (!conn) co_return;
    for (const auto& c : cases) {
      auto s = co_await (*conn)->OpenStream();
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      co_await (*s)->Write(c.request);
      std::string got = co_await ReadToEnd(**s);
      EXPECT_EQ(got.size(), c.answerSize);
      EXPECT_EQ(Bytes(got.begin(), got.begin() + long(std::min(got.size(), c.answerPrefix.size()))), c.answerPrefix);
    }
    (*conn)->CloseWithError(0, "");
  }());
}

// With a ticket from the first connection the next one goes in 0-RTT and
// its stream carries its request at once.
TEST(ShadowQUIC, ZeroRttOnTheNextConnection) {
  Fixture f;
  auto cache = std::make_shared<quic::SessionCache>(1);
  ClientOption o;
  o.Dial = [&f, cache](Context::Ptr) -> asio::awaitable<Result<quic::ConnectionPtr>> {
    quic::Config c;
    c.enableDatagrams = true;
    c.allow0RTT = true;
    auto tls = QuicCerts().Client();
    tls.sessionCache = cache;
    const quic::DialOptions early{.early = true};
    co_return co_await quic::Dial(Udp(f.io), f.server->Addr(), tls, c, early);
  };
  auto client = Client::New(o);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; i++) {
      auto s = co_await client->DialContext(Context::Background(), *socks5::AddrFromName("early.test", 80));
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      auto got7 = co_await ReadToEnd(**s);
      EXPECT_EQ(got7, "early.test:80");
      auto state = client->Current();
      EXPECT_EQ(state->Conn()->Used0RTT(), i == 1);
      if (i == 0) {
        // The ticket arrives after the handshake.
        const std::function<bool()> got8Cond = [&] { return cache->Get("localhost|" + f.server->Addr().String()).has_value(); };
        auto got8 = co_await Eventually(got8Cond);
        EXPECT_TRUE(got8);
        state->Conn()->CloseWithError(0, "");
        const std::function<bool()> got9Cond = [&] { return state->Ctx()->Done(); };
        auto got9 = co_await Eventually(got9Cond);
        EXPECT_TRUE(got9);
      }
    }
  }());
}

TEST(ShadowQUIC, ADialFunctionIsNeeded) {
  asio::io_context io;
  auto c = Client::New({});
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto s = co_await c->DialContext(Context::Background(), *socks5::AddrFromName("a.test", 80));
    EXPECT_FALSE(s.ok());
    if (!s) {
      EXPECT_EQ(s.error().Message(), "shadowquic: dial function is nil");
    }
  }());
}

// The connection state on an in-memory connection.
struct MemFixture {
  asio::io_context io;
  std::shared_ptr<veltrane::testing::MemConn> qc = std::make_shared<veltrane::testing::MemConn>(io.get_executor());
  ConnStatePtr state = ConnState::New(qc);
  ~MemFixture() {
    state->CloseWithError(0, "");
    io.poll();
    qc->Drop();
  }
  AssociationPtr Assoc() { return Association::New(state, qc->NewPeerStream(true), UDPMode::Datagram); }
  void Poll() {
    for (int i = 0; i < 64 && io.poll() > 0; i++) {
    }
  }
  // Reads what is queued without waiting.
  std::vector<ReceivedPacket> Drain(const AssociationPtr& a) {
    std::vector<ReceivedPacket> out;
    a->SetReadDeadline(net::Clock::now() - 1s);
    Poll();
    RunCo(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto p = co_await a->ReadPacket();
        if (!p) co_return;
        out.push_back(std::move(*p));
      }
    }());
    a->SetReadDeadline(net::kNoDeadline);
    Poll();
    return out;
  }
};

TEST(ShadowQUICState, SendIdsCountUpAndRunOut) {
  MemFixture f;
  for (uint32_t i = 0; i < 65536; i++) {
    auto id = f.state->AllocSendID();
    ASSERT_TRUE(id.ok()) << i;
    ASSERT_EQ(*id, uint16_t(i));
  }
  auto none = f.state->AllocSendID();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "shadowquic: too many udp contexts");
  f.state->ReleaseSendIDs({1234});
  auto again = f.state->AllocSendID();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 1234);
}

TEST(ShadowQUICState, HeldBackUntilTheRecordThenRebound) {
  MemFixture f;
  auto a = f.Assoc();
  for (int i = 0; i < 33; i++) f.state->FeedDatagram(7, Bytes{uint8_t(i)});
  EXPECT_EQ(f.state->HeldBack(), 32u);  // the 33rd dropped
  f.state->StoreRecv(7, a, socks5::ParseAddr("10.0.0.1:53"));
  auto got = f.Drain(a);
  ASSERT_EQ(got.size(), 32u);
  for (int i = 0; i < 32; i++)
    EXPECT_EQ(Bytes(got[i].data.Bytes().begin(), got[i].data.Bytes().end()), Bytes{uint8_t(i)});
  EXPECT_EQ(got[0].addr.String(), "10.0.0.1:53");
  EXPECT_EQ(f.state->HeldBack(), 0u);
  // A later record for the id binds it to another address.
  f.state->StoreRecv(7, a, socks5::ParseAddr("10.0.0.2:53"));
  f.state->FeedDatagram(7, Bytes{9});
  got = f.Drain(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].addr.String(), "10.0.0.2:53");
}

TEST(ShadowQUICState, HoldBackIsBoundedPerConnection) {
  MemFixture f;
  for (uint16_t id = 0; id < 100; id++)
    for (int i = 0; i < 32; i++) f.state->FeedDatagram(id, Bytes(10));
  EXPECT_EQ(f.state->HeldBack(), kHeldPerConnection);
}

TEST(ShadowQUICState, TheQueueHoldsOneHundredTwentyEight) {
  MemFixture f;
  auto a = f.Assoc();
  auto other = f.Assoc();
  f.state->StoreRecv(1, a, socks5::ParseAddr("10.0.0.1:53"));
  f.state->StoreRecv(2, other, socks5::ParseAddr("10.0.0.1:53"));
  for (int i = 0; i < 129; i++) f.state->FeedDatagram(1, Bytes{uint8_t(i)});
  f.state->FeedDatagram(2, Bytes{1});
  f.Poll();
  EXPECT_EQ(f.Drain(a).size(), 128u);
  EXPECT_EQ(f.Drain(other).size(), 1u);
}

// Unidirectional streams whose id nobody announced wait for it, at most
// 256 of them; later ones are cancelled at once. An announcement lets the
// waiting ones deliver.
TEST(ShadowQUICState, AtMostTwoHundredFiftySixStreamsWaitForTheirBinding) {
  MemFixture f;
  std::vector<std::shared_ptr<veltrane::testing::MemStream>> streams;
  for (size_t i = 0; i < kWaitingUniStreams + 1; i++) {
    auto s = f.qc->NewPeerStream(false);
    const uint8_t rec[] = {0, 9, 0, 1, uint8_t(i)};
    s->Feed(rec, false);
    streams.push_back(s);
    f.Poll();
  }
  for (size_t i = 0; i < kWaitingUniStreams; i++) ASSERT_FALSE(streams[i]->ReadCancelled()) << i;
  EXPECT_TRUE(streams.back()->ReadCancelled());
  auto a = f.Assoc();
  f.state->StoreRecv(9, a, socks5::ParseAddr("10.0.0.9:53"));
  f.Poll();
  EXPECT_EQ(f.Drain(a).size(), 128u);  // the queue's share of the 256
}

// A reader on another worker is served where the association lives.
TEST(ShadowQUICState, AReaderOnAnotherExecutorGetsThePackets) {
  MemFixture f;
  auto a = f.Assoc();
  f.state->StoreRecv(3, a, socks5::ParseAddr("10.0.0.3:53"));
  asio::io_context other;
  auto work = asio::make_work_guard(other);
  std::thread t([&] { other.run(); });
  std::atomic<int> got{0};
  auto read = [](AssociationPtr a, std::atomic<int>* got) -> asio::awaitable<void> {
    for (int i = 0; i < 3; i++) {
      Bytes b(16);
      auto r = co_await a->ReadFrom(b);
      if (!r.ec && r.n == 1 && b[0] == i) got->fetch_add(1);
    }
  };
  asio::co_spawn(other, read(a, &got), asio::detached);
  for (int i = 0; i < 3; i++) f.state->FeedDatagram(3, Bytes{uint8_t(i)});
  for (int i = 0; i < 500 && got.load() < 3; i++) f.io.run_for(std::chrono::milliseconds(10));
  work.reset();
  other.stop();
  t.join();
  EXPECT_EQ(got.load(), 3);
}

TEST(ShadowQUICState, ClosingAnAssociationDropsOnlyItsBindings) {
  MemFixture f;
  auto a = f.Assoc();
  auto b = f.Assoc();
  f.state->StoreRecv(1, a, socks5::ParseAddr("10.0.0.1:53"));
  f.state->StoreRecv(2, b, socks5::ParseAddr("10.0.0.1:53"));
  // Only a's own announcements are removed: b's id 2 stays bound.
  a->Close();
  f.state->RemoveRecvIDs(a.get(), {1, 2});
  f.state->FeedDatagram(2, Bytes{5});
  EXPECT_EQ(f.Drain(b).size(), 1u);
  f.state->FeedDatagram(1, Bytes{5});
  EXPECT_EQ(f.state->HeldBack(), 1u);  // unbound again
}

}  // namespace
}  // namespace veltrane::transport::shadowquic
