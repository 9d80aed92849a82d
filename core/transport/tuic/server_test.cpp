// The server of both versions on one port: each stream and datagram goes to
// the version its first byte names, a version without credentials serves
// nothing, a stream opened before the Authenticate waits for it, and a
// replayed 0-RTT flight with a version-4 token reaches nobody.
#include "core/transport/tuic/server.h"

#include "core/common/net/try_write.h"
#include "core/testing/async.h"
#include "core/testing/quic_pki.h"
#include "core/transport/tuic/common/client.h"
#include "core/transport/tuic/v4/client.h"
#include "core/transport/tuic/v4/protocol.h"
#include "core/transport/tuic/v5/client.h"
#include "core/transport/tuic/v5/protocol.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace veltrane::transport::tuic {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::QuicCerts;
using veltrane::testing::Eventually;
using veltrane::testing::ReadToEnd;
using veltrane::testing::RunCo;
using veltrane::testing::SleepFor;

const std::array<uint8_t, 16> kUser = {0x8f, 0x1c, 0x2a, 0x44, 0x10, 0x5e, 0x4b, 0x7a,
                                       0x9d, 0x01, 0x33, 0xc2, 0x6e, 0x55, 0x0b, 0x9a};
const char* kUserText = "8f1c2a44-105e-4b7a-9d01-33c26e550b9a";

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

net::PacketConnPtr Udp(asio::io_context& io) {
  auto r = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  EXPECT_TRUE(r.ok());
  return *r;
}

struct Request {
  std::string dest, user;
};

// A server answering every stream with "<user>@<dest>" and every datagram
// with its payload reversed.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<Server> server;
  std::vector<Request> seen;
  std::vector<ServerUDPPacket> kept;
  std::shared_ptr<quic::SessionCache> sessions = std::make_shared<quic::SessionCache>();

  // take: datagrams go to TakeUdpFn, which keeps each (as the listener
  // does), in place of HandleUdpFn.
  explicit Fixture(bool v4 = true, bool v5 = true, std::chrono::milliseconds handshakeTimeout = 5000ms,
                   bool take = false) {
    ServerOption opt;
    auto der = QuicCerts().leaf.Cert.Raw();
    opt.TlsConfig.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    opt.TlsConfig.keyPEM = QuicCerts().leaf.KeyPEM;
    opt.TlsConfig.alpn = {"h3"};
    opt.QuicConfig.handshakeIdleTimeout = handshakeTimeout;
    if (v4) opt.Tokens = {v4::GenTKN("secret")};
    if (v5) opt.Users[kUser] = "pw";
    opt.AuthenticationTimeout = 500ms;
    opt.HandleTcpFn = [this](net::ConnPtr c, socks5::Addr dest, std::string user) -> asio::awaitable<Error> {
      seen.push_back({socks5::String(dest), user});
      std::string answer = user + "@" + socks5::String(dest);
      // "count.test": everything up to the client's end, then its size.
      auto write = [](net::ConnPtr c, std::string a, bool count) -> asio::awaitable<void> {
        if (count) a = std::to_string((co_await ReadToEnd(*c)).size());
        co_await c->Write(Bytes(a));
        c->Close();
      };
      asio::co_spawn(c->GetExecutor(), write(c, std::move(answer), socks5::String(dest) == "count.test:80"),
                     asio::detached);
      co_return Error{};
    };
    opt.HandleUdpFn = [this](ServerUDPPacket p) -> asio::awaitable<void> {
      // "keep.test": kept for the test to answer.
      if (socks5::String(p.Destination) == "keep.test:53") {
        kept.push_back(std::move(p));
        co_return;
      }
      seen.push_back({socks5::String(p.Destination), p.User});
      std::reverse(p.Data.begin(), p.Data.end());
      co_await p.WriteBack(std::move(p.Data), socks5::UDPAddr(p.Destination));
    };
    if (take) opt.TakeUdpFn = [this](ServerUDPPacket& p) { kept.push_back(std::move(p)); };
    auto s = Server::New(std::move(opt), Udp(io));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    server = *s;
    asio::co_spawn(io, [s = server]() -> asio::awaitable<void> { co_await s->Serve(); }, asio::detached);
  }
  ~Fixture() {
    server->Close();
    io.run_for(100ms);
  }

  quic::Config ClientQuic() {
    quic::Config c;
    c.enableDatagrams = true;
    c.allow0RTT = true;
    return c;
  }
  quic::TLSSettings ClientTLS() {
    quic::TLSSettings t;
    t.serverName = "localhost";
    auto der = QuicCerts().ca.Cert.Raw();
    t.rootCAs.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    t.alpn = {"h3"};
    t.sessionCache = sessions;
    return t;
  }
  // to: the server, or a relay in front of it.
  common::DialFunc Dialer(std::function<net::Address()> to = nullptr, bool early = false) {
    return [this, to, early](Context::Ptr) -> asio::awaitable<Result<quic::ConnectionPtr>> {
      const quic::DialOptions opt{.early = early};
      // Named first: g++ 12 frees temporaries built inside a co_await wrongly.
      net::Address addr = server->Addr();
      if (to) addr = to();
      auto pc = Udp(io);
      auto tls = ClientTLS();
      auto cfg = ClientQuic();
      co_return co_await quic::Dial(pc, addr, tls, cfg, opt);
    };
  }
  common::ClientPtr V5(bool udp, std::string password = "pw") {
    v5::ClientOption o;
    o.Uuid = kUser;
    o.Password = std::move(password);
    return v5::Client::New(o, udp, Dialer());
  }
  common::ClientPtr V4(bool udp, std::string token = "secret", common::DialFunc dial = nullptr) {
    v4::ClientOption o;
    o.Token = v4::GenTKN(token);
    o.MaxUdpRelayPacketSize = 1200;
    return v4::Client::New(o, udp, dial ? dial : Dialer());
  }
};

asio::awaitable<std::string> Fetch(common::ClientPtr c, const std::string& host) {
  auto s = co_await c->DialContext(Context::Background(), *socks5::AddrFromName(host, 80));
  if (!s) co_return "error: " + s.error().Message();
  co_return co_await ReadToEnd(**s);
}

TEST(TuicServer, BothVersionsOnOnePort) {
  Fixture f;
  auto a = f.V5(false), b = f.V4(false), ua = f.V5(true), ub = f.V4(true);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto got1 = co_await Fetch(a, "five.test");
    EXPECT_EQ(got1, std::string(kUserText) + "@five.test:80");
    auto got2 = co_await Fetch(b, "four.test");
    EXPECT_EQ(got2, "@four.test:80");
    for (auto& c : {ua, ub}) {
      auto s = co_await c->ListenPacket(Context::Background());
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      auto to = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 53), 53});
      const std::vector<uint8_t> payload = {1, 2, 3};
      auto got3 = co_await (*s)->WriteTo(payload, to);
      EXPECT_FALSE(got3);
      (*s)->SetReadDeadline(net::Clock::now() + 5s);
      std::vector<uint8_t> got(16);
      auto r = co_await (*s)->ReadFrom(got);
      EXPECT_FALSE(r.ec) << r.ec.message();
      got.resize(r.n);
      EXPECT_EQ(got, (std::vector<uint8_t>{3, 2, 1}));
      (*s)->Close();
    }
  }());
  ASSERT_EQ(f.seen.size(), 4u);
  EXPECT_EQ(f.seen[2].user, kUserText);
  EXPECT_EQ(f.seen[3].user, "");
}

// Taken datagrams: a burst written at once, its first ones likely before the
// client is accepted, arrives whole and in order with each datagram's own
// destination and the user, in either version; a reply through a kept
// packet reaches the client. Writes go out at once where they can.
TEST(TuicServer, TakenDatagramsKeepTheirOrderAcrossTheAuthentication) {
  for (bool five : {true, false}) {
    SCOPED_TRACE(five ? "v5" : "v4");
    Fixture f(true, true, 5000ms, true);
    auto c = five ? f.V5(true) : f.V4(true);
    // Within the 128 a QUIC connection keeps before the server takes them.
    constexpr int kBurst = 100;
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      auto s = co_await c->ListenPacket(Context::Background());
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      auto* now = dynamic_cast<net::TryPacketWriter*>(s->get());
      EXPECT_TRUE(now);
      if (!now) co_return;
      int direct = 0;
      for (int i = 0; i < kBurst; i++) {
        const auto to = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, uint8_t(1 + i % 2)), 53});
        const std::string payload = "n" + std::to_string(i);
        if (auto done = now->TryWriteTo(Bytes(payload), to)) {
          EXPECT_FALSE(*done);
          direct++;
        } else {
          EXPECT_FALSE(co_await (*s)->WriteTo(Bytes(payload), to));
        }
      }
      EXPECT_EQ(direct, kBurst);
      EXPECT_TRUE(co_await Eventually([&] { return f.kept.size() >= size_t(kBurst); }));
      if (f.kept.empty()) co_return;
      const std::vector<uint8_t> answer = {7, 8, 9};
      EXPECT_FALSE(co_await f.kept.back().WriteBack(answer, socks5::UDPAddr(f.kept.back().Destination)));
      (*s)->SetReadDeadline(net::Clock::now() + 5s);
      std::vector<uint8_t> got(16);
      auto r = co_await (*s)->ReadFrom(got);
      EXPECT_FALSE(r.ec) << r.ec.message();
      got.resize(r.n);
      EXPECT_EQ(got, answer);
      (*s)->Close();
    }());
    ASSERT_EQ(f.kept.size(), size_t(kBurst));
    for (int i = 0; i < kBurst; i++) {
      const auto& p = f.kept[i];
      EXPECT_EQ(std::string(p.Data.begin(), p.Data.end()), "n" + std::to_string(i));
      EXPECT_EQ(socks5::String(p.Destination), fmt::format("10.0.0.{}:53", 1 + i % 2));
      EXPECT_EQ(*p.User, five ? kUserText : "");
      EXPECT_EQ(p.Source, f.kept[0].Source);
    }
  }
}

// The client's half-close reaches the server as the stream's end.
TEST(TuicServer, AHalfCloseEndsTheStreamAtTheServer) {
  Fixture f;
  for (auto c : {f.V5(false), f.V4(false)}) {
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      auto s = co_await c->DialContext(Context::Background(), *socks5::AddrFromName("count.test", 80));
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      co_await (*s)->Write(Bytes("twelve bytes"));
      EXPECT_TRUE((*s)->CanCloseWrite());
      EXPECT_FALSE((*s)->CloseWrite());
      auto got4 = co_await ReadToEnd(**s);
      EXPECT_EQ(got4, "12");
    }());
  }
}

// A version without credentials serves nothing: its streams are closed and
// its Authenticate ignored, so the connection times out.
TEST(TuicServer, AVersionWithoutCredentialsIsNotServed) {
  for (bool v4only : {true, false}) {
    SCOPED_TRACE(v4only ? "server v4 only, client v5" : "server v5 only, client v4");
    Fixture f(v4only, !v4only);
    auto c = v4only ? f.V5(false) : f.V4(false);
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      auto s = co_await c->DialContext(Context::Background(), *socks5::AddrFromName("x.test", 80));
      quic::ConnectionPtr qc;
      if (s) {
        auto got5 = co_await ReadToEnd(**s);
        EXPECT_EQ(got5, "");
        qc = std::dynamic_pointer_cast<quic::Stream>((*s)->Upstream())->Conn();
      }
      EXPECT_TRUE(qc || !s);
      if (!qc) co_return;
      co_await qc->Done();
      auto why = qc->CloseReason();
      EXPECT_TRUE(why && why->remote);
      if (why) {
        EXPECT_EQ(why->code, common::AuthenticationTimeout);
        EXPECT_EQ(why->reason, "AuthenticationTimeout");
      }
    }());
    EXPECT_TRUE(f.seen.empty());
  }
}

// The Connect goes out before the Authenticate: the stream waits at the
// gate and then carries the user.
TEST(TuicServer, AStreamOpenedBeforeAuthenticationWaitsForIt) {
  Fixture f;
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto qc = co_await f.Dialer()(Context::Background());
    EXPECT_TRUE(qc.ok());
    if (!qc) co_return;
    auto s = co_await (*qc)->OpenStream();
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    std::vector<uint8_t> connect;
    v5::Connect{.ADDR = *common::NewAddressSocks(*socks5::AddrFromName("early.test", 443))}.WriteTo(connect);
    co_await (*s)->Write(connect);
    co_await SleepFor(100ms);  // gives the Connect a head start; the result holds either way
    EXPECT_TRUE(f.seen.empty());
    auto token = v5::GenToken(**qc, kUser, "pw");
    EXPECT_TRUE(token.ok());
    if (!token) co_return;
    std::vector<uint8_t> auth;
    v5::Authenticate{.UUID = kUser, .TOKEN = *token}.WriteTo(auth);
    auto got6 = co_await common::SendUniStream(*qc, auth);
    EXPECT_FALSE(got6);
    auto got7 = co_await ReadToEnd(**s);
    EXPECT_EQ(got7, std::string(kUserText) + "@early.test:443");
    (*qc)->CloseWithError(0, "");
  }());
}

// A raw version-5 client: authenticates (twice: the second, wrong, one
// changes nothing), then a Dissociate ends the replies of the packets that
// came before it, and a later packet of the id starts a new session.
TEST(TuicServer, OnlyTheFirstAuthenticateDecidesAndDissociateEndsReplies) {
  Fixture f;
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto qc = co_await f.Dialer()(Context::Background());
    EXPECT_TRUE(qc.ok());
    if (!qc) co_return;
    auto token = v5::GenToken(**qc, kUser, "pw");
    EXPECT_TRUE(token.ok());
    if (!token) co_return;
    for (bool right : {true, false}) {
      std::vector<uint8_t> auth;
      v5::Authenticate a;
      a.UUID = kUser;
      if (right) a.TOKEN = *token;
      a.WriteTo(auth);
      Error sent = co_await common::SendUniStream(*qc, auth);
      EXPECT_FALSE(sent);
    }
    auto addr = common::NewAddressSocks(*socks5::AddrFromName("keep.test", 53));
    EXPECT_TRUE(addr.ok());
    if (!addr) co_return;
    auto packet = [&](uint16_t pktID) {
      std::vector<uint8_t> d;
      const uint8_t payload[] = {1, 2, 3};
      v5::AppendPacket(d, 7, pktID, 1, 0, *addr, payload);
      return d;
    };
    EXPECT_FALSE((*qc)->SendDatagram(packet(1)));
    const std::function<bool()> keptOne = [&] { return f.kept.size() == 1; };
    const bool one = co_await Eventually(keptOne);
    EXPECT_TRUE(one);
    if (!one) co_return;
    EXPECT_EQ(f.kept[0].User, kUserText);  // the second Authenticate changed nothing
    const std::vector<uint8_t> reply = {9};
    const auto from = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 1), 53});
    Error first = co_await f.kept[0].WriteBack(reply, from);
    EXPECT_FALSE(first);
    std::vector<uint8_t> dissociate;
    v5::Dissociate{.ASSOC_ID = 7}.WriteTo(dissociate);
    Error sent = co_await common::SendUniStream(*qc, dissociate);
    EXPECT_FALSE(sent);
    Error after;
    for (int i = 0; i < 500 && !after; i++) {
      after = co_await f.kept[0].WriteBack(reply, from);
      if (!after) co_await SleepFor(10ms);
    }
    EXPECT_TRUE(after.Is(NetErrc::closed)) << after.Message();
    EXPECT_FALSE((*qc)->SendDatagram(packet(2)));
    const std::function<bool()> keptTwo = [&] { return f.kept.size() == 2; };
    const bool two = co_await Eventually(keptTwo);
    EXPECT_TRUE(two);
    if (two) {
      Error fresh = co_await f.kept[1].WriteBack(reply, from);
      EXPECT_FALSE(fresh);
    }
    (*qc)->CloseWithError(0, "");
  }());
}

// Records what a client sends through it while recording is on.
struct RecordingRelay {
  net::PacketConnPtr front, back;
  net::Address client, server;
  bool recording = false;
  std::vector<std::vector<uint8_t>> recorded;

  static asio::awaitable<void> Up(std::shared_ptr<RecordingRelay> r) {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto got = co_await r->front->ReadFrom(b);
      if (got.ec) co_return;
      r->client = got.from;
      if (r->recording) r->recorded.emplace_back(b.begin(), b.begin() + static_cast<long>(got.n));
      (void)co_await r->back->WriteTo(std::span(b).first(got.n), r->server);
    }
  }
  static asio::awaitable<void> Down(std::shared_ptr<RecordingRelay> r) {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto got = co_await r->back->ReadFrom(b);
      if (got.ec) co_return;
      (void)co_await r->front->WriteTo(std::span(b).first(got.n), r->client);
    }
  }
};

// An attacker who captured a 0-RTT flight carrying the static version-4
// token and a Connect sends it again once the connection is gone: the TLS
// engine's anti-replay refuses its early data, so the Connect runs once.
TEST(TuicServer, AReplayedZeroRttFlightReachesNobody) {
  Fixture f(true, false, 1000ms);
  auto relay = std::make_shared<RecordingRelay>();
  relay->front = Udp(f.io);
  relay->back = Udp(f.io);
  relay->server = f.server->Addr();
  asio::co_spawn(f.io, RecordingRelay::Up(relay), asio::detached);
  asio::co_spawn(f.io, RecordingRelay::Down(relay), asio::detached);
  auto viaRelay = [relay] { return relay->front->LocalAddr(); };
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    // The first connection leaves a ticket behind.
    auto first = f.V4(false, "secret", f.Dialer(viaRelay, true));
    auto got8 = co_await Fetch(first, "one.test");
    EXPECT_EQ(got8, "@one.test:80");
    const std::string key = "localhost|" + viaRelay().String();
    const std::function<bool()> got9Cond = [&] { return f.sessions->Get(key).has_value(); };
    auto got9 = co_await Eventually(got9Cond);
    EXPECT_TRUE(got9);
    first.reset();
    const std::function<bool()> got10Cond = [&] { return f.server->Listener()->NumConnections() == 0; };
    auto got10 = co_await Eventually(got10Cond);
    EXPECT_TRUE(got10);

    relay->recording = true;
    auto second = f.V4(false, "secret", f.Dialer(viaRelay, true));
    auto s = co_await second->DialContext(Context::Background(), *socks5::AddrFromName("two.test", 80));
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    auto qc = std::dynamic_pointer_cast<quic::Stream>((*s)->Upstream())->Conn();
    auto got11 = co_await ReadToEnd(**s);
    EXPECT_EQ(got11, "@two.test:80");
    EXPECT_TRUE(qc->Used0RTT());
    relay->recording = false;
    s->reset();
    second.reset();
    qc->CloseWithError(0, "");
    qc.reset();
    const std::function<bool()> got12Cond = [&] { return f.server->Listener()->NumConnections() == 0; };
    auto got12 = co_await Eventually(got12Cond);
    EXPECT_TRUE(got12);

    auto attacker = Udp(f.io);
    for (const auto& d : relay->recorded) (void)co_await attacker->WriteTo(d, f.server->Addr());
    const std::function<bool()> got13Cond = [&] { return f.server->Listener()->NumConnections() == 1; };
    auto got13 = co_await Eventually(got13Cond);
    EXPECT_TRUE(got13);
    // Its handshake cannot finish: it ends at the handshake time-out.
    const std::function<bool()> got14Cond = [&] { return f.server->Listener()->NumConnections() == 0; };
    auto got14 = co_await Eventually(got14Cond);
    EXPECT_TRUE(got14);
    attacker->Close();
  }());
  ASSERT_EQ(f.seen.size(), 2u);
  EXPECT_EQ(f.seen[1].dest, "two.test:80");
  relay->front->Close();
  relay->back->Close();
}

}  // namespace
}  // namespace veltrane::transport::tuic
