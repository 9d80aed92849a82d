// ShadowTLS against real handshake servers: our client through our server
// to nginx for every version (1 MB echoed), with the wire bytes checked by
// an independent python3 fixture; probers (curl, openssl s_client) sent to
// our server get nginx's certificate and page while nginx receives their
// ClientHello as sent; version 3 straight to openssl s_server fails its
// tag check.
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/log/log.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/shadowtls/record.h"
#include "core/transport/shadowtls/shadowtls.h"
#include "tests/camouflage/peer_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

namespace veltrane::camotest {
namespace {

namespace st = transport::shadowtls;

const std::string kFixture = std::string(VELTRANE_SOURCE_DIR) + "/tests/camouflage/shadowtls_vectors.py";

Nginx& N() {
  static Nginx n;
  return n;
}

// Our server with its handshake targets tapped.
class ShadowServer : public LayerServer {
 public:
  ShadowServer(runtime::Workers& w, st::ServerConfig c) : LayerServer(w) {
    c.Handshake.Dial = Dialer();
    for (auto& [name, t] : c.HandshakeForServerName) t.Dial = Dialer();
    auto cfg = st::NewServerConfig(std::move(c));
    if (!cfg) throw std::runtime_error(cfg.error().Message());
    Start({[cfg = *cfg](net::ConnPtr c) { return st::Server(Context::Background(), std::move(c), cfg); },
           st::UserFromConn});
  }
};

st::ShadowTLSOption Option(int version, std::string password) {
  st::ShadowTLSOption o;
  o.Version = version;
  o.Password = std::move(password);
  o.Host = "www.decoy.test";
  o.ALPN = st::DefaultALPN();
  return o;
}

asio::awaitable<Dialed> DialShadow(std::string at, st::ShadowTLSOption o) {
  Dialed d;
  auto ex = co_await asio::this_coro::executor;
  auto raw = co_await net::DialTCP(ex, LoopbackAddr(at));
  if (!raw) {
    d.conn = raw.error();
    co_return d;
  }
  d.tap = std::make_shared<Tap>(*raw);
  d.conn = co_await st::NewShadowTLS(Context::Background(), d.tap, o);
  d.hsIn = d.tap->In().size();
  d.hsOut = d.tap->Out().size();
  co_return d;
}

class ShadowTLSPeer : public NginxPeer {
 protected:
  st::ServerConfig Config(int version, uint16_t target) {
    st::ServerConfig c;
    c.Version = version;
    c.Password = "v2-secret";
    c.Users = {{"alice", "first-secret"}, {"bob", "second-secret"}, {"", "third-secret"}};
    c.Handshake.Server = "127.0.0.1:" + std::to_string(target);
    return c;
  }
};

TEST_F(ShadowTLSPeer, EchoThroughOurServerToNginx) {
  struct Case {
    const char* name;
    int version;
    bool tls12;
    std::string password;
  };
  const Case cases[] = {
      {"v1", 1, true, ""},
      // Version 2 forwards whatever the handshake server sends until it
      // authenticates, so a TLS 1.3 server's session tickets, or nginx's
      // HTTP/2 preface, would reach the client as data: it needs a TLS 1.2
      // site and ALPN http/1.1.
      {"v2", 2, true, "v2-secret"},
      {"v3 TLS 1.3", 3, false, "second-secret"},
      {"v3 TLS 1.2 target", 3, true, "first-secret"},
      {"v3 user without a name", 3, false, "third-secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShadowServer server(workers_, Config(c.version, c.tls12 ? N().TLS12Port() : N().TLSPort()));
    auto opt = Option(c.version, c.password);
    if (c.version == 2) opt.ALPN = {"http/1.1"};
    auto d = testing::RunCo(io_, DialShadow(server.At(), opt));
    ASSERT_TRUE(d.conn.ok()) << d.conn.error().Message();
    auto conn = *d.conn;
    auto echoed = testing::RunCo(io_, Echo(conn, 1 << 20));
    ASSERT_TRUE(WaitUntil([&] { return server.seen->Done() == 1; }));
    if (!echoed.ok()) {
      std::lock_guard lock(server.seen->mu);
      FAIL() << echoed.error().Message() << "; server: " << (server.seen->errors.empty() ? "" : server.seen->errors[0]);
    }
    {
      std::lock_guard lock(server.seen->mu);
      ASSERT_EQ(server.seen->users.size(), 1u) << (server.seen->errors.empty() ? "" : server.seen->errors[0]);
      if (c.version == 3 && c.password != "third-secret") {
        EXPECT_TRUE(server.seen->users[0].second);
        EXPECT_EQ(server.seen->users[0].first, c.password == "first-secret" ? "alice" : "bob");
      } else {
        EXPECT_FALSE(server.seen->users[0].second);
      }
    }
    if (c.version >= 2) {
      vt::TempDir dir;
      auto target = server.targets->Last();
      ASSERT_NE(target, nullptr);
      dir.Write("v.json", "{\"version\": " + std::to_string(c.version) + ", \"password\": \"" + c.password +
                              "\", \"client_out\": \"" + Hex(d.tap->Out()) + "\", \"client_in\": \"" +
                              Hex(d.tap->In()) + "\", \"hs_out\": " + std::to_string(d.hsOut) +
                              ", \"hs_in\": " + std::to_string(d.hsIn) + ", \"target_in\": \"" + Hex(target->In()) +
                              "\"}");
      auto r = vt::Run({"/usr/bin/python3", kFixture, dir.File("v.json")});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      if (getenv("CAMO_DEBUG")) std::cerr << c.name << ": " << r.out;
      EXPECT_NE(r.out.find(c.version == 3 ? "ok server chain tag" : "ok v2 hash code"), std::string::npos) << r.out;
    }
    conn->Close();
  }
}

TEST_F(ShadowTLSPeer, Version3WritesTaggedRecordsOf16388) {
  ShadowServer server(workers_, Config(3, N().TLSPort()));
  auto d = testing::RunCo(io_, DialShadow(server.At(), Option(3, "first-secret")));
  ASSERT_TRUE(d.conn.ok()) << d.conn.error().Message();
  auto echoed = testing::RunCo(io_, Echo(*d.conn, 40000));
  ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
  EXPECT_EQ(RecordLengths(d.tap->Out().substr(d.hsOut)), (std::vector<size_t>{16388, 16388, 7236}));
  (*d.conn)->Close();
}

TEST_F(ShadowTLSPeer, StrictModeRelaysATLS12Target) {
  auto cfg = Config(3, N().TLS12Port());
  cfg.StrictMode = true;
  ShadowServer server(workers_, cfg);
  // Our client does not insist on TLS 1.3; the server relays it to nginx,
  // which refuses the tagged record.
  auto d = testing::RunCo(io_, DialShadow(server.At(), Option(3, "first-secret")));
  ASSERT_TRUE(d.conn.ok()) << d.conn.error().Message();
  auto echoed = testing::RunCo(io_, Echo(*d.conn, 1000));
  EXPECT_FALSE(echoed.ok());
  (*d.conn)->Close();
  ASSERT_TRUE(WaitUntil([&] { return server.seen->Done() == 1; }));
  std::lock_guard lock(server.seen->mu);
  EXPECT_TRUE(server.seen->users.empty());
}

TEST_F(ShadowTLSPeer, ProbersSeeOnlyNginx) {
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    ShadowServer server(workers_, Config(version, N().TLSPort()));
    const std::string port = std::to_string(server.Port());
    auto curl = vt::Run({"curl", "-sS", "--http1.1", "--resolve", "www.decoy.test:" + port + ":127.0.0.1",
                         "--cacert", T().dir.File("ca.pem"), "https://www.decoy.test:" + port + "/"});
    EXPECT_EQ(curl.status, 0) << curl.err;
    EXPECT_EQ(curl.out, kPage);
    auto sc = vt::Run({"openssl", "s_client", "-connect", server.At(), "-servername", "www.decoy.test", "-showcerts"},
                      30s, "");
    EXPECT_NE(sc.out.find(T().leaf.CertPEM.substr(0, 200)), std::string::npos) << sc.out;
    ASSERT_TRUE(WaitUntil([&] { return server.seen->Done() == 2; }));
    std::lock_guard lock(server.seen->mu);
    EXPECT_TRUE(server.seen->users.empty());
    ASSERT_EQ(server.seen->accepted.size(), 2u);
    ASSERT_EQ(server.targets->Count(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const std::string hello = FirstRecord(server.seen->accepted[i]->In());
      ASSERT_GT(hello.size(), 100u);
      EXPECT_EQ(FirstRecord(server.targets->taps[i]->Out()), hello) << "prober " << i;
    }
  }
}

TEST_F(ShadowTLSPeer, Version3StraightToAGenuineServerFails) {
  const uint16_t port = vt::FreePort();
  vt::Process s({"openssl", "s_server", "-tls1_3", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                 T().dir.File("leaf.pem"), "-key", T().dir.File("leaf.key"), "-www", "-quiet"});
  ASSERT_TRUE(vt::WaitForPort(port, 20s)) << s.Errors();
  auto d = testing::RunCo(io_, DialShadow("127.0.0.1:" + std::to_string(port), Option(3, "first-secret")));
  ASSERT_FALSE(d.conn.ok());
  EXPECT_EQ(d.conn.error().Message(), "shadow-tls v3: HMAC mismatch, possible data corruption");
}

}  // namespace
}  // namespace veltrane::camotest
