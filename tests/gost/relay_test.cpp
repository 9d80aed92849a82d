// The "gost-relay" outbound against the test relay of relay_server.h: a
// stream and a datagram through it for each layer combination (TLS from a
// test CA's leaf, smux), with and without credentials, and forward mode;
// a wrong password is refused with the relay's status.
#include "core/adapter/outbound/gostrelay/gostrelay.h"
#include "core/adapter/outbound/test_util.h"
#include "core/component/tls/config.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "tests/gost/relay_server.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::gostrelay {
namespace {

using veltrane::testing::GostTestRelay;
using veltrane::testing::RunCo;

std::shared_ptr<const tls::Config> ServerTLS() {
  static const auto ca = tls::testcerts::MakeCA("gost test ca");
  static const auto leaf = tls::testcerts::MakeLeaf("relay.test", {"relay.test"}, &ca);
  auto c = std::make_shared<tls::Config>();
  c->Certificates = {tls::Certificate{{leaf.Cert}, leaf.Key}};
  return c;
}

Result<ProxyAdapterPtr> Build(yaml::Mapping m) {
  return testutil::BuildOutbound("gost-relay", std::move(m), {});
}

TEST(GostRelayOutboundTest, Construction) {
  for (auto port : {0, 65536}) {
    auto a = Build({{"name", "g1"}, {"server", "127.0.0.1"}, {"port", port}});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), "gost-relay g1 requires a valid server and port");
  }
  auto empty = Build({{"name", "g2"}, {"server", ""}, {"port", 1}});
  EXPECT_EQ(empty.error().Message(), "gost-relay g2 requires a valid server and port");
  auto a = Build({{"name", "g3"}, {"server", "::1"}, {"port", 1}, {"mux", true}});
  ASSERT_TRUE(a);
  EXPECT_TRUE((*a)->ProxyInfo().SMUX);
  EXPECT_FALSE((*a)->SupportUDP());
  EXPECT_EQ((*a)->Addr(), "[::1]:1");
  EXPECT_EQ((*a)->Type(), constant::AdapterType::kGostRelay);
}

TEST(GostRelayOutboundTest, LayersCredentialsAndForward) {
  asio::io_context io;
  auto echo = veltrane::testing::StartTcpEcho(io);
  auto uecho = veltrane::testing::StartUdpEcho(io);
  struct Case {
    bool tls, mux, creds, forward;
  };
  for (const auto& tc : std::vector<Case>{{false, false, false, false}, {true, false, true, false},
                                          {false, true, false, false}, {true, true, true, false},
                                          {false, false, true, true}}) {
    SCOPED_TRACE(fmt::format("tls {} mux {} creds {} forward {}", tc.tls, tc.mux, tc.creds, tc.forward));
    GostTestRelay relay(io, {.tls = tc.tls ? ServerTLS() : nullptr, .mux = tc.mux, .user = tc.creds ? "u" : "",
                             .pass = tc.creds ? "p@ss" : "", .forward = {}, .onRefused = {}});
    yaml::Mapping m{{"name", "g"}, {"server", "127.0.0.1"}, {"port", int(relay.Port())}, {"udp", true},
                    {"tls", tc.tls}, {"mux", tc.mux}, {"sni", "relay.test"}, {"skip-cert-verify", true}};
    if (tc.creds) {
      m.Set("username", "u");
      m.Set("password", "p@ss");
    }
    m.Set("forward", tc.forward);
    auto a = Build(m);
    ASSERT_TRUE(a) << a.error().Message();
    if (tc.forward) {
      // The relay picks the target: the stream goes to the echo.
      GostTestRelay fwd(io, {.tls = nullptr, .mux = false, .user = "u", .pass = "p@ss",
                             .forward = echo->Addr().String(), .onRefused = {}});
      m.Set("port", int(fwd.Port()));
      auto f = Build(m);
      ASSERT_TRUE(f);
      RunCo(io, [](ProxyAdapterPtr a) -> asio::awaitable<void> {
        auto c = co_await a->DialContext(Context::Background(), testutil::Dest("203.0.113.9:1"));
        EXPECT_TRUE(c) << c.error().Message();
        if (!c) co_return;
        const std::string hi = "forwarded";
        co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(hi.data()), hi.size()));
        std::vector<uint8_t> b(hi.size());
        EXPECT_FALSE(co_await net::ReadFull(**c, b));
        (*c)->Close();
      }(*f));
      EXPECT_EQ(fwd.stats().withAddress.load(), 0);
      continue;
    }
    RunCo(io, testutil::ExpectEchoes(**a, echo->Addr(), uecho->LocalAddr(), 8000));
    EXPECT_EQ(relay.stats().requests.load(), 2);
    EXPECT_EQ(relay.stats().withAddress.load(), 2);
  }
  // A wrong password: the relay's status, under the adapter's prefix.
  GostTestRelay relay(io, {.tls = nullptr, .mux = true, .user = "u", .pass = "right", .forward = {}, .onRefused = {}});
  auto a = Build({{"name", "g"}, {"server", "127.0.0.1"}, {"port", int(relay.Port())}, {"mux", true},
                  {"username", "u"}, {"password", "wrong"}});
  ASSERT_TRUE(a);
  auto c = RunCo(io, (*a)->DialContext(Context::Background(), testutil::Dest(echo->Addr().String())));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "127.0.0.1:" + std::to_string(relay.Port()) +
                                     " connect error: gost relay connect failed with status 0x02 (unauthorized)");
  uecho->Close();
  echo->Close();
}

}  // namespace
}  // namespace veltrane::adapter::outbound::gostrelay
