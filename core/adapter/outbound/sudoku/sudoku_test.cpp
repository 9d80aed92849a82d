#include "core/adapter/outbound/sudoku/sudoku.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/test_util.h"
#include "core/common/keytext/sudoku.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "core/transport/sudoku/test_server.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::sudoku {
namespace {

namespace sd = veltrane::sudoku;
using veltrane::testing::RunCo;

Result<ProxyAdapterPtr> Build(yaml::Mapping m) {
  yaml::Mapping base{{"name", "s"}, {"server", "127.0.0.1"}, {"port", 443}, {"key", "a key"}};
  return testutil::BuildOutbound("sudoku", std::move(base), m);
}

std::shared_ptr<Sudoku> BuildSudoku(yaml::Mapping m) {
  auto a = Build(std::move(m));
  EXPECT_TRUE(a) << a.error().Message();
  return a ? std::dynamic_pointer_cast<Sudoku>(*a) : nullptr;
}

TEST(SudokuOutboundTest, Construction) {
  const std::vector<testutil::BuildCase> cases = {
      {"defaults", {}, ""},
      {"no server", {{"server", ""}}, "server is required"},
      {"port", {{"port", 0}}, "invalid port: 0"},
      {"blank key", {{"key", "   "}}, "key is required"},
      {"table type", {{"table-type", "tls"}},
       "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii"},
      {"bad pattern", {{"custom-table", "xx"}}, "build table(s) failed: custom table must have 8 symbols, got 2"},
      {"both paddings", {{"padding-min", 40}, {"padding-max", 20}}, "padding-max (20) must be >= padding-min (40)"},
      {"aead", {{"aead-method", "rc4"}}, "invalid aead-method: rc4, must be one of: aes-128-gcm, chacha20-poly1305, none"},
  };
  testutil::ExpectBuilds(cases, Build, constant::AdapterType::kSudoku, [](constant::ProxyAdapter& a) {
    EXPECT_TRUE(a.SupportUDP());
    EXPECT_EQ(a.Addr(), "127.0.0.1:443");
  });
}

TEST(SudokuOutboundTest, ConfigRules) {
  struct Case {
    const char* name;
    yaml::Mapping record;
    int min, max;
    bool maskOff;
    std::string mode, host, root, mux;
  } cases[] = {
      {"defaults", {}, 10, 30, false, "legacy", "", "", "off"},
      {"only max", {{"padding-max", 5}}, 5, 5, false, "legacy", "", "", "off"},
      {"only min", {{"padding-min", 50}}, 50, 50, false, "legacy", "", "", "off"},
      {"mask off", {{"http-mask", false}}, 10, 30, true, "legacy", "", "", "off"},
      {"record clears host, keeps mode",
       {{"http-mask-host", "flat"}, {"http-mask-mode", "poll"}, {"httpmask", yaml::Mapping{{"tls", false}}}},
       10, 30, false, "poll", "", "", "off"},
      {"record mode and root", {{"path-root", " a "}, {"httpmask", yaml::Mapping{{"mode", "ws"}, {"path-root", "b"}}}},
       10, 30, false, "ws", "", "b", "off"},
      {"mask mux wins", {{"multiplex", "off"}, {"http-mask-multiplex", " auto "}}, 10, 30, false, "legacy", "", "", "auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = BuildSudoku(c.record);
    ASSERT_TRUE(s);
    const auto& conf = s->BaseConfigForTest();
    EXPECT_EQ(conf.PaddingMin, c.min);
    EXPECT_EQ(conf.PaddingMax, c.max);
    EXPECT_EQ(conf.DisableHTTPMask, c.maskOff);
    EXPECT_EQ(conf.HTTPMaskMode, c.mode);
    EXPECT_EQ(conf.HTTPMaskHost, c.host);
    EXPECT_EQ(conf.HTTPMaskPathRoot, c.root);
    EXPECT_EQ(conf.MultiplexMode(), c.mux);
    EXPECT_EQ(conf.ServerAddress, "127.0.0.1:443");
  }
  auto s = BuildSudoku({{"custom-tables", yaml::Sequence{"xpxvvpvv", "vvpxxpvv"}}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->BaseConfigForTest().Tables.size(), 2u);
  constant::Metadata m;
  EXPECT_EQ(s->buildConfig(m).error().Message(), "invalid metadata for sudoku outbound");
}

TEST(SudokuOutboundTest, StreamsAndDatagramsThroughTheTestServer) {
  asio::io_context io;
  auto tcpEcho = veltrane::testing::StartTcpEcho(io);
  auto udpEcho = veltrane::testing::StartUdpEcho(io);
  auto kp = sd::GenKeyPair();
  ASSERT_TRUE(kp);
  struct Case {
    std::string tableType;
    bool pure;
    std::string aead;
    bool custom, mask;
  } cases[] = {{"prefer_entropy", true, "chacha20-poly1305", false, true},
               {"prefer_ascii", false, "aes-128-gcm", false, false},
               {"up_ascii_down_entropy", true, "none", true, true},
               {"up_entropy_down_ascii", false, "chacha20-poly1305", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tableType);
    std::vector<std::string> pats;
    if (c.custom) pats = {"xpxvvpvv", "vvpxxpvv", "pxvvxpvv"};
    sd::ProtocolConfig sc;
    auto st = sd::NewServerTablesWithCustomPatterns(sd::ServerAEADSeed(kp->Public), c.tableType, "", pats);
    ASSERT_TRUE(st);
    sc.Tables = *st;
    sc.Key = kp->Public;
    sc.AEADMethod = c.aead;
    sc.EnablePureDownlink = c.pure;
    sc.DisableHTTPMask = !c.mask;
    sd::testutil::TestServer server(io.get_executor(), sc);
    yaml::Sequence tables;
    for (const auto& p : pats) tables.push_back(p);
    yaml::Mapping rec{{"port", server.Port()},
                      {"key", kp->Private},
                      {"table-type", c.tableType},
                      {"aead-method", c.aead},
                      {"enable-pure-downlink", c.pure},
                      {"http-mask", c.mask}};
    if (!tables.empty()) rec.Set("custom-tables", tables);
    auto a = BuildSudoku(rec);
    ASSERT_TRUE(a);
    RunCo(io, testutil::ExpectEchoes(*a, tcpEcho->Addr(), udpEcho->LocalAddr(), 1200));
    EXPECT_EQ(server.Handshakes(), 2);
  }
}

asio::awaitable<std::string> EchoStream(std::shared_ptr<Sudoku> a, net::Address to, std::string msg) {
  auto c = co_await a->DialContext(Context::Background(), testutil::Dest(to.String()));
  if (!c) co_return "dial: " + c.error().Message();
  if (auto w = co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())); w.ec) {
    co_return "write";
  }
  std::string got(msg.size(), '\0');
  std::span<uint8_t> b(reinterpret_cast<uint8_t*>(got.data()), got.size());
  if (auto ec = co_await net::ReadFull(**c, b); ec) co_return "read: " + ec.message();
  (*c)->Close();
  co_return got;
}

TEST(SudokuOutboundTest, MultiplexStreamsShareOneCarrier) {
  asio::io_context io;
  auto tcpEcho = veltrane::testing::StartTcpEcho(io);
  auto udpEcho = veltrane::testing::StartUdpEcho(io);
  sd::ProtocolConfig sc;
  sc.Key = "a key";
  sc.Table = *sd::obfs::NewTableWithCustom("a key", "prefer_entropy", "");
  sd::testutil::TestServer server(io.get_executor(), sc);
  // Written in capitals with blanks around it, the mode is still "on".
  auto a = BuildSudoku({{"port", server.Port()}, {"multiplex", " ON "}});
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->MuxDialerForTest());
  // One stream and one datagram session: the datagrams get a stream of
  // their own, never the shared carrier.
  RunCo(io, testutil::ExpectEchoes(*a, tcpEcho->Addr(), udpEcho->LocalAddr(), 1200));
  EXPECT_EQ(server.Handshakes(), 2);
  EXPECT_EQ(server.MuxSessions(), 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(RunCo(io, EchoStream(a, tcpEcho->Addr(), fmt::format("m{}", i))), fmt::format("m{}", i));
  EXPECT_EQ(server.Handshakes(), 2);
  EXPECT_EQ(server.MuxSessions(), 1);
  EXPECT_EQ(server.MuxStreams(), 6);
  EXPECT_FALSE(a->Close());
  auto after = RunCo(io, a->DialContext(Context::Background(), testutil::Dest(tcpEcho->Addr().String())));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "use of closed network connection");
  // "auto" without a tunnel mode keeps one carrier per stream.
  auto plain = BuildSudoku({{"port", server.Port()}, {"multiplex", "auto"}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->MuxDialerForTest());
}

// Stream, poll and auto tunnels against the test server's tunnel front,
// with every multiplex setting: streams and datagrams ride them, each
// tunnel past one handshake inside.
TEST(SudokuOutboundTest, HTTPTunnelsThroughTheTestServer) {
  asio::io_context io;
  auto tcpEcho = veltrane::testing::StartTcpEcho(io);
  auto udpEcho = veltrane::testing::StartUdpEcho(io);
  struct Case {
    std::string serverMode, clientMode, multiplex;
  } cases[] = {{"stream", "stream", "off"}, {"poll", "poll", "auto"}, {"auto", "auto", "auto"},
               {"auto", "stream", "on"},    {"poll", "auto", "off"},  {"auto", "poll", "on"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverMode + " / " + c.clientMode + " / " + c.multiplex);
    sd::ProtocolConfig sc;
    sc.Key = "a key";
    sc.Table = *sd::obfs::NewTableWithCustom("a key", "prefer_entropy", "");
    sc.HTTPMaskMode = c.serverMode;
    sc.HTTPMaskPathRoot = "edge";
    sd::testutil::TestServer server(io.get_executor(), sc);
    auto a = BuildSudoku({{"port", server.Port()},
                          {"http-mask-mode", c.clientMode},
                          {"path-root", "edge"},
                          {"multiplex", c.multiplex}});
    ASSERT_TRUE(a);
    RunCo(io, testutil::ExpectEchoes(*a, tcpEcho->Addr(), udpEcho->LocalAddr(), 1200));
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(RunCo(io, EchoStream(a, tcpEcho->Addr(), fmt::format("t{}", i))), fmt::format("t{}", i));
    if (c.multiplex == "on") {
      EXPECT_EQ(server.MuxSessions(), 1);
    } else {
      EXPECT_EQ(server.Handshakes(), 5);
    }
    EXPECT_FALSE(a->Close());
  }
  // A stream-only server refuses poll at its authorize request.
  sd::ProtocolConfig sc;
  sc.Key = "a key";
  sc.Table = *sd::obfs::NewTableWithCustom("a key", "prefer_entropy", "");
  sc.HTTPMaskMode = "stream";
  sd::testutil::TestServer server(io.get_executor(), sc);
  auto p = BuildSudoku({{"port", server.Port()}, {"http-mask-mode", "poll"}});
  auto c = RunCo(io, p->DialContext(Context::Background(), testutil::Dest(tcpEcho->Addr().String())));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "poll authorize bad status: 404 Not Found (not found)");
}

// The ws tunnel mode against the test server's tunnel front, under a path
// root, with the token from the key; stream and datagrams both ride it.
TEST(SudokuOutboundTest, WebSocketTunnelThroughTheTestServer) {
  asio::io_context io;
  auto tcpEcho = veltrane::testing::StartTcpEcho(io);
  auto udpEcho = veltrane::testing::StartUdpEcho(io);
  auto kp = sd::GenKeyPair();
  ASSERT_TRUE(kp);
  sd::ProtocolConfig sc;
  auto st = sd::NewServerTablesWithCustomPatterns(sd::ServerAEADSeed(kp->Public), "prefer_entropy", "", {});
  ASSERT_TRUE(st);
  sc.Tables = *st;
  sc.Key = kp->Public;
  sc.HTTPMaskMode = "ws";
  sc.HTTPMaskPathRoot = "edge";
  sd::testutil::TestServer server(io.get_executor(), sc);
  auto a = BuildSudoku({{"port", server.Port()}, {"key", kp->Private}, {"http-mask-mode", "ws"}, {"path-root", "edge"}});
  ASSERT_TRUE(a);
  RunCo(io, testutil::ExpectEchoes(*a, tcpEcho->Addr(), udpEcho->LocalAddr(), 1200));
  EXPECT_EQ(server.Handshakes(), 2);
}

}  // namespace
}  // namespace veltrane::adapter::outbound::sudoku
