// The HTTP proxy listener: message reading, header clean-up, and the exact
// answers on a loopback listener with a test tunnel and a small origin.
#include "core/listener/http/server.h"

#include "core/common/runtime/runtime.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::listener::http {
namespace {

namespace vt = veltrane::testing;
using namespace std::chrono_literals;

TEST(HTTPMessage, ParseRequestHead) {
  struct Case {
    std::string head;
    bool ok;
    std::string scheme = {}, host = {}, path = {};
  };
  std::vector<Case> cases = {
      {"GET http://a.example:8080/x?y=1 HTTP/1.1\r\nHost: a.example:8080\r\n\r\n", true, "http", "a.example:8080",
       "/x?y=1"},
      {"GET HTTP://A.example HTTP/1.0\r\n\r\n", true, "http", "A.example", "/"},
      {"GET /only/path HTTP/1.1\r\nHost: h\r\n\r\n", true, "", "h", "/only/path"},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", true, "", "example.com:443", ""},
      {"\r\nGET / HTTP/1.1\r\n\r\n", true, "", "", "/"},
      {"GET / HTTP/2.0\r\n\r\n", false},
      {"GET / FOO\r\n\r\n", false},
      {"G(T / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n folded\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto r = ParseRequestHead(c.head);
    ASSERT_EQ(r.ok(), c.ok) << (r ? "" : r.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(r->Url.Scheme, c.scheme);
    EXPECT_EQ(r->Host, c.host);
    EXPECT_EQ(r->Url.Path, c.path);
  }
}

Request Req(std::string head) {
  auto r = ParseRequestHead(head);
  if (!r) throw std::runtime_error(r.error().Message());
  return *r;
}

TEST(HTTPMessage, HopByHopHeaders) {
  auto r = Req("GET http://h/ HTTP/1.1\r\nConnection: close, X-Drop\r\nX-Drop: 1\r\nX-Keep: 2\r\nKeep-Alive: 5\r\n"
               "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic eA==\r\nTE: trailers\r\nUpgrade: x\r\n\r\n");
  removeHopByHopHeaders(r.Headers);
  EXPECT_FALSE(r.Headers.Has("X-Drop"));
  EXPECT_FALSE(r.Headers.Has("Connection"));
  EXPECT_FALSE(r.Headers.Has("Proxy-Connection"));
  EXPECT_FALSE(r.Headers.Has("Proxy-Authorization"));
  EXPECT_FALSE(r.Headers.Has("TE"));
  EXPECT_FALSE(r.Headers.Has("Upgrade"));
  EXPECT_TRUE(r.Headers.Has("X-Keep"));
  // Keep-Alive goes only when Connection names it.
  EXPECT_TRUE(r.Headers.Has("Keep-Alive"));
}

TEST(HTTPMessage, ExtraHostPort) {
  struct Case {
    std::string url, host;
  };
  for (const auto& c : std::vector<Case>{{"http://example.com:80/", "example.com"},
                                         {"http://[::1]:80/", "[::1]"},
                                         {"http://1.2.3.4:80/", "1.2.3.4"},
                                         {"http://example.com:8080/", "example.com:8080"},
                                         {"http://example.com/", "example.com"}}) {
    auto r = Req("GET " + c.url + " HTTP/1.1\r\n\r\n");
    removeExtraHTTPHostPort(r);
    EXPECT_EQ(r.Host, c.host) << c.url;
    EXPECT_EQ(r.Url.Host, c.host) << c.url;
  }
}

TEST(HTTPMessage, UpgradeAndBasicAuth) {
  EXPECT_TRUE(isUpgradeRequest(Req("GET / HTTP/1.1\r\nConnection: keep-alive, upgrade\r\n\r\n")));
  EXPECT_FALSE(isUpgradeRequest(Req("GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n")));
  auto cred = parseBasicProxyAuthorization(Req("GET / HTTP/1.1\r\nProxy-Authorization: bAsIc Ym9iOnB3\r\n\r\n"));
  ASSERT_TRUE(cred);
  auto up = decodeBasicProxyAuthorization(*cred);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->first, "bob");
  EXPECT_EQ(up->second, "pw");
  EXPECT_EQ(decodeBasicProxyAuthorization("Ym9i").error().Message(), "invalid login");  // "bob"
  EXPECT_FALSE(decodeBasicProxyAuthorization("Ym9iOnB3"
                                             "!"));
  EXPECT_FALSE(parseBasicProxyAuthorization(Req("GET / HTTP/1.1\r\nProxy-Authorization: Basic\r\n\r\n")));
}

// An origin that answers every request on a connection with "ok" and the
// request line it saw, keeping the connection open.
class Origin {
 public:
  Origin() : workers_(1) {
    workers_.Start();
    lis_ = *net::TcpListener::Listen(workers_.At(0), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    runtime::Spawn(workers_.At(0), Accept(lis_), "origin");
  }
  ~Origin() {
    lis_->Close();
    workers_.Stop();
    workers_.Join();
  }
  uint16_t Port() const { return lis_->Addr().Port(); }

 private:
  static asio::awaitable<void> Serve(net::ConnPtr c) {
    auto bc = net::NewBufferedConn(c);
    for (;;) {
      auto r = co_await ReadRequest(*bc);
      if (!r) break;
      std::string body = r->Method + " " + r->RequestURI + " host=" + r->Host;
      std::string resp = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
      auto w = co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
      if (w.ec) break;
    }
    c->Close();
  }
  static asio::awaitable<void> Accept(std::shared_ptr<net::TcpListener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn((*c)->GetExecutor(), Serve(*c), "origin conn");
    }
  }
  runtime::Workers workers_;
  std::shared_ptr<net::TcpListener> lis_;
};

// A raw client: sends text, then reads until the reply holds `until` (or
// the connection ends).
struct Raw {
  std::shared_ptr<net::TcpConn> c;
  std::shared_ptr<net::BufferedConn> b;
};

asio::awaitable<Raw> Open(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto c = co_await net::DialTCP(ex, to);
  if (!c) throw std::runtime_error(c.error().Message());
  co_return Raw{*c, net::NewBufferedConn(*c)};
}

asio::awaitable<std::string> Send(Raw raw, std::string text, size_t want) {
  co_await raw.c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::string got;
  raw.c->SetReadDeadline(net::Clock::now() + 10s);
  std::array<uint8_t, 4096> buf{};
  while (got.size() < want) {
    auto r = co_await raw.b->Read(buf);
    if (r.ec) break;
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
  }
  raw.c->SetReadDeadline({});
  co_return got;
}

// The whole response to one request: the head, and a body of Content-Length.
asio::awaitable<std::string> Exchange(Raw raw, std::string text) {
  co_await raw.c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  raw.c->SetReadDeadline(net::Clock::now() + 10s);
  auto resp = co_await ReadResponse(*raw.b, "GET");
  raw.c->SetReadDeadline({});
  if (!resp) co_return "error: " + resp.error().Message();
  std::string out = WriteResponseHead(*resp);
  if (resp->Body.kind == Framing::Kind::kLength) {
    std::string body(resp->Body.length, '\0');
    co_await net::ReadFull(*raw.b, std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size()));
    out += body;
  }
  co_return out;
}

class HTTPListenerTest : public ::testing::Test {
 protected:
  HTTPListenerTest() : workers_(1) { workers_.Start(); }
  ~HTTPListenerTest() override {
    if (l_) l_->Close();
    workers_.Stop();
    workers_.Join();
  }
  uint16_t Start(auth::AuthenticatorPtr users) {
    AuthServer cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.AuthStore = NewAuthStore(std::move(users));
    auto l = Listener::NewWithConfig(workers_.At(0), nullptr, cfg, tunnel_, {adapter::inbound::WithInName("h")});
    if (!l) throw std::runtime_error(l.error().Message());
    l_ = *l;
    return net::Address::ParseSocks(l_->Address()).Port();
  }
  runtime::Workers workers_;
  Origin origin_;
  std::shared_ptr<testutil::DirectTunnel> tunnel_ = std::make_shared<testutil::DirectTunnel>();
  std::shared_ptr<Listener> l_;
  asio::io_context io_;
};

TEST_F(HTTPListenerTest, ConnectAnswerIsExact) {
  const uint16_t port = Start(nullptr);
  for (std::string v : {"1.1", "1.0"}) {
    auto raw = vt::RunCo(io_, Open(port));
    const std::string line = "HTTP/" + v + " 200 Connection established\r\n\r\n";
    auto got = vt::RunCo(io_, Send(raw, "CONNECT 127.0.0.1:" + std::to_string(origin_.Port()) + " HTTP/" + v +
                                            "\r\n\r\n",
                                   line.size()));
    EXPECT_EQ(got, line);
    // Then the bytes are the origin's.
    auto resp = vt::RunCo(io_, Exchange(raw, "GET /tunnelled HTTP/1.1\r\nHost: o\r\n\r\n"));
    EXPECT_NE(resp.find("GET /tunnelled host=o"), std::string::npos) << resp;
    raw.c->Close();
  }
  auto md = tunnel_->TCP(2);
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(md[0].Type, constant::Type::kHTTPS);
  EXPECT_EQ(md[0].InName, "h");
}

TEST_F(HTTPListenerTest, AuthenticationAnswers) {
  const uint16_t port = Start(auth::NewAuthenticator({{"bob", "pw"}}));
  const std::string target = "http://127.0.0.1:" + std::to_string(origin_.Port()) + "/a";
  auto raw = vt::RunCo(io_, Open(port));
  auto noCred = vt::RunCo(io_, Exchange(raw, "GET " + target + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n"));
  EXPECT_EQ(noCred.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << noCred;
  EXPECT_NE(noCred.find("Proxy-Authenticate: Basic\r\n"), std::string::npos) << noCred;
  // "bob" alone has no colon.
  auto bad = vt::RunCo(io_, Exchange(raw, "GET " + target + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
                                          "Proxy-Authorization: Basic Ym9i\r\n\r\n"));
  EXPECT_EQ(bad.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << bad;
  // The scheme in lower case is accepted; then the connection is trusted.
  auto ok = vt::RunCo(io_, Exchange(raw, "GET " + target + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
                                         "Proxy-Authorization: basic Ym9iOnB3\r\n\r\n"));
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("Keep-Alive: timeout=4\r\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("GET /a host=127.0.0.1:"), std::string::npos) << ok;
  auto again = vt::RunCo(io_, Exchange(raw, "GET " + target + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n"));
  EXPECT_EQ(again.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << again;
  raw.c->Close();
}

TEST_F(HTTPListenerTest, TrustedConnectionKeepsTheVerifiedUser) {
  const uint16_t port = Start(auth::NewAuthenticator({{"bob", "pw"}, {"eve", "secret"}}));
  Origin second;
  auto raw = vt::RunCo(io_, Open(port));
  auto ok = vt::RunCo(io_, Exchange(raw, "GET http://127.0.0.1:" + std::to_string(origin_.Port()) +
                                         "/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
                                         "Proxy-Authorization: Basic Ym9iOnB3\r\n\r\n"));
  ASSERT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  // Claims eve with a wrong password: the trusted connection passes it on,
  // but as bob. ("eve:guess")
  auto claim = vt::RunCo(io_, Exchange(raw, "GET http://127.0.0.1:" + std::to_string(second.Port()) +
                                            "/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
                                            "Proxy-Authorization: Basic ZXZlOmd1ZXNz\r\n\r\n"));
  ASSERT_EQ(claim.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << claim;
  auto md = tunnel_->TCP(2);
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(md[0].InUser, "bob");
  EXPECT_EQ(md[1].InUser, "bob");
  EXPECT_EQ(md[1].DstPort, second.Port());
  raw.c->Close();
}

TEST_F(HTTPListenerTest, OriginFormAndPersistence) {
  const uint16_t port = Start(nullptr);
  auto raw = vt::RunCo(io_, Open(port));
  auto r400 = vt::RunCo(io_, Exchange(raw, "GET /path HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Proxy-Connection: keep-alive\r\n\r\n"));
  EXPECT_EQ(r400.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << r400;
  // Without Proxy-Connection: keep-alive every response closes.
  auto once = vt::RunCo(io_, Exchange(raw, "GET http://127.0.0.1:" + std::to_string(origin_.Port()) +
                                           "/x HTTP/1.1\r\nConnection: close, X-Secret\r\nX-Secret: 1\r\n\r\n"));
  EXPECT_EQ(once.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << once;
  EXPECT_NE(once.find("Connection: close\r\n"), std::string::npos) << once;
  auto after = vt::RunCo(io_, Send(raw, "GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", 1));
  EXPECT_EQ(after, "");
  raw.c->Close();
  auto md = tunnel_->TCP(1);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Type, constant::Type::kHTTP);
}

}  // namespace
}  // namespace veltrane::listener::http
