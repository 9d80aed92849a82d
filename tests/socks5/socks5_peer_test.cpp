// The SOCKS5 handshakes against independent peers: curl as the client of a
// small server built on the codec, microsocks and dante as servers for the
// client side. Everything stays on 127.0.0.1.
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/component/auth/auth.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace veltrane::transport::socks5 {
namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;

const std::string kBody = "hello through socks\n";

// A static HTTP server with one file, /hello.txt.
class HttpServer {
 public:
  HttpServer() : port_(vt::FreePort()) {
    dir_.Write("hello.txt", kBody);
    proc_ = std::make_unique<vt::Process>(std::vector<std::string>{
        "python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1", "--directory", dir_.Path()});
    if (!vt::WaitForPort(port_)) throw std::runtime_error("http server did not start: " + proc_->Errors());
  }
  uint16_t Port() const { return port_; }

 private:
  vt::TempDir dir_;
  uint16_t port_;
  std::unique_ptr<vt::Process> proc_;
};

// A SOCKS5 server on the codec: handshake, dial, relay. Names resolve only
// as "localhost" (to 127.0.0.1), which keeps every dial on this machine.
class TestServer {
 public:
  explicit TestServer(auth::AuthenticatorPtr users) : users_(std::move(users)) {
    auto l = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!l) throw std::runtime_error(l.error().Message());
    lis_ = *l;
    runtime::Spawn(io_.get_executor(), Accept(this), "accept");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    asio::post(io_, [this] {
      lis_->Close();
      io_.stop();
    });
    thread_.join();
  }
  uint16_t Port() const { return lis_->Addr().Port(); }
  // The handshakes so far, once at least n have ended (or after 5 s).
  std::vector<ServerHandshakeResult> Results(size_t n) {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(mu_);
        if (results_.size() >= n) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  static asio::awaitable<void> Accept(TestServer* self) {
    for (;;) {
      auto c = co_await self->lis_->Accept();
      if (!c) co_return;
      runtime::Spawn(self->io_.get_executor(), Serve(self, *c), "serve");
    }
  }

  static asio::awaitable<void> Serve(TestServer* self, net::ConnPtr c) {
    auto r = co_await ServerHandshake(*c, self->users_.get());
    {
      std::lock_guard lock(self->mu_);
      self->results_.push_back(r);
    }
    if (r.err || r.command != CmdConnect) {
      c->Close();
      co_return;
    }
    auto dst = net::Address::ParseSocks(String(r.addr));
    netip::IPAddr ip = dst.IsFqdn() ? (dst.Host() == "localhost" ? netip::IPAddr::V4(127, 0, 0, 1) : netip::IPAddr())
                                    : dst.IP();
    if (!ip.IsValid()) {
      c->Close();
      co_return;
    }
    // Temporaries stay out of co_await expressions (GCC 12 destroys them wrongly).
    netip::AddrPort to{ip, dst.Port()};
    auto up = co_await net::DialTCP(c->GetExecutor(), to);
    if (!up) {
      c->Close();
      co_return;
    }
    co_await net::Relay(c, *up);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  auth::AuthenticatorPtr users_;
  std::shared_ptr<net::TcpListener> lis_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<ServerHandshakeResult> results_;
};

vt::RunResult Curl(uint16_t proxy, uint16_t http, const std::string& proxy_user = {}) {
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "10", "--socks5-hostname",
                                "127.0.0.1:" + std::to_string(proxy)};
  if (!proxy_user.empty()) {
    argv.push_back("--proxy-user");
    argv.push_back(proxy_user);
  }
  argv.push_back("http://localhost:" + std::to_string(http) + "/hello.txt");
  return vt::Run(argv);
}

TEST(Socks5Peer, CurlThroughOurServerWithoutAuth) {
  HttpServer http;
  TestServer server(nullptr);
  auto r = Curl(server.Port(), http.Port());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kBody);
  auto results = server.Results(1);
  ASSERT_EQ(results.size(), 1u);
  // curl leaves the name to the proxy.
  EXPECT_EQ(String(results[0].addr), "localhost:" + std::to_string(http.Port()));
  EXPECT_EQ(results[0].command, CmdConnect);
  EXPECT_EQ(results[0].user, "");
}

TEST(Socks5Peer, CurlThroughOurServerWithUserTable) {
  HttpServer http;
  TestServer server(auth::NewAuthenticator({{"alice", "wonder land"}}));

  auto ok = Curl(server.Port(), http.Port(), "alice:wonder land");
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, kBody);

  auto bad = Curl(server.Port(), http.Port(), "alice:wrong");
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(bad.out, "");
  // curl reports the status bytes it got back.
  EXPECT_NE(bad.err.find("(1 1)"), std::string::npos) << bad.err;

  // curl without credentials offers only "none", and is asked for a pair it does not have.
  auto none = Curl(server.Port(), http.Port());
  EXPECT_NE(none.status, 0);

  auto results = server.Results(3);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0].err) << results[0].err.Message();
  EXPECT_EQ(results[0].user, "alice");
  EXPECT_TRUE(results[1].err.Is(ErrAuthFailed)) << results[1].err.Message();
  EXPECT_EQ(results[1].user, "alice");
  EXPECT_TRUE(results[2].err) << "a client without a pair got through";
}

// Our client: connect through a SOCKS5 server and fetch /hello.txt.
struct Fetched {
  veltrane::Error err;
  Addr bound;
  std::string response;
};

asio::awaitable<Fetched> Fetch(uint16_t proxy, std::string dst, std::optional<Credentials> creds) {
  Fetched f;
  auto ex = co_await asio::this_coro::executor;
  netip::AddrPort at{netip::IPAddr::V4(127, 0, 0, 1), proxy};
  auto c = co_await net::DialTCP(ex, at);
  if (!c) {
    f.err = c.error();
    co_return f;
  }
  auto conn = *c;
  Addr to = ParseAddr(dst);
  auto bound = co_await ClientHandshake(*conn, to, CmdConnect, creds ? &*creds : nullptr);
  if (!bound) {
    f.err = bound.error();
    co_return f;
  }
  f.bound = *bound;
  std::string req = "GET /hello.txt HTTP/1.0\r\nHost: " + dst + "\r\n\r\n";
  auto w = co_await conn->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (w.ec) {
    f.err = w.ec;
    co_return f;
  }
  conn->SetReadDeadline(net::Clock::now() + 10s);
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = co_await conn->Read(b);
    f.response.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.ec) {
      if (!IsEOFCode(r.ec)) f.err = r.ec;
      break;
    }
  }
  conn->Close();
  co_return f;
}

bool EndsWithBody(const std::string& resp) {
  return resp.rfind("HTTP/1.0 200", 0) == 0 && resp.size() >= kBody.size() &&
         resp.compare(resp.size() - kBody.size(), kBody.size(), kBody) == 0;
}

class Peer {
 public:
  explicit Peer(std::vector<std::string> argv, uint16_t port) : proc_(std::move(argv)) {
    if (!vt::WaitForPort(port)) throw std::runtime_error("peer did not start: " + proc_.Errors());
  }
  std::string Errors() const { return proc_.Errors(); }

 private:
  vt::Process proc_;
};

TEST(Socks5Peer, ClientThroughMicrosocks) {
  if (!vt::HaveProgram("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  HttpServer http;
  const std::string hp = std::to_string(http.Port());
  asio::io_context io;
  {
    uint16_t port = vt::FreePort();
    Peer peer({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port);
    for (const std::string& dst : {"127.0.0.1:" + hp, "localhost:" + hp}) {
      auto f = vt::RunCo(io, Fetch(port, dst, std::nullopt));
      EXPECT_FALSE(f.err) << dst << ": " << f.err.Message();
      EXPECT_TRUE(EndsWithBody(f.response)) << dst << ": " << f.response;
    }
  }
  {
    uint16_t port = vt::FreePort();
    Peer peer({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "bob", "-P", "s3cret"}, port);
    auto ok = vt::RunCo(io, Fetch(port, "127.0.0.1:" + hp, Credentials{"bob", "s3cret"}));
    EXPECT_FALSE(ok.err) << ok.err.Message();
    EXPECT_TRUE(EndsWithBody(ok.response)) << ok.response;

    auto wrong = vt::RunCo(io, Fetch(port, "127.0.0.1:" + hp, Credentials{"bob", "guess"}));
    EXPECT_TRUE(wrong.err.Is(ErrRejectedUserPass)) << wrong.err.Message();

    auto none = vt::RunCo(io, Fetch(port, "127.0.0.1:" + hp, std::nullopt));
    EXPECT_TRUE(none.err.Is(ErrNeedAuth)) << none.err.Message();
  }
}

std::string CurrentUser() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

TEST(Socks5Peer, ClientThroughDante) {
  if (!vt::HaveProgram("danted")) GTEST_SKIP() << "dante-server is not installed";
  HttpServer http;
  const std::string hp = std::to_string(http.Port());
  uint16_t port = vt::FreePort();
  vt::TempDir dir;
  // Run as the current user: no privilege switch is needed on loopback.
  const std::string user = CurrentUser();
  dir.Write("danted.conf", "logoutput: stderr\n"
                           "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                           "external: 127.0.0.1\n"
                           "clientmethod: none\n"
                           "socksmethod: none\n"
                           "user.privileged: " + user + "\n"
                           "user.unprivileged: " + user + "\n"
                           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                           "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
  Peer peer({"danted", "-f", dir.File("danted.conf")}, port);
  asio::io_context io;
  for (const std::string& dst : {"127.0.0.1:" + hp, "localhost:" + hp}) {
    auto f = vt::RunCo(io, Fetch(port, dst, std::nullopt));
    EXPECT_FALSE(f.err) << dst << ": " << f.err.Message() << "\n" << peer.Errors();
    EXPECT_TRUE(EndsWithBody(f.response)) << dst << ": " << f.response;
    // Dante binds its outgoing side on the external address.
    EXPECT_EQ(f.bound.empty() ? -1 : f.bound[0], AtypIPv4) << String(f.bound);
  }
  // With credentials we offer user and password alone, which this server
  // does not take: it answers that no method is acceptable.
  auto f = vt::RunCo(io, Fetch(port, "127.0.0.1:" + hp, Credentials{"x", "y"}));
  EXPECT_TRUE(f.err.Is(ErrNeedAuth)) << f.err.Message();
}

}  // namespace
}  // namespace veltrane::transport::socks5
