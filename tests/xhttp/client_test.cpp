// Our XHTTP client against our server over real sockets: HTTP/1.1 and
// HTTP/2, in the clear (h2c) and over TLS with the test CA, every mode,
// "auto" with and without REALITY, download settings on a transport of
// their own, and connection reuse.
#include "core/common/runtime/runtime.h"
#include "core/testing/async.h"
#include "tests/xhttp/client_util.h"

#include <gtest/gtest.h>

namespace xhttptest {
namespace {

using namespace std::chrono_literals;
using veltrane::Context;
using veltrane::testing::RunCo;

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki; }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static Pki* pki_;
};
Pki* ClientTest::pki_ = nullptr;

std::shared_ptr<xh::Config> ClientConfig(std::string mode) {
  auto c = std::make_shared<xh::Config>();
  c->Host = kHostName;
  c->Path = "/xh";
  c->Mode = std::move(mode);
  c->ScMinPostsIntervalMs = "5";
  c->ScMaxEachPostBytes = "65536";
  return c;
}

xh::Config ServerConfig() {
  xh::Config s;
  s.Host = kHostName;
  s.Path = "/xh";
  return s;
}

asio::awaitable<std::string> DialAndEcho(std::shared_ptr<xh::Client> client, size_t n) {
  auto c = co_await client->Dial(Context::Background());
  if (!c) co_return "dial: " + c.error().Message();
  if (!(*c)->RemoteAddr().IsValid() || (*c)->RemoteAddr().AddrPort().port == 0) co_return "no remote address";
  const bool ok = co_await EchoExchange(*c, n, 20s);
  (*c)->Close();
  co_return ok ? "ok" : "echo failed";
}

TEST_F(ClientTest, EveryModeOverEveryProtocol) {
  struct Proto {
    std::string name;
    bool tls;
    std::vector<std::string> alpn;
  } protos[] = {
      {"h1", false, {"http/1.1"}}, {"h2c", false, {}}, {"h1 tls", true, {"http/1.1"}}, {"h2 tls", true, {"h2"}}};
  asio::io_context io;
  for (const auto& p : protos) {
    Server::Options o;
    o.cfg = ServerConfig();
    o.tls = p.tls ? pki_ : nullptr;
    o.threads = 2;
    Server server(o);
    for (std::string mode : {"stream-one", "stream-up", "packet-up", "auto"}) {
      SCOPED_TRACE(p.name + " " + mode);
      Dialer d{server.Port(), p.tls ? pki_ : nullptr, kHostName, p.alpn};
      auto client = xh::NewClient(ClientConfig(mode), Maker(d), nullptr, false);
      ASSERT_TRUE(client) << client.error().Message();
      EXPECT_EQ((*client)->Mode(), mode == "auto" ? "packet-up" : mode);
      EXPECT_EQ(RunCo(io, DialAndEcho(*client, 5)), "ok");
      EXPECT_EQ(RunCo(io, DialAndEcho(*client, 300000)), "ok");
      (*client)->Close();
    }
  }
}

// "auto" with REALITY: stream-one, or stream-up with download settings
// (their own transport, the same server).
TEST_F(ClientTest, AutoWithRealityAndDownloadSettings) {
  asio::io_context io;
  Server::Options o;
  o.cfg = ServerConfig();
  o.tls = pki_;
  Server server(o);
  Dialer up{server.Port(), pki_, kHostName, {"h2"}};
  Dialer down = up;
  down.dials = std::make_shared<std::atomic<int>>(0);
  down.alpn = {"http/1.1"};
  auto one = xh::NewClient(ClientConfig("auto"), Maker(up), nullptr, true);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)->Mode(), "stream-one");
  EXPECT_EQ(RunCo(io, DialAndEcho(*one, 70000)), "ok");

  for (std::string mode : {"auto", "packet-up"}) {
    SCOPED_TRACE(mode);
    auto cfg = ClientConfig(mode);
    auto dl = std::make_shared<xh::Config>(*cfg);
    dl->Headers["X-Download"] = "1";
    cfg->DownloadConfig = dl;
    const int before = down.dials->load();
    auto c = xh::NewClient(cfg, Maker(up), Maker(down), true);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->Mode(), mode == "auto" ? "stream-up" : "packet-up");
    EXPECT_EQ(RunCo(io, DialAndEcho(*c, 70000)), "ok");
    EXPECT_EQ(down.dials->load(), before + 1);  // the GET went on the download transport
  }
}

// Without reuse every connection has a transport (and connection) of its
// own; with max-concurrency 2 three connections open two.
TEST_F(ClientTest, ReuseSharesConnections) {
  asio::io_context io;
  Server::Options o;
  o.cfg = ServerConfig();
  Server server(o);
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse" : "no reuse");
    Dialer d{server.Port(), nullptr, kHostName, {"h2"}};
    auto cfg = ClientConfig("stream-one");
    if (reuse) cfg->ReuseConfig = xh::ReuseConfig{"2", "", "", "", ""};
    auto c = xh::NewClient(cfg, Maker(d), nullptr, false);
    ASSERT_TRUE(c);
    auto three = [](std::shared_ptr<xh::Client> c) -> asio::awaitable<std::string> {
      std::vector<net::ConnPtr> conns;
      for (int i = 0; i < 3; i++) {
        auto k = co_await c->Dial(Context::Background());
        if (!k) co_return k.error().Message();
        conns.push_back(*k);
      }
      for (auto& k : conns) {
        if (auto awaited = co_await EchoExchange(k, 1000, 10s); !awaited) co_return "echo failed";
      }
      for (auto& k : conns) k->Close();
      co_return "ok";
    };
    EXPECT_EQ(RunCo(io, three(*c)), "ok");
    EXPECT_EQ(d.dials->load(), reuse ? 2 : 3);
    (*c)->Close();
  }
}

// Closing the client ends its connections: reads fail and packet-up
// writes fail after the next batch.
TEST_F(ClientTest, CloseEndsEveryConnection) {
  asio::io_context io;
  Server::Options o;
  o.cfg = ServerConfig();
  Server server(o);
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    Dialer d{server.Port(), nullptr, kHostName, {"h2"}};
    auto c = xh::NewClient(ClientConfig(mode), Maker(d), nullptr, false);
    ASSERT_TRUE(c);
    auto run = [](std::shared_ptr<xh::Client> c) -> asio::awaitable<std::string> {
      auto k = co_await c->Dial(Context::Background());
      if (!k) co_return k.error().Message();
      if (auto awaited = co_await EchoExchange(*k, 100, 10s); !awaited) co_return "echo failed";
      c->Close();
      uint8_t b[16];
      auto r = co_await (*k)->Read(b);
      if (!r.ec) co_return "read after close";
      for (int i = 0; i < 50; i++) {
        auto w = co_await (*k)->Write(std::span<const uint8_t>(b, 16));
        if (w.ec) co_return "ok";
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        co_await t.async_wait(veltrane::use_nothrow);
      }
      co_return "writes go on";
    };
    EXPECT_EQ(RunCo(io, run(*c)), "ok");
  }
}

}  // namespace
}  // namespace xhttptest
