#include "core/testing/async.h"
#include "core/transport/hysteria/conns/udp/hop.h"
#include "core/transport/hysteria/test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <set>

namespace veltrane::transport::hysteria {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

using testing::LoopbackDialer;

std::shared_ptr<net::UdpConn> Listen(asio::io_context& io) {
  return *net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
}

// Three server ports: datagrams reach them from new local sockets as the
// conn hops, and replies from any port read back from one stable source.
TEST(HysteriaHopTest, HopsAmongPortsAndReadsEveryReply) {
  asio::io_context io;
  std::vector<std::shared_ptr<net::UdpConn>> servers = {Listen(io), Listen(io), Listen(io)};
  std::string ports;
  for (auto& s : servers) ports += (ports.empty() ? "" : ",") + std::to_string(s->LocalAddr().Port());
  auto dialer = std::make_shared<LoopbackDialer>(io);
  const std::string server = "127.0.0.1:" + std::to_string(servers[0]->LocalAddr().Port());
  auto hc = RunCo(io, NewObfsUDPHopClientPacketConn(server, ports, 50ms, nullptr, dialer));
  ASSERT_TRUE(hc) << hc.error().Message();
  auto c = *hc;

  std::set<uint16_t> sources, reached;
  // Until two ports were reached (a hop may draw the same entry again).
  for (int i = 0; i < 80 && (i < 8 || reached.size() < 2); i++) {
    const std::vector<uint8_t> msg = {uint8_t(i)};
    ASSERT_FALSE(RunCo(io, c->WriteTo(msg, net::Address{})));
    // Whichever server got it answers from its own port.
    bool got = false;
    for (int spin = 0; spin < 200 && !got; spin++) {
      for (size_t k = 0; k < servers.size() && !got; k++) {
        std::vector<uint8_t> b(16);
        servers[k]->SetReadDeadline(std::chrono::steady_clock::now() + 2ms);
        auto r = RunCo(io, servers[k]->ReadFrom(b));
        if (r.ec) continue;
        got = true;
        EXPECT_EQ(b[0], uint8_t(i));
        reached.insert(uint16_t(k));
        sources.insert(r.from.Port());
        ASSERT_FALSE(RunCo(io, servers[k]->WriteTo(std::vector<uint8_t>{uint8_t(100 + i)}, r.from)));
      }
    }
    ASSERT_TRUE(got) << i;
    std::vector<uint8_t> back(16);
    auto r = RunCo(io, c->ReadFrom(back));
    ASSERT_FALSE(r.ec);
    ASSERT_EQ(r.n, 1u);
    EXPECT_EQ(back[0], uint8_t(100 + i));
    EXPECT_EQ(r.from.String(), server) << "one stable source";
    EXPECT_EQ(r.from.Network(), "udp-hop");
    io.run_for(20ms);
  }
  EXPECT_GT(HopSocketsOpened(c), 2u);
  EXPECT_GT(sources.size(), 1u) << "new local sockets";
  EXPECT_GT(reached.size(), 1u) << "more than one server port";
  EXPECT_FALSE(SetHopReadBuffer(c, 1 << 20));

  // A hop that cannot open a socket keeps the old one.
  dialer->fail = true;
  const size_t opened = HopSocketsOpened(c);
  io.run_for(120ms);
  EXPECT_EQ(HopSocketsOpened(c), opened);
  EXPECT_FALSE(RunCo(io, c->WriteTo(std::vector<uint8_t>{1}, net::Address{})));

  // After Close reads and writes fail; a second Close succeeds.
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(RunCo(io, c->WriteTo(std::vector<uint8_t>{1}, net::Address{})), make_error_code(NetErrc::closed));
  std::vector<uint8_t> b(4);
  EXPECT_EQ(RunCo(io, c->ReadFrom(b)).ec, make_error_code(NetErrc::closed));
}

TEST(HysteriaHopTest, WaitingReadEndsAtCloseAndBadListsFail) {
  asio::io_context io;
  auto dialer = std::make_shared<LoopbackDialer>(io);
  auto bad = RunCo(io, NewObfsUDPHopClientPacketConn("127.0.0.1:1", "5-", 1s, nullptr, dialer));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid port range");
  // A non-positive interval still builds a conn (it hops every 10 s).
  auto c = RunCo(io, NewObfsUDPHopClientPacketConn("127.0.0.1:1", "1", 0ms, nullptr, dialer));
  ASSERT_TRUE(c);
  std::optional<std::error_code> ec;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> b(4);
    ec = (co_await (*c)->ReadFrom(b)).ec;
  }, asio::detached);
  io.run_for(20ms);
  EXPECT_FALSE(ec);
  (*c)->Close();
  io.run_for(20ms);
  ASSERT_TRUE(ec);
  EXPECT_EQ(*ec, make_error_code(NetErrc::closed));
}

}  // namespace
}  // namespace veltrane::transport::hysteria
