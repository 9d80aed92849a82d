// XHTTP over HTTP/3: our client against our server on the QUIC layer (no
// HTTP/3 peer is packaged here: Debian 12's curl and nginx lack it), every
// mode, with the test CA of the QUIC tests.
#include "core/common/httpserver/httpserver.h"
#include "core/common/http3/http3.h"
#include "core/common/net/packet.h"
#include "core/common/runtime/runtime.h"
#include "core/testing/async.h"
#include "core/testing/quic_pki.h"
#include "tests/xhttp/client_util.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

namespace xhttptest {
namespace {

using namespace std::chrono_literals;
using veltrane::Context;
using veltrane::Result;
using veltrane::testing::RunCo;
namespace quic = veltrane::quic;

asio::awaitable<std::string> DialAndEcho(std::shared_ptr<xh::Client> client, size_t n) {
  auto c = co_await client->Dial(Context::Background());
  if (!c) co_return "dial: " + c.error().Message();
  const bool ok = co_await EchoExchange(*c, n, 20s);
  (*c)->Close();
  co_return ok ? "ok" : "echo failed";
}

TEST(HTTP3, EveryModeClientAgainstServer) {
  veltrane::runtime::Workers workers(1);
  auto udp = veltrane::net::UdpConn::Listen(workers.At(0), {veltrane::netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(udp) << udp.error().Message();
  const uint16_t port = (*udp)->LocalAddr().AddrPort().port;
  auto listener = quic::Listener::Listen(*udp, veltrane::testing::QuicCerts().Server("h3"), quic::Config{});
  ASSERT_TRUE(listener) << listener.error().Message();
  xh::Config scfg;
  scfg.Host = "localhost";
  scfg.Path = "/xh";
  auto handler = xh::NewServerHandler(scfg, Echo(), nullptr);
  ASSERT_TRUE(handler);
  auto server = veltrane::httpserver::NewHTTP3Server(*handler);
  workers.Start();
  asio::co_spawn(workers.At(0), server->Serve(*listener), asio::detached);

  xh::DialQUICFunc dialQUIC = [port](Context::Ptr, quic::Config q) -> asio::awaitable<Result<quic::ConnectionPtr>> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = veltrane::net::UdpConn::Listen(ex, {veltrane::netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!pc) co_return pc.error();
    const auto remote = veltrane::net::Address::UDP({veltrane::netip::IPAddr::V4(127, 0, 0, 1), port});
    auto tls = veltrane::testing::QuicCerts().Client("h3");
    co_return co_await quic::Dial(*pc, remote, std::move(tls), q);
  };
  asio::io_context io;
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    auto cfg = std::make_shared<xh::Config>();
    cfg->Host = "localhost";
    cfg->Path = "/xh";
    cfg->Mode = mode;
    cfg->ScMinPostsIntervalMs = "5";
    xh::TransportMaker maker = [dialQUIC] {
      return xh::NewTransport(nullptr, nullptr, dialQUIC, {"h3"}, std::chrono::milliseconds(0));
    };
    auto client = xh::NewClient(cfg, maker, nullptr, false);
    ASSERT_TRUE(client);
    EXPECT_EQ(RunCo(io, DialAndEcho(*client, 5)), "ok");
    EXPECT_EQ(RunCo(io, DialAndEcho(*client, 200000)), "ok");
    (*client)->Close();
  }
  server->Close();
  workers.Stop();
  workers.Join();
}

}  // namespace
}  // namespace xhttptest
