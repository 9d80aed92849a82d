#include "core/common/quic/quic.h"

#include "core/common/net/packet/wrapper.h"
#include "core/common/net/test_conns.h"
#include "core/common/quic/congestion_adapter.h"

#include "core/component/sniffer/proto/quic.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

namespace veltrane::quic {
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

// Writes n bytes of Pattern on a new stream, from a task of its own so the
// echo flows back meanwhile, and reads the echo to its end.
asio::awaitable<bool> EchoOnNewStream(ConnectionPtr c, size_t n) {
  auto s = co_await c->OpenStream();
  if (!s) co_return false;
  asio::co_spawn(
      c->GetExecutor(),
      [s = *s, n]() -> asio::awaitable<void> {
        co_await s->Write(Pattern(n));
        s->CloseWrite();
      },
      asio::detached);
  co_return (co_await ReadAll(**s)) == Pattern(n);
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct PKI {
  tls::testcerts::Issued ca = tls::testcerts::MakeCA("quic test CA");
  tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("localhost", {"localhost", "127.0.0.1"}, &ca);

  // No braced default arguments: g++ 12 rejects their backing array when
  // the call sits in a coroutine ("array used as initializer").
  TLSSettings Server() const { return Server(std::vector<std::string>{"test"}); }
  TLSSettings Client() const { return Client(std::vector<std::string>{"test"}); }
  TLSSettings Server(std::vector<std::string> alpn) const {
    TLSSettings s;
    auto der = leaf.Cert.Raw();
    s.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    s.keyPEM = leaf.KeyPEM;
    s.alpn = std::move(alpn);
    return s;
  }
  TLSSettings Client(std::vector<std::string> alpn) const {
    TLSSettings s;
    s.serverName = "localhost";
    auto der = ca.Cert.Raw();
    s.rootCAs.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    s.alpn = std::move(alpn);
    return s;
  }
};

const PKI& Certs() {
  static PKI p;
  return p;
}

net::PacketConnPtr Udp(asio::io_context& io) {
  auto r = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return *r;
}

struct Fixture {
  asio::io_context io;
  ListenerPtr listener;
  Config scfg, ccfg;

  explicit Fixture(Config s = {}, Config c = {}) : scfg(s), ccfg(c) {
    auto l = Listener::Listen(Udp(io), Certs().Server(), scfg);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    listener = *l;
  }
  ~Fixture() {
    listener->Close();
    io.run_for(100ms);
  }
  // The first accepted connection, into server once it is there.
  void AcceptInto(ConnectionPtr& server) {
    asio::co_spawn(
        io,
        [this, &server]() -> asio::awaitable<void> {
          auto c = co_await listener->Accept();
          if (c) server = *c;
        },
        asio::detached);
  }
  // A client's connection with the default certificates and the server's
  // side of it; both null when the dial fails.
  asio::awaitable<std::pair<ConnectionPtr, ConnectionPtr>> Connected() {
    auto server = std::make_shared<ConnectionPtr>();
    asio::co_spawn(
        io,
        [l = listener, server]() -> asio::awaitable<void> {
          auto c = co_await l->Accept();
          if (c) *server = *c;
        },
        asio::detached);
    auto c = co_await DialIt(Certs().Client());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c) co_return std::pair<ConnectionPtr, ConnectionPtr>{};
    while (!*server) co_await Sleep(5ms);
    co_return std::pair{*c, *server};
  }
  asio::awaitable<Result<ConnectionPtr>> DialIt(TLSSettings tls, DialOptions opt = {}) {
    co_return co_await Dial(Udp(io), listener->Addr(), std::move(tls), ccfg, opt);
  }
};

// Serves every accepted connection: each stream is echoed back.
asio::awaitable<void> EchoServer(ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(
        (*c)->GetExecutor(),
        [c = *c]() -> asio::awaitable<void> {
          for (;;) {
            auto s = co_await c->AcceptStream();
            if (!s) co_return;
            asio::co_spawn(
                c->GetExecutor(),
                [s = *s]() -> asio::awaitable<void> {
                  std::vector<uint8_t> b(65536);
                  for (;;) {
                    auto r = co_await s->Read(b);
                    if (r.n) {
                      if (auto awaited = co_await s->Write(std::span(b).first(r.n)); awaited.ec) break;
                    }
                    if (r.ec) break;
                  }
                  s->CloseWrite();
                },
                asio::detached);
          }
        },
        asio::detached);
  }
}

TEST(Quic, StreamsEchoManyBytesBothWays) {
  Fixture f;
  asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await f.DialIt(Certs().Client());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c) co_return;
    EXPECT_EQ((*c)->NegotiatedProtocol(), "test");
    // Several streams at once, one large.
    std::vector<size_t> sizes{1, 1000, 8 << 20, 70000};
    std::vector<std::vector<uint8_t>> got(sizes.size());
    int done = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
      auto s = co_await (*c)->OpenStream();
      EXPECT_TRUE(s.ok());
      asio::co_spawn(
          f.io,
          [&, i, s = *s]() -> asio::awaitable<void> {
            auto data = Pattern(sizes[i]);
            asio::co_spawn(
                f.io,
                [s, data]() -> asio::awaitable<void> {
                  auto r = co_await s->Write(data);
                  EXPECT_FALSE(r.ec) << r.ec.message();
                  s->CloseWrite();
                },
                asio::detached);
            std::error_code ec;
            got[i] = co_await ReadAll(*s, &ec);
            EXPECT_EQ(ec, make_error_code(NetErrc::eof));
            done++;
          },
          asio::detached);
    }
    while (done < static_cast<int>(sizes.size())) co_await Sleep(10ms);
    for (size_t i = 0; i < sizes.size(); i++) EXPECT_EQ(got[i], Pattern(sizes[i])) << "stream " << i;
    auto st = (*c)->Stats();
    EXPECT_GT(st.packetsSent, 100u);
    EXPECT_GT(st.smoothedRTT.count(), 0);
    (*c)->CloseWithError(0, "");
  }());
}

// Obfuscating sockets on both sides: the layer sends and reads through
// their datagram methods (a datagram that bypassed them would not decode),
// one datagram per call.
TEST(Quic, ObfuscatingSocketsCarryItDatagramByDatagram) {
  asio::io_context io;
  auto spc = std::make_shared<net::testconn::XorPacketConn>(Udp(io), 0xa5);
  auto l = Listener::Listen(spc, Certs().Server(), {});
  ASSERT_TRUE(l.ok());
  asio::co_spawn(io, EchoServer(*l), asio::detached);
  auto cpc = std::make_shared<net::testconn::XorPacketConn>(Udp(io), 0xa5);
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto c = co_await Dial(cpc, (*l)->Addr(), Certs().Client(), {});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c) co_return;
    bool echoed = co_await EchoOnNewStream(*c, 1 << 20);
    EXPECT_TRUE(echoed);
    // Each datagram one call: more calls than the megabyte has packets.
    EXPECT_GT(cpc->writes.load(), (1 << 20) / 1452);
    EXPECT_GT(spc->writes.load(), (1 << 20) / 1452);
    (*c)->CloseWithError(0, "");
  }());
  (*l)->Close();
  io.run_for(100ms);
}

// On plain UDP sockets the layer writes at once and reads from callbacks
// while the socket has datagrams; anything else goes back to the socket's
// own calls: a socket closed under a connection ends it as a local close
// naming the socket's error (a reader left waiting would never end it).
TEST(Quic, PlainSocketClosedUnderTheConnectionEndsIt) {
  asio::io_context io;
  auto l = Listener::Listen(Udp(io), Certs().Server(), {});
  ASSERT_TRUE(l.ok());
  asio::co_spawn(io, EchoServer(*l), asio::detached);
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto pc = Udp(io);
    auto c = co_await Dial(pc, (*l)->Addr(), Certs().Client(), {});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c) co_return;
    bool echoed = co_await EchoOnNewStream(*c, 4 << 20);
    EXPECT_TRUE(echoed);
    pc->Close();
    auto done = co_await (*c)->Done();
    EXPECT_TRUE(done);
    auto why = (*c)->CloseReason();
    EXPECT_TRUE(why.has_value());
    if (why) {
      EXPECT_EQ(why->kind, Errc::local_close);
      EXPECT_FALSE(why->remote);
      EXPECT_EQ(why->reason, make_error_code(NetErrc::closed).message());
    }
  }());
  (*l)->Close();
  io.run_for(100ms);
}

TEST(Quic, CloseCodeAndReasonReachThePeer) {
  Fixture f;
  ConnectionPtr server;
  f.AcceptInto(server);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await f.DialIt(Certs().Client());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c) co_return;
    while (!server) co_await Sleep(5ms);
    (*c)->CloseWithError(0x1234, "going away");
    auto e = co_await server->Done();
    EXPECT_TRUE(e.Is(Errc::application_error)) << e.Message();
    auto ci = server->CloseReason();
    EXPECT_TRUE(ci.has_value());
    if (ci) {
      EXPECT_TRUE(ci->remote);
      EXPECT_EQ(ci->code, 0x1234u);
      EXPECT_EQ(ci->reason, "going away");
    }
    EXPECT_EQ(e.Message(), "Application error 0x1234 (remote): going away");
    // Code 0 is the retryable "no error".
    auto mine = co_await (*c)->Done();
    EXPECT_FALSE((*c)->CloseReason()->remote);
    EXPECT_TRUE(mine.Is(Errc::application_error));
  }());
}

TEST(Quic, PeerCloseWithCodeZeroIsARetryError) {
  Fixture f;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        auto c = co_await f.listener->Accept();
        if (c) (*c)->CloseWithError(0, "");
      },
      asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await f.DialIt(Certs().Client());
    if (!c) co_return;
    auto e = co_await (*c)->Done();
    EXPECT_TRUE(e.Is(Errc::application_no_error)) << e.Message();
    EXPECT_TRUE(IsRetryError(e));
    auto s = co_await (*c)->OpenStream();
    EXPECT_FALSE(s.ok());
  }());
}

TEST(Quic, DatagramLargestPassesOneMoreFailsNamingTheSize) {
  Config cfg;
  cfg.enableDatagrams = true;
  Fixture f(cfg, cfg);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto conns = co_await f.Connected();
    ConnectionPtr client = conns.first, server = conns.second;
    if (!client) co_return;
    size_t max = client->MaxDatagramPayload();
    EXPECT_GT(max, 1100u);
    EXPECT_LT(max, 1452u);
    auto big = Pattern(max);
    EXPECT_FALSE(client->SendDatagram(big));
    auto got = co_await server->ReceiveDatagram();
    EXPECT_TRUE(got.ok());
    if (got) {
      EXPECT_EQ(*got, big);
    }
    // Path MTU discovery may have grown the size meanwhile.
    max = client->MaxDatagramPayload();
    EXPECT_LT(max, 1452u);
    auto over = Pattern(max + 1);
    auto e = client->SendDatagram(over);
    EXPECT_TRUE(e.Is(Errc::datagram_too_large));
    EXPECT_NE(e.Message().find(std::to_string(max) + " bytes"), std::string::npos) << e.Message();
    client->CloseWithError(0, "");
  }());
}

// Datagrams of changing sizes, read into the reader's own vector (whose
// storage the connection takes in exchange) and by value in turns, over
// several rounds of the receive queue: each arrives whole, at its own size,
// in order. A sender far faster than the path loses datagrams at its end
// instead of queueing them all, and what arrives at a datagram handler keeps
// its order.
TEST(Quic, DatagramsReadIntoTheReadersBufferAndABoundedSendQueue) {
  Config cfg;
  cfg.enableDatagrams = true;
  Fixture f(cfg, cfg);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto conns = co_await f.Connected();
    ConnectionPtr client = conns.first, server = conns.second;
    if (!client) co_return;
    std::vector<uint8_t> into;
    int seq = 0;
    for (int round = 0; round < 6; round++) {
      std::vector<std::vector<uint8_t>> sent;
      for (int i = 0; i < 40; i++, seq++) {
        auto d = Pattern(seq % 3 == 0 ? 1000 : seq % 3 == 1 ? 7 : 300);
        d[0] = uint8_t(seq);
        EXPECT_FALSE(client->SendDatagram(d));
        sent.push_back(std::move(d));
      }
      for (size_t i = 0; i < sent.size(); i++) {
        if (i % 2 == 0) {
          Error e = co_await server->ReceiveDatagramInto(into);
          EXPECT_FALSE(e) << e.Message();
          EXPECT_EQ(into, sent[i]) << "round " << round << " datagram " << i;
        } else {
          auto got = co_await server->ReceiveDatagram();
          EXPECT_TRUE(got.ok());
          if (got) EXPECT_EQ(*got, sent[i]) << "round " << round << " datagram " << i;
        }
      }
    }

    constexpr int kBurst = 20000;
    int last = -1, count = 0;
    server->HandleDatagrams([&](std::span<const uint8_t> d) {
      int n;
      std::memcpy(&n, d.data(), sizeof n);
      EXPECT_GT(n, last);
      last = n;
      count++;
    });
    for (int i = 0; i < kBurst; i++) {
      auto d = Pattern(1000);
      std::memcpy(d.data(), &i, sizeof i);
      EXPECT_FALSE(client->SendDatagram(d));
    }
    co_await Sleep(1s);
    server->HandleDatagrams([](std::span<const uint8_t>) {});  // the counters go with this frame
    client->CloseWithError(0, "");
    EXPECT_GT(count, 0);
    EXPECT_LT(count, kBurst / 4);
  }());
}

TEST(Quic, DatagramsRefusedWhenThePeerTakesNone) {
  Config on;
  on.enableDatagrams = true;
  Fixture f({}, on);
  asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await f.DialIt(Certs().Client());
    if (!c) co_return;
    EXPECT_TRUE((*c)->SendDatagram(Pattern(10)).Is(Errc::datagrams_disabled));
    (*c)->CloseWithError(0, "");
  }());
}

TEST(Quic, StreamCancelAndResetCodes) {
  Fixture f;
  StreamPtr srv;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        auto c = co_await f.listener->Accept();
        if (!c) co_return;
        auto s = co_await (*c)->AcceptStream();
        if (s) srv = *s;
        co_await (*c)->Done();
      },
      asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await f.DialIt(Certs().Client());
    if (!c) co_return;
    auto s = co_await (*c)->OpenStream();
    if (!s) co_return;
    co_await (*s)->Write(Pattern(100));
    while (!srv) co_await Sleep(5ms);
    // Our write side reset with 7: the server's reads fail with the code.
    (*s)->CancelWrite(7);
    std::error_code ec;
    co_await ReadAll(*srv, &ec);
    EXPECT_EQ(ec, make_error_code(Errc::stream_reset));
    EXPECT_EQ(srv->PeerErrorCode(), std::optional<uint64_t>(7));
    // Cancelling our own reading leaves our writing alone.
    auto s2 = co_await (*c)->OpenStream();
    if (!s2) co_return;
    (*s2)->CancelRead(3);
    auto w = co_await (*s2)->Write(Pattern(100));
    EXPECT_FALSE(w.ec) << w.ec.message();
    (*c)->CloseWithError(0, "");
  }());
}

TEST(Quic, ReadDeadlineTimesOutAndTheStreamStaysUsable) {
  Fixture f;
  asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await f.DialIt(Certs().Client());
    if (!c) co_return;
    auto s = co_await (*c)->OpenStream();
    if (!s) co_return;
    (*s)->SetReadDeadline(net::Clock::now() + 50ms);
    std::vector<uint8_t> b(10);
    auto r = co_await (*s)->Read(b);
    EXPECT_EQ(r.ec, make_error_code(NetErrc::timeout));
    (*s)->SetReadDeadline(net::kNoDeadline);
    co_await (*s)->Write(Pattern(10));
    r = co_await (*s)->Read(b);
    EXPECT_FALSE(r.ec);
    EXPECT_GT(r.n, 0u);
    (*c)->CloseWithError(0, "");
  }());
}

// Cancels a waiting read from inside the socket's read, right before the
// first batch that carries stream data is taken in: the data arrives for a
// reader that is about to wake cancelled.
class CancelBeforeData final : public net::packet::WrapperPacketConn {
 public:
  using WrapperPacketConn::WrapperPacketConn;
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override { return conn_->ReadFrom(b); }
  asio::awaitable<std::error_code> ReadBatch(net::PacketBatch& batch) override {
    auto ec = co_await conn_->ReadBatch(batch);
    for (const auto& item : batch.Items()) {
      if (signal && item.bytes.size() > 500) std::exchange(signal, nullptr)->emit(asio::cancellation_type::terminal);
    }
    co_return ec;
  }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    return conn_->WriteTo(b, to);
  }
  asio::awaitable<std::error_code> WriteBatchTo(std::span<const std::span<const uint8_t>> d,
                                                const net::Address& to) override {
    return conn_->WriteBatchTo(d, to);
  }
  asio::cancellation_signal* signal = nullptr;
};

// Data meant for a waiting reader's buffer stays with the stream when that
// read is cancelled: the read takes nothing, the next ones get every byte.
TEST(Quic, CancelledReadLeavesItsDataForTheNextRead) {
  // No path MTU probes: only stream data comes in datagrams that large.
  Config cfg;
  cfg.disablePathMTUDiscovery = true;
  Fixture f(cfg, cfg);
  asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto pc = std::make_shared<CancelBeforeData>(Udp(f.io));
    auto c = co_await Dial(pc, f.listener->Addr(), Certs().Client(), f.ccfg, {});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c) co_return;
    auto s = co_await (*c)->OpenStream();
    if (!s) co_return;
    asio::cancellation_signal sig;
    std::vector<uint8_t> b(64 << 10);
    std::optional<net::IoResult> first;
    // On the connection's executor, so the cancel reaches the read at once.
    asio::co_spawn((*c)->GetExecutor(), (*s)->Read(b),
                   asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr, net::IoResult r) { first = r; }));
    co_await Sleep(20ms);
    pc->signal = &sig;
    const auto data = Pattern(5000);
    co_await (*s)->Write(data);
    (*s)->CloseWrite();
    while (!first) co_await Sleep(5ms);
    EXPECT_EQ(pc->signal, nullptr) << "no stream data came";
    EXPECT_EQ(first->n, 0u);
    EXPECT_EQ(first->ec, make_error_code(asio::error::operation_aborted));
    EXPECT_EQ(co_await ReadAll(**s), data);
    (*c)->CloseWithError(0, "");
  }());
}

TEST(Quic, IdleTimeoutEndsTheConnectionAsARetryError) {
  Config idle;
  idle.maxIdleTimeout = 300ms;
  Fixture f(idle, idle);
  asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await f.DialIt(Certs().Client());
    if (!c) co_return;
    auto e = co_await (*c)->Done();
    EXPECT_TRUE(e.Is(Errc::idle_timeout)) << e.Message();
    EXPECT_TRUE(IsRetryError(e));
  }());
}

TEST(Quic, KeepAliveHoldsAnIdleConnection) {
  Config idle;
  idle.maxIdleTimeout = 400ms;
  Config ka = idle;
  ka.keepAlivePeriod = 100ms;
  Fixture f(idle, ka);
  asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await f.DialIt(Certs().Client());
    if (!c) co_return;
    co_await Sleep(1000ms);
    auto s = co_await (*c)->OpenStream();
    EXPECT_TRUE(s.ok());
    (*c)->CloseWithError(0, "");
  }());
}

// Before a quiet connection takes a new request: a live peer answers the
// PING, one whose server went silent ends the connection within the
// handshake time-out (not the 30-second idle time-out), as a retry error.
TEST(Quic, CheckAliveProvesALivePeerAndEndsASilentOne) {
  Config cfg;
  cfg.handshakeIdleTimeout = 400ms;
  asio::io_context io;
  auto spc = Udp(io);
  auto l = Listener::Listen(spc, Certs().Server(), cfg);
  ASSERT_TRUE(l.ok());
  asio::co_spawn(io, EchoServer(*l), asio::detached);
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto c = co_await Dial(Udp(io), (*l)->Addr(), Certs().Client(), cfg, {});
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    auto sent = [&] { return (*c)->Stats().packetsSent; };
    // Heard from just now: nothing is sent.
    auto before = sent();
    EXPECT_FALSE(co_await (*c)->CheckAlive(1000ms));
    EXPECT_EQ(sent(), before);
    // Quiet for longer: a PING goes and its answer proves the peer.
    co_await Sleep(300ms);
    before = sent();
    auto e = co_await (*c)->CheckAlive(100ms);
    EXPECT_FALSE(e) << e.Message();
    EXPECT_GT(sent(), before);
    EXPECT_FALSE((*c)->CloseReason());
    auto s = co_await (*c)->OpenStream();
    EXPECT_TRUE(s.ok());
    if (s) {
      co_await (*s)->Write(Pattern(100));
      (*s)->CloseWrite();
      EXPECT_EQ(co_await ReadAll(**s), Pattern(100));
    }
    // The server's socket goes without a word.
    spc->Close();
    (*l)->Close();
    co_await Sleep(200ms);
    e = co_await (*c)->CheckAlive(100ms);
    EXPECT_TRUE(e.Is(Errc::idle_timeout)) << e.Message();
    EXPECT_TRUE(IsRetryError(e));
    EXPECT_NE(e.Message().find("did not answer"), std::string::npos) << e.Message();
    EXPECT_TRUE((*c)->CloseReason());
    // Once ended, it says so at once.
    EXPECT_TRUE(co_await (*c)->CheckAlive(100ms));
  }());
}

// The check's wait before reuse on a fast path: a second, but at most half
// of what the dial's deadline leaves (a new connection needs the rest), and
// no check when no time is left.
TEST(Quic, ReuseCheckWaitLeavesTheDialRoomForANewConnection) {
  Fixture f;
  asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await f.DialIt(Certs().Client());
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    const auto now = net::Clock::now();
    struct Case {
      std::optional<net::TimePoint> deadline;
      std::chrono::milliseconds least, most;
    };
    for (const Case& k : std::vector<Case>{{std::nullopt, 1000ms, 1000ms},
                                           {now + 5s, 1000ms, 1000ms},
                                           {now + 1200ms, 500ms, 600ms},
                                           {now, 0ms, 0ms},
                                           {now - 1s, 0ms, 0ms}}) {
      const auto w = ReuseCheckWait(**c, k.deadline);
      EXPECT_GE(w, k.least);
      EXPECT_LE(w, k.most);
    }
    (*c)->CloseWithError(0, "");
  }());
}

TEST(Quic, HandshakeFailsOnAnUntrustedServer) {
  Fixture f;
  asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto tls = Certs().Client();
    tls.rootCAs.clear();
    auto other = tls::testcerts::MakeCA("other CA");
    auto der = other.Cert.Raw();
    tls.rootCAs.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    auto c = co_await f.DialIt(tls);
    EXPECT_FALSE(c.ok());
    if (!c) {
      EXPECT_TRUE(c.error().Is(Errc::handshake_failed)) << c.error().Message();
    }
    // A trusted chain for another name: refused.
    auto named = Certs().Client();
    named.serverName = "other.test";
    auto cn = co_await f.DialIt(named);
    EXPECT_FALSE(cn.ok());
    // Wrong ALPN: refused as well.
    auto c2 = co_await f.DialIt(Certs().Client(std::vector<std::string>(1, "nope")));
    EXPECT_FALSE(c2.ok());
    // Skipping verification lets the untrusted one through.
    tls.insecureSkipVerify = true;
    auto c3 = co_await f.DialIt(tls);
    EXPECT_TRUE(c3.ok()) << c3.error().Message();
    if (c3) (*c3)->CloseWithError(0, "");
  }());
}

TEST(Quic, ZeroLengthConnectionIDs) {
  Fixture f;
  asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    DialOptions o;
    o.connIDLength = 0;
    auto c = co_await f.DialIt(Certs().Client(), o);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c) co_return;
    auto s = co_await (*c)->OpenStream();
    if (!s) co_return;
    co_await (*s)->Write(Pattern(5000));
    (*s)->CloseWrite();
    EXPECT_EQ(co_await ReadAll(**s), Pattern(5000));
    (*c)->CloseWithError(0, "");
  }());
}

TEST(Quic, ExporterAgreesOnBothSides) {
  Fixture f;
  ConnectionPtr server;
  f.AcceptInto(server);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await f.DialIt(Certs().Client());
    if (!c) co_return;
    while (!server) co_await Sleep(5ms);
    std::vector<uint8_t> ctx{1, 2, 3};
    auto a = (*c)->ExportKeyingMaterial("EXPORTER-test", ctx, 32);
    auto b = server->ExportKeyingMaterial("EXPORTER-test", ctx, 32);
    EXPECT_TRUE(a.ok() && b.ok());
    if (a && b) {
      EXPECT_EQ(*a, *b);
    }
    (*c)->CloseWithError(0, "");
  }());
}

TEST(Quic, StatelessResetForAConnectionTheServerForgot) {
  // The client talks to a server that restarted on the same port: the new
  // one knows nothing of the connection and answers with a stateless reset
  // (keyed by the connection ID, so it matches the old server's token).
  asio::io_context io;
  auto spc = Udp(io);
  auto port = spc->LocalAddr().Port();
  auto l = Listener::Listen(spc, Certs().Server(), {});
  ASSERT_TRUE(l.ok());
  asio::co_spawn(io, EchoServer(*l), asio::detached);
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto c = co_await Dial(Udp(io), (*l)->Addr(), Certs().Client(), {}, {});
    if (!c) co_return;
    // Drop the server's state without a word: its socket closes, a new
    // listener takes the port.
    co_await Sleep(20ms);
    spc->Close();
    (*l)->Close();
    co_await Sleep(50ms);
    auto again = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), port});
    EXPECT_TRUE(again.ok());
    if (!again) co_return;
    auto l2 = Listener::Listen(*again, Certs().Server(), {});
    // Full-size packets: a stranger's smaller datagrams get no answer.
    auto s = co_await (*c)->OpenStream();
    if (s) co_await (*s)->Write(Pattern(4000));
    auto e = co_await (*c)->Done();
    EXPECT_TRUE(e.Is(Errc::stateless_reset)) << e.Message();
    EXPECT_TRUE(IsRetryError(e));
    (*l2)->Close();
  }());
}

TEST(Quic, UnknownVersionGetsVersionNegotiation) {
  Fixture f;
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto pc = Udp(f.io);
    // A long header with version 0x1a2a3a4a, an 8-byte destination and a
    // 4-byte source connection ID, padded to 1200 bytes.
    std::vector<uint8_t> p{0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9};
    p.resize(1200);
    co_await pc->WriteTo(p, f.listener->Addr());
    std::vector<uint8_t> b(1500);
    pc->SetReadDeadline(net::Clock::now() + 2s);
    auto r = co_await pc->ReadFrom(b);
    EXPECT_FALSE(r.ec) << r.ec.message();
    if (r.ec) co_return;
    b.resize(r.n);
    EXPECT_GE(b.size(), 7u + 12u + 4u);
    if (b.size() < 23) co_return;
    EXPECT_TRUE(b[0] & 0x80);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 1, b.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 0}));
    // Connection IDs swapped: ours (the 4-byte one) is its destination.
    EXPECT_EQ(b[5], 4);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 6, b.begin() + 10), (std::vector<uint8_t>{9, 9, 9, 9}));
    EXPECT_EQ(b[10], 8);
    // Version 1 is on the list (a reserved greasing version may come first).
    bool v1 = false;
    for (size_t i = 19; i + 4 <= b.size(); i += 4)
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) v1 = true;
    EXPECT_TRUE(v1);
    EXPECT_EQ(f.listener->NumConnections(), 0u);
  }());
}

// Datagrams of no known connection: a plain listener answers only what a
// client's first datagram could have drawn (a version negotiation for an
// unknown version, a stateless reset for a short header, each only at 1200
// bytes or more, never a version negotiation to a version negotiation);
// one with silentToStrangers (an obfuscated port) answers nothing at all.
TEST(Quic, StrangersDatagramsGetOnlyWhatAClientsFirstCouldDraw) {
  auto longHeader = [](uint32_t version, size_t size) {
    std::vector<uint8_t> p{0xc0, uint8_t(version >> 24), uint8_t(version >> 16), uint8_t(version >> 8), uint8_t(version),
                           8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9};
    p.resize(size, 0x5a);
    return p;
  };
  auto shortHeader = [](size_t size) {
    std::vector<uint8_t> p(size, 0x33);
    p[0] = 0x41;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool plainAnswers;
  };
  const std::vector<Case> cases = {
      {"unknown version, 1200 bytes", longHeader(0x1a2a3a4a, 1200), true},
      {"unknown version, 1199 bytes", longHeader(0x1a2a3a4a, 1199), false},
      {"unknown version, 100 bytes", longHeader(0x1a2a3a4a, 100), false},
      {"version negotiation, 1200 bytes", longHeader(0, 1200), false},
      {"version 2 not served, 100 bytes", longHeader(kVersion2, 100), false},
      {"short header, 1200 bytes", shortHeader(1200), true},
      {"short header, 1199 bytes", shortHeader(1199), false},
      {"short header, 100 bytes", shortHeader(100), false},
  };
  for (bool silent : {false, true}) {
    Config cfg;
    cfg.silentToStrangers = silent;
    Fixture f(cfg);
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (silent ? ", silent" : ", plain"));
        auto pc = Udp(f.io);
        co_await pc->WriteTo(c.pkt, f.listener->Addr());
        std::vector<uint8_t> b(1500);
        pc->SetReadDeadline(net::Clock::now() + 300ms);
        auto r = co_await pc->ReadFrom(b);
        EXPECT_EQ(!r.ec, c.plainAnswers && !silent) << r.n << " bytes back";
        if (!r.ec) { EXPECT_LT(r.n, c.pkt.size()); }
        pc->Close();
      }
      EXPECT_EQ(f.listener->NumConnections(), 0u);
    }());
  }
}

// Resumption: the first connection leaves a ticket, the second sends its
// request in 0-RTT and the server accepts it (GnuTLS's anti-replay on).
// A server with other ticket keys (a restart) rejects it: the early dial
// ends with "0-RTT rejected", a retry error.
TEST(Quic, ZeroRTTAcceptedAndRejected) {
  Config cfg;
  cfg.allow0RTT = true;
  asio::io_context io;
  auto spc = Udp(io);
  auto port = spc->LocalAddr().Port();
  auto l = Listener::Listen(spc, Certs().Server(), cfg);
  ASSERT_TRUE(l.ok());
  asio::co_spawn(io, EchoServer(*l), asio::detached);
  auto cache = std::make_shared<SessionCache>();
  auto tls = Certs().Client();
  tls.sessionCache = cache;
  auto echo = [&](ConnectionPtr c, size_t n) -> asio::awaitable<bool> {
    auto s = co_await c->OpenStream();
    if (!s) co_return false;
    co_await (*s)->Write(Pattern(n));
    (*s)->CloseWrite();
    co_return (co_await ReadAll(**s)) == Pattern(n);
  };
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto first = co_await Dial(Udp(io), (*l)->Addr(), tls, cfg, {});
    EXPECT_TRUE(first.ok()) << first.error().Message();
    if (!first) co_return;
    EXPECT_FALSE((*first)->Used0RTT());
    EXPECT_TRUE(co_await echo(*first, 100));
    co_await Sleep(50ms);
    (*first)->CloseWithError(0, "");

    DialOptions early;
    early.early = true;
    auto second = co_await Dial(Udp(io), (*l)->Addr(), tls, cfg, early);
    EXPECT_TRUE(second.ok()) << second.error().Message();
    if (!second) co_return;
    EXPECT_TRUE(co_await echo(*second, 3000));
    EXPECT_FALSE(co_await (*second)->HandshakeDone());
    EXPECT_TRUE((*second)->Used0RTT());
    co_await Sleep(50ms);
    (*second)->CloseWithError(0, "");

    // The restarted server: same port, new ticket keys.
    spc->Close();
    (*l)->Close();
    co_await Sleep(50ms);
    auto again = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), port});
    EXPECT_TRUE(again.ok());
    if (!again) co_return;
    auto l2 = Listener::Listen(*again, Certs().Server(), cfg);
    asio::co_spawn(io, EchoServer(*l2), asio::detached);
    auto third = co_await Dial(Udp(io), (*l2)->Addr(), tls, cfg, early);
    EXPECT_TRUE(third.ok());
    if (!third) co_return;
    auto e = co_await (*third)->Done();
    EXPECT_TRUE(e.Is(Errc::zero_rtt_rejected)) << e.Message();
    EXPECT_EQ(e.Message(), "0-RTT rejected");
    EXPECT_TRUE(IsRetryError(e));
    // Without early data the restarted server serves a fresh handshake.
    auto fourth = co_await Dial(Udp(io), (*l2)->Addr(), tls, cfg, {});
    EXPECT_TRUE(fourth.ok()) << fourth.error().Message();
    if (fourth) (*fourth)->CloseWithError(0, "");
    (*l2)->Close();
  }());
  io.run_for(100ms);
}

TEST(Quic, StreamCreditWaitOrFailAndStopSending) {
  Config one;
  one.maxIncomingStreams = 1;
  Fixture f(one, {});
  std::vector<StreamPtr> held;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        auto c = co_await f.listener->Accept();
        if (!c) co_return;
        for (;;) {
          auto s = co_await (*c)->AcceptStream();
          if (!s) co_return;
          held.push_back(*s);
        }
      },
      asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await f.DialIt(Certs().Client());
    if (!c) co_return;
    auto s1 = co_await (*c)->OpenStream(false);
    EXPECT_TRUE(s1.ok());
    if (!s1) co_return;
    auto s2 = co_await (*c)->OpenStream(false);
    EXPECT_FALSE(s2.ok());
    if (!s2) {
      EXPECT_EQ(s2.error().Message(), "quic: too many open streams");
    }
    co_await (*s1)->Write(Pattern(10));
    while (held.empty()) co_await Sleep(5ms);
    // The server stops our sending side with code 9.
    held[0]->CancelRead(9);
    std::error_code ec;
    for (int i = 0; i < 100 && !ec; i++) {
      ec = (co_await (*s1)->Write(Pattern(1000))).ec;
      co_await Sleep(5ms);
    }
    EXPECT_EQ(ec, make_error_code(Errc::stream_stopped));
    // Once both sides of the first stream are done, the peer grants another.
    held[0]->CancelWrite(0);
    (*s1)->Close();
    auto s3 = co_await (*c)->OpenStream(true);
    EXPECT_TRUE(s3.ok()) << s3.error().Message();
    (*c)->CloseWithError(0, "");
  }());
}

// More streams than the peer's limit of 100, one after another: closed
// streams give their credit back.
TEST(Quic, StreamCreditReturnsAfterClose) {
  Fixture f;
  asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await f.DialIt(Certs().Client());
    if (!c) co_return;
    for (int i = 0; i < 250; i++) {
      auto s = co_await (*c)->OpenStream(true);
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      co_await (*s)->Write(Pattern(20));
      (*s)->CloseWrite();
      EXPECT_EQ(co_await ReadAll(**s), Pattern(20));
    }
    (*c)->CloseWithError(0, "");
  }());
}

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

TEST(Quic, FailedHandshakeLeavesNoSocket) {
  Fixture f;
  asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    co_await Sleep(10ms);
    size_t before = OpenFds();
    for (int i = 0; i < 3; i++) {
      auto c = co_await f.DialIt(Certs().Client(std::vector<std::string>(1, "nope")));
      EXPECT_FALSE(c.ok());
    }
    co_await Sleep(50ms);
    EXPECT_EQ(OpenFds(), before);
  }());
}

// Nobody answers the dial: a closed port (ICMP port unreachable) or a socket
// that reads nothing. Each dial ends when the handshake time-out fires, as
// that error, and closes its socket; one after the other, as a caller that
// retries while its server starts.
TEST(Quic, DialThatNobodyAnswersEndsAtTheHandshakeTimeout) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed port" : "silent socket");
    asio::io_context io;
    auto silent = Udp(io);
    const net::Address to = silent->LocalAddr();
    if (closed) silent->Close();
    RunCo(io, [](asio::io_context& io, net::Address to) -> asio::awaitable<void> {
      Config cfg;
      cfg.handshakeIdleTimeout = 300ms;
      const size_t before = OpenFds();
      for (int i = 0; i < 3; i++) {
        auto c = co_await Dial(Udp(io), to, Certs().Client(), cfg);
        EXPECT_FALSE(c.ok());
        if (c) {
          (*c)->CloseWithError(0, "");
          continue;
        }
        EXPECT_TRUE(c.error().Is(Errc::handshake_timeout)) << c.error().Message();
        EXPECT_FALSE(IsRetryError(c.error()));
      }
      co_await Sleep(50ms);
      EXPECT_EQ(OpenFds(), before);
    }(io, to));
    silent->Close();
  }
}

// A recording table proves the patched library calls it in the agreed
// order and lets it decide.
struct Recorder {
  int sent = 0, acked = 0, events = 0, lost = 0;
  bool order_ok = true;
  int64_t last_ex_acked = -1;
  static Recorder* R(void* p) { return static_cast<Recorder*>(p); }
  static int CanSend(void*, uint64_t bif) { return bif < 1000000; }
  static uint64_t Cwnd(void*) { return 1000000; }
  static int Budget(void*, ngtcp2_tstamp) { return 1; }
  static ngtcp2_tstamp Until(void*, uint64_t) { return 0; }
  static void Exit(void*) {}
  static void Cong(void* p, int64_t, uint64_t, uint64_t) { R(p)->lost++; }
  static void Acked(void* p, int64_t, uint64_t, uint64_t, ngtcp2_tstamp) { R(p)->acked++; }
  static void Sent(void* p, ngtcp2_tstamp, uint64_t, int64_t, uint64_t, int) { R(p)->sent++; }
  static void Size(void*, uint64_t) {}
  static void Ex(void* p, uint64_t, ngtcp2_tstamp, const ngtcp2_cc_acked* a, size_t na, const ngtcp2_cc_lost*, size_t) {
    auto* r = R(p);
    r->events++;
    for (size_t i = 1; i < na; i++)
      if (a[i].pkt_num <= a[i - 1].pkt_num) r->order_ok = false;
  }
};

TEST(Quic, CongestionTableIsInstalledLiveAndDriven) {
  Fixture f;
  asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
  Recorder rec;
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await f.DialIt(Certs().Client());
    if (!c) co_return;
    auto t = std::make_shared<ngtcp2_cc_table>();
    *t = ngtcp2_cc_table{&rec, Recorder::CanSend, Recorder::Cwnd, Recorder::Budget, Recorder::Until, Recorder::Exit,
                         Recorder::Cong, Recorder::Acked, Recorder::Sent, Recorder::Size, Recorder::Ex};
    bool installed = false;
    (*c)->SetCongestionTable(t, [&](ngtcp2_conn* raw) {
      installed = true;
      // Before the first RTT sample after a swap the table still reads
      // real samples: the handshake made some.
      ngtcp2_duration l, m, sm;
      ngtcp2_conn_get_rtt_sample(raw, &l, &m, &sm);
      EXPECT_GT(m, 0u);
      EXPECT_GE(sm, m);
    });
    bool echoed = co_await EchoOnNewStream(*c, 2 << 20);
    EXPECT_TRUE(echoed);
    EXPECT_TRUE(installed);
    EXPECT_GT(rec.sent, 1000);
    EXPECT_GT(rec.acked, 1000);
    EXPECT_GT(rec.events, 10);
    EXPECT_TRUE(rec.order_ok);
    // Back to the built-in controller.
    (*c)->SetCongestionTable(nullptr);
    int before = rec.sent;
    auto s2 = co_await (*c)->OpenStream();
    co_await (*s2)->Write(Pattern(1000));
    (*s2)->CloseWrite();
    co_await ReadAll(**s2);
    EXPECT_EQ(rec.sent, before);
    (*c)->CloseWithError(0, "");
  }());
}

// Once switched on, drops every n-th datagram it sends, so that the peer's
// acknowledgements report gaps and the loss timer fires.
class DroppingPacketConn final : public net::packet::WrapperPacketConn {
 public:
  DroppingPacketConn(net::PacketConnPtr c, int every) : WrapperPacketConn(std::move(c)), every_(every) {}
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override { return conn_->ReadFrom(b); }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    if (on && ++n_ % every_ == 0) co_return std::error_code{};
    co_return co_await conn_->WriteTo(b, to);
  }
  bool on = false;

 private:
  int every_;
  uint64_t n_ = 0;
};

// A controller with a fixed window and a fixed packet interval that checks,
// call by call, the order the interface promises.
class CheckingController final : public CongestionControl {
 public:
  static constexpr ByteCount kWindow = 24 * 1280;
  static constexpr Duration kInterval = 20'000;  // 20 us between counting packets
  std::vector<std::string> faults;
  int sent = 0, acked = 0, lost = 0, events = 0, timeouts = 0, exits = 0;
  ByteCount max_in_flight = 0;
  int over_window = 0, early = 0;
  const RTTStatsProvider* rtt = nullptr;
  bool saw_rtt = false;

  bool CanSend(ByteCount bif) override { return bif < kWindow; }
  ByteCount GetCongestionWindow() override { return kWindow; }
  bool HasPacingBudget(Time now) override {
    Need();
    return now >= next_;
  }
  Time TimeUntilSend(ByteCount) override { return next_; }
  void MaybeExitSlowStart() override {
    Need();
    if (!frame_acked_.empty()) Fault("MaybeExitSlowStart after an acknowledgement of its frame");
    exits++;
    if (rtt->MinRTT() > 0 && rtt->SmoothedRTT() > 0) saw_rtt = true;
  }
  void OnCongestionEvent(PacketNumber pn, ByteCount bytes, ByteCount prior) override {
    Need();
    if (bytes == 0) return;  // ECN CE
    if (!frame_acked_.empty()) Fault("a loss after an acknowledgement of its frame");
    Prior(prior);
    frame_lost_.push_back({pn, bytes});
    lost++;
  }
  void OnPacketAcked(PacketNumber pn, ByteCount bytes, ByteCount prior, Time t) override {
    Need();
    if (t == 0) Fault("event time 0");
    if (first_sent_ >= 0 && pn >= first_sent_ && !frame_acked_.empty() && frame_acked_.back().packet_number >= pn)
      Fault("acknowledgements not ascending");
    // Packets sent before the installation are not ours to check.
    if (first_sent_ >= 0 && pn >= first_sent_ && counted_.erase(pn) != 1)
      Fault("an acknowledged packet that was not counted or acknowledged twice");
    Prior(prior);
    frame_acked_.push_back({pn, bytes, 0});
    acked++;
  }
  void OnPacketSent(Time t, ByteCount bif, PacketNumber pn, ByteCount bytes, bool counts) override {
    Need();
    if (t == 0) Fault("send time 0");
    if (first_sent_ < 0) first_sent_ = pn;
    if (pn <= last_sent_) Fault(fmt::format("packet numbers not increasing: {} after {} ({} bytes, counts {}, bif {})", pn, last_sent_, bytes, counts, bif));
    last_sent_ = pn;
    sent++;
    if (!counts) return;
    if (bif < bytes) Fault("bytes in flight without the packet");
    // A probe after a time-out may exceed the window; two per time-out.
    if (bif - bytes >= kWindow) over_window++;
    if (t + 1'000'000 < next_) early++;
    max_in_flight = std::max(max_in_flight, bif);
    counted_.insert(pn);
    next_ = t + kInterval;
  }
  void SetMaxDatagramSize(ByteCount size) override {
    Need();
    if (size < max_datagram_) Fault("datagram size shrank");
    max_datagram_ = size;
  }
  void SetRTTStatsProvider(const RTTStatsProvider* s) override {
    if (rtt) Fault("a second SetRTTStatsProvider");
    rtt = s;
    // Not attached to a connection yet: all zero.
    if (s->LatestRTT() || s->MinRTT() || s->SmoothedRTT()) Fault("RTT before installation");
  }
  bool HasCongestionEventEx() const override { return true; }
  void OnCongestionEventEx(ByteCount prior, Time t, std::span<const AckedPacketInfo> a,
                           std::span<const LostPacketInfo> l) override {
    Need();
    if (t == 0) Fault("event time 0");
    if (a.empty() && l.empty()) Fault("an event with nothing acknowledged or lost");
    if (a.empty()) timeouts++;
    if (!frame_prior_ || *frame_prior_ != prior) Fault("prior bytes in flight differ within a frame");
    auto sorted_lost = frame_lost_;
    std::sort(sorted_lost.begin(), sorted_lost.end(),
              [](auto& x, auto& y) { return x.packet_number < y.packet_number; });
    if (!std::equal(a.begin(), a.end(), frame_acked_.begin(), frame_acked_.end(), [](auto& x, auto& y) {
          return x.packet_number == y.packet_number && x.bytes_acked == y.bytes_acked && x.receive_time == 0;
        }))
      Fault("the event's acknowledged list differs from the frame's calls");
    if (!std::equal(l.begin(), l.end(), sorted_lost.begin(), sorted_lost.end(), [](auto& x, auto& y) {
          return x.packet_number == y.packet_number && x.bytes_lost == y.bytes_lost;
        }))
      Fault("the event's lost list differs from the frame's calls");
    for (size_t i = 1; i < l.size(); i++)
      if (l[i].packet_number <= l[i - 1].packet_number) Fault("losses not ascending");
    for (auto& p : l) counted_.erase(p.packet_number);
    frame_acked_.clear();
    frame_lost_.clear();
    frame_prior_.reset();
    events++;
  }

 private:
  void Fault(std::string f) {
    if (faults.size() < 10) faults.push_back(std::move(f));
  }
  void Need() {
    if (!rtt) Fault("a call before SetRTTStatsProvider");
  }
  void Prior(ByteCount p) {
    if (frame_prior_ && *frame_prior_ != p) Fault("prior bytes in flight differ within a frame");
    frame_prior_ = p;
  }
  Time next_ = 0;
  PacketNumber last_sent_ = -1, first_sent_ = -1;
  ByteCount max_datagram_ = 0;
  std::set<PacketNumber> counted_;
  std::vector<AckedPacketInfo> frame_acked_;
  std::vector<LostPacketInfo> frame_lost_;
  std::optional<ByteCount> frame_prior_;
};

TEST(Quic, AdapterDrivesAControllerInTheInterfaceOrder) {
  Fixture f;
  asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
  auto owned = std::make_unique<CheckingController>();
  auto* cc = owned.get();
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto lossy = std::make_shared<DroppingPacketConn>(Udp(f.io), 25);
    auto c = co_await Dial(lossy, f.listener->Addr(), Certs().Client(), f.ccfg);
    if (!c) co_return;
    // A round trip before the drops start: they are for the data.
    {
      auto s0 = co_await (*c)->OpenStream();
      if (!s0) co_return;
      co_await (*s0)->Write(Pattern(100));
      (*s0)->CloseWrite();
      auto echoed = co_await ReadAll(**s0);
      EXPECT_EQ(echoed, Pattern(100));
    }
    lossy->on = true;
    bool installed = false;
    InstallCongestionControl(**c, std::move(owned), [&] { installed = true; });
    EXPECT_TRUE(installed);  // dispatched at once on the connection's executor
    EXPECT_EQ((*c)->Stats().congestionWindow, uint64_t(CheckingController::kWindow));
    bool echoed = co_await EchoOnNewStream(*c, 3 << 20);
    EXPECT_TRUE(echoed);
    (*c)->CloseWithError(0, "");
  }());
  EXPECT_TRUE(cc->faults.empty()) << ::testing::PrintToString(cc->faults);
  EXPECT_GT(cc->sent, 2000);
  EXPECT_GT(cc->acked, 2000);
  EXPECT_GT(cc->lost, 10);
  EXPECT_GT(cc->events, 100);
  EXPECT_GT(cc->exits, 10);
  EXPECT_TRUE(cc->saw_rtt);
  // The write path asks the controller: the window holds but for probes
  // after a time-out, and counting packets wait for the pacing time (probes
  // aside: ignoring the pacer would send most packets early, in bursts).
  EXPECT_LE(cc->max_in_flight, CheckingController::kWindow + 8 * 1452);
  EXPECT_LT(cc->over_window * 100, cc->sent);
  EXPECT_LT(cc->early * 100, cc->sent);
}

// A relay's buffers are kept as send chunks, not copied: bytes written as
// kept buffers, copied buffers (small, or not the pool's) and plain writes
// arrive in order, also when lost packets are sent again from the kept
// buffers; and a relay's read buffer, once filled, grows to take more per
// read.
TEST(Quic, StreamsKeepRelayBuffersAndResendFromThem) {
  Fixture f;
  asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto lossy = std::make_shared<DroppingPacketConn>(Udp(f.io), 9);
    auto c = co_await Dial(lossy, f.listener->Addr(), Certs().Client(), f.ccfg);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c) co_return;
    auto s = co_await (*c)->OpenStream();
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    EXPECT_TRUE((*s)->TakesBuffers());
    lossy->on = true;
    const auto all = Pattern(3 << 20);
    asio::co_spawn(
        f.io,
        [s = *s, &all]() -> asio::awaitable<void> {
          std::span<const uint8_t> rest(all);
          auto given = [&](size_t n) {
            auto b = buf::Buffer::NewSize(n);
            b.Write(rest.first(n));
            rest = rest.subspan(n);
            return b;
          };
          // Pieces of each kind, in a pattern that mixes them.
          for (size_t i = 0; rest.size() > 65535; i++) {
            std::error_code ec;
            switch (i % 4) {
              case 0: ec = co_await s->WriteBuffer(given(65535)); break;
              case 1: ec = co_await s->WriteBuffer(given(100)); break;
              case 2: {
                ec = (co_await s->Write(rest.first(3000))).ec;
                rest = rest.subspan(3000);
                break;
              }
              default: {
                std::vector<uint8_t> own(rest.begin(), rest.begin() + 20000);
                rest = rest.subspan(own.size());
                ec = co_await s->WriteBuffer(buf::Buffer::As(own));
              }
            }
            EXPECT_FALSE(ec) << ec.message();
            if (ec) co_return;
          }
          co_await s->WriteBuffer(given(rest.size()));
          s->CloseWrite();
        },
        asio::detached);
    std::vector<uint8_t> got;
    buf::Buffer b = buf::Buffer::NewSize(buf::StreamBufferSize);
    for (;;) {
      b.Reset();
      // Until the buffer grew, more than it holds is let arrive before each
      // read: a reader as fast as the sender (a loaded machine paces the
      // sender) never fills it.
      if (b.Cap() < 65536) co_await Sleep(std::chrono::milliseconds(10));
      auto ec = co_await (*s)->ReadBuffer(b);
      got.insert(got.end(), b.Bytes().begin(), b.Bytes().end());
      if (ec) {
        EXPECT_EQ(ec, make_error_code(NetErrc::eof));
        break;
      }
    }
    EXPECT_TRUE(got == all) << got.size() << " bytes of " << all.size();
    EXPECT_GE(b.Cap(), 65536u);
    EXPECT_GT((*c)->Stats().packetsLost, 0u);
    (*c)->CloseWithError(0, "");
  }());
}

// Installed on a 0-RTT dial, before any packet has left, a controller sees
// the Initial, 0-RTT, Handshake and 1-RTT packets as one rising sequence
// (each space numbers from 0 on the wire), and the acknowledgements and
// losses of the handshake spaces by the numbers it was told.
TEST(Quic, AControllerInstalledBeforeTheHandshakeSeesOneRisingSequence) {
  Config cfg;
  cfg.allow0RTT = true;
  Fixture f(cfg, cfg);
  asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
  auto cache = std::make_shared<SessionCache>();
  auto tls = Certs().Client();
  tls.sessionCache = cache;
  auto owned = std::make_unique<CheckingController>();
  auto* cc = owned.get();
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto first = co_await f.DialIt(tls);
    if (!first) co_return;
    auto s0 = co_await (*first)->OpenStream();
    if (!s0) co_return;
    co_await (*s0)->Write(Pattern(100));
    (*s0)->CloseWrite();
    co_await ReadAll(**s0);
    // The ticket comes after the handshake; the early dial needs it.
    const auto key = tls.serverName + "|" + f.listener->Addr().String();
    for (int i = 0; i < 400 && !cache->Get(key); i++) co_await Sleep(5ms);
    (*first)->CloseWithError(0, "");

    DialOptions early;
    early.early = true;
    auto c = co_await f.DialIt(tls, early);
    if (!c) co_return;
    bool installed = false;
    InstallCongestionControl(**c, std::move(owned), [&] { installed = true; });
    EXPECT_TRUE(installed);
    bool echoed = co_await EchoOnNewStream(*c, 1 << 20);
    EXPECT_TRUE(echoed);
    EXPECT_TRUE((*c)->Used0RTT());
    (*c)->CloseWithError(0, "");
  }());
  EXPECT_TRUE(cc->faults.empty()) << ::testing::PrintToString(cc->faults);
  EXPECT_GT(cc->sent, 500);
  EXPECT_GT(cc->acked, 500);
}

}  // namespace
}  // namespace veltrane::quic

namespace veltrane::quic {
namespace {

// Keeps the first datagram written (the client's first Initial).
class FirstDatagram final : public net::packet::WrapperPacketConn {
 public:
  using WrapperPacketConn::WrapperPacketConn;
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override { return conn_->ReadFrom(b); }
  asio::awaitable<std::error_code> ReadBatch(net::PacketBatch& batch) override { return conn_->ReadBatch(batch); }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    if (first.empty()) first.assign(b.begin(), b.end());
    return conn_->WriteTo(b, to);
  }
  asio::awaitable<std::error_code> WriteBatchTo(std::span<const std::span<const uint8_t>> d,
                                                const net::Address& to) override {
    if (first.empty() && !d.empty()) first.assign(d[0].begin(), d[0].end());
    return conn_->WriteBatchTo(d, to);
  }
  std::vector<uint8_t> first;
};

// Version 2 of RFC 9369 beside version 1: the client's first version, the
// server's preference (compatible negotiation moves a client that offers
// both), and version negotiation when they share none. The client's first
// Initial in version 2 is read by the sniffer, whose keys come from the
// RFC's salt and labels, not from the QUIC library.
TEST(Quic, VersionTwoAndNegotiation) {
  if (!VersionSupported(kVersion2)) GTEST_SKIP() << "the QUIC library lacks its version 2 patch";
  struct Case {
    const char* what;
    std::vector<uint32_t> client, server;
    uint32_t want;  // 0: no common version
    bool silentToStrangers = false;
  };
  const std::vector<Case> cases{
      {"version 2 alone", {kVersion2}, {kVersion2}, kVersion2},
      {"a version 1 client moved to 2", {kVersion1, kVersion2}, {kVersion2, kVersion1}, kVersion2},
      {"a version 1 client of a server that prefers 1", {kVersion1, kVersion2}, {kVersion1, kVersion2}, kVersion1},
      {"version 1 only", {kVersion1}, {kVersion2, kVersion1}, kVersion1},
      {"nothing in common", {kVersion2}, {kVersion1}, 0},
      // A real client's Initial is no stranger's noise.
      {"nothing in common, server silent to strangers", {kVersion2}, {kVersion1}, 0, true},
      {"version 1 of a server silent to strangers", {kVersion1}, {kVersion2}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config s, cc;
    s.versions = c.server;
    s.silentToStrangers = c.silentToStrangers;
    cc.versions = c.client;
    cc.handshakeIdleTimeout = 2000ms;
    Fixture f(s, cc);
    asio::co_spawn(f.io, EchoServer(f.listener), asio::detached);
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      auto pc = std::make_shared<FirstDatagram>(Udp(f.io));
      auto conn = co_await Dial(pc, f.listener->Addr(), Certs().Client(), cc);
      if (c.want == 0) {
        EXPECT_FALSE(conn.ok());
        if (!conn) {
          EXPECT_TRUE(conn.error().Is(make_error_code(Errc::version_negotiation))) << conn.error().Message();
        }
        co_return;
      }
      EXPECT_TRUE(conn.ok()) << conn.error().Message();
      if (!conn) co_return;
      EXPECT_EQ((*conn)->Version(), c.want);
      bool echoed = co_await EchoOnNewStream(*conn, 100000);
      EXPECT_TRUE(echoed);
      if (c.client.front() == kVersion2) {
        EXPECT_GE(pc->first.size(), 5u);
        if (pc->first.size() < 5) co_return;
        EXPECT_EQ(uint32_t(pc->first[1]) << 24 | uint32_t(pc->first[2]) << 16 | uint32_t(pc->first[3]) << 8 | pc->first[4],
                  kVersion2);
        sniffer::QuicInitialReader r;
        auto host = r.ReadDatagram(pc->first);
        std::string name = "no name";
        if (!host) {
          name = host.error().Message();
        } else if (*host) {
          name = **host;
        }
        EXPECT_EQ(name, "localhost");
      }
      (*conn)->CloseWithError(0, "");
    }());
  }
}

}  // namespace
}  // namespace veltrane::quic
