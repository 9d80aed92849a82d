// Restls against real TLS servers: our client through our server to nginx
// on TLS 1.3 and TLS 1.2 (1 MB echoed, the record script on the wire),
// probers and wrong passwords meet nginx only, and our client straight to
// openssl s_server: the pin, the version hint and the default hello.
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/ca.h"
#include "core/component/ca/clock.h"
#include "core/component/tls/hello.h"
#include "core/log/log.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/restls/restls.h"
#include "tests/camouflage/peer_util.h"

#include <gtest/gtest.h>

namespace veltrane::camotest {
namespace {

namespace rt = transport::restls;

const std::string kFixture = std::string(VELTRANE_SOURCE_DIR) + "/tests/camouflage/restls_vectors.py";

Nginx& N() {
  static Nginx n;
  return n;
}

class RestlsServer : public LayerServer {
 public:
  RestlsServer(runtime::Workers& w, uint16_t target, std::string script = "", int minRecordLen = 0) : LayerServer(w) {
    auto c = std::make_shared<rt::ServerConfig>();
    c->ServerName = "127.0.0.1:" + std::to_string(target);
    c->Password = "restls-secret";
    c->Script = std::move(script);
    c->MinRecordLen = minRecordLen;
    c->Dial = Dialer();
    Start({[c](net::ConnPtr conn) { return rt::Server(Context::Background(), std::move(conn), c); },
           [](const net::ConnPtr&) { return std::pair<std::string, bool>{}; }});
  }
};

asio::awaitable<Dialed> DialRestls(std::string at, rt::ClientConfig c) {
  Dialed d;
  auto ex = co_await asio::this_coro::executor;
  auto raw = co_await net::DialTCP(ex, LoopbackAddr(at));
  if (!raw) {
    d.conn = raw.error();
    co_return d;
  }
  d.tap = std::make_shared<Tap>(*raw);
  auto ctx = Context::Background();
  d.conn = co_await rt::NewRestls(ctx, d.tap, c);
  d.hsOut = d.tap->Out().size();
  d.hsIn = d.tap->In().size();
  co_return d;
}

rt::ClientConfig Client(std::string password, std::string hint, std::string script = "") {
  auto c = rt::NewRestlsConfig("www.decoy.test", std::move(password), std::move(hint), std::move(script), "");
  if (!c) throw std::runtime_error(c.error().Message());
  (*c)->NextProtos = {"http/1.1"};
  return **c;
}

class RestlsPeer : public NginxPeer {};

TEST_F(RestlsPeer, EchoThroughOurServerToNginx) {
  struct Case {
    const char* name;
    bool tls12;
    const char* hint;
    bool force12;
  };
  for (const Case& c : {Case{"TLS 1.3", false, "tls13", false}, Case{"TLS 1.2", true, "tls12", false},
                        Case{"TLS 1.2 forced on a site with both", false, "tls12", true}}) {
    SCOPED_TRACE(c.name);
    RestlsServer server(workers_, c.tls12 ? N().TLS12Port() : N().TLSPort());
    auto cfg = Client("restls-secret", c.hint);
    cfg.TLS12Only = c.force12;
    auto d = testing::RunCo(io_, DialRestls(server.At(), cfg));
    ASSERT_TRUE(d.conn.ok()) << d.conn.error().Message();
    auto echoed = testing::RunCo(io_, Echo(*d.conn, 1 << 20));
    ASSERT_TRUE(WaitUntil([&] { return server.seen->Done() == 1; }));
    if (!echoed.ok()) {
      std::lock_guard lock(server.seen->mu);
      ADD_FAILURE() << echoed.error().Message() << "; server: " << (server.seen->errors.empty() ? "" : server.seen->errors[0]);
    }
    {
      std::lock_guard lock(server.seen->mu);
      EXPECT_EQ(server.seen->users.size(), 1u) << (server.seen->errors.empty() ? "" : server.seen->errors[0]);
    }
    // The real site got the client's hello as sent and nothing after the
    // handshake.
    auto target = server.targets->Last();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(FirstRecord(target->Out()), FirstRecord(d.tap->Out()));
    EXPECT_LE(target->Out().size(), d.hsOut);
    EXPECT_NE(net::FindUpstream<Tap>(*d.conn), nullptr) << "chain walking passes through Restls";
    (*d.conn)->Close();
  }
}

TEST_F(RestlsPeer, RecordsFollowTheScript) {
  RestlsServer server(workers_, N().TLSPort(), "90,110", 1000);
  auto d = testing::RunCo(io_, DialRestls(server.At(), Client("restls-secret", "tls13", "200,300?0<2,250~0")));
  ASSERT_TRUE(d.conn.ok()) << d.conn.error().Message();
  auto echoed = testing::RunCo(io_, Echo(*d.conn, 40000));
  ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
  EXPECT_EQ(RecordLengths(d.tap->Out().substr(d.hsOut)), (std::vector<size_t>{200, 300, 250, 16384, 16384, 6602}));
  // The server's first records are the two answers, at its script's
  // lengths; then its echo.
  auto in = RecordLengths(d.tap->In().substr(d.hsIn));
  // What nginx sent after the handshake (session tickets) came first.
  while (!in.empty() && in.front() != 90) in.erase(in.begin());
  ASSERT_GE(in.size(), 3u);
  EXPECT_EQ(in[0], 90u);
  EXPECT_EQ(in[1], 110u);
  for (size_t i = 2; i < in.size(); ++i) EXPECT_GE(in[i], 1000u) << i;
  (*d.conn)->Close();

  // The wire bytes, checked from the format alone.
  vt::TempDir dir;
  dir.Write("v.json", "{\"password\": \"restls-secret\", \"client_out\": \"" + Hex(d.tap->Out()) +
                          "\", \"client_in\": \"" + Hex(d.tap->In()) + "\", \"hs_out\": " + std::to_string(d.hsOut) +
                          ", \"hs_in\": " + std::to_string(d.hsIn) +
                          ", \"script\": [200, 300, 250], \"answers\": [0, 2, 0]}");
  auto r = vt::Run({"/usr/bin/python3", kFixture, dir.File("v.json")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok s2c records"), std::string::npos) << r.out;
}

TEST_F(RestlsPeer, StrangersMeetNginx) {
  RestlsServer server(workers_, N().TLSPort());
  const std::string port = std::to_string(server.Port());
  auto curl = vt::Run({"curl", "-sS", "--http1.1", "--resolve", "www.decoy.test:" + port + ":127.0.0.1", "--cacert",
                       T().dir.File("ca.pem"), "https://www.decoy.test:" + port + "/"});
  EXPECT_EQ(curl.status, 0) << curl.err;
  EXPECT_EQ(curl.out, kPage);
  auto sc = vt::Run({"openssl", "s_client", "-connect", server.At(), "-servername", "www.decoy.test", "-showcerts"},
                    30s, "");
  EXPECT_NE(sc.out.find(T().leaf.CertPEM.substr(0, 200)), std::string::npos) << sc.out;

  // A wrong password completes the handshake with nginx itself, and its
  // data goes to nginx, which does not echo.
  auto d = testing::RunCo(io_, DialRestls(server.At(), Client("wrong", "tls13")));
  ASSERT_TRUE(d.conn.ok()) << d.conn.error().Message();
  EXPECT_FALSE(testing::RunCo(io_, Echo(*d.conn, 1000)).ok());
  (*d.conn)->Close();

  ASSERT_TRUE(WaitUntil([&] { return server.seen->Done() == 3; }));
  std::lock_guard lock(server.seen->mu);
  EXPECT_TRUE(server.seen->users.empty());
  ASSERT_EQ(server.targets->Count(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const std::string hello = FirstRecord(server.seen->accepted[i]->In());
    ASSERT_GT(hello.size(), 100u);
    EXPECT_EQ(FirstRecord(server.targets->taps[i]->Out()), hello) << "stranger " << i;
    EXPECT_EQ(server.seen->errors[i], "restls: connection relayed to the real site");
  }
}

class RestlsStraight : public ::testing::Test {
 protected:
  RestlsStraight() : port_(vt::FreePort()) {
    (void)T();
    server_ = std::make_unique<vt::Process>(std::vector<std::string>{
        "openssl", "s_server", "-tls1_3", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
        T().dir.File("leaf.pem"), "-key", T().dir.File("leaf.key"), "-www", "-quiet"});
    if (!vt::WaitForPort(port_, 20s)) throw std::runtime_error("s_server: " + server_->Errors());
  }
  std::string At() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port_;
  std::unique_ptr<vt::Process> server_;
  asio::io_context io_;
};

TEST_F(RestlsStraight, PinHintAndDefaultHello) {
  // The default hello: Chrome 106's, GREASE first among the suites.
  auto c = Client("restls-secret", "tls13");
  EXPECT_TRUE(c.Identity.Empty());
  auto d = testing::RunCo(io_, DialRestls(At(), c));
  ASSERT_TRUE(d.conn.ok()) << d.conn.error().Message();
  const std::string hello = FirstRecord(d.tap->Out());
  ASSERT_GT(hello.size(), 80u);
  // Its cipher suites are the profile's, GREASE included.
  const size_t at = 5 + 4 + 2 + 32 + 1 + 32;
  const size_t n = size_t(uint8_t(hello[at]) << 8 | uint8_t(hello[at + 1])) / 2;
  const auto* profile = tls::own::hello::FindProfile("chrome_psk_shuffle");
  ASSERT_NE(profile, nullptr);
  ASSERT_EQ(n, profile->suites.size());
  for (size_t i = 0; i < n; ++i) {
    const uint16_t got = uint16_t(uint8_t(hello[at + 2 + 2 * i]) << 8 | uint8_t(hello[at + 3 + 2 * i]));
    const uint16_t want = profile->suites[i];
    if (want == tls::own::hello::kGrease)
      EXPECT_EQ(got & 0x0f0f, 0x0a0a) << i;
    else
      EXPECT_EQ(got, want) << i;
  }
  EXPECT_EQ(rt::DefaultIdentity().Version, "106");
  (*d.conn)->Close();

  // A pin of another certificate fails with the verifier's error.
  const std::string wrong(64, 'a');
  auto pinned = c;
  ASSERT_FALSE(rt::SetFingerprint(pinned, wrong, ""));
  auto v = ca::NewFingerprintVerifier(wrong, [] { return ca::Now(); });
  ASSERT_TRUE(v.ok());
  const Error want = v->Verify({T().leaf.Cert}, "www.decoy.test");
  ASSERT_TRUE(want);
  auto failed = testing::RunCo(io_, DialRestls(At(), pinned));
  ASSERT_FALSE(failed.conn.ok());
  EXPECT_EQ(failed.conn.error().Message(), want.Message());

  // The right pin passes.
  auto right = c;
  ASSERT_FALSE(rt::SetFingerprint(right, ca::CalculateFingerprint(T().leaf.Cert.Raw()), ""));
  auto ok = testing::RunCo(io_, DialRestls(At(), right));
  EXPECT_TRUE(ok.conn.ok()) << ok.conn.error().Message();
  if (ok.conn.ok()) (*ok.conn)->Close();

  // A hint that the server does not meet.
  auto hinted = testing::RunCo(io_, DialRestls(At(), Client("restls-secret", "tls12")));
  ASSERT_FALSE(hinted.conn.ok());
  EXPECT_EQ(hinted.conn.error().Message(), "restls: the server negotiated TLS 1.3, but the version hint is tls12");
}

}  // namespace
}  // namespace veltrane::camotest
