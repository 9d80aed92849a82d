// The "snell" outbound against the test server of snell_server.h: every
// version over TCP, plain and under both simple-obfs disguises; datagrams
// on versions 3 and 4; streams reused on versions 2 and 4.
#include "core/adapter/outbound/snell/snell.h"
#include "core/adapter/outbound/test_util.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "tests/snell/snell_server.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::snell {
namespace {

using veltrane::testing::RunCo;
namespace sn = transport::snell;

Result<ProxyAdapterPtr> Build(uint16_t port, int version, std::string obfs, bool udp, bool reuse = false) {
  yaml::Mapping m{{"name", "s"}, {"server", "127.0.0.1"}, {"port", int(port)}, {"psk", "test psk"},
                  {"version", version}, {"udp", udp}, {"reuse", reuse}};
  if (!obfs.empty()) m.Set("obfs-opts", yaml::Mapping{{"mode", obfs}, {"host", "example.com"}});
  return testutil::BuildOutbound("snell", std::move(m), {});
}

// A stream to the echo: what goes out comes back, then the stream ends
// cleanly both ways (so a pooled stream can go back).
asio::awaitable<void> Echo(ProxyAdapterPtr a, net::Address echo, size_t size) {
  auto c = co_await a->DialContext(Context::Background(), testutil::Dest(echo.String()));
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) co_return;
  std::vector<uint8_t> out(size), in(size);
  for (size_t i = 0; i < size; i++) out[i] = uint8_t(i * 31 + 7);
  auto w = co_await (*c)->Write(out);
  EXPECT_FALSE(w.ec);
  auto ec = co_await net::ReadFull(**c, in);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(in, out);
  if (auto pc = net::FindUpstream<sn::PoolConn>(*c)) {
    co_await pc->CloseWriteAsync();
    std::vector<uint8_t> b(16);
    auto end = co_await (*c)->Read(b);
    EXPECT_TRUE(IsEOFCode(end.ec)) << end.ec.message();
    co_await pc->CloseAsync();
  }
  (*c)->Close();
}

TEST(SnellServerTest, StreamsOfEveryVersionAndDisguise) {
  asio::io_context io;
  auto echo = veltrane::testing::StartTcpEcho(io);
  for (int version : {1, 2, 3, 4}) {
    for (std::string obfs : {"", "tls", "http"}) {
      SCOPED_TRACE(std::to_string(version) + " " + obfs);
      veltrane::testing::SnellTestServer srv(io, "test psk", version, obfs);
      auto a = Build(srv.Port(), version, obfs, false);
      ASSERT_TRUE(a) << a.error().Message();
      RunCo(io, Echo(*a, echo->Addr(), 40000));
      EXPECT_EQ(srv.stats().requests.load(), 1);
    }
  }
  echo->Close();
}

TEST(SnellServerTest, Datagrams) {
  asio::io_context io;
  auto echo = veltrane::testing::StartTcpEcho(io);
  auto uecho = veltrane::testing::StartUdpEcho(io);
  for (int version : {3, 4}) {
    for (std::string obfs : {"", "http"}) {
      SCOPED_TRACE(std::to_string(version) + " " + obfs);
      veltrane::testing::SnellTestServer srv(io, "test psk", version, obfs);
      auto a = Build(srv.Port(), version, obfs, true);
      ASSERT_TRUE(a) << a.error().Message();
      RunCo(io, testutil::ExpectEchoes(**a, echo->Addr(), uecho->LocalAddr(), 16374));
    }
  }
  uecho->Close();
  echo->Close();
}

TEST(SnellServerTest, ReuseOnVersionsTwoAndFour) {
  asio::io_context io;
  auto echo = veltrane::testing::StartTcpEcho(io);
  struct Case {
    int version;
    bool reuse;
    int connections;
  };
  for (const auto& tc : std::vector<Case>{{2, false, 1}, {4, true, 1}, {4, false, 3}, {3, true, 3}}) {
    SCOPED_TRACE(std::to_string(tc.version) + (tc.reuse ? " reuse" : ""));
    veltrane::testing::SnellTestServer srv(io, "test psk", tc.version, "tls");
    auto a = Build(srv.Port(), tc.version, "tls", false, tc.reuse);
    ASSERT_TRUE(a);
    for (int i = 0; i < 3; i++) RunCo(io, Echo(*a, echo->Addr(), 20000 + size_t(i)));
    EXPECT_EQ(srv.stats().connections.load(), tc.connections);
    EXPECT_EQ(srv.stats().requests.load(), 3);
  }
  echo->Close();
}

}  // namespace
}  // namespace veltrane::adapter::outbound::snell
