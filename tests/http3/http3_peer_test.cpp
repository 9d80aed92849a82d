#include "core/common/http3/http3.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace veltrane::http3 {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

struct PKI {
  tls::testcerts::Issued ca = tls::testcerts::MakeCA("http3 peer CA");
  tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("localhost", {"localhost", "127.0.0.1"}, &ca);
};

net::PacketConnPtr Udp(asio::io_context& io) {
  auto r = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return *r;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Pattern(size_t n) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; i++) b[i] = static_cast<char>('a' + (i * 7 + i / 977) % 26);
  return b;
}

// Our client against gtlsserver: 100 MB over one request (flow control and
// back-pressure across many windows), then a resumed connection whose
// "GET_0RTT" request goes as early data.
TEST(HTTP3Peer, OurClientAgainstGtlsserver) {
  if (!veltrane::testing::HaveProgram("gtlsserver")) GTEST_SKIP() << "gtlsserver (ngtcp2-server) missing";
  PKI pki;
  veltrane::testing::TempDir dir;
  dir.Write("key.pem", pki.leaf.KeyPEM);
  dir.Write("cert.pem", pki.leaf.CertPEM);
  std::filesystem::create_directory(dir.File("www"));
  constexpr uint64_t kBig = 100ull << 20;
  std::filesystem::resize_file((std::ofstream(dir.File("www/big")), dir.File("www/big")), kBig);  // sparse: zeros
  dir.Write("www/small.txt", "small file\n");
  auto port = veltrane::testing::FreePort();
  veltrane::testing::Process srv({"gtlsserver", "--quiet", "-d", dir.File("www"), "127.0.0.1", std::to_string(port),
                                  dir.File("key.pem"), dir.File("cert.pem")});
  asio::io_context io;
  quic::TLSSettings tls;
  tls.serverName = "localhost";
  auto der = pki.ca.Cert.Raw();
  tls.rootCAs.push_back(std::vector<uint8_t>(der.begin(), der.end()));
  tls.alpn = {"h3"};
  tls.sessionCache = std::make_shared<quic::SessionCache>();
  auto remote = net::Address::UDP({*netip::IPAddr::Parse("127.0.0.1"), port});
  auto dial = [&](Context::Ptr) -> asio::awaitable<Result<quic::ConnectionPtr>> {
    quic::Config cfg;
    cfg.handshakeIdleTimeout = 1000ms;
    cfg.allow0RTT = true;
    quic::DialOptions o;
    o.early = true;
    co_return co_await quic::Dial(Udp(io), remote, tls, cfg, o);
  };
  RunCo(
      io,
      [&]() -> asio::awaitable<void> {
        auto ctx = Context::Background();
        RequestHead rq;
        rq.authority = "localhost";
        rq.path = "/big";
        {
          Transport t(dial);
          Result<StreamPtr> s = Error::New("not opened");
          for (int i = 0; i < 50; i++) {  // until gtlsserver listens
            s = co_await t.Open(ctx, rq, false);
            if (s) break;
            co_await Sleep(100ms);
          }
          EXPECT_TRUE(s.ok()) << s.error().Message();
          if (!s) co_return;
          auto head = co_await (*s)->Response();
          EXPECT_TRUE(head.ok()) << head.error().Message();
          if (head) {
            EXPECT_EQ(head->status, 200);
          }
          uint64_t total = 0;
          bool zeros = true;
          std::vector<uint8_t> b(256 * 1024);
          for (;;) {
            auto r = co_await (*s)->Read(b);
            for (size_t i = 0; i < r.n && zeros; i++) zeros = b[i] == 0;
            total += r.n;
            if (r.ec) {
              EXPECT_EQ(r.ec, make_error_code(NetErrc::eof)) << r.ec.message();
              break;
            }
          }
          EXPECT_EQ(total, kBig);
          EXPECT_TRUE(zeros);
          EXPECT_FALSE(t.Current()->QUIC()->Used0RTT());
          t.Close();
        }
        Transport t(dial);
        rq.method = std::string(kMethodGet0RTT);
        rq.path = "/small.txt";
        auto s = co_await t.Open(ctx, rq, false);
        EXPECT_TRUE(s.ok()) << s.error().Message();
        if (!s) co_return;
        auto head = co_await (*s)->Response();
        EXPECT_TRUE(head.ok()) << head.error().Message();
        std::string body;
        std::vector<uint8_t> b(1024);
        for (;;) {
          auto r = co_await (*s)->Read(b);
          body.append(reinterpret_cast<const char*>(b.data()), r.n);
          if (r.ec) break;
        }
        EXPECT_EQ(body, "small file\n");
        EXPECT_TRUE(t.Current()->QUIC()->Used0RTT());
        t.Close();
        co_await Sleep(50ms);
      }(),
      120s);
}

// gtlsclient against our server: the body of /<n> is n bytes of a pattern,
// checked in the file gtlsclient saves; the second run resumes and sends
// its request in 0-RTT, which our listener accepts.
TEST(HTTP3Peer, GtlsclientAgainstOurServer) {
  if (!veltrane::testing::HaveProgram("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) missing";
  PKI pki;
  veltrane::testing::TempDir dir;
  std::filesystem::create_directory(dir.File("dl"));
  asio::io_context io;
  quic::TLSSettings tls;
  auto der = pki.leaf.Cert.Raw();
  tls.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
  tls.keyPEM = pki.leaf.KeyPEM;
  tls.alpn = {"h3"};
  quic::Config cfg;
  cfg.allow0RTT = true;
  auto l = quic::Listener::Listen(Udp(io), tls, cfg);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::vector<std::pair<std::string, bool>> served;
  Server srv([&](StreamPtr s) -> asio::awaitable<void> {
    served.emplace_back(s->Request().method + " " + s->Request().path, s->GetConn()->QUIC()->Used0RTT());
    size_t n = std::strtoul(s->Request().path.c_str() + 1, nullptr, 10);
    s->Respond(200, {{"content-type", "application/octet-stream"}});
    auto body = Pattern(n);
    co_await s->Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  });
  asio::co_spawn(io, srv.Serve(*l), asio::detached);
  auto port = std::to_string((*l)->Addr().Port());
  const char* sizes[] = {"3000000", "5000"};
  for (int run = 0; run < 2; run++) {
    std::vector<std::string> argv{"gtlsclient", "--quiet", "--exit-on-all-streams-close", "--timeout=5s",
                                  "--download=" + dir.File("dl"), "--session-file=" + dir.File("sess"),
                                  "--tp-file=" + dir.File("tp"), "127.0.0.1", port,
                                  std::string("https://localhost/") + sizes[run]};
    veltrane::testing::Process cli(argv);
    auto until = std::chrono::steady_clock::now() + 30s;
    while (cli.Running() && std::chrono::steady_clock::now() < until) io.run_for(20ms);
    EXPECT_EQ(cli.Wait(1s), 0) << cli.Errors();
    // The ticket of the first run has reached the session file by now.
    auto got = Slurp(dir.File(std::string("dl/") + sizes[run]));
    EXPECT_EQ(got.size(), std::strtoul(sizes[run], nullptr, 10));
    EXPECT_TRUE(got == Pattern(got.size()));
  }
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0], std::make_pair(std::string("GET /3000000"), false));
  EXPECT_EQ(served[1], std::make_pair(std::string("GET /5000"), true));
  srv.Close();
  io.run_for(100ms);
}

}  // namespace
}  // namespace veltrane::http3
