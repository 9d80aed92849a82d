// JLS with nginx as the fallback site: our client through our server (plain
// and browser hello, 1 MB echoed, the randoms checked by an independent
// python3 fixture); probers and clients with wrong credentials sent to our
// server meet nginx, which receives their ClientHello as sent; our client
// straight to nginx fails after one decoy request.
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/log/log.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/jls/jls.h"
#include "tests/camouflage/peer_util.h"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>

namespace veltrane::camotest {
namespace {

namespace jls = transport::jls;

const std::string kFixture = std::string(VELTRANE_SOURCE_DIR) + "/tests/camouflage/jls_vectors.py";

Nginx& N() {
  static Nginx n;
  return n;
}

// Our server, nginx as its fallback.
class JLSServer : public LayerServer {
 public:
  explicit JLSServer(runtime::Workers& w, uint64_t rateLimit = 0) : LayerServer(w) {
    jls::ServerConfig c;
    c.RateLimit = rateLimit;
    c.SNI = "www.decoy.test";
    c.Dest = "127.0.0.1:" + std::to_string(N().TLSPort());
    c.Users = {{"alice", "first-secret"}, {"bob", "second-secret"}};
    c.Dial = Dialer();
    auto cfg = jls::NewServerConfig(std::move(c));
    if (!cfg) throw std::runtime_error(cfg.error().Message());
    Start({[cfg = *cfg](net::ConnPtr c) { return jls::Server(Context::Background(), std::move(c), cfg); },
           jls::UserFromConn});
  }
};

asio::awaitable<Dialed> DialJLS(uint16_t port, jls::ClientConfig cfg) {
  Dialed d;
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto raw = co_await net::DialTCP(ex, to);
  if (!raw) {
    d.conn = raw.error();
    co_return d;
  }
  d.tap = std::make_shared<Tap>(*raw);
  d.conn = co_await jls::NewClient(Context::Background(), d.tap, cfg);
  co_return d;
}

jls::ClientConfig Client(std::string user, std::string password, std::string fingerprint) {
  auto c = jls::NewClientConfig("www.decoy.test", std::move(user), std::move(password), std::nullopt);
  if (!c) throw std::runtime_error(c.error().Message());
  (*c)->ClientFingerprint = std::move(fingerprint);
  return **c;
}

class JLSPeer : public NginxPeer {};

TEST_F(JLSPeer, EchoThroughOurServer) {
  JLSServer server(workers_);
  // The plain path is the engine's own hello, "chrome" a browser's.
  for (const char* fingerprint : {"", "chrome"}) {
    SCOPED_TRACE(fingerprint);
    auto d = testing::RunCo(io_, DialJLS(server.Port(), Client("bob", "second-secret", fingerprint)));
    ASSERT_TRUE(d.conn.ok()) << d.conn.error().Message();
    const size_t in = d.tap->In().size(), out = d.tap->Out().size();
    auto echoed = testing::RunCo(io_, Echo(*d.conn, 1 << 20));
    ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
    // The tunnel is TLS records, nothing in the clear.
    EXPECT_EQ(d.tap->Out().find("\x07\x0e\x15\x1c"), std::string::npos);
    ASSERT_GT(d.tap->Out().size(), out + (1 << 20));
    ASSERT_GT(d.tap->In().size(), in + (1 << 20));
    vt::TempDir dir;
    dir.Write("v.json", "{\"username\": \"bob\", \"password\": \"second-secret\", \"client_out\": \"" +
                            Hex(d.tap->Out().substr(0, out)) + "\", \"client_in\": \"" +
                            Hex(d.tap->In().substr(0, in)) + "\"}");
    auto r = vt::Run({"/usr/bin/python3", kFixture, dir.File("v.json")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ok server flipped bit"), std::string::npos) << r.out;
    (*d.conn)->Close();
  }
  ASSERT_TRUE(WaitUntil([&] { return server.seen->Done() == 2; }));
  std::lock_guard lock(server.seen->mu);
  ASSERT_EQ(server.seen->users.size(), 2u);
  for (const auto& u : server.seen->users) EXPECT_EQ(u, (std::pair<std::string, bool>{"bob", true}));
  EXPECT_EQ(server.targets->Count(), 0u);
}

TEST_F(JLSPeer, StrangersMeetNginx) {
  // Paced at 40 Mbit/s: steps of 50,000 bytes, ample for a page.
  JLSServer server(workers_, 40'000'000);
  const std::string port = std::to_string(server.Port());
  auto curl = vt::Run({"curl", "-sS", "--http1.1", "--resolve", "www.decoy.test:" + port + ":127.0.0.1", "--cacert",
                       T().dir.File("ca.pem"), "https://www.decoy.test:" + port + "/"});
  EXPECT_EQ(curl.status, 0) << curl.err;
  EXPECT_EQ(curl.out, kPage);
  auto sc = vt::Run({"openssl", "s_client", "-connect", server.At(), "-servername", "www.decoy.test", "-showcerts"},
                    30s, "");
  EXPECT_NE(sc.out.find(T().leaf.CertPEM.substr(0, 200)), std::string::npos) << sc.out;

  // A wrong password with a browser hello: nginx's certificate passes the
  // client's check, so it sends its decoy request and gives up.
  auto wrong = testing::RunCo(io_, DialJLS(server.Port(), Client("bob", "first-secret", "chrome")));
  ASSERT_FALSE(wrong.conn.ok());
  EXPECT_EQ(wrong.conn.error().Message(), "tls: jls authentication failed");
  // The engine's own hello under a name the server does not serve.
  auto cfg = Client("alice", "first-secret", "");
  cfg.ServerName = "other.decoy.test";
  auto named = testing::RunCo(io_, DialJLS(server.Port(), cfg));
  ASSERT_FALSE(named.conn.ok());
  named.tap->Close();

  ASSERT_TRUE(WaitUntil([&] { return server.seen->Done() == 4; }));
  std::lock_guard lock(server.seen->mu);
  EXPECT_TRUE(server.seen->users.empty());
  for (const auto& e : server.seen->errors) EXPECT_EQ(e, "jls: connection relayed to fallback");
  ASSERT_EQ(server.seen->accepted.size(), 4u);
  ASSERT_EQ(server.targets->Count(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // nginx got all the stranger sent, from its ClientHello on, and the
    // stranger nothing but nginx's answers.
    const std::string hello = FirstRecord(server.seen->accepted[i]->In());
    ASSERT_GT(hello.size(), 100u);
    EXPECT_EQ(server.targets->taps[i]->Out(), server.seen->accepted[i]->In()) << "stranger " << i;
    EXPECT_EQ(server.targets->taps[i]->In(), server.seen->accepted[i]->Out()) << "stranger " << i;
  }
}

TEST_F(JLSPeer, StraightToNginxFailsAfterOneDecoyRequest) {
  const std::string before = N().AccessLog();
  auto d = testing::RunCo(io_, DialJLS(N().TLSPort(), Client("alice", "first-secret", "chrome")));
  ASSERT_FALSE(d.conn.ok());
  EXPECT_EQ(d.conn.error().Message(), "tls: jls authentication failed");
  // The engine's own hello gives up without a request.
  auto plain = testing::RunCo(io_, DialJLS(N().TLSPort(), Client("alice", "first-secret", "")));
  ASSERT_FALSE(plain.conn.ok());
  EXPECT_EQ(plain.conn.error().Message(), "tls: jls authentication failed");
  ASSERT_TRUE(WaitUntil([&] { return N().AccessLog().size() > before.size(); }));
  const std::string added = N().AccessLog().substr(before.size());
  EXPECT_TRUE(std::regex_match(added, std::regex("GET / HTTP/2\\.0 padding=0{30,61}\n"))) << added;

  // Offered http/1.1 alone, the browser hello gets it from nginx and the
  // decoy goes out as HTTP/1.1.
  auto h1 = Client("alice", "first-secret", "chrome");
  h1.ALPN = std::vector<std::string>{"http/1.1"};
  const std::string before1 = N().AccessLog();
  auto d1 = testing::RunCo(io_, DialJLS(N().TLSPort(), h1));
  ASSERT_FALSE(d1.conn.ok());
  EXPECT_EQ(d1.conn.error().Message(), "tls: jls authentication failed");
  ASSERT_TRUE(WaitUntil([&] { return N().AccessLog().size() > before1.size(); }));
  const std::string added1 = N().AccessLog().substr(before1.size());
  EXPECT_TRUE(std::regex_match(added1, std::regex("GET / HTTP/1\\.1 padding=0{30,61}\n"))) << added1;
}

}  // namespace
}  // namespace veltrane::camotest
