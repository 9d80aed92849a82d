// Global ports and named listeners across reloads: what stays running,
// with its connections, and what is replaced.
#include "core/listener/global/global.h"

#include "core/listener/inbound/registry.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

namespace veltrane::listener {
namespace {

namespace vt = veltrane::testing;
using namespace std::chrono_literals;

TEST(GlobalPorts, GenAddr) {
  EXPECT_EQ(genAddr("*", 7890, false), "127.0.0.1:7890");
  EXPECT_EQ(genAddr("192.168.1.2", 7890, false), "127.0.0.1:7890");
  EXPECT_EQ(genAddr("*", 7890, true), ":7890");
  EXPECT_EQ(genAddr("192.168.1.2", 7890, true), "192.168.1.2:7890");
  EXPECT_EQ(genAddr("[::1]", 7890, true), "[::1]:7890");
  EXPECT_TRUE(portIsZero("127.0.0.1:0"));
  EXPECT_TRUE(portIsZero("127.0.0.1:"));
  EXPECT_TRUE(portIsZero("nonsense"));
  EXPECT_FALSE(portIsZero(":7890"));
}

class GlobalTest : public ::testing::Test {
 protected:
  ~GlobalTest() override {
    CloseAll();
    SetAllowLan(false);
    SetBindAddress("*");
  }
  std::shared_ptr<testutil::DirectTunnel> tunnel_ = std::make_shared<testutil::DirectTunnel>();
  asio::io_context io_;
};

// Whether a connection to the proxy port still answers a CONNECT.
asio::awaitable<std::shared_ptr<net::TcpConn>> Connect(uint16_t port) {
  auto c = co_await testutil::DialLoopback(port);
  co_return c ? *c : nullptr;
}

asio::awaitable<bool> Alive(std::shared_ptr<net::TcpConn> c) {
  std::string req = "GET http://127.0.0.1:1/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n";
  auto w = co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.ec) co_return false;
  c->SetReadDeadline(net::Clock::now() + 10s);
  std::array<uint8_t, 512> b{};
  auto r = co_await c->Read(b);
  co_return !r.ec && std::string_view(reinterpret_cast<const char*>(b.data()), r.n).rfind("HTTP/1.1 502", 0) == 0;
}

TEST_F(GlobalTest, LoopbackWithoutLanAndReloadKeepsConnections) {
  SetAllowLan(false);
  SetBindAddress("192.0.2.1");  // ignored without LAN access
  const int port = vt::FreePort();
  ReCreateMixed(port, tunnel_);
  ASSERT_EQ(GetPorts().MixedPort, port);
  ASSERT_TRUE(vt::WaitForPort(port));
  auto c = vt::RunCo(io_, Connect(port));
  ASSERT_TRUE(c);
  ASSERT_TRUE(vt::RunCo(io_, Alive(c)));
  // Same settings again: the listener and the keep-alive connection stay.
  ReCreateMixed(port, tunnel_);
  EXPECT_TRUE(vt::RunCo(io_, Alive(c)));
  EXPECT_EQ(GetPorts().MixedPort, port);
  // Port 0 closes it.
  ReCreateMixed(0, tunnel_);
  EXPECT_EQ(GetPorts().MixedPort, 0);
  c->Close();
}

TEST_F(GlobalTest, MixedWithoutItsUDPPartDoesNotRun) {
  const int port = vt::FreePort();
  auto taken = net::UdpConn::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), uint16_t(port)});
  ASSERT_TRUE(taken);
  ReCreateMixed(port, tunnel_);
  EXPECT_EQ(GetPorts().MixedPort, 0);
  (*taken)->Close();
}

TEST_F(GlobalTest, TProxyNeverRunsRedirKeepsTCP) {
  const int port = vt::FreePort();
  ReCreateTProxy(port, tunnel_);
  EXPECT_EQ(GetPorts().TProxyPort, 0);
  ReCreateRedir(port, tunnel_);
  EXPECT_EQ(GetPorts().RedirPort, port);
  // A redirected connection is closed at once.
  auto closedAtOnce = [](uint16_t p) -> asio::awaitable<bool> {
    auto c = co_await Connect(p);
    if (!c) co_return false;
    std::array<uint8_t, 8> b{};
    auto r = co_await c->Read(b);
    co_return r.ec == make_error_code(NetErrc::eof) || r.ec == std::errc::connection_reset;
  };
  EXPECT_TRUE(vt::RunCo(io_, closedAtOnce(port)));
}

std::map<std::string, InboundListenerPtr> Parse(const std::vector<std::string>& entries) {
  std::map<std::string, InboundListenerPtr> out;
  for (const auto& e : entries) {
    auto v = yaml::Parse(e);
    auto in = inbound::ParseListener(v->AsMapping());
    if (!in) throw std::runtime_error(in.error().Message());
    out[(*in)->Name()] = *in;
  }
  return out;
}

TEST_F(GlobalTest, NamedInboundsKeepUnchangedOnes) {
  const std::string p1 = std::to_string(vt::FreePort()), p2 = std::to_string(vt::FreePort());
  const std::string a = "{type: http, name: a, listen: 127.0.0.1, port: " + p1 + "}";
  const std::string b = "{type: socks, name: b, listen: 127.0.0.1, port: " + p2 + ", udp: false}";
  PatchInboundListeners(Parse({a, b}), tunnel_, true);
  auto first = GetInbounds();
  ASSERT_EQ(first.size(), 2u);
  auto c = vt::RunCo(io_, Connect(std::stoi(p1)));
  ASSERT_TRUE(c);
  ASSERT_TRUE(vt::RunCo(io_, Alive(c)));

  const std::string b2 = "{type: socks, name: b, listen: 127.0.0.1, port: " + p2 + ", udp: false, rule: r}";
  PatchInboundListeners(Parse({a, b2}), tunnel_, true);
  auto second = GetInbounds();
  EXPECT_EQ(second["a"], first["a"]);  // unchanged: the same running object
  EXPECT_NE(second["b"], first["b"]);  // one key changed: restarted
  EXPECT_TRUE(vt::RunCo(io_, Alive(c)));

  PatchInboundListeners(Parse({b2}), tunnel_, true);
  EXPECT_EQ(GetInbounds().count("a"), 0u);
  c->Close();
}

// An inbound whose second port is taken is left out, and the port it had
// already opened is released rather than kept by an inbound nobody holds.
TEST_F(GlobalTest, FailedListenReleasesWhatItOpened) {
  const uint16_t free = vt::FreePort(), taken = vt::FreePort();
  auto blocker = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), taken});
  ASSERT_TRUE(blocker);
  PatchInboundListeners(Parse({"{type: http, name: f, listen: 127.0.0.1, port: '" + std::to_string(free) + "," +
                               std::to_string(taken) + "'}"}),
                        tunnel_, true);
  EXPECT_EQ(GetInbounds().count("f"), 0u);
  auto again = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), free});
  EXPECT_TRUE(again) << "the first port is still held";
  if (again) (*again)->Close();
  (*blocker)->Close();
}

TEST_F(GlobalTest, TunnelPorts) {
  const std::string addr = "127.0.0.1:" + std::to_string(vt::FreePort());
  config::Tunnel both;
  ASSERT_FALSE(both.UnmarshalText("tcp/udp," + addr + ",127.0.0.1:9"));
  PatchTunnel({both}, tunnel_);
  EXPECT_TRUE(vt::WaitForPort(net::Address::ParseSocks(addr).Port()));
  config::Tunnel tcpOnly = both;
  tcpOnly.Network = {"tcp"};
  PatchTunnel({tcpOnly}, tunnel_);
  // The UDP socket is gone: its port can be bound again.
  auto ap = net::Address::ParseSocks(addr);
  auto u = net::UdpConn::Listen(io_.get_executor(), {ap.IP(), ap.Port()});
  EXPECT_TRUE(u);
  if (u) (*u)->Close();
  PatchTunnel({}, tunnel_);
  EXPECT_FALSE(vt::WaitForPort(net::Address::ParseSocks(addr).Port(), 200ms));
}

}  // namespace
}  // namespace veltrane::listener
