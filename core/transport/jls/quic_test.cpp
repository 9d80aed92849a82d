#include "core/transport/jls/quic.h"

#include "core/common/net/conn.h"
#include "core/component/ca/clock.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace veltrane::transport::jls {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 31 + (i >> 13));
  return b;
}

net::PacketConnPtr Udp(asio::io_context& io) {
  auto r = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return *r;
}

const std::vector<uint8_t> kExportContext = {7, 8, 9};

// Each accepted connection's streams echoed; the users, JLS states, 0-RTT
// flags and exported keying material seen are kept.
asio::awaitable<void> EchoServer(quic::ListenerPtr l, std::shared_ptr<std::vector<std::string>> users,
                                 std::shared_ptr<std::vector<int>> states, std::shared_ptr<std::vector<bool>> early,
                                 std::shared_ptr<std::vector<std::vector<uint8_t>>> keys) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    users->push_back((*c)->AuthenticatedUser());
    states->push_back((*c)->JLSState());
    early->push_back((*c)->Used0RTT());
    auto key = (*c)->ExportKeyingMaterial("EXPORTER-jls-test", kExportContext, 32);
    keys->emplace_back();
    if (key) keys->back() = *key;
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
                      if (auto w = co_await s->Write(std::span(b).first(r.n)); w.ec) break;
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

asio::awaitable<std::vector<uint8_t>> Echo(quic::ConnectionPtr c, size_t n) {
  auto s = co_await c->OpenStream();
  if (!s) co_return std::vector<uint8_t>{};
  asio::co_spawn(
      c->GetExecutor(),
      [s = *s, n]() -> asio::awaitable<void> {
        co_await s->Write(Pattern(n));
        s->CloseWrite();
      },
      asio::detached);
  std::vector<uint8_t> out, b(65536);
  for (;;) {
    auto r = co_await (*s)->Read(b);
    out.insert(out.end(), b.begin(), b.begin() + long(r.n));
    if (r.ec) break;
  }
  co_return out;
}

struct PKI {
  tls::testcerts::Issued ca = tls::testcerts::MakeCA("jls quic test CA");
  tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("localhost", {"localhost"}, &ca);
};
const PKI& Certs() {
  static PKI p;
  return p;
}

// A JLS server for alice and bob whose refused clients go to an ordinary
// QUIC server (GnuTLS, the test certificate) that echoes.
struct Pair {
  asio::io_context io;
  quic::ListenerPtr upstream, server;
  std::shared_ptr<std::vector<std::string>> upstreamUsers = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> serverUsers = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<int>> upstreamStates = std::make_shared<std::vector<int>>();
  std::shared_ptr<std::vector<int>> serverStates = std::make_shared<std::vector<int>>();
  std::shared_ptr<std::vector<bool>> upstreamEarly = std::make_shared<std::vector<bool>>();
  std::shared_ptr<std::vector<bool>> serverEarly = std::make_shared<std::vector<bool>>();
  std::shared_ptr<std::vector<std::vector<uint8_t>>> upstreamKeys = std::make_shared<std::vector<std::vector<uint8_t>>>();
  std::shared_ptr<std::vector<std::vector<uint8_t>>> serverKeys = std::make_shared<std::vector<std::vector<uint8_t>>>();
  int forwards = 0;

  explicit Pair(quic::Config serverCfg = {}) {
    quic::TLSSettings up;
    auto der = Certs().leaf.Cert.Raw();
    up.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    up.keyPEM = Certs().leaf.KeyPEM;
    up.alpn = {"h3"};
    auto u = quic::Listener::Listen(Udp(io), up, {});
    EXPECT_TRUE(u.ok()) << u.error().Message();
    upstream = *u;

    auto engine = NewQUICServerEngine({"localhost", {{"alice", "pw-a"}, {"bob", "pw-b"}}});
    EXPECT_TRUE(engine.ok()) << engine.error().Message();
    quic::TLSSettings s;
    s.alpn = {"h3"};
    s.engine = *engine;
    s.forwardRefused = [this](net::Address) -> asio::awaitable<Result<quic::TLSSettings::Forward>> {
      forwards++;
      co_return quic::TLSSettings::Forward{Udp(io), upstream->Addr(), nullptr};
    };
    auto l = quic::Listener::Listen(Udp(io), s, serverCfg);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    server = *l;
    asio::co_spawn(io, EchoServer(upstream, upstreamUsers, upstreamStates, upstreamEarly, upstreamKeys), asio::detached);
    asio::co_spawn(io, EchoServer(server, serverUsers, serverStates, serverEarly, serverKeys), asio::detached);
  }
  ~Pair() {
    server->Close();
    upstream->Close();
    io.run_for(100ms);
  }

  static quic::TLSSettings JLSClient(std::string user, std::string password, std::string name = "localhost") {
    quic::TLSSettings t;
    t.serverName = std::move(name);
    t.alpn = {"h3"};
    t.engine = NewQUICClientEngine({std::move(user), std::move(password)});
    return t;
  }
  // A QUIC client that knows nothing of JLS and checks the certificate.
  static quic::TLSSettings Prober() {
    quic::TLSSettings t;
    t.serverName = "localhost";
    t.alpn = {"h3"};
    auto der = Certs().ca.Cert.Raw();
    t.rootCAs.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    return t;
  }
};

TEST(JLSQuic, UsersAuthenticateAndCarryStreams) {
  Pair p;
  std::vector<std::vector<uint8_t>> clientKeys;
  RunCo(p.io, [&]() -> asio::awaitable<void> {
    for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{{"bob", "pw-b"}, {"alice", "pw-a"}}) {
      auto c = co_await quic::Dial(Udp(p.io), p.server->Addr(), Pair::JLSClient(user, password), {});
      EXPECT_TRUE(c.ok()) << user << ": " << c.error().Message();
      if (!c) co_return;
      EXPECT_EQ((*c)->NegotiatedProtocol(), "h3");
      EXPECT_EQ((*c)->JLSState(), quic::kJLSAuthenticated) << user;
      auto key = (*c)->ExportKeyingMaterial("EXPORTER-jls-test", kExportContext, 32);
      EXPECT_TRUE(key.ok()) << key.error().Message();
      clientKeys.emplace_back();
      if (key) clientKeys.back() = *key;
      auto got = co_await Echo(*c, 300000);
      EXPECT_EQ(got, Pattern(300000)) << user;
      (*c)->CloseWithError(0, "");
    }
  }());
  EXPECT_EQ(*p.serverUsers, (std::vector<std::string>{"bob", "alice"}));
  EXPECT_EQ(*p.serverStates, (std::vector<int>{quic::kJLSAuthenticated, quic::kJLSAuthenticated}));
  // Both ends export the same keying material, and each connection its own.
  ASSERT_EQ(clientKeys.size(), 2u);
  EXPECT_EQ(clientKeys[0].size(), 32u);
  EXPECT_EQ(*p.serverKeys, clientKeys);
  EXPECT_NE(clientKeys[0], clientKeys[1]);
  EXPECT_TRUE(p.upstreamUsers->empty());
  EXPECT_EQ(p.forwards, 0);
}

// A client the server cannot authenticate reaches the upstream untouched,
// first flight included: a prober gets the upstream's certificate and
// service; a JLS client with wrong credentials sees that no JLS server
// answered.
TEST(JLSQuic, StrangersAreForwardedToTheUpstream) {
  Pair p;
  RunCo(p.io, [&]() -> asio::awaitable<void> {
    auto c = co_await quic::Dial(Udp(p.io), p.server->Addr(), Pair::Prober(), {});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c) {
      EXPECT_EQ((*c)->JLSState(), quic::kJLSNone);  // GnuTLS speaks no JLS
      auto got = co_await Echo(*c, 100000);
      EXPECT_EQ(got, Pattern(100000));
      (*c)->CloseWithError(0, "");
    }
    struct Case {
      const char* what;
      quic::TLSSettings tls;
    };
    std::vector<Case> cases{{"wrong password", Pair::JLSClient("alice", "pw-b")},
                            {"unknown user", Pair::JLSClient("carol", "pw-a")},
                            {"other server name", Pair::JLSClient("alice", "pw-a", "example.org")}};
    for (auto& k : cases) {
      auto r = co_await quic::Dial(Udp(p.io), p.server->Addr(), k.tls, {});
      EXPECT_FALSE(r.ok()) << k.what;
      if (!r) {
        EXPECT_NE(r.error().Message().find("jls authentication failed"), std::string::npos)
            << k.what << ": " << r.error().Message();
      }
    }
  }());
  EXPECT_TRUE(p.serverUsers->empty());
  // The prober's handshake completed at the upstream; the JLS clients'
  // did not (they refused its ServerHello).
  EXPECT_EQ(p.upstreamUsers->size(), 1u);
  EXPECT_EQ(*p.upstreamStates, std::vector<int>{quic::kJLSNone});
  EXPECT_EQ(p.forwards, 4);
}

// With a session cache, a JLS client engine keeps the server's ticket and
// its next dial resumes (the random sealed over the hello with its binders
// zero, the binders written after); without one it does not.
TEST(JLSQuic, TheNextDialResumesWithTheTicket) {
  Pair p;
  RunCo(p.io, [&]() -> asio::awaitable<void> {
    auto resuming = Pair::JLSClient("alice", "pw-a");
    resuming.sessionCache = std::make_shared<quic::SessionCache>(1);
    const auto plain = Pair::JLSClient("bob", "pw-b");
    struct Case {
      const char* what;
      const quic::TLSSettings& tls;
      bool resumed;
    };
    const std::vector<Case> cases{{"first", resuming, false},
                                  {"second", resuming, true},
                                  {"third", resuming, true},
                                  {"no cache", plain, false},
                                  {"no cache again", plain, false}};
    for (const auto& k : cases) {
      auto c = co_await quic::Dial(Udp(p.io), p.server->Addr(), k.tls, {});
      EXPECT_TRUE(c.ok()) << k.what << ": " << c.error().Message();
      if (!c) co_return;
      EXPECT_EQ((*c)->Resumed(), k.resumed) << k.what;
      EXPECT_EQ((*c)->JLSState(), quic::kJLSAuthenticated) << k.what;
      // The echo gives the ticket time to arrive.
      auto got = co_await Echo(*c, 20000);
      EXPECT_EQ(got, Pattern(20000)) << k.what;
      (*c)->CloseWithError(0, "");
    }
  }());
  EXPECT_EQ(*p.serverUsers, (std::vector<std::string>{"alice", "alice", "alice", "bob", "bob"}));
  EXPECT_EQ(p.forwards, 0);
}

// 0-RTT: with a kept ticket and the server's parameters, the next early
// dial returns before its handshake and its first stream goes in 0-RTT,
// which both sides then report. Once the tickets are too old for the
// server's anti-replay window (the clock moved on) the early dial ends as
// "0-RTT rejected" (the caller's cue to dial again), the next one resumes
// in 1-RTT instead of offering it again, and its fresh ticket brings 0-RTT
// back. A server that does not allow 0-RTT gives tickets without it: its
// clients resume in 1-RTT and are never refused.
TEST(JLSQuic, TheNextDialSendsItsFirstStreamInZeroRTT) {
  enum Want { kFull, kEarly, kRejected, kResumed };
  struct Case {
    const char* what;
    bool allowed;
    std::vector<Want> dials;
    size_t clockMovesBefore;  // the dial before which the clock moves on (none: past the end)
  };
  const std::vector<Case> cases{
      {"server allows 0-RTT", true, {kFull, kEarly, kEarly, kRejected, kResumed, kEarly}, 3},
      {"server refuses 0-RTT", false, {kFull, kResumed, kResumed}, 99},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    quic::Config sc;
    sc.allow0RTT = k.allowed;
    Pair p(sc);
    RunCo(p.io, [&]() -> asio::awaitable<void> {
      auto tls = Pair::JLSClient("alice", "pw-a");
      tls.sessionCache = std::make_shared<quic::SessionCache>(1);
      quic::Config cc;
      cc.allow0RTT = true;
      for (size_t dial = 0; dial < k.dials.size(); dial++) {
        if (dial == k.clockMovesBefore) ca::SetOffset(std::chrono::seconds(ZeroRTTReplayGuard::kWindow + 60));
        const Want want = k.dials[dial];
        auto c = co_await quic::Dial(Udp(p.io), p.server->Addr(), tls, cc, {.early = true});
        EXPECT_TRUE(c.ok()) << dial << ": " << c.error().Message();
        if (!c) break;
        auto got = co_await Echo(*c, 20000);
        Error hs = co_await (*c)->HandshakeDone();
        if (want == kRejected) {
          // The early stream was void: the connection ends for a new dial.
          auto why = (*c)->CloseReason();
          EXPECT_TRUE(why && why->kind == quic::Errc::zero_rtt_rejected) << dial << ": " << hs.Message();
          continue;
        }
        EXPECT_FALSE(hs) << dial << ": " << hs.Message();
        EXPECT_EQ(got, Pattern(20000)) << dial;
        EXPECT_EQ((*c)->Used0RTT(), want == kEarly) << dial;
        EXPECT_EQ((*c)->Resumed(), want != kFull) << dial;
        (*c)->CloseWithError(0, "");
      }
    }());
    ca::SetOffset({});
    // The server took early data exactly as often (the rejected dial may
    // end before the server sees its handshake end, so only these count).
    EXPECT_EQ(std::count(p.serverEarly->begin(), p.serverEarly->end(), true),
              std::count(k.dials.begin(), k.dials.end(), kEarly));
    EXPECT_EQ(p.forwards, 0);
  }
}

// The server's anti-replay rule: a ClientHello's early data once, and only
// on a ticket younger than the window; the record forgets after it.
TEST(JLSQuic, ZeroRTTReplayGuard) {
  ZeroRTTReplayGuard g;
  const auto now = [] {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(ca::Now().time_since_epoch()).count());
  };
  const std::vector<uint8_t> a(32, 1), b(32, 2);
  struct Case {
    const char* what;
    std::vector<uint8_t> binder;
    int64_t age;  // seconds since the ticket was made
    bool admit;
  };
  const std::vector<Case> cases{{"fresh", a, 5, true},
                                {"the same hello again", a, 6, false},
                                {"another hello", b, 5, true},
                                {"a ticket beyond the window", std::vector<uint8_t>(32, 3), 601, false},
                                {"a ticket from the future", std::vector<uint8_t>(32, 4), -5, false}};
  for (const auto& c : cases)
    EXPECT_EQ(g.Admit(c.binder, uint64_t(int64_t(now()) - c.age)), c.admit) << c.what;
  // Past the window the hello is forgotten, and its ticket too old anyway.
  ca::SetOffset(std::chrono::seconds(ZeroRTTReplayGuard::kWindow + 1));
  EXPECT_TRUE(g.Admit(a, now() - 1));
  ca::SetOffset({});
}

// A client whose address and port are being forwarded is heard again when
// it starts a new connection from them: a JLS user is served, and a second
// stranger joins the running forward and reaches the upstream.
TEST(JLSQuic, ANewConnectionFromAForwardedAddressStartsAfresh) {
  Pair p;
  RunCo(p.io, [&]() -> asio::awaitable<void> {
    auto first = Udp(p.io);
    const netip::AddrPort at = first->LocalAddr().AddrPort();
    // The same address and port again, once the last connection let it go.
    auto again = [&]() -> asio::awaitable<net::PacketConnPtr> {
      for (int i = 0; i < 200; i++) {
        if (auto r = net::UdpConn::Listen(p.io.get_executor(), at)) co_return *r;
        asio::steady_timer t(p.io, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return nullptr;
    };
    auto probe = [&](net::PacketConnPtr pc) -> asio::awaitable<void> {
      auto c = co_await quic::Dial(std::move(pc), p.server->Addr(), Pair::Prober(), {});
      EXPECT_TRUE(c.ok()) << c.error().Message();
      if (!c) co_return;
      auto got = co_await Echo(*c, 50000);
      EXPECT_EQ(got, Pattern(50000));
      (*c)->CloseWithError(0, "");
      co_await (*c)->Done();
    };
    co_await probe(first);

    auto pc = co_await again();
    EXPECT_TRUE(pc);
    if (!pc) co_return;
    auto c = co_await quic::Dial(pc, p.server->Addr(), Pair::JLSClient("alice", "pw-a"), {});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c) co_return;
    EXPECT_EQ((*c)->JLSState(), quic::kJLSAuthenticated);
    auto got = co_await Echo(*c, 50000);
    EXPECT_EQ(got, Pattern(50000));
    (*c)->CloseWithError(0, "");
    co_await (*c)->Done();

    auto last = co_await again();
    EXPECT_TRUE(last);
    if (last) co_await probe(last);
  }());
  EXPECT_EQ(*p.serverUsers, std::vector<std::string>{"alice"});
  EXPECT_EQ(p.upstreamUsers->size(), 2u);
  EXPECT_EQ(p.forwards, 1);  // the second stranger went through the first one's forward
}

// The own engine's QUIC mode under version 2: a client that starts in
// version 1 is moved to 2 by the server (compatible negotiation), and the
// packet keys of both versions' labels come from the secrets it installs.
TEST(JLSQuic, RunsOnVersionTwo) {
  if (!quic::VersionSupported(quic::kVersion2)) GTEST_SKIP() << "the QUIC library lacks its version 2 patch";
  quic::Config s;
  s.versions = {quic::kVersion2, quic::kVersion1};
  Pair p(s);
  RunCo(p.io, [&]() -> asio::awaitable<void> {
    for (auto first : {quic::kVersion1, quic::kVersion2}) {
      quic::Config c;
      c.versions = {first, first == quic::kVersion1 ? quic::kVersion2 : quic::kVersion1};
      auto conn = co_await quic::Dial(Udp(p.io), p.server->Addr(), Pair::JLSClient("alice", "pw-a"), c);
      EXPECT_TRUE(conn.ok()) << conn.error().Message();
      if (!conn) co_return;
      EXPECT_EQ((*conn)->Version(), quic::kVersion2);
      auto got = co_await Echo(*conn, 200000);
      EXPECT_EQ(got, Pattern(200000));
      (*conn)->CloseWithError(0, "");
    }
  }());
  EXPECT_EQ(*p.serverUsers, (std::vector<std::string>{"alice", "alice"}));
}

TEST(JLSQuic, ServerEngineChecks) {
  struct Case {
    QUICServerConfig cfg;
    const char* want;
  };
  std::vector<Case> cases{{{"x", {{"", "b"}}}, "jls: username is required"},
                          {{"x", {{"a", ""}}}, "jls: password is required"}};
  for (auto& c : cases) {
    auto e = NewQUICServerEngine(c.cfg);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace veltrane::transport::jls
