#include "core/transport/sudoku/obfs/httpmask/client.h"

#include "core/common/net/tcp.h"
#include "core/testing/async.h"
#include "core/transport/sudoku/obfs/httpmask/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace veltrane::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;

TEST(SudokuTunnelClient, DialTargets) {
  struct Case {
    std::string addr;
    bool tls;
    std::string override_;
    std::string urlHost, dialAddr, serverName, headerHost;
  };
  const Case cases[] = {
      {"s.example:8443", false, "c.example", "c.example:8443", "s.example:8443", "c.example", "c.example:8443"},
      {"s.example:8443", true, "c.example:443", "c.example:443", "s.example:443", "c.example", "c.example"},
      {"[::1]:80", false, "", "[::1]:80", "[::1]:80", "::1", "[::1]"},
      {"1.2.3.4:80", false, "", "1.2.3.4:80", "1.2.3.4:80", "1.2.3.4", "1.2.3.4"},
  };
  for (const auto& c : cases) {
    auto t = NormalizeHTTPDialTarget(c.addr, c.tls, c.override_);
    ASSERT_TRUE(t) << c.addr << ": " << t.error().Message();
    EXPECT_EQ(t->urlHost, c.urlHost) << c.addr;
    EXPECT_EQ(t->dialAddr, c.dialAddr) << c.addr;
    EXPECT_EQ(t->serverName, c.serverName) << c.addr;
    EXPECT_EQ(t->headerHost, c.headerHost) << c.addr;
    EXPECT_EQ(t->scheme, c.tls ? "https" : "http");
  }
  auto bad = NormalizeHTTPDialTarget("no-port", false, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid server address \"no-port\": ")) << bad.error().Message();
}

TEST(SudokuTunnelClient, AuthorizeReplies) {
  struct Case {
    std::string body, token, err;
    std::vector<uint8_t> early;
  };
  const Case cases[] = {
      {"token=abc_-9\ncap=upload-seq", "abc_-9", "", {}},
      {"  token=abc rest\r\ncap=upload-seq\r\n", "abc", "", {}},
      {"token=abc\ned=-_8B\ncap=upload-seq", "abc", "", {0xfb, 0xff, 0x01}},
      {"token=abc", "", "server does not support HTTPMask v0.5 upload sequencing", {}},
      {"token=abc\ncap=other", "", "server does not support HTTPMask v0.5 upload sequencing", {}},
      {"token= abc\ncap=upload-seq", "", "empty token", {}},
      {"cap=upload-seq", "", "missing token", {}},
  };
  for (const auto& c : cases) {
    auto r = ParseAuthorizeResponse(c.body);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.body << ": " << r.error().Message();
    EXPECT_EQ(r->token, c.token);
    EXPECT_EQ(r->earlyPayload, c.early);
  }
  auto badEd = ParseAuthorizeResponse("token=abc\ned=*!\ncap=upload-seq");
  ASSERT_FALSE(badEd);
  EXPECT_TRUE(badEd.error().Message().starts_with("decode early authorize payload failed: "));
  EXPECT_EQ(UploadQuery("token=abc", 7), "seq=7&token=abc");
}

TEST(SudokuTunnelClient, PollLines) {
  EXPECT_EQ(*DecodePollLine("aGk="), (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(*DecodePollLine("aGk=\r"), (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_TRUE(DecodePollLine("")->empty());
  EXPECT_TRUE(DecodePollLine("\r")->empty());
  for (std::string_view bad : {"aGk", "a*k=", "aG\rk=", "aG\nk="}) EXPECT_FALSE(DecodePollLine(bad)) << bad;
}

TEST(SudokuTunnelClient, RetryableErrors) {
  EXPECT_EQ(HTTPStatusError(502, "502 Bad Gateway").Message(), "bad status: 502 Bad Gateway");
  EXPECT_EQ(HTTPStatusError(502, "").Message(), "bad status");
  for (int code : {408, 429, 500, 503}) EXPECT_TRUE(IsRetryableTunnelError(HTTPStatusError(code, "x"))) << code;
  for (int code : {404, 409}) EXPECT_FALSE(IsRetryableTunnelError(HTTPStatusError(code, "x"))) << code;
  EXPECT_TRUE(IsRetryableTunnelError(Error::Wrap("Post \"http://h/\"",
                                                 Error(std::make_error_code(std::errc::connection_reset)))));
  EXPECT_TRUE(IsRetryableTunnelError(Error(NetErrc::unexpected_eof)));
  EXPECT_TRUE(IsRetryableTunnelError(Error::New("http: Server Closed Idle Connection")));
  EXPECT_FALSE(IsRetryableTunnelError(Error::Wrap("Get", ErrCanceled)));
  EXPECT_FALSE(IsRetryableTunnelError(ErrDeadlineExceeded));
  EXPECT_FALSE(IsRetryableTunnelError(Error{}));
  EXPECT_FALSE(IsTunnelDialError(Error(NetErrc::eof)));
}

// A tunnel server on loopback on its own worker thread; tunnel connections
// echo what they read and end their sending side at the end of it.
class EchoTunnel {
 public:
  explicit EchoTunnel(std::string mode, std::string root = "") {
    TunnelServerOptions o;
    o.mode = std::move(mode);
    o.pathRoot = std::move(root);
    o.pullReadTimeout = 300ms;
    srv_ = TunnelServer::New(std::move(o));
    auto lis = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    EXPECT_TRUE(lis);
    lis_ = *lis;
    asio::co_spawn(io_, accept(lis_, srv_), asio::detached);
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  ~EchoTunnel() {
    asio::post(io_, [l = lis_] { l->Close(); });
    io_.stop();
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(lis_->Addr().Port()); }
  TunnelServer& Server() { return *srv_; }

 private:
  static asio::awaitable<void> accept(std::shared_ptr<net::TcpListener> lis, std::shared_ptr<TunnelServer> srv) {
    for (;;) {
      auto c = co_await lis->Accept();
      if (!c) co_return;
      asio::co_spawn((*c)->GetExecutor(), serve(*c, srv), asio::detached);
    }
  }
  static asio::awaitable<void> serve(net::ConnPtr c, std::shared_ptr<TunnelServer> srv) {
    auto r = co_await srv->HandleConn(c);
    if (r.outcome != IntakeOutcome::kTunnel) {
      if (r.conn) r.conn->Close();
      co_return;
    }
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto rr = co_await r.conn->Read(b);
      if (rr.n > 0) {
        auto w = co_await r.conn->Write(std::span<const uint8_t>(b.data(), rr.n));
        if (w.ec) break;
      }
      if (rr.ec) break;
    }
    r.conn->CloseWrite();
  }

  asio::io_context io_;
  std::shared_ptr<TunnelServer> srv_;
  std::shared_ptr<net::TcpListener> lis_;
  std::thread thread_;
};

TunnelDialFunc LoopbackDial() {
  return [](Context::Ptr, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    auto colon = address.rfind(':');
    auto ip = netip::IPAddr::Parse(address.substr(0, colon));
    if (!ip) co_return Error::New("bad address " + address);
    netip::AddrPort to{*ip, static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))};
    auto c = co_await net::DialTCP(ex, to);
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  };
}

TunnelDialOptions Options(std::string mode, std::string root = "") {
  TunnelDialOptions o;
  o.Mode = std::move(mode);
  o.PathRoot = std::move(root);
  o.DialContext = LoopbackDial();
  return o;
}

struct EchoResult {
  Error dial;
  std::string echoed;
  std::error_code end;
};

// Writes payload in writes of the given sizes, half-closes, and reads the
// echo to its end.
asio::awaitable<EchoResult> EchoThrough(std::shared_ptr<TunnelClient> client, std::string address,
                                        TunnelDialOptions o, std::string payload, std::vector<size_t> writes) {
  EchoResult out;
  auto ctx = Context::Background();
  Result<net::ConnPtr> c = Error::New("unset");
  if (client) {
    c = co_await client->DialTunnel(ctx, o);
  } else {
    c = co_await DialTunnel(ctx, address, o);
  }
  if (!c) {
    out.dial = c.error();
    co_return out;
  }
  net::ConnPtr conn = *c;
  size_t off = 0;
  for (size_t i = 0; off < payload.size(); i++) {
    size_t n = std::min(writes[i % writes.size()], payload.size() - off);
    auto w = co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()) + off, n));
    if (w.ec) {
      out.end = w.ec;
      co_return out;
    }
    off += n;
  }
  EXPECT_TRUE(conn->CanCloseWrite());
  conn->CloseWrite();
  std::vector<uint8_t> b(50000);
  for (;;) {
    auto r = co_await conn->Read(b);
    out.echoed.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.ec) {
      out.end = r.ec;
      break;
    }
  }
  Error ready = co_await WaitTunnelReady(conn, ctx);
  EXPECT_FALSE(ready) << ready.Message();
  conn->Close();
  co_return out;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Both directions move every byte, the server's half-close reaches the
// reader as the end of the stream, and the session ends with the close.
TEST(SudokuTunnelClient, EchoThroughOurServer) {
  struct Case {
    std::string serverMode, clientMode;
    bool shared;
    size_t size;
    std::vector<size_t> writes;
  };
  const Case cases[] = {
      {"stream", "stream", false, 300000, {300000}},  // one write above an upload's limit
      {"auto", "stream", true, 200000, {10, 5000, 70000}},
      {"auto", "poll", false, 70000, {70000}},  // 65536 + 4464
      {"poll", "poll", true, 100000, {40000, 3}},
      {"auto", "auto", true, 50000, {1000}},
      {"poll", "auto", false, 50000, {20000}},  // stream refused: falls back to poll
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverMode + " / " + c.clientMode + (c.shared ? " shared" : " one-off"));
    EchoTunnel srv(c.serverMode, "root");
    std::shared_ptr<TunnelClient> client;
    if (c.shared) {
      auto tc = TunnelClient::New(srv.Address(), false, "", LoopbackDial(), nullptr);
      ASSERT_TRUE(tc) << tc.error().Message();
      client = *tc;
    }
    std::string payload = Pattern(c.size);
    auto r = testing::RunCo(io, EchoThrough(client, srv.Address(), Options(c.clientMode, "root"), payload, c.writes));
    ASSERT_FALSE(r.dial) << r.dial.Message();
    EXPECT_EQ(r.end, make_error_code(NetErrc::eof)) << r.end.message();
    EXPECT_EQ(r.echoed.size(), payload.size());
    EXPECT_TRUE(r.echoed == payload);
    const std::function<bool()> gone = [&srv] { return srv.Server().Sessions() == 0; };
    EXPECT_TRUE(testing::RunCo(io, testing::Eventually(gone))) << "session left on the server";
    if (client) client->Close();
  }
}

TEST(SudokuTunnelClient, DialFailures) {
  asio::io_context io;
  EchoTunnel streamOnly("stream");
  auto poll = testing::RunCo(io, EchoThrough(nullptr, streamOnly.Address(), Options("poll"), "x", {1}));
  EXPECT_EQ(poll.dial.Message(), "poll authorize bad status: 404 Not Found (not found)");

  EchoTunnel wsOnly("ws");
  auto both = testing::RunCo(io, EchoThrough(nullptr, wsOnly.Address(), Options("auto"), "x", {1}));
  EXPECT_EQ(both.dial.Message(),
            "auto tunnel failed: stream: stream authorize bad status: 404 Not Found (not found); "
            "poll: poll authorize bad status: 404 Not Found (not found)");

  auto tc = TunnelClient::New(wsOnly.Address(), false, "", LoopbackDial(), nullptr);
  ASSERT_TRUE(tc);
  auto ws = testing::RunCo(io, EchoThrough(*tc, "", Options("ws"), "x", {1}));
  EXPECT_EQ(ws.dial.Message(), "ws mode does not support TunnelClient reuse");
  auto legacy = testing::RunCo(io, EchoThrough(*tc, "", Options("other"), "x", {1}));
  EXPECT_EQ(legacy.dial.Message(), "legacy mode does not use http tunnel");

  // Nothing listens: the dial error comes through the authorize request.
  auto closedAddr = wsOnly.Address();
  TunnelDialOptions o = Options("stream");
  o.DialContext = [](Context::Ptr, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
    co_return Error(std::make_error_code(std::errc::connection_refused));
  };
  auto refused = testing::RunCo(io, EchoThrough(nullptr, closedAddr, o, "x", {1}));
  EXPECT_TRUE(refused.dial.Message().starts_with("dial tcp ")) << refused.dial.Message();
  EXPECT_TRUE(IsTunnelDialError(refused.dial));
}

TEST(SudokuTunnelClient, ProxyFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string name, scheme, urlHost;
    Env env;
    std::string address, auth, err;
  };
  const Case cases[] = {
      {"http", "http", "t.example:80", {{"HTTP_PROXY", "p.example:3128"}}, "p.example:3128", "", ""},
      {"lower case, default port", "http", "t.example:80", {{"http_proxy", "http://p.example"}}, "p.example:80", "", ""},
      {"https takes its own", "https", "t.example:443", {{"HTTP_PROXY", "p.example:1"}}, "", "", ""},
      {"https", "https", "t.example:443", {{"HTTPS_PROXY", "http://u:p%40ss@[::2]:8080"}}, "[::2]:8080",
       "Basic dTpwQHNz", ""},
      {"CGI ignores HTTP_PROXY", "http", "t.example:80", {{"HTTP_PROXY", "p:1"}, {"REQUEST_METHOD", "GET"}}, "", "", ""},
      {"loopback", "http", "127.0.0.9:80", {{"HTTP_PROXY", "p:1"}}, "", "", ""},
      {"localhost", "http", "LocalHost:80", {{"HTTP_PROXY", "p:1"}}, "", "", ""},
      {"no_proxy *", "http", "t.example:80", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "", "", ""},
      {"no_proxy domain", "http", "a.t.example:80", {{"HTTP_PROXY", "p:1"}, {"no_proxy", "x, T.example"}}, "", "", ""},
      {"no_proxy domain itself", "http", "t.example:80", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "t.example"}}, "", "", ""},
      {"no_proxy suffix is not a label", "http", "at.example:80", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "t.example"}},
       "p:1", "", ""},
      {"no_proxy dot: subdomains only", "http", "t.example:80", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ".t.example"}},
       "p:1", "", ""},
      {"no_proxy port", "http", "t.example:80", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "t.example:81"}}, "p:1", "", ""},
      {"no_proxy cidr", "http", "10.1.2.3:80", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "", "", ""},
      {"no_proxy ip", "http", "10.1.2.3:80", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.1.2.4,10.1.2.3"}}, "", "", ""},
      {"socks", "http", "t.example:80", {{"HTTP_PROXY", "socks5://p:1"}}, "", "",
       "httpmask: proxy scheme \"socks5\" is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Env env = c.env;
    EnvLookup look = [&env](std::string_view n) -> std::string {
      auto it = env.find(std::string(n));
      return it == env.end() ? "" : it->second;
    };
    auto r = TunnelProxyFor(c.scheme, c.urlHost, look);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    if (c.address.empty()) {
      EXPECT_FALSE(r->has_value()) << (*r)->address;
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->address, c.address);
    EXPECT_EQ((*r)->authorization, c.auth);
  }
}

TEST(SudokuTunnelClient, ProxyConnectAnswers) {
  EXPECT_FALSE(ProxyConnectStatus("HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n", "t:1"));
  EXPECT_FALSE(ProxyConnectStatus("HTTP/1.0 200\r\n\r\n", "t:1"));
  EXPECT_EQ(ProxyConnectStatus("HTTP/1.1 403 Forbidden\r\n\r\n", "t:1").Message(), "proxy CONNECT to t:1: 403 Forbidden");
  EXPECT_EQ(ProxyConnectStatus("HTTP/1.1 2000 x\r\n\r\n", "t:1").Message(), "proxy CONNECT to t:1: 2000 x");
  EXPECT_EQ(ProxyConnectStatus("SSH-2.0-x\r\n\r\n", "t:1").Message(), "proxy CONNECT to t:1: SSH-2.0-x");
  EXPECT_TRUE(ProxyConnectStatus("", "t:1"));
}

// A CONNECT proxy on loopback: it keeps each request head and connects
// every tunnel to one address.
class ConnectProxy {
 public:
  ConnectProxy(asio::io_context& io, uint16_t to, std::string status) : to_(to), status_(std::move(status)) {
    lis_ = *net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    asio::co_spawn(io, accept(), asio::detached);
  }
  ~ConnectProxy() { lis_->Close(); }
  uint16_t Port() const { return lis_->Addr().Port(); }
  std::vector<std::string> heads;

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto c = co_await lis_->Accept();
      if (!c) co_return;
      asio::co_spawn((*c)->GetExecutor(), serve(*c), asio::detached);
    }
  }
  static asio::awaitable<void> pump(net::ConnPtr from, net::ConnPtr to) {
    std::vector<uint8_t> b(16384);
    for (;;) {
      auto r = co_await from->Read(b);
      if (r.n) {
        auto w = co_await to->Write(std::span<const uint8_t>(b.data(), r.n));
        if (w.ec) break;
      }
      if (r.ec) break;
    }
    to->Close();
    from->Close();
  }
  asio::awaitable<void> serve(net::ConnPtr c) {
    std::string head;
    std::vector<uint8_t> b(1);
    while (!head.ends_with("\r\n\r\n")) {
      auto r = co_await c->Read(b);
      if (r.ec) co_return;
      head.push_back(static_cast<char>(b[0]));
    }
    heads.push_back(head);
    auto ex = co_await asio::this_coro::executor;
    netip::AddrPort target{netip::IPAddr::V4(127, 0, 0, 1), to_};
    auto up = co_await net::DialTCP(ex, target);
    if (!up) co_return;
    std::string answer = "HTTP/1.1 " + status_ + "\r\n\r\n";
    (void)co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    if (!status_.starts_with("200")) {
      c->Close();
      co_return;
    }
    net::ConnPtr u = *up;
    asio::co_spawn(ex, pump(c, u), asio::detached);
    co_await pump(u, c);
  }
  std::shared_ptr<net::TcpListener> lis_;
  uint16_t to_;
  std::string status_;
};

// The environment's proxy carries the tunnel: every connection is a
// CONNECT to the URL host with the proxy's credentials; a refusal fails
// the dial with the proxy's status.
TEST(SudokuTunnelClient, ThroughTheEnvironmentsProxy) {
  asio::io_context io;
  EchoTunnel srv("stream");
  const uint16_t port = static_cast<uint16_t>(std::stoi(srv.Address().substr(srv.Address().rfind(':') + 1)));
  const std::string urlHost = "tunnel.example:" + std::to_string(port);
  // Both live as long as the loop: their tasks refer to them.
  ConnectProxy proxy(io, port, "200 Connection established");
  ConnectProxy refusing(io, port, "407 Proxy Authentication Required");
  {
    setenv("HTTP_PROXY", ("http://tun:nel@127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    TunnelDialOptions o = Options("stream");
    o.HostOverride = "tunnel.example";
    auto r = testing::RunCo(io, EchoThrough(nullptr, srv.Address(), o, Pattern(5000), {5000}));
    unsetenv("HTTP_PROXY");
    ASSERT_FALSE(r.dial) << r.dial.Message();
    EXPECT_EQ(r.echoed, Pattern(5000));
    ASSERT_FALSE(proxy.heads.empty());
    for (const auto& h : proxy.heads)
      EXPECT_EQ(h, "CONNECT " + urlHost + " HTTP/1.1\r\nHost: " + urlHost +
                       "\r\nProxy-Authorization: Basic dHVuOm5lbA==\r\n\r\n");
  }
  setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(refusing.Port())).c_str(), 1);
  TunnelDialOptions o = Options("stream");
  o.HostOverride = "tunnel.example";
  auto r = testing::RunCo(io, EchoThrough(nullptr, srv.Address(), o, "x", {1}));
  unsetenv("HTTP_PROXY");
  EXPECT_EQ(r.dial.Message(), "proxyconnect tcp: proxy CONNECT to " + urlHost + ": 407 Proxy Authentication Required");
  EXPECT_TRUE(IsTunnelDialError(r.dial));
}

// An upgrade runs on the finished tunnel; its failure fails the dial and
// ends the session.
TEST(SudokuTunnelClient, UpgradeFailureEndsTheSession) {
  asio::io_context io;
  EchoTunnel srv("stream");
  TunnelDialOptions o = Options("stream");
  o.Upgrade = [](net::ConnPtr) -> asio::awaitable<Result<net::ConnPtr>> { co_return Error::New("handshake refused"); };
  auto r = testing::RunCo(io, EchoThrough(nullptr, srv.Address(), o, "x", {1}));
  EXPECT_EQ(r.dial.Message(), "handshake refused");
  const std::function<bool()> gone = [&srv] { return srv.Server().Sessions() == 0; };
  EXPECT_TRUE(testing::RunCo(io, testing::Eventually(gone)));
}


// A clock that moves only when the test says so; waits register until the
// time they wait for has come.
class ManualClock final : public TunnelClock {
 public:
  net::TimePoint Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  asio::awaitable<void> WaitUntil(std::shared_ptr<runtime::Waker> w, net::TimePoint t) override {
    {
      std::lock_guard lk(mu_);
      if (t <= now_) co_return;
      waits_.push_back({t, w});
    }
    auto e = co_await w->Wait();
    (void)e;
    std::lock_guard lk(mu_);
    std::erase_if(waits_, [&w](const Entry& x) { return x.w == w; });
  }
  // The waits under way, as the time left to each.
  std::vector<std::chrono::milliseconds> Pending() const {
    std::lock_guard lk(mu_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& x : waits_) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(x.t - now_));
    return out;
  }
  bool HasPending(std::chrono::milliseconds d) const {
    auto p = Pending();
    return std::find(p.begin(), p.end(), d) != p.end();
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
    for (const auto& x : waits_)
      if (x.t <= now_) x.w->Wake();
  }

 private:
  struct Entry {
    net::TimePoint t;
    std::shared_ptr<runtime::Waker> w;
  };
  mutable std::mutex mu_;
  net::TimePoint now_ = net::TimePoint{} + std::chrono::hours(1);
  std::vector<Entry> waits_;
};

// A response body of fixed bytes, then the end (with a trailer), or no end
// until the request's context ends (a long pull).
class ScriptBody final : public httpclient::Body {
 public:
  ScriptBody(std::string data, httputils::HeaderMap trailer, Context::Ptr holdUntil)
      : data_(std::move(data)), trailer_(std::move(trailer)), hold_(std::move(holdUntil)) {}
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (off_ < data_.size()) {
      size_t n = std::min(b.size(), data_.size() - off_);
      std::memcpy(b.data(), data_.data() + off_, n);
      off_ += n;
      co_return net::IoResult{n, {}};
    }
    if (hold_) {
      co_await hold_->Wait();
      co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    }
    ended_ = true;
    co_return net::IoResult{0, make_error_code(NetErrc::eof)};
  }
  void Close() override {}
  httputils::HeaderMap Trailer() const override { return ended_ ? trailer_ : httputils::HeaderMap{}; }

 private:
  std::string data_;
  size_t off_ = 0;
  httputils::HeaderMap trailer_;
  Context::Ptr hold_;
  bool ended_ = false;
};

// The scripted HTTP peer: every request is recorded and answered by the
// script for its kind ("session", "pull", "upload", "control").
class ScriptedHTTP final : public httpclient::RoundTripper {
 public:
  struct Seen {
    std::string kind, method, query;
    std::vector<uint8_t> body;
  };
  struct Reply {
    int status = 200;
    std::string body;
    Error err;            // a transport error in place of a response
    bool hangHead = false;  // no response head until the request ends
    bool hangBody = false;  // the body stays open until the request ends
    bool eofTrailer = false;
  };
  std::function<Reply(const Seen&, int nth)> script;

  asio::awaitable<Result<httpclient::Response>> RoundTrip(httpclient::Request req) override {
    Seen s;
    s.method = req.method;
    s.query = req.rawQuery;
    if (req.bodyBytes) s.body = *req.bodyBytes;
    if (req.path.ends_with("/session")) {
      s.kind = "session";
    } else if (req.path.ends_with("/stream")) {
      s.kind = "pull";
    } else if (req.rawQuery.find("fin=1") != std::string::npos || req.rawQuery.find("close=1") != std::string::npos) {
      s.kind = "control";
    } else {
      s.kind = "upload";
    }
    int nth = 0;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
      for (const auto& x : seen_) nth += x.kind == s.kind ? 1 : 0;
    }
    Reply r = script(s, nth);
    if (r.hangHead) {
      co_await req.ctx->Wait();
      co_return Error::Wrap(req.method + " \"" + req.URL() + "\"", ErrCanceled);
    }
    if (r.err) co_return r.err;
    httpclient::Response resp;
    resp.status = r.status;
    resp.statusText = httpclient::StatusText(r.status);
    httputils::HeaderMap trailer;
    if (r.eofTrailer) trailer.Set("X-Sudoku-Stream-EOF", "1");
    Context::Ptr hold;
    if (r.hangBody) hold = req.ctx;
    resp.body = std::make_shared<ScriptBody>(r.body, trailer, hold);
    co_return resp;
  }
  std::vector<Seen> Seen_(std::string_view kind) const {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (const auto& x : seen_)
      if (x.kind == kind) out.push_back(x);
    return out;
  }
  size_t Count(std::string_view kind) const { return Seen_(kind).size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

ScriptedHTTP::Reply Status(int code, std::string body) {
  ScriptedHTTP::Reply r;
  r.status = code;
  r.body = std::move(body);
  return r;
}
ScriptedHTTP::Reply Authorized() { return Status(200, "token=tok\ncap=upload-seq"); }
ScriptedHTTP::Reply LongPull() {
  ScriptedHTTP::Reply r;
  r.hangBody = true;
  return r;
}
Error Reset() { return Error::Wrap("Get \"http://h/\"", Error(std::make_error_code(std::errc::connection_reset))); }

struct ClockFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedHTTP> http = std::make_shared<ScriptedHTTP>();
  std::shared_ptr<TunnelClient> client;
  ClockFixture() {
    HTTPDialTarget t{"http", "h:80", "h:80", "h", "h"};
    client = TunnelClient::NewOnTransport(t, http, clock);
  }
  TunnelDialOptions Opts(std::string mode) {
    TunnelDialOptions o;
    o.Mode = std::move(mode);
    return o;
  }
  // Waits for a wait of each given length in turn and lets it pass; the
  // first one that never shows up is returned.
  asio::awaitable<std::optional<std::chrono::milliseconds>> Pass(std::vector<std::chrono::milliseconds> waits) {
    for (auto d : waits) {
      const std::function<bool()> shows = [this, d] { return clock->HasPending(d); };
      bool ok = co_await testing::Eventually(shows);
      if (!ok) co_return d;
      clock->Advance(d);
    }
    co_return std::nullopt;
  }
};

using std::chrono::milliseconds;

asio::awaitable<void> DialInto(std::shared_ptr<TunnelClient> c, TunnelDialOptions o,
                               std::shared_ptr<std::optional<Result<net::ConnPtr>>> out) {
  auto r = co_await c->DialTunnel(Context::Background(), std::move(o));
  out->emplace(std::move(r));
}

// Upload retries keep their number and body and back off 10, 20, 40, 80,
// 160 ms; a status not worth retrying closes the connection at once.
TEST(SudokuTunnelClock, UploadRetriesBackOff) {
  asio::io_context io;
  ClockFixture f;
  f.http->script = [](const ScriptedHTTP::Seen& s, int nth) -> ScriptedHTTP::Reply {
    if (s.kind == "session") return Authorized();
    if (s.kind == "pull") return LongPull();
    if (s.kind == "upload" && nth <= 5) return Status(502, "bad gateway");
    return {};
  };
  auto run = [&f]() -> asio::awaitable<std::string> {
    auto c = co_await f.client->DialTunnel(Context::Background(), f.Opts("stream"));
    if (!c) co_return "dial: " + c.error().Message();
    std::string hi = "hello";
    auto w = co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hi.data()), hi.size()));
    if (w.ec) co_return "write: " + w.ec.message();
    std::vector<milliseconds> waits{milliseconds(5),  milliseconds(10), milliseconds(20),
                                    milliseconds(40), milliseconds(80), milliseconds(160)};
    auto missing = co_await f.Pass(waits);
    if (missing) co_return "no wait of " + std::to_string(missing->count()) + " ms";
    const std::function<bool()> sent = [&f] { return f.http->Count("upload") == 6; };
    bool ok = co_await testing::Eventually(sent);
    (*c)->Close();
    if (ok) co_return "";
    co_return "uploads: " + std::to_string(f.http->Count("upload"));
  };
  EXPECT_EQ(testing::RunCo(io, run()), "");
  auto ups = f.http->Seen_("upload");
  ASSERT_EQ(ups.size(), 6u);
  for (const auto& u : ups) {
    EXPECT_EQ(u.query, "seq=1&token=tok");
    EXPECT_EQ(std::string(u.body.begin(), u.body.end()), "hello");
  }

  ClockFixture g;
  g.http->script = [](const ScriptedHTTP::Seen& s, int) -> ScriptedHTTP::Reply {
    if (s.kind == "session") return Authorized();
    if (s.kind == "pull") return LongPull();
    if (s.kind == "upload") return Status(409, "sequence gap");
    return {};
  };
  auto refused = [&g]() -> asio::awaitable<std::string> {
    auto c = co_await g.client->DialTunnel(Context::Background(), g.Opts("stream"));
    if (!c) co_return "dial: " + c.error().Message();
    std::string hi = "x";
    co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hi.data()), 1));
    std::vector<milliseconds> waits{milliseconds(5)};
    auto missing = co_await g.Pass(waits);
    if (missing) co_return "no gathering wait";
    std::vector<uint8_t> b(8);
    auto r = co_await (*c)->Read(b);
    if (!r.ec) co_return "read data";
    co_return r.ec.message();
  };
  EXPECT_EQ(testing::RunCo(io, refused()), make_error_code(NetErrc::closed_pipe).message());
  EXPECT_EQ(g.http->Count("upload"), 1u);
}

// Pulls answered 503 are retried every 10 ms in stream mode and at 10 then
// 20 ms in poll mode; a pull whose head does not come within 20 s is given
// up and sent again.
TEST(SudokuTunnelClock, PullRetries) {
  struct Case {
    std::string mode;
    std::vector<milliseconds> waits;
  };
  const Case cases[] = {
      {"stream", {milliseconds(10), milliseconds(10), milliseconds(10)}},
      {"poll", {milliseconds(10), milliseconds(20), milliseconds(40)}},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ClockFixture f;
    f.http->script = [](const ScriptedHTTP::Seen& s, int nth) -> ScriptedHTTP::Reply {
      if (s.kind == "session") return Authorized();
      if (s.kind == "pull" && nth <= 3) return Status(503, "busy");
      if (s.kind == "pull") return LongPull();
      return {};
    };
    auto run = [&f, &c]() -> asio::awaitable<std::string> {
      auto conn = co_await f.client->DialTunnel(Context::Background(), f.Opts(c.mode));
      if (!conn) co_return "dial: " + conn.error().Message();
      auto missing = co_await f.Pass(c.waits);
      const std::function<bool()> fourth = [&f] { return f.http->Count("pull") == 4; };
      bool ok = co_await testing::Eventually(fourth);
      (*conn)->Close();
      if (missing) co_return "no wait of " + std::to_string(missing->count()) + " ms";
      if (ok) co_return "";
      co_return "pulls: " + std::to_string(f.http->Count("pull"));
    };
    EXPECT_EQ(testing::RunCo(io, run()), "");
  }

  ClockFixture h;
  h.http->script = [](const ScriptedHTTP::Seen& s, int nth) -> ScriptedHTTP::Reply {
    if (s.kind == "session") return Authorized();
    ScriptedHTTP::Reply r;
    if (s.kind == "pull" && nth == 1) r.hangHead = true;
    if (s.kind == "pull" && nth > 1) r = LongPull();
    return r;
  };
  auto headless = [&h]() -> asio::awaitable<std::string> {
    auto conn = co_await h.client->DialTunnel(Context::Background(), h.Opts("stream"));
    if (!conn) co_return "dial: " + conn.error().Message();
    std::vector<milliseconds> waits{milliseconds(20000), milliseconds(10)};
    auto missing = co_await h.Pass(waits);
    const std::function<bool()> second = [&h] { return h.http->Count("pull") == 2; };
    bool ok = co_await testing::Eventually(second);
    (*conn)->Close();
    if (missing) co_return "no wait of " + std::to_string(missing->count()) + " ms";
    if (ok) co_return "";
    co_return "pulls: " + std::to_string(h.http->Count("pull"));
  };
  EXPECT_EQ(testing::RunCo(io, headless()), "");
}

// Authorize: transport errors are tried again after 50 and 100 ms, three
// tries in all; a status fails at once.
TEST(SudokuTunnelClock, AuthorizeRetries) {
  struct Case {
    std::string name;
    int resets;  // transport errors before the reply
    ScriptedHTTP::Reply reply;
    std::vector<milliseconds> waits;
    size_t tries;
    std::string err;
  };
  const Case cases[] = {
      {"two resets", 2, Authorized(), {milliseconds(50), milliseconds(100)}, 3, ""},
      {"three resets", 3, Authorized(), {milliseconds(50), milliseconds(100)}, 3, "Connection reset"},
      {"503", 0, Status(503, " overloaded \n"), {}, 1,
       "stream authorize bad status: 503 Service Unavailable (overloaded)"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockFixture f;
    f.http->script = [&c](const ScriptedHTTP::Seen& s, int nth) -> ScriptedHTTP::Reply {
      if (s.kind == "session" && nth <= c.resets) {
        ScriptedHTTP::Reply r;
        r.err = Reset();
        return r;
      }
      if (s.kind == "session") return c.reply;
      if (s.kind == "pull") return LongPull();
      return {};
    };
    auto run = [&f, &c]() -> asio::awaitable<std::string> {
      auto out = std::make_shared<std::optional<Result<net::ConnPtr>>>();
      runtime::Spawn(co_await asio::this_coro::executor, DialInto(f.client, f.Opts("stream"), out), "test dial");
      auto missing = co_await f.Pass(c.waits);
      if (missing) co_return "no wait of " + std::to_string(missing->count()) + " ms";
      const std::function<bool()> dialed = [out] { return out->has_value(); };
      bool ended = co_await testing::Eventually(dialed);
      if (!ended) co_return "dial never ended";
      if (f.http->Count("session") != c.tries) co_return "tries: " + std::to_string(f.http->Count("session"));
      Result<net::ConnPtr>& d = **out;
      if (!d) co_return d.error().Message();
      (*d)->Close();
      co_return "";
    };
    std::string got = testing::RunCo(io, run());
    if (c.err.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.err), std::string::npos) << got;
    }
  }
}

// Closing sends close=1: a 404 counts as done after one request; a close
// that gets no answer is given up after 5 s.
TEST(SudokuTunnelClock, SessionControl) {
  struct Case {
    std::string name;
    ScriptedHTTP::Reply reply;
    std::vector<milliseconds> waits;
  };
  ScriptedHTTP::Reply hang;
  hang.hangHead = true;
  const Case cases[] = {
      {"404", Status(404, "not found"), {}},
      {"no answer", hang, {milliseconds(5000)}},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockFixture f;
    f.http->script = [&c](const ScriptedHTTP::Seen& s, int) -> ScriptedHTTP::Reply {
      if (s.kind == "session") return Authorized();
      if (s.kind == "pull") return LongPull();
      if (s.kind == "control") return c.reply;
      return {};
    };
    auto run = [&f, &c]() -> asio::awaitable<std::string> {
      auto conn = co_await f.client->DialTunnel(Context::Background(), f.Opts("stream"));
      if (!conn) co_return "dial: " + conn.error().Message();
      (*conn)->Close();
      auto missing = co_await f.Pass(c.waits);
      if (missing) co_return "no wait of " + std::to_string(missing->count()) + " ms";
      // Nothing is waiting once the close has been given up or done.
      const std::function<bool()> idle = [&f] { return f.clock->Pending().empty(); };
      bool ok = co_await testing::Eventually(idle);
      if (ok) co_return "";
      co_return "still waiting";
    };
    EXPECT_EQ(testing::RunCo(io, run()), "");
    auto ctl = f.http->Seen_("control");
    ASSERT_EQ(ctl.size(), 1u);
    EXPECT_EQ(ctl[0].query, "token=tok&close=1");
  }
}

}  // namespace
}  // namespace veltrane::sudoku::httpmask
