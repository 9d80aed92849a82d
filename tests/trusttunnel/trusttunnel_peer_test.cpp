// The TrustTunnel client against independent servers: nghttpx as an HTTP/2
// forward proxy over TLS in front of tinyproxy (Basic credentials) reaching
// nginx, a python3-h2 server over TLS that refuses with 407, and the
// engine through its mixed port.
#include "core/common/net/tcp.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/trusttunnel/client.h"
#include "core/transport/trusttunnel/test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
namespace tt = veltrane::transport::trusttunnel;
using veltrane::Context;
using veltrane::Result;
using veltrane::testing::RunCo;
namespace net = veltrane::net;

const std::string kBody = "hello through trusttunnel\n";

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string FirstLine(vt::Process& p, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto out = p.Output();
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("no output: " + p.Errors());
}

tt::ClientOptions Options(uint16_t port, std::string password) {
  tt::ClientOptions o;
  o.Dialer = [](Context::Ptr, const std::string& addr) -> boost::asio::awaitable<Result<net::ConnPtr>> {
    auto ex = co_await boost::asio::this_coro::executor;
    const auto to = net::Address::ParseSocks(addr).AddrPort();
    auto c = co_await net::DialTCP(ex, to);
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  };
  o.Server = "127.0.0.1:" + std::to_string(port);
  o.Username = "user";
  o.Password = std::move(password);
  o.TLSConfig.Host = "tt.example";
  o.TLSConfig.SkipCertVerify = true;
  return o;
}

// An HTTP/1.0 GET through the tunnel; the whole answer, or the error.
boost::asio::awaitable<std::string> Get(net::Conn& c) {
  std::string req = "GET / HTTP/1.0\r\nHost: origin\r\n\r\n";
  auto w = co_await c.Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.ec) co_return "write: " + w.ec.message();
  std::string out;
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = co_await c.Read(b);
    out.append(b.begin(), b.begin() + long(r.n));
    if (r.ec) {
      if (veltrane::IsEOFCode(r.ec)) co_return out;
      co_return out.empty() ? "read: " + r.ec.message() : out;
    }
  }
}

class TrustTunnelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"nghttpx", "tinyproxy", "nginx"}) {
      if (!vt::HaveProgram(p)) GTEST_SKIP() << p << " not installed";
    }
    auto leaf = veltrane::tls::testcerts::MakeLeaf("tt.example", {"tt.example"}, nullptr);
    cert_ = dir_.File("cert.pem");
    key_ = dir_.File("key.pem");
    WriteFile(cert_, leaf.CertPEM);
    WriteFile(key_, leaf.KeyPEM);
    origin_ = vt::FreePort();
    tiny_ = vt::FreePort();
    front_ = vt::FreePort();
    WriteFile(dir_.File("nginx.conf"), "daemon off; pid " + dir_.File("nginx.pid") + "; error_log " +
                                           dir_.File("nginx.err") + "; events {} http { access_log off; server { listen 127.0.0.1:" +
                                           std::to_string(origin_) +
                                           "; location / { default_type text/plain; return 200 \"hello through trusttunnel\\n\"; } } }\n");
    WriteFile(dir_.File("tiny.conf"), "Port " + std::to_string(tiny_) +
                                          "\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\nAllow 127.0.0.1\n"
                                          "BasicAuth user pass\nLogLevel Warning\n");
    nginx_ = std::make_unique<vt::Process>(std::vector<std::string>{"nginx", "-c", dir_.File("nginx.conf"), "-p", dir_.Path()});
    tinyproxy_ = std::make_unique<vt::Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.File("tiny.conf")});
    nghttpx_ = std::make_unique<vt::Process>(std::vector<std::string>{
        "nghttpx", "--http2-proxy", "--conf=/dev/null", "--no-ocsp", "--workers=1",
        "-f127.0.0.1," + std::to_string(front_), "-b127.0.0.1," + std::to_string(tiny_), key_, cert_});
    ASSERT_TRUE(vt::WaitForPort(origin_)) << nginx_->Errors();
    ASSERT_TRUE(vt::WaitForPort(tiny_)) << tinyproxy_->Errors();
    ASSERT_TRUE(vt::WaitForPort(front_)) << nghttpx_->Errors();
  }

  vt::TempDir dir_;
  std::string cert_, key_;
  uint16_t origin_ = 0, tiny_ = 0, front_ = 0;
  std::unique_ptr<vt::Process> nginx_, tinyproxy_, nghttpx_;
};

TEST_F(TrustTunnelPeer, TunnelsThroughNghttpxAndTinyproxy) {
  boost::asio::io_context io;
  auto pool = tt::PoolClient::New(Context::Background(), Options(front_, "pass"));
  ASSERT_TRUE(pool) << pool.error().Message();
  const std::string target = "127.0.0.1:" + std::to_string(origin_);
  // Parallel tunnels share the pool's HTTP/2 connections.
  auto answers = RunCo(io, [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < 7; i++) {
      auto c = co_await (*pool)->Dial(Context::Background(), target);
      if (!c) co_return std::vector<std::string>{"dial: " + c.error().Message()};
      conns.push_back(*c);
    }
    std::vector<std::string> out;
    for (auto& c : conns) out.push_back(co_await Get(*c));
    co_return out;
  }());
  ASSERT_EQ(answers.size(), 7u);
  for (const auto& a : answers) {
    EXPECT_TRUE(a.starts_with("HTTP/1.")) << a;
    EXPECT_TRUE(a.ends_with(kBody)) << a;
  }
  EXPECT_EQ((*pool)->Clients().size(), 2u);  // 5 tunnels, then a second client

  // tinyproxy refuses the wrong password (with 401, its answer to a CONNECT
  // without valid credentials); Dial has returned by then and the first
  // read carries the status nghttpx relays. The 407 case is the next test.
  auto bad = tt::PoolClient::New(Context::Background(), Options(front_, "wrong"));
  auto res = RunCo(io, [&]() -> boost::asio::awaitable<std::string> {
    auto c = co_await (*bad)->Dial(Context::Background(), target);
    if (!c) co_return "dial: " + c.error().Message();
    std::vector<uint8_t> b(64);
    auto r = co_await (*c)->Read(b);
    co_return r.ec.message();
  }());
  EXPECT_EQ(res, "unexpected status code: 401");
  (*pool)->Close();
  (*bad)->Close();
  io.poll();
}

// nghttpx (nghttp2's guard against rapid reset) ends a connection that
// resets about 1000 streams and then more than 33 a second: a client that
// closes 3,000 tunnels, each before nghttpx has ended it, keeps its one
// connection. nghttpx does not end a tunnel on our END_STREAM, so each one
// is reset after the grace, within the client's budget of resets (about
// 100 s here); the origin echoes and closes at the tunnel's end.
TEST_F(TrustTunnelPeer, ThousandsOfClosedTunnelsKeepTheConnection) {
  boost::asio::io_context io;
  auto lis = net::TcpListener::Listen(io.get_executor(), {veltrane::netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis);
  auto echo = [](net::ConnPtr c) -> boost::asio::awaitable<void> {
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto r = co_await c->Read(b);
      if (r.n) {
        if (auto w = co_await c->Write(std::span(b).first(r.n)); w.ec) break;
      }
      if (r.ec) break;
    }
    c->Close();
  };
  boost::asio::co_spawn(io, [](std::shared_ptr<net::TcpListener> l, decltype(echo) echo) -> boost::asio::awaitable<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      boost::asio::co_spawn((*c)->GetExecutor(), echo(*c), boost::asio::detached);
    }
  }(*lis, echo), boost::asio::detached);
  std::atomic<int> dials{0};
  auto o = Options(front_, "pass");
  o.Dialer = tt::testutil::TcpDialer(&dials);
  auto c = tt::Client::New(Context::Background(), o);
  ASSERT_TRUE(c) << c.error().Message();
  const std::string target = "127.0.0.1:" + std::to_string((*lis)->Addr().Port());
  EXPECT_EQ(tt::testutil::OpenAndCloseTunnels(io, **c, target, 3000), "");
  EXPECT_EQ(dials.load(), 1);
  (*c)->Close();
  (*lis)->Close();
  io.poll();
}

TEST_F(TrustTunnelPeer, RefusalWith407FromAnH2Server) {
  if (!vt::HaveProgram("python3")) GTEST_SKIP() << "python3 not installed";
  vt::Process server({"/usr/bin/python3", REFUSING_SERVER_PY, cert_, key_, "407"});
  const uint16_t port = uint16_t(std::stoi(FirstLine(server)));
  boost::asio::io_context io;
  auto pool = tt::PoolClient::New(Context::Background(), Options(port, "pass"));
  ASSERT_TRUE(pool);
  auto res = RunCo(io, [&]() -> boost::asio::awaitable<std::string> {
    auto c = co_await (*pool)->Dial(Context::Background(), "192.0.2.1:443");
    if (!c) co_return "dial: " + c.error().Message();
    std::vector<uint8_t> b(64);
    auto r = co_await (*c)->Read(b);
    auto w = co_await (*c)->Write(std::span(b).first(4));
    co_return r.ec.message() + " / " + w.ec.message();
  }());
  EXPECT_EQ(res, "unexpected status code: 407 / unexpected status code: 407") << server.Errors();
  std::this_thread::sleep_for(100ms);
  auto out = server.Output();
  auto nl = out.find('\n');
  auto line = out.substr(nl + 1);
  EXPECT_NE(line.find(":method=CONNECT :authority=192.0.2.1:443 "), std::string::npos) << line;
  EXPECT_NE(line.find("user-agent=" + tt::TCPUserAgent()), std::string::npos) << line;
  EXPECT_NE(line.find("proxy-authorization=Basic dXNlcjpwYXNz"), std::string::npos) << line;
  EXPECT_EQ(line.find(":path"), std::string::npos) << line;
  (*pool)->Close();
  io.poll();
}

// The engine with a trusttunnel proxy: curl through its mixed port reaches
// nginx over nghttpx and tinyproxy.
TEST_F(TrustTunnelPeer, EngineMixedPortThroughNghttpx) {
  if (!vt::HaveProgram("curl")) GTEST_SKIP() << "curl not installed";
  const uint16_t mixed = vt::FreePort();
  vt::TempDir home;
  WriteFile(home.File("config.yaml"), "log-level: warning\nmixed-port: " + std::to_string(mixed) +
                                          "\nproxies:\n  - {name: tt, type: trusttunnel, server: 127.0.0.1, port: " +
                                          std::to_string(front_) +
                                          ", username: user, password: pass, sni: tt.example, skip-cert-verify: true}\n"
                                          "rules:\n  - MATCH,tt\n");
  vt::Process engine({VELTRANE_ENGINE_BINARY, "-d", home.Path(), "-f", home.File("config.yaml")});
  ASSERT_TRUE(vt::WaitForPort(mixed, 20s)) << engine.Output() << engine.Errors();
  const std::string url = "http://127.0.0.1:" + std::to_string(origin_) + "/";
  std::string got;
  // The first request is tried again while the engine's route is not ready.
  for (int i = 0; i < 30 && got != kBody; i++) {
    auto r = vt::Run({"curl", "-sS", "--max-time", "10", "-x", "socks5h://127.0.0.1:" + std::to_string(mixed), url}, 20s);
    got = r.out + r.err;
    if (got != kBody) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got, kBody) << engine.Output() << engine.Errors();
  auto http = vt::Run({"curl", "-sS", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(mixed), url}, 20s);
  EXPECT_EQ(http.out, kBody) << http.err;
}


// A refused password: tinyproxy's answer through nghttpx (401) and a
// plain HTTP/2 server's 407. The engine says so once, naming the proxy and
// the destination, where the client used to get an empty reply and the
// log nothing.
TEST_F(TrustTunnelPeer, EngineNamesARefusedPassword) {
  if (!vt::HaveProgram("curl") || !vt::HaveProgram("python3")) GTEST_SKIP() << "curl or python3 not installed";
  vt::Process refusing({"/usr/bin/python3", REFUSING_SERVER_PY, cert_, key_, "407"});
  const uint16_t refusingPort = uint16_t(std::stoi(FirstLine(refusing)));
  struct Case {
    const char* name;
    uint16_t server;
    std::string status;
  } cases[] = {{"nghttpx and tinyproxy", front_, "401"}, {"an HTTP/2 server", refusingPort, "407"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t mixed = vt::FreePort();
    vt::TempDir home;
    WriteFile(home.File("config.yaml"), "log-level: debug\nmixed-port: " + std::to_string(mixed) +
                                            "\nproxies:\n  - {name: tt, type: trusttunnel, server: 127.0.0.1, port: " +
                                            std::to_string(c.server) +
                                            ", username: user, password: not-it, sni: tt.example, skip-cert-verify: true}\n"
                                            "rules:\n  - MATCH,tt\n");
    vt::Process engine({VELTRANE_ENGINE_BINARY, "-d", home.Path(), "-f", home.File("config.yaml")});
    ASSERT_TRUE(vt::WaitForPort(mixed, 20s)) << engine.Output() << engine.Errors();
    const std::string dst = "127.0.0.1:" + std::to_string(origin_);
    const std::string want = " --> " + dst + ": tt: reply failed authentication (unexpected status code: " + c.status +
                             "): check the proxy's password, key and cipher";
    // One warning per proxy every 5 s: a first attempt that failed another
    // way (a loaded front resetting the stream) holds the next one back.
    std::string logs, seen;
    for (int i = 0; i < 60 && (logs = engine.Output() + engine.Errors()).find(want) == std::string::npos; i++) {
      auto r = vt::Run({"curl", "-sS", "--max-time", "5", "-x", "socks5h://127.0.0.1:" + std::to_string(mixed),
                        "http://" + dst + "/"},
                       20s);
      EXPECT_NE(r.out, kBody);
      seen = r.err;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(logs.find(want), std::string::npos) << logs;
    // The client's connection ends as a failure, not as an empty answer.
    EXPECT_NE(seen.find("Connection reset by peer"), std::string::npos) << seen;
    EXPECT_EQ(logs.find("not-it"), std::string::npos) << "the password reached the log";
  }
}

}  // namespace
