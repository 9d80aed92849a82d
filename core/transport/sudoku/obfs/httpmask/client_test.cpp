#include "core/transport/sudoku/obfs/httpmask/client.h"

#include "core/common/net/tcp.h"
#include "core/testing/async.h"
#include "core/transport/sudoku/obfs/httpmask/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace veltrane::sudoku::httpmask
