#include "core/listener/inner/inner.h"

#include "core/component/nat/nat.h"
#include "core/component/resolver/resolver.h"
#include "core/testing/async.h"
#include "core/tunnel/testfakes.h"
#include "core/tunnel/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

namespace veltrane::listener::inner {
namespace {

using namespace std::chrono_literals;
using constant::AdapterType;
using tunnel::testfakes::EchoServer;
using tunnel::testfakes::FakeProxy;
using tunnel::testfakes::UdpEcho;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Keeps what the engine hands over, for the tests of the datagram
// connection itself.
class RecordingTunnel : public constant::Tunnel {
 public:
  asio::awaitable<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr) override {
    conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    std::lock_guard lk(mu);
    packets.emplace_back(std::move(packet), std::move(m));
  }
  constant::NatTable& NatTable() override { return table; }

  std::mutex mu;
  std::vector<std::pair<constant::UDPPacketPtr, constant::MetadataPtr>> packets;
  nat::Table table;
};

asio::awaitable<net::PacketResult> Read(net::PacketConnPtr c, size_t size) {
  std::vector<uint8_t> b(size);
  net::PacketResult r = co_await c->ReadFrom(b);
  co_return r;
}

asio::awaitable<Result<size_t>> WriteBack(constant::UDPPacketPtr p, std::string data, net::Address from) {
  auto r = co_await p->WriteBack(Bytes(data), from);
  co_return r;
}

asio::awaitable<std::error_code> WriteTo(net::PacketConnPtr c, std::string data, net::Address to) {
  auto ec = co_await c->WriteTo(Bytes(data), to);
  co_return ec;
}

TEST(InnerUdp, ArgumentErrors) {
  asio::io_context io;
  auto t = std::make_shared<RecordingTunnel>();
  struct Case {
    constant::TunnelPtr tunnel;
    std::string network, address, error;
  } cases[] = {
      {nullptr, "udp", "127.0.0.1:53", "tunnel uninitialized"},
      {t, "tcp", "127.0.0.1:53", "unsupported network tcp"},
      {t, "udp", "127.0.0.1", "invalid target address 127.0.0.1"},
      {t, "udp", "example.com:http", "invalid target address example.com:http"},
      {t, "udp4", "127.0.0.1:53", ""},
      {t, "udp6", "[::1]:53", ""},
      {t, "udp", "example.com:53", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto r = HandleUdp(io.get_executor(), c.tunnel, c.network, c.address, "");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->target.String(), c.address);
    EXPECT_EQ(r->target.Network(), c.network);
    EXPECT_EQ(r->conn->LocalAddr().Network(), c.network);
  }
}

TEST(InnerUdp, DatagramsCarryTheEnginesRecordAndNumberedSources) {
  asio::io_context io;
  auto t = std::make_shared<RecordingTunnel>();
  auto a = HandleUdp(io.get_executor(), t, "udp", "example.com:53", "DNS-OUT");
  auto b = HandleUdp(io.get_executor(), t, "udp", "192.0.2.1:53", "");
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string la = a->conn->LocalAddr().String(), lb = b->conn->LocalAddr().String();
  ASSERT_EQ(la.rfind("inner-udp-", 0), 0u) << la;
  EXPECT_EQ(std::stoull(lb.substr(10)), std::stoull(la.substr(10)) + 1) << "numbers follow each other";

  EXPECT_FALSE(testing::RunCo(io, WriteTo(a->conn, "q1", a->target)));
  EXPECT_FALSE(testing::RunCo(io, WriteTo(b->conn, "q2", b->target)));
  ASSERT_EQ(t->packets.size(), 2u);
  auto& [pa, ma] = t->packets[0];
  EXPECT_EQ(std::string(pa->Data().begin(), pa->Data().end()), "q1");
  EXPECT_EQ(pa->LocalAddr().String(), la);
  EXPECT_EQ(dynamic_cast<constant::UDPPacketInAddr&>(*pa).InAddr().String(), la);
  EXPECT_EQ(ma->Type, constant::Type::kInner);
  EXPECT_EQ(ma->NetWork, constant::NetWork::kUDP);
  EXPECT_EQ(ma->DNSMode, constant::DNSMode::kNormal);
  EXPECT_EQ(ma->Process, "veltrane-core");
  EXPECT_EQ(ma->SpecialProxy, "DNS-OUT");
  EXPECT_EQ(ma->Host, "example.com");
  EXPECT_EQ(ma->DstPort, 53);
  EXPECT_EQ(ma->SourceDetail(), "veltrane-core");
  auto& [pb, mb] = t->packets[1];
  EXPECT_EQ(mb->SpecialProxy, "");
  EXPECT_EQ(mb->DstIP.String(), "192.0.2.1");
  // Distinct sources are distinct NAT entries.
  EXPECT_NE(constant::NewPacketAdapter(pa, ma)->Key(), constant::NewPacketAdapter(pb, mb)->Key());
}

TEST(InnerUdp, RepliesShortReadsDropsAndClose) {
  asio::io_context io;
  auto t = std::make_shared<RecordingTunnel>();
  auto u = HandleUdp(io.get_executor(), t, "udp", "192.0.2.1:53", "");
  ASSERT_TRUE(u.ok());
  ASSERT_FALSE(testing::RunCo(io, WriteTo(u->conn, "q", u->target)));
  constant::UDPPacketPtr p = t->packets.at(0).first;
  const net::Address from = net::Address::UDP({*netip::IPAddr::Parse("192.0.2.1"), 53});

  // A reply longer than the buffer: what fits, and "short buffer".
  ASSERT_TRUE(testing::RunCo(io, WriteBack(p, std::string(1500, 'x'), from)).ok());
  auto r = testing::RunCo(io, Read(u->conn, 512));
  EXPECT_EQ(r.n, 512u);
  EXPECT_EQ(r.ec, NetErrc::short_buffer);
  EXPECT_EQ(r.from.String(), "192.0.2.1:53");

  // Unread replies beyond 128 are dropped, yet reported written.
  for (int i = 0; i < 130; ++i) {
    auto w = testing::RunCo(io, WriteBack(p, std::to_string(i), from));
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, std::to_string(i).size());
  }
  for (int i = 0; i < 128; ++i) {
    auto got = testing::RunCo(io, Read(u->conn, 64));
    ASSERT_FALSE(got.ec) << i;
    EXPECT_EQ(got.n, std::to_string(i).size());
  }
  u->conn->SetReadDeadline(net::Clock::now() + 50ms);
  EXPECT_EQ(testing::RunCo(io, Read(u->conn, 64)).ec, NetErrc::timeout) << "the two last replies were dropped";
  u->conn->SetReadDeadline(net::kNoDeadline);

  // Past the write deadline a write fails at once.
  u->conn->SetWriteDeadline(net::Clock::now() - 1ms);
  EXPECT_EQ(testing::RunCo(io, WriteTo(u->conn, "q", u->target)), NetErrc::timeout);
  u->conn->SetWriteDeadline(net::kNoDeadline);
  EXPECT_FALSE(testing::RunCo(io, WriteTo(u->conn, "q", u->target)));

  auto& inner = static_cast<innerUDPPacketConn&>(*u->conn);
  EXPECT_EQ(inner.Send(Bytes("q"), net::Address()).error().Message(), "missing target address");
  EXPECT_EQ(inner.Send(Bytes("q"), net::Address::Unix("/x")).error().Message(), "invalid target address /x");

  // A reader waiting when the connection closes wakes with the closed error.
  auto fut = asio::co_spawn(io, Read(u->conn, 64), asio::use_future);
  io.restart();
  io.poll();
  EXPECT_FALSE(u->conn->Close());
  EXPECT_FALSE(u->conn->Close()) << "closing twice succeeds";
  io.restart();
  io.run();
  EXPECT_EQ(fut.get().ec, NetErrc::closed);
  EXPECT_EQ(testing::RunCo(io, WriteTo(u->conn, "q", u->target)), NetErrc::closed);
  auto late = testing::RunCo(io, WriteBack(p, "late", from));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(NetErrc::closed));
}

// The real tunnel with fake outbounds over loopback.
class InnerThroughTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel::OnRunning();
    tunnel::SetMode(tunnel::TunnelMode::kRule);
    tunnel::SetFindProcessMode(tunnel::FindProcessMode::kOff);
    resolver::GlobalHosts.Store(std::make_shared<const resolver::hosts::Hosts>());
    resolver::GlobalEnhancer.Store(nullptr);
    for (auto [name, type] : {std::pair{"DIRECT", AdapterType::kDirect}, {"GLOBAL", AdapterType::kSelector},
                              {"REJECT", AdapterType::kReject}, {"P1", AdapterType::kHttp}}) {
      proxies_[name] = std::make_shared<FakeProxy>(name, type);
    }
    tunnel::UpdateProxies(tunnel::ProxyMap(proxies_.begin(), proxies_.end()), {});
    tunnel::UpdateRules({tunnel::testfakes::MatchAll("P1")}, {}, {});
    New(tunnel::DefaultTunnel());
  }
  void TearDown() override {
    New(nullptr);
    tunnel::OnSuspend();
    tunnel::SetMode(tunnel::TunnelMode::kRule);
    tunnel::UpdateProxies({}, {});
    tunnel::UpdateRules({}, {}, {});
  }
  FakeProxy& P(const std::string& name) { return static_cast<FakeProxy&>(*proxies_.at(name)); }

  static asio::awaitable<std::string> Exchange(net::ConnPtr c, std::string data) {
    std::string got(data.size(), '\0');
    if (!data.empty()) {
      auto w = co_await c->Write(Bytes(data));
      if (w.ec) co_return "<write error>";
      auto ec = co_await net::ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      if (ec) co_return "<read error>";
    }
    c->Close();
    co_return got;
  }
  static asio::awaitable<bool> SeesEnd(net::ConnPtr c) {
    uint8_t b[16];
    auto r = co_await c->Read(b);
    c->Close();
    co_return r.n == 0 && r.ec;
  }

  asio::io_context& io_ = tunnel::testfakes::LongLivedIo();
  std::map<std::string, constant::ProxyPtr> proxies_;
};

TEST_F(InnerThroughTunnel, TcpFollowsTheRulesOrTheNamedProxy) {
  EchoServer echo(io_.get_executor());
  const std::string target = "127.0.0.1:" + std::to_string(echo.port);
  struct Case {
    std::string proxy;
    tunnel::TunnelMode mode;
    tunnel::TunnelStatus status;
    std::string via;
  } cases[] = {
      {"", tunnel::TunnelMode::kRule, tunnel::TunnelStatus::kRunning, "P1"},
      {"DIRECT", tunnel::TunnelMode::kGlobal, tunnel::TunnelStatus::kRunning, "DIRECT"},
      // The engine's own connections pass while the configuration loads.
      {"", tunnel::TunnelMode::kRule, tunnel::TunnelStatus::kInner, "P1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + "/" + std::string(String(c.mode)) + "/" + std::string(String(c.status)));
    tunnel::SetMode(c.mode);
    c.status == tunnel::TunnelStatus::kInner ? tunnel::OnInnerLoading() : tunnel::OnRunning();
    const int before = P(c.via).dials.load();
    auto conn = HandleTcp(io_.get_executor(), GetTunnel(), target, c.proxy);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    EXPECT_EQ(testing::RunCo(io_, Exchange(*conn, "hello inner")), "hello inner");
    EXPECT_EQ(P(c.via).dials.load(), before + 1);
    std::lock_guard lk(P(c.via).mu);
    EXPECT_EQ(P(c.via).dialed.back().Type, constant::Type::kInner);
    EXPECT_EQ(P(c.via).dialed.back().Process, "veltrane-core");
  }
}

TEST_F(InnerThroughTunnel, TcpRefusedOrMisaddressed) {
  // A connection made while the tunnel is suspended (a reload) waits for
  // it, then follows the rules; nothing is dialled before.
  tunnel::OnSuspend();
  auto conn = HandleTcp(io_.get_executor(), GetTunnel(), "127.0.0.1:9", "");
  ASSERT_TRUE(conn.ok());
  auto resume = [](FakeProxy* p1) -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await t.async_wait(asio::use_awaitable);
    const int dialled = p1->dials.load();
    tunnel::OnRunning();
    co_return dialled;
  };
  EXPECT_EQ(testing::RunCo(io_, resume(&P("P1"))), 0) << "nothing is dialled while the tunnel is suspended";
  EXPECT_TRUE(testing::RunCo(io_, SeesEnd(*conn)));
  EXPECT_GE(P("P1").dials.load(), 1) << "once it runs, the waiting connection follows the rules";

  tunnel::OnRunning();
  auto missing = HandleTcp(io_.get_executor(), GetTunnel(), "127.0.0.1:9", "NO-SUCH-PROXY");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(testing::RunCo(io_, SeesEnd(*missing)));

  EXPECT_EQ(HandleTcp(io_.get_executor(), nullptr, "127.0.0.1:9", "").error().Message(), "tunnel uninitialized");
  EXPECT_FALSE(HandleTcp(io_.get_executor(), GetTunnel(), "no-port", "").ok());
}

TEST_F(InnerThroughTunnel, UdpEchoWithOneEntryPerConnection) {
  UdpEcho echo;
  const std::string target = "127.0.0.1:" + std::to_string(echo.port);
  auto a = HandleUdp(io_.get_executor(), GetTunnel(), "udp", target, "");
  auto b = HandleUdp(io_.get_executor(), GetTunnel(), "udp", target, "");
  ASSERT_TRUE(a.ok() && b.ok());
  for (auto* u : {&*a, &*b}) {
    u->conn->SetReadDeadline(net::Clock::now() + 10s);
    ASSERT_FALSE(testing::RunCo(io_, WriteTo(u->conn, "ping " + u->conn->LocalAddr().String(), u->target)));
    auto r = testing::RunCo(io_, Read(u->conn, 256));
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.n, ("ping " + u->conn->LocalAddr().String()).size());
    EXPECT_EQ(r.from.String(), target) << "the reply comes from the address written to";
  }
  EXPECT_EQ(P("P1").listens.load(), 2) << "each inner connection is its own NAT entry";
  a->conn->Close();
  b->conn->Close();
}

}  // namespace
}  // namespace veltrane::listener::inner
