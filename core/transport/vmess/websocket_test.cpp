#include "core/transport/vmess/websocket.h"

#include "core/common/net/websocket.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

namespace veltrane::transport::vmess {
namespace {

using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

std::span<const uint8_t> Span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(WebsocketFrameTest, HeaderSizes) {
  struct Case {
    uint64_t n;
    size_t server, client;
  } cases[] = {{0, 2, 6}, {125, 2, 6}, {126, 4, 8}, {65535, 4, 8}, {65536, 10, 14}};
  for (const auto& c : cases) {
    uint8_t h[kMaxFrameHeader];
    EXPECT_EQ(PutFrameHeader(h, 2, c.n, false, 0), c.server) << c.n;
    size_t cs = PutFrameHeader(h, 2, c.n, true, 0x04030201);
    EXPECT_EQ(cs, c.client) << c.n;
    EXPECT_EQ(h[0], 0x82);
    EXPECT_TRUE(h[1] & 0x80);
    EXPECT_EQ(std::vector<uint8_t>(h + cs - 4, h + cs), (std::vector<uint8_t>{1, 2, 3, 4}));
    auto p = ParseFrameHeader({h, cs});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size, cs);
    EXPECT_EQ(p->length, c.n);
    EXPECT_EQ(p->maskKey, 0x04030201u);
  }
}

TEST(WebsocketRequestTest, EarlyDataParameter) {
  struct Case {
    std::string path;
    std::string wantPath;
    int wantEd;
  } cases[] = {
      {"/p?ed=2048", "/p", 2048},
      {"/p?a=1&ed=10&b=2", "/p?a=1&b=2", 10},
      {"/p?ed=abc", "/p?ed=abc", 0},
      {"/p?ed=", "/p?ed=", 0},
      {"/p", "/p", 0},
  };
  for (const auto& c : cases) {
    WebsocketConfig cfg;
    cfg.Path = c.path;
    TakeEarlyDataParameter(cfg);
    EXPECT_EQ(cfg.Path, c.wantPath) << c.path;
    EXPECT_EQ(cfg.MaxEarlyData, c.wantEd) << c.path;
    EXPECT_EQ(cfg.EarlyDataHeaderName, c.wantEd ? "Sec-WebSocket-Protocol" : "") << c.path;
  }
}

TEST(WebsocketRequestTest, RequestHead) {
  WebsocketConfig cfg;
  cfg.Host = "srv.example";
  cfg.Port = "443";
  cfg.Path = "p";
  cfg.Headers = {{"host", {"front.example"}}, {"x-extra", {"1", "2"}}};
  std::string r = UpgradeRequest(cfg, "KEY", "");
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "GET /p HTTP/1.1");
  EXPECT_NE(r.find("\r\nHost: front.example\r\n"), std::string::npos);
  EXPECT_EQ(r.find("Host: srv.example"), std::string::npos);
  EXPECT_EQ(r.find("host:"), std::string::npos);  // not sent twice
  EXPECT_NE(r.find("X-Extra: 1\r\nX-Extra: 2\r\n"), std::string::npos);
  EXPECT_NE(r.find("Sec-Websocket-Key: KEY\r\n"), std::string::npos);
  EXPECT_NE(r.find("Upgrade: websocket\r\n"), std::string::npos);
  // Early data on the path when no header is named; the bare upgrade has no key.
  cfg.Headers = {};
  cfg.V2rayHttpUpgrade = true;
  r = UpgradeRequest(cfg, "", "EARLY");
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "GET /pEARLY HTTP/1.1");
  EXPECT_EQ(r.find("Sec-Websocket-Key"), std::string::npos);
}

TEST(WebsocketResponseTest, Checks) {
  struct Case {
    std::string head;
    std::string err;  // empty: accepted
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "unexpected status: 200 OK"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n\r\n", "unexpected status: 101 Switching Protocols"},
  };
  for (const auto& c : cases) {
    auto h = ParseResponseHead(Span(c.head));
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->size, c.head.size());
    Error e = CheckUpgradeResponse(*h);
    EXPECT_EQ(e ? e.Message() : "", c.err);
  }
  EXPECT_FALSE(ParseResponseHead(Span("HTTP/1.1 1x1 What\r\n\r\n")));
  EXPECT_EQ(ParseResponseHead(Span("HTTP/1.1 101 Sw"))->size, 0u);
  EXPECT_FALSE(ParseResponseHead(Span("HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a'))));
}

// A server frame stream: continuation frames carry data, a ping between
// fragments is answered with a pong, and a close frame ends the stream.
TEST(WebsocketConnTest, ReadsFragmentsAnswersPingsAndClose) {
  asio::io_context io;
  auto frame = [](uint8_t first, const std::string& p) {
    uint8_t h[kMaxFrameHeader];
    size_t n = PutFrameHeader(h, 0, p.size(), false, 0);
    h[0] = first;
    return std::string(reinterpret_cast<char*>(h), n) + p;
  };
  std::string in = frame(0x02, "hel") + frame(0x89, "pi") + frame(0x00, "lo ") + frame(0x80, "world") +
                   frame(0x88, "\x03\xe8");
  ScriptedConn::Options opt;
  opt.chunks = {1, 1, 2, 3, 1, 5, 2};
  auto raw = ScriptedConn::Make(io.get_executor(), in, opt);
  auto ws = std::make_shared<WebsocketConn>(raw, true);
  std::string got;
  std::vector<uint8_t> b(4);
  for (;;) {
    auto r = RunCo(io, ws->Read(b));
    if (r.ec) {
      EXPECT_EQ(r.ec, make_error_code(NetErrc::eof));
      break;
    }
    got.append(reinterpret_cast<char*>(b.data()), r.n);
  }
  EXPECT_EQ(got, "hello world");
  // The pong and the close reply, masked, in this order.
  std::string w = raw->Written();
  ASSERT_EQ(w.size(), 6u + 2 + 6 + 2);
  EXPECT_EQ(uint8_t(w[0]), 0x8A);
  EXPECT_EQ(uint8_t(w[8]), 0x88);
  std::vector<uint8_t> pong(w.begin() + 6, w.begin() + 8);
  uint32_t key = uint8_t(w[2]) | uint8_t(w[3]) << 8 | uint8_t(w[4]) << 16 | uint32_t(uint8_t(w[5])) << 24;
  net::MaskWebSocket(key, pong);
  EXPECT_EQ(std::string(pong.begin(), pong.end()), "pi");
}

TEST(WebsocketConnTest, EmptyPingGetsEmptyPong) {
  asio::io_context io;
  auto raw = ScriptedConn::Make(io.get_executor(), std::string("\x89\x00\x82\x01z", 5));
  auto ws = std::make_shared<WebsocketConn>(raw, false);
  std::vector<uint8_t> b(8);
  auto r = RunCo(io, ws->Read(b));
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(raw->Written(), std::string("\x8a\x00", 2));
}

TEST(WebsocketConnTest, CloseSends1000) {
  asio::io_context io;
  auto raw = ScriptedConn::Make(io.get_executor(), "");
  auto ws = std::make_shared<WebsocketConn>(raw, false);
  EXPECT_FALSE(ws->Close());
  io.run();
  EXPECT_EQ(raw->Written(), std::string("\x88\x02\x03\xe8", 4));
  EXPECT_TRUE(raw->Closed());
  // Even when the peer is gone, the close reports success.
  asio::io_context io2;
  auto gone = ScriptedConn::Make(io2.get_executor(), "");
  gone->FailWrites(make_error_code(NetErrc::closed));
  auto ws2 = std::make_shared<WebsocketConn>(gone, true);
  EXPECT_FALSE(ws2->Close());
  io2.run();
  EXPECT_TRUE(gone->Closed());
}

// A stream whose writes suspend halfway, as TLS's may.
class SteppedConn : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConnT;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    size_t half = b.size() / 2;
    auto r = co_await conn_->Write(b.first(half));
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    auto r2 = co_await conn_->Write(b.subspan(half));
    co_return net::IoResult{r.n + r2.n, r2.ec};
  }
};

TEST(WebsocketConnTest, FrameWritesDoNotInterleave) {
  asio::io_context io;
  auto raw = ScriptedConn::Make(io.get_executor(), "");
  auto ws = std::make_shared<WebsocketConn>(std::make_shared<SteppedConn>(raw), false);
  const std::string a(300, 'a'), b(300, 'b');
  for (const std::string* p : {&a, &b})
    asio::co_spawn(io, [ws, p]() -> asio::awaitable<void> { co_await ws->Write(Span(*p)); }, asio::detached);
  io.run();
  const std::string fa = std::string("\x82\x7e\x01\x2c", 4) + a, fb = std::string("\x82\x7e\x01\x2c", 4) + b;
  EXPECT_TRUE(raw->Written() == fa + fb || raw->Written() == fb + fa);
}

}  // namespace
}  // namespace veltrane::transport::vmess
