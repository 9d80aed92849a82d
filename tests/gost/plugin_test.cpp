// The "ss" outbound with the gost-plugin through the test server of
// ws_server.h (ws and wss, smux on and off) to shadowsocks-libev's
// ss-server, which reaches an in-process echo.
#include "core/adapter/outbound/test_util.h"
#include "core/component/tls/config.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "core/testing/process.h"
#include "tests/gost/ws_server.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound {
namespace {

using veltrane::testing::GostWebsocketTestServer;
using veltrane::testing::RunCo;

std::shared_ptr<const tls::Config> ServerTLS() {
  static const auto ca = tls::testcerts::MakeCA("gost plugin test ca");
  static const auto leaf = tls::testcerts::MakeLeaf("plugin.test", {"plugin.test"}, &ca);
  auto c = std::make_shared<tls::Config>();
  c->Certificates = {tls::Certificate{{leaf.Cert}, leaf.Key}};
  return c;
}

TEST(GostPluginTest, WebsocketAndMuxToSsServer) {
  if (!veltrane::testing::HaveProgram("ss-server")) GTEST_SKIP() << "ss-server (shadowsocks-libev) missing";
  const uint16_t ssPort = veltrane::testing::FreePort();
  veltrane::testing::Process ss(
      {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "pw-gost", "-m", "aes-128-gcm"});
  ASSERT_TRUE(veltrane::testing::WaitForPort(ssPort, std::chrono::seconds(10))) << ss.Errors();
  asio::io_context io;
  auto echo = veltrane::testing::StartTcpEcho(io);
  struct Case {
    bool tls, mux;
  };
  for (const auto& tc : std::vector<Case>{{false, false}, {false, true}, {true, false}, {true, true}}) {
    SCOPED_TRACE(fmt::format("tls {} mux {}", tc.tls, tc.mux));
    GostWebsocketTestServer srv(io, {.tls = tc.tls ? ServerTLS() : nullptr, .mux = tc.mux, .upstream = ssPort});
    yaml::Mapping opts{{"mode", "websocket"}, {"host", "plugin.test"}, {"path", "/gost"},
                       {"tls", tc.tls}, {"mux", tc.mux}, {"skip-cert-verify", true}};
    yaml::Mapping m{{"name", "s"}, {"server", "127.0.0.1"}, {"port", int(srv.Port())},
                    {"cipher", "aes-128-gcm"}, {"password", "pw-gost"}, {"plugin", "gost-plugin"},
                    {"plugin-opts", opts}};
    auto a = testutil::BuildOutbound("ss", m, {});
    ASSERT_TRUE(a) << a.error().Message();
    RunCo(io, [](ProxyAdapterPtr a, net::Address to) -> asio::awaitable<void> {
      for (int i = 0; i < 2; i++) {
        auto c = co_await a->DialContext(Context::Background(), testutil::Dest(to.String()));
        EXPECT_TRUE(c) << c.error().Message();
        if (!c) co_return;
        std::vector<uint8_t> out(20000);
        for (size_t j = 0; j < out.size(); j++) out[j] = uint8_t(j * 7 + i);
        EXPECT_FALSE((co_await (*c)->Write(out)).ec);
        std::vector<uint8_t> in(out.size());
        EXPECT_FALSE(co_await net::ReadFull(**c, in));
        EXPECT_EQ(in, out);
        (*c)->Close();
      }
    }(*a, echo->Addr()));
    EXPECT_EQ(srv.streams.load(), 2);
    EXPECT_EQ(srv.lastPath, "/gost");
  }
  echo->Close();
}

}  // namespace
}  // namespace veltrane::adapter::outbound
