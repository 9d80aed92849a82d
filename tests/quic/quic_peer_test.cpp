#include "core/common/quic/quic.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace veltrane::quic {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

struct PKI {
  tls::testcerts::Issued ca = tls::testcerts::MakeCA("quic peer CA");
  tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("localhost", {"localhost", "127.0.0.1"}, &ca);
};

net::PacketConnPtr Udp(asio::io_context& io, uint16_t port = 0) {
  auto r = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), port});
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return *r;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// gtlsserver speaks HTTP/3: after our handshake (chain checked against the
// test CA) it opens its control stream, whose first byte is the stream
// type 0x00 followed by a SETTINGS frame (type 0x04).
TEST(QuicPeer, OurClientAgainstGtlsserver) {
  if (!veltrane::testing::HaveProgram("gtlsserver")) GTEST_SKIP() << "gtlsserver (ngtcp2-server) missing";
  PKI pki;
  veltrane::testing::TempDir dir;
  dir.Write("key.pem", pki.leaf.KeyPEM);
  dir.Write("cert.pem", pki.leaf.CertPEM);
  auto port = veltrane::testing::FreePort();
  veltrane::testing::Process srv({"gtlsserver", "--quiet", "-d", dir.Path(), "127.0.0.1", std::to_string(port),
                                  dir.File("key.pem"), dir.File("cert.pem")});
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    TLSSettings tls;
    tls.serverName = "localhost";
    auto der = pki.ca.Cert.Raw();
    tls.rootCAs.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    tls.alpn = {"h3"};
    Result<ConnectionPtr> c = Error::New("not dialed");
    for (int i = 0; i < 50; i++) {
      Config cfg;
      cfg.handshakeIdleTimeout = 1000ms;
      c = co_await Dial(Udp(io), net::Address::UDP({*netip::IPAddr::Parse("127.0.0.1"), port}), tls, cfg);
      if (c) break;
      co_await Sleep(100ms);
    }
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c) co_return;
    EXPECT_EQ((*c)->NegotiatedProtocol(), "h3");
    auto s = co_await (*c)->AcceptUniStream();
    EXPECT_TRUE(s.ok());
    if (s) {
      std::vector<uint8_t> b(2);
      auto ec = co_await net::ReadFull(**s, b);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(b[0], 0x00);
      EXPECT_EQ(b[1], 0x04);
    }
    (*c)->CloseWithError(0x100, "");
  }());
}

// gtlsclient against our listener: we close its connection with our own
// code and reason; its qlog records the code (ngtcp2's qlog leaves reasons
// out), its frame log the reason.
TEST(QuicPeer, GtlsclientSeesOurCloseCodeAndReason) {
  if (!veltrane::testing::HaveProgram("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) missing";
  PKI pki;
  veltrane::testing::TempDir dir;
  asio::io_context io;
  TLSSettings tls;
  auto der = pki.leaf.Cert.Raw();
  tls.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
  tls.keyPEM = pki.leaf.KeyPEM;
  tls.alpn = {"h3"};
  auto l = Listener::Listen(Udp(io), tls, {});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto port = (*l)->Addr().Port();
  veltrane::testing::Process cli({"gtlsclient", "--no-quic-dump", "--no-http-dump", "--timeout=5s", "--qlog-file=" + dir.File("c.qlog"),
                                  "127.0.0.1", std::to_string(port), "https://localhost/"});
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto c = co_await (*l)->Accept();
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c) co_return;
    EXPECT_EQ((*c)->NegotiatedProtocol(), "h3");
    (*c)->CloseWithError(0x10b, "closing from the test");
    co_await Sleep(200ms);
  }());
  cli.Wait(10s);
  auto qlog = Slurp(dir.File("c.qlog"));
  EXPECT_TRUE(cli.Errors().find("reason=[closing from the test]") != std::string::npos ||
              cli.Output().find("reason=[closing from the test]") != std::string::npos);
  EXPECT_NE(qlog.find("\"error_code\":267"), std::string::npos) << qlog.substr(qlog.size() > 3000 ? qlog.size() - 3000 : 0);
  (*l)->Close();
  io.run_for(100ms);
}

// gtlsclient resumes in 0-RTT: the first run keeps our ticket and transport
// parameters in its files, the second sends early data, which our listener
// (0-RTT allowed, GnuTLS anti-replay) accepts.
TEST(QuicPeer, GtlsclientResumesIn0RTT) {
  if (!veltrane::testing::HaveProgram("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) missing";
  PKI pki;
  veltrane::testing::TempDir dir;
  asio::io_context io;
  TLSSettings tls;
  auto der = pki.leaf.Cert.Raw();
  tls.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
  tls.keyPEM = pki.leaf.KeyPEM;
  tls.alpn = {"h3"};
  Config cfg;
  cfg.allow0RTT = true;
  auto l = Listener::Listen(Udp(io), tls, cfg);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto port = std::to_string((*l)->Addr().Port());
  std::vector<std::string> argv{"gtlsclient", "--no-quic-dump", "--no-http-dump", "--timeout=3s",
                                "--session-file=" + dir.File("sess"), "--tp-file=" + dir.File("tp"),
                                "127.0.0.1", port, "https://localhost/"};
  std::vector<bool> early;
  for (int run = 0; run < 2; run++) {
    veltrane::testing::Process cli(argv);
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto c = co_await (*l)->Accept();
      EXPECT_TRUE(c.ok()) << c.error().Message();
      if (!c) co_return;
      // Long enough for the ticket to reach the client.
      co_await Sleep(300ms);
      early.push_back((*c)->Used0RTT());
      (*c)->CloseWithError(0x100, "");
      co_await Sleep(100ms);
    }());
    cli.Wait(10s);
  }
  EXPECT_EQ(early, (std::vector<bool>{false, true}));
  (*l)->Close();
  io.run_for(100ms);
}

}  // namespace
}  // namespace veltrane::quic
