#include "core/transport/vmess/h2.h"
#include "core/transport/vmess/http.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <set>

namespace veltrane::transport::vmess {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// --- h2 ----------------------------------------------------------------------

// A server that records each request and answers with status, a body
// prefix and then the request body echoed.
struct H2Server {
  asio::io_context io;
  std::vector<http2::SessionPtr> sessions;
  std::vector<http2::RequestHead> requests;
  int status = 200;
  std::string prefix;

  std::shared_ptr<H2Conn> Connect(H2Config cfg) {
    auto p = veltrane::testing::MakeTcpPair(io);
    sessions.push_back(http2::Session::Server(p.server, {}, [this](http2::StreamPtr s) -> asio::awaitable<void> {
      requests.push_back(s->Request());
      s->Respond(status, {});
      if (!prefix.empty()) co_await s->Write(Bytes(prefix));
      std::vector<uint8_t> b(4096);
      for (;;) {
        auto r = co_await s->Read(b);
        if (r.ec) break;
        if (auto awaited = co_await s->Write(std::span(b).first(r.n)); awaited.ec) break;
      }
    }));
    auto c = RunCo(io, StreamH2Conn(Context::Background(), p.client, std::move(cfg)));
    EXPECT_TRUE(c);
    return std::dynamic_pointer_cast<H2Conn>(*c);
  }
  ~H2Server() {
    for (auto& s : sessions) s->Close();
    io.poll();
  }
};

asio::awaitable<std::string> Roundtrip(std::shared_ptr<H2Conn> c, std::string msg, size_t want) {
  auto w = co_await c->Write(Bytes(msg));
  if (w.ec) co_return "write: " + w.ec.message();
  std::string got;
  std::vector<uint8_t> b(1024);
  while (got.size() < want) {
    auto r = co_await c->Read(b);
    if (r.ec) co_return "read: " + r.ec.message();
    got.append(b.begin(), b.begin() + static_cast<long>(r.n));
  }
  co_return got;
}

TEST(H2Conn, EmptyHostsFailsAtFirstIo) {
  H2Server srv;
  auto c = srv.Connect(H2Config{});  // made without complaint
  std::vector<uint8_t> b(4);
  auto r = RunCo(srv.io, c->Read(b));
  EXPECT_EQ(r.ec.message(), "hosts is empty");
  auto w = RunCo(srv.io, c->Write(b));
  EXPECT_EQ(w.ec.message(), "hosts is empty");
  EXPECT_EQ(c->EstablishErr().Message(), "hosts is empty");
  EXPECT_TRUE(srv.requests.empty());
  c->Close();
}

TEST(H2Conn, RequestShapeAndAllHostsUsed) {
  H2Server srv;
  std::set<std::string> seen;
  for (int i = 0; i < 40; i++) {
    auto c = srv.Connect(H2Config{{"a.example", "b.example", "c.example"}, "/tunnel"});
    EXPECT_EQ(RunCo(srv.io, Roundtrip(c, "ping", 4)), "ping");
    c->Close();
  }
  ASSERT_EQ(srv.requests.size(), 40u);
  for (const auto& r : srv.requests) seen.insert(r.authority);
  EXPECT_EQ(seen, (std::set<std::string>{"a.example", "b.example", "c.example"}));
  const auto& r = srv.requests[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.path, "/tunnel");
  EXPECT_EQ(http2::HeaderValue(r.headers, "accept-encoding"), "identity");
}

TEST(H2Conn, NotFoundBodyIsData) {
  H2Server srv;
  srv.status = 404;
  srv.prefix = "not here";
  auto c = srv.Connect(H2Config{{"h.example"}, "/"});
  EXPECT_EQ(RunCo(srv.io, Roundtrip(c, "x", 9)), "not herex");
  c->Close();
}

TEST(H2Conn, RacingFirstReadAndWriteSendOneRequest) {
  H2Server srv;
  auto c = srv.Connect(H2Config{{"h.example"}, "/r"});
  auto got = RunCo(srv.io, [&]() -> asio::awaitable<std::string> {
    auto out = std::make_shared<std::string>();
    auto done = std::make_shared<bool>(false);
    // The reader starts first and waits for the stream the writer's
    // request also needs.
    asio::co_spawn(
        srv.io,
        [c, out, done]() -> asio::awaitable<void> {
          std::vector<uint8_t> b(64);
          auto r = co_await c->Read(b);
          out->assign(b.begin(), b.begin() + static_cast<long>(r.n));
          *done = true;
        },
        asio::detached);
    co_await c->Write(Bytes("raced"));
    while (!*done) {
      asio::steady_timer t(srv.io, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return *out;
  }());
  EXPECT_EQ(got, "raced");
  EXPECT_EQ(srv.requests.size(), 1u);
  c->Close();
}

// --- http obfuscation ------------------------------------------------------------

TEST(HTTPConn, RequestDefaultsAndHeaders) {
  HTTPConfig cfg;
  cfg.Host = "server.example";
  cfg.Headers["x-empty"] = {};
  cfg.Headers["accept-LANGUAGE"] = {"en"};
  std::string h = RequestHead(cfg, 5);
  EXPECT_EQ(h,
            "GET / HTTP/1.1\r\nHost: server.example\r\nUser-Agent: Mozilla/5.0\r\nContent-Length: 5\r\n"
            "Accept-Language: en\r\n\r\n");
  cfg.Method = "POST";
  cfg.Path = {"/a b"};
  cfg.Headers["Host"] = {"other.example"};
  cfg.Headers["User-Agent"] = {"ua/1"};
  EXPECT_EQ(RequestHead(cfg, 0),
            "POST /a%20b HTTP/1.1\r\nHost: other.example\r\nUser-Agent: ua/1\r\nContent-Length: 0\r\n"
            "Accept-Language: en\r\n\r\n");
}

TEST(HTTPConn, HeadSize) {
  auto S = [](const std::string& s) { return ResponseHeadSize(Bytes(s)); };
  EXPECT_EQ(*S("HTTP/1.1 200 OK\r\nA: b\r\n\r\nrest"), 25u);
  EXPECT_EQ(*S("HTTP/1.1 999 whatever\nX: y\n\n"), 28u);
  EXPECT_EQ(*S("HTTP/1.1 200 OK\r\nA: b\r\n"), 0u);
  EXPECT_EQ(*S(""), 0u);
  EXPECT_FALSE(S("HTTP/1.1 200 OK\r\n" + std::string(70000, 'a')));
  EXPECT_FALSE(S("HTTP/1.1 200 OK\r\nA: " + std::string(65530, 'a') + "\r\n\r\n"));
  EXPECT_TRUE(S("HTTP/1.1 200 OK\r\nA: " + std::string(60000, 'a') + "\r\n\r\n"));
}

TEST(HTTPConn, SkipsTheHeadAndKeepsWhatFollows) {
  asio::io_context io;
  ScriptedConn::Options opt;
  opt.chunks = {10, 4000};
  auto raw = ScriptedConn::Make(io.get_executor(), "HTTP/1.1 404 Nope\r\nServer: x\r\n\r\nfirst bytes", opt);
  auto c = std::make_shared<HTTPConn>(raw, HTTPConfig{});
  auto w = RunCo(io, c->Write(Bytes("hello")));
  EXPECT_EQ(w.n, 5u);
  RunCo(io, c->Write(Bytes(" again")));
  EXPECT_EQ(raw->Written(),
            "GET / HTTP/1.1\r\nHost: \r\nUser-Agent: Mozilla/5.0\r\nContent-Length: 5\r\n\r\nhello again");
  std::vector<uint8_t> b(100);
  auto r = RunCo(io, c->Read(b));
  EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<long>(r.n)), "first bytes");
}

TEST(HTTPConn, HeadBeyond64KiBFails) {
  asio::io_context io;
  auto raw = ScriptedConn::Make(io.get_executor(), "HTTP/1.1 200 OK\r\n" + std::string(100000, 'h'));
  auto c = std::make_shared<HTTPConn>(raw, HTTPConfig{});
  std::vector<uint8_t> b(100);
  auto r = RunCo(io, c->Read(b));
  EXPECT_TRUE(r.ec);
  EXPECT_EQ(r.ec.message(), "http obfuscation: response head larger than 65536 bytes");
  EXPECT_LE(raw->Consumed(), kMaxResponseHead + 4096);
}

}  // namespace
}  // namespace veltrane::transport::vmess
