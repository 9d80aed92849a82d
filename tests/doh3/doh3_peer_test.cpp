#include "core/dns/doh.h"

#include "core/common/base64/base64.h"
#include "core/log/log.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "tests/doh3/doh3_server.h"
#include "tests/support/udp_impair.h"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace veltrane::dns {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

dnsmsg::Msg Query(std::string name, uint16_t type, uint16_t id) {
  dnsmsg::Msg m;
  m.SetQuestion(std::move(name), type);
  m.Id = id;
  return m;
}

// Debug lines of the engine's log while it lives.
class LogLines {
 public:
  LogLines() : level_(log::Level()) {
    log::SetLevel(log::LogLevel::kDebug);
    log::SetOutput([this](std::string_view l) {
      std::lock_guard lk(mu_);
      text_.append(l);
    });
  }
  ~LogLines() {
    log::SetOutput({});
    log::SetLevel(level_);
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  log::LogLevel level_;
  std::mutex mu_;
  std::string text_;
};

// A TCP port that takes connections and never answers: a TLS handshake to
// it stalls.
class SilentTCP {
 public:
  explicit SilentTCP(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentTCP() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class DoH3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!veltrane::testing::HaveProgram("dnsmasq")) return;
    port_ = veltrane::testing::FreePort();
    dnsmasq_ = new veltrane::testing::Process({"dnsmasq", "--no-daemon", "--port=" + std::to_string(port_),
                                               "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                                               "--no-hosts", "--pid-file=", "--log-facility=-",
                                               "--address=/a.test/192.0.2.10"});
    up_ = veltrane::testing::WaitForPort(port_);
  }
  static void TearDownTestSuite() {
    delete dnsmasq_;
    dnsmasq_ = nullptr;
  }
  void SetUp() override {
    if (!up_) GTEST_SKIP() << "dnsmasq not available";
  }
  static std::shared_ptr<dnsOverHTTPS> Client(const std::string& url, bool preferH3, bool h3Only) {
    std::map<std::string, std::string> params{{"skip-cert-verify", "true"}};
    if (h3Only) params["h3"] = "true";
    return newDoHClient(url, nullptr, preferH3, params, nullptr, "");
  }
  static std::string A(const dnsmsg::Msg& m) {
    for (const auto& rr : m.Answer)
      if (auto* a = std::get_if<dnsmsg::AddrData>(&rr.Data)) return a->Addr.String();
    return "";
  }
  asio::io_context io;
  static inline veltrane::testing::Process* dnsmasq_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline bool up_ = false;
};

// With "h3" alone the first query goes over HTTP/3: id 0 on the wire and the
// caller's id back, no User-Agent, the URL's password in no log line.
TEST_F(DoH3, HTTP3FromTheFirstQuery) {
  testdoh3::Server srv(port_);
  LogLines logs;
  auto url = "https://user:s3cr3t@127.0.0.1:" + std::to_string(srv.Port()) + "/dns-query";
  auto c = Client(url, false, true);
  for (uint16_t id : {uint16_t{4660}, uint16_t{7}}) {
    auto r = RunCo(io, c->ExchangeContext(nullptr, Query("a.test.", dnsmsg::TypeA, id)));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Id, id);
    EXPECT_EQ(A(*r), "192.0.2.10");
  }
  EXPECT_TRUE(c->currentH3Transport());
  EXPECT_FALSE(c->currentTransport());
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.id, 0);
    EXPECT_FALSE(s.userAgent);
    EXPECT_EQ(s.path.rfind("/dns-query?dns=", 0), 0u) << s.path;
  }
  // The same question gives the same dns= text whatever the id.
  EXPECT_EQ(seen[0].path, seen[1].path);
  auto text = logs.Text();
  EXPECT_NE(text.find("[https://user:xxxxx@127.0.0.1:" + std::to_string(srv.Port()) +
                      "/dns-query] using HTTP/3 for this upstream: QUIC was faster"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
}

// HTTP/3 alone against a port without QUIC: the request fails.
TEST_F(DoH3, NoQUICFailsTheRequest) {
  auto port = veltrane::testing::FreePort();
  auto url = "https://127.0.0.1:" + std::to_string(port) + "/dns-query";
  auto c = Client(url, false, true);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  auto r = RunCo(io, c->ExchangeContext(ctx, Query("a.test.", dnsmsg::TypeA, 1)));
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("requesting " + url + ": ", 0), 0u) << r.error().Message();
}

// PreferH3 races the handshakes once. TLS on the port's TCP side, and our
// HTTP/3 server on its UDP side behind the impairment relay, which delays
// every datagram by a second: TLS wins and gives HTTP/2. QUIC answering while
// TLS stalls gives HTTP/3.
TEST_F(DoH3, PreferH3RacesTLSAgainstQUIC) {
  if (!veltrane::testing::HaveProgram("openssl")) GTEST_SKIP() << "openssl missing";
  {
    testdoh3::Server srv(port_);
    veltrane::testing::TempDir dir;
    dir.Write("cert.pem", srv.Leaf().CertPEM);
    dir.Write("key.pem", srv.Leaf().KeyPEM);
    veltrane::testing::Impairment slow;
    slow.delay = 1000ms;
    // A free TCP port whose UDP twin is free as well (the machine is shared).
    uint16_t port = 0;
    std::unique_ptr<veltrane::testing::UdpImpairRelay> relay;
    for (int i = 0; i < 20 && !relay; i++) {
      port = veltrane::testing::FreePort();
      try {
        relay = std::make_unique<veltrane::testing::UdpImpairRelay>(
            asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), srv.Port()), slow, slow, 1, port);
      } catch (const boost::system::system_error&) {
      }
    }
    ASSERT_TRUE(relay);
    veltrane::testing::Process tlsSrv({"openssl", "s_server", "-quiet", "-accept", std::to_string(port), "-cert",
                                       dir.File("cert.pem"), "-key", dir.File("key.pem"), "-www"});
    ASSERT_TRUE(veltrane::testing::WaitForPort(port));
    LogLines logs;
    auto url = "https://127.0.0.1:" + std::to_string(port) + "/dns-query";
    auto c = Client(url, true, false);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
    (void)RunCo(io, c->ExchangeContext(ctx, Query("a.test.", dnsmsg::TypeA, 1)));
    cancel();
    EXPECT_TRUE(c->currentTransport());
    EXPECT_FALSE(c->currentH3Transport());
    auto text = logs.Text();
    EXPECT_NE(text.find("[" + url + "] using HTTP/2 for this upstream: TLS was faster than QUIC, prefer it"),
              std::string::npos)
        << text;
    // QUIC did try: its handshake went to the relay on the UDP side.
    EXPECT_GT(relay->Up().received.load(), 0u);
  }
  // The HTTP/3 server on a UDP port whose TCP twin is free to hold silent.
  std::unique_ptr<testdoh3::Server> srv;
  std::unique_ptr<SilentTCP> stall;
  for (int i = 0; i < 20 && !stall; i++) {
    auto s = std::make_unique<testdoh3::Server>(port_);
    auto t = std::make_unique<SilentTCP>(s->Port());
    if (!t->ok()) continue;
    srv = std::move(s);
    stall = std::move(t);
  }
  ASSERT_TRUE(stall);
  LogLines logs;
  auto c = Client(srv->URL(), true, false);
  auto r = RunCo(io, c->ExchangeContext(nullptr, Query("a.test.", dnsmsg::TypeA, 9)));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(A(*r), "192.0.2.10");
  EXPECT_TRUE(c->currentH3Transport());
  EXPECT_NE(logs.Text().find("[" + srv->URL() + "] using HTTP/3 for this upstream: QUIC was faster"), std::string::npos)
      << logs.Text();
}

// A body above the largest DNS message stops the read.
TEST_F(DoH3, BodiesStopAtTheLargestMessage) {
  testdoh3::Server srv(port_);
  srv.oversize = true;
  auto c = Client(srv.URL(), false, true);
  auto r = RunCo(io, c->ExchangeContext(nullptr, Query("a.test.", dnsmsg::TypeA, 1)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("reading " + srv.URL() + ": response body exceeds 65535 bytes", 0), 0u)
      << r.error().Message();
}

// The independent check: gtlsclient fetches a query from the test server
// and gets dnsmasq's answer.
TEST_F(DoH3, GtlsclientQueriesTheTestServer) {
  if (!veltrane::testing::HaveProgram("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) missing";
  testdoh3::Server srv(port_);
  veltrane::testing::TempDir dir;
  std::filesystem::create_directory(dir.File("dl"));
  auto q = dnsmsg::Pack(Query("a.test.", dnsmsg::TypeA, 0));
  ASSERT_TRUE(q.ok());
  auto dns = base64::Encode(*q, base64::Alphabet::kURL, base64::Padding::kUnpadded);
  veltrane::testing::Process cli({"gtlsclient", "--quiet", "--exit-on-all-streams-close", "--timeout=5s",
                                  "--download=" + dir.File("dl"), "127.0.0.1", std::to_string(srv.Port()),
                                  "https://localhost/dns-query?dns=" + dns});
  EXPECT_EQ(cli.Wait(15s), 0) << cli.Errors();
  std::string body;
  for (const auto& e : std::filesystem::directory_iterator(dir.File("dl"))) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    body = ss.str();
  }
  auto reply = dnsmsg::Unpack(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(reply.ok()) << body.size();
  EXPECT_EQ(A(*reply), "192.0.2.10");
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/dns-query?dns=" + dns);
}

}  // namespace
}  // namespace veltrane::dns
