#include "core/component/proxydialer/proxydialer.h"
#include "core/common/net/tcp.h"
#include "core/testing/async.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/statistic/test_conns.h"
#include "core/tunnel/statistic/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace veltrane::proxydialer {
namespace {

using testing::RunCo;
using tunnel::statistic::DefaultManager;
using tunnel::statistic::testconn::NamedAdapter;
using tunnel::statistic::testconn::ProxiedConn;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A datagram association whose ResolveUDP knows one name, or fails.
class ResolvingPacketConn : public tunnel::statistic::testconn::ProxiedPacketConn {
 public:
  ResolvingPacketConn(net::PacketConnPtr c, std::atomic<bool>* closed) : ProxiedPacketConn(std::move(c)), closed_(closed) {}
  asio::awaitable<Error> ResolveUDP(Context::Ptr, constant::MetadataPtr m) override {
    if (m->Host != "echo.test") co_return Error::Format("can't resolve ip: {}", m->Host);
    m->DstIP = netip::IPAddr::V4(127, 0, 0, 1);
    co_return Error{};
  }
  std::error_code Close() override {
    closed_->store(true);
    return ProxiedPacketConn::Close();
  }

 private:
  std::atomic<bool>* closed_;
};

// An outbound that connects straight to the record's IP destination and
// remembers the records it was given.
class LoopbackAdapter : public NamedAdapter {
 public:
  explicit LoopbackAdapter(std::string name) : NamedAdapter(std::move(name)) {}
  std::vector<constant::Metadata> seen;
  std::atomic<bool> packetClosed{false};

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr, constant::MetadataPtr m) override {
    seen.push_back(*m);
    auto ex = co_await asio::this_coro::executor;
    const netip::AddrPort to{m->DstIP, m->DstPort};
    auto c = co_await net::DialTCP(ex, to);
    if (!c) co_return c.error();
    auto pc = std::make_shared<ProxiedConn>(*c);
    pc->AppendToChains(*this);
    pc->SetRemoteDestination(m->DstIP.String());
    co_return constant::ConnPtr(pc);
  }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr, constant::MetadataPtr m) override {
    seen.push_back(*m);
    auto ex = co_await asio::this_coro::executor;
    auto u = net::UdpConn::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!u) co_return u.error();
    auto pc = std::make_shared<ResolvingPacketConn>(*u, &packetClosed);
    pc->AppendToChains(*this);
    co_return constant::PacketConnPtr(pc);
  }
};

asio::awaitable<void> EchoOnce(net::ListenerPtr l) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  uint8_t b[256];
  auto r = co_await (*c)->Read(b);
  if (r.n > 0) co_await (*c)->Write({b, r.n});
  (*c)->Close();
}

// The engine's tunnel installs the same tracking.
const bool kTracked = (SetTracking(tunnel::statistic::DialerTracking()), true);

TEST(ProxyDialer, StreamIsTrackedWithoutTouchingTotals) {
  asio::io_context io;
  auto l = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(l.ok());
  const auto port = (*l)->Addr().Port();
  runtime::Spawn(io.get_executor(), EchoOnce(*l));
  auto adapter = std::make_shared<LoopbackAdapter>("relay-a");
  auto d = New(adapter, true);

  const auto totals = DefaultManager().Total();
  auto c = RunCo(io, d->DialContext(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_EQ(adapter->seen.size(), 1u);
  EXPECT_EQ(adapter->seen[0].Type, constant::Type::kInner);
  EXPECT_EQ(adapter->seen[0].DstPort, port);

  auto tracker = std::dynamic_pointer_cast<tunnel::statistic::tcpTracker>(*c);
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(DefaultManager().Get(tracker->ID()), tracker);
  EXPECT_EQ(tracker->Info()->Chain, constant::Chain{"relay-a"});
  EXPECT_EQ(tracker->Info()->Rule, "");
  EXPECT_EQ(tracker->Info()->Metadata->RemoteDst, "127.0.0.1");

  RunCo(io, [](net::ConnPtr c) -> asio::awaitable<void> {
    auto w = co_await c->Write(Bytes("hello"));
    EXPECT_FALSE(w.ec);
    uint8_t b[16];
    auto r = co_await c->Read(b);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), r.n), "hello");
  }(*c));
  EXPECT_EQ(tracker->Info()->UploadTotal.Load(), 5);
  EXPECT_EQ(tracker->Info()->DownloadTotal.Load(), 5);
  EXPECT_EQ(DefaultManager().Total(), totals);
  (*c)->Close();
  EXPECT_EQ(DefaultManager().Get(tracker->ID()), nullptr);

  // Without statistic the connection is the adapter's own.
  auto plain = New(adapter, false);
  runtime::Spawn(io.get_executor(), EchoOnce(*l));
  auto p = RunCo(io, plain->DialContext(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(std::dynamic_pointer_cast<tunnel::statistic::tcpTracker>(*p), nullptr);
  (*p)->Close();
}

TEST(ProxyDialer, UDPByNameResolvesThroughThePacketConnection) {
  asio::io_context io;
  auto echo = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(echo.ok());
  const uint16_t port = (*echo)->LocalAddr().Port();
  auto adapter = std::make_shared<LoopbackAdapter>("udp-out");
  auto d = New(adapter, true);

  auto c = RunCo(io, d->DialContext(Context::Background(), "udp4", "echo.test:" + std::to_string(port)));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr(), net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), port}));
  ASSERT_EQ(adapter->seen.size(), 1u);
  EXPECT_EQ(adapter->seen[0].NetWork, constant::NetWork::kUDP);
  EXPECT_EQ(adapter->seen[0].Type, constant::Type::kInner);
  RunCo(io, [](net::ConnPtr c, net::PacketConnPtr echo) -> asio::awaitable<void> {
    auto w = co_await c->Write(Bytes("ping"));
    EXPECT_FALSE(w.ec);
    uint8_t b[64];
    auto got = co_await echo->ReadFrom(b);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), got.n), "ping");
    auto ec = co_await echo->WriteTo(Bytes("pong"), got.from);
    EXPECT_FALSE(ec);
    auto r = co_await c->Read(b);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), r.n), "pong");
  }(*c, *echo));
  (*c)->Close();

  // A name the packet connection cannot resolve closes it and fails.
  auto bad = RunCo(io, d->DialContext(Context::Background(), "udp", "nowhere.test:53"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "can't resolve ip: nowhere.test");
  EXPECT_TRUE(adapter->packetClosed.load());
}

TEST(ProxyDialer, Errors) {
  asio::io_context io;
  auto adapter = std::make_shared<LoopbackAdapter>("a");
  auto d = New(adapter, false);
  auto lp = RunCo(io, d->ListenPacket(Context::Background(), "tcp", "", {netip::IPAddr::V4(1, 2, 3, 4), 53}));
  ASSERT_FALSE(lp.ok());
  EXPECT_EQ(lp.error().Message(), "proxyDialer only support udp network, but got: tcp");

  auto no_port = RunCo(io, d->DialContext(Context::Background(), "tcp", "example.com"));
  EXPECT_FALSE(no_port.ok());
  EXPECT_TRUE(adapter->seen.empty());

  auto ok = RunCo(io, d->ListenPacket(Context::Background(), "udp6", "", {netip::IPAddr::V4(1, 2, 3, 4), 53}));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_EQ(adapter->seen.size(), 1u);
  EXPECT_EQ(adapter->seen[0].DstIP, netip::IPAddr::V4(1, 2, 3, 4));
  EXPECT_EQ(adapter->seen[0].DstPort, 53);
  (*ok)->Close();
}

class NoProxiesTunnel : public constant::Tunnel {
 public:
  asio::awaitable<void> HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { std::abort(); }
};

class FakeTunnel : public Tunnel {
 public:
  asio::awaitable<void> HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { std::abort(); }
  std::shared_ptr<const ProxyMap> Proxies() const override { return proxies; }
  std::shared_ptr<const ProxyMap> proxies = std::make_shared<ProxyMap>();
};

class FakeProxy : public constant::Proxy {
 public:
  explicit FakeProxy(std::shared_ptr<LoopbackAdapter> a) : a_(std::move(a)) {}
  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return a_; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return 0; }
  asio::awaitable<Result<uint16_t>> URLTest(Context::Ptr, std::string, utils::IntRanges<uint16_t>) override {
    co_return uint16_t{0};
  }
  std::string Addr() const override { return a_->Addr(); }
  Error Close() override { return {}; }
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr m) override {
    return a_->DialContext(std::move(ctx), std::move(m));
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return false; }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr m) override {
    return a_->ListenPacketContext(std::move(ctx), std::move(m));
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return a_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::kDirect; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

 private:
  std::shared_ptr<LoopbackAdapter> a_;
};

TEST(ByNameProxyDialer, LooksTheNameUpAtEachCall) {
  asio::io_context io;
  auto invalid = NewByName("any", std::make_shared<NoProxiesTunnel>());
  auto r = RunCo(io, invalid->DialContext(Context::Background(), "tcp", "127.0.0.1:1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "tunnel is invalid, must be proxydialer.Tunnel, but got: veltrane::proxydialer::(anonymous "
            "namespace)::NoProxiesTunnel");
  auto none = NewByName("any", nullptr);
  r = RunCo(io, none->DialContext(Context::Background(), "tcp", "127.0.0.1:1"));
  EXPECT_EQ(r.error().Message(), "tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>");

  auto t = std::make_shared<FakeTunnel>();
  auto d = NewByName("Proxy", t);
  r = RunCo(io, d->DialContext(Context::Background(), "tcp", "127.0.0.1:1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "proxyName[Proxy] not found");
  auto lp = RunCo(io, d->ListenPacket(Context::Background(), "udp", "", {netip::IPAddr::V4(127, 0, 0, 1), 9}));
  EXPECT_EQ(lp.error().Message(), "proxyName[Proxy] not found");

  // The tunnel's table is replaced; the same dialer finds the new proxy,
  // and its connections are always listed.
  auto l = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(l.ok());
  runtime::Spawn(io.get_executor(), EchoOnce(*l));
  auto adapter = std::make_shared<LoopbackAdapter>("Proxy");
  t->proxies = std::make_shared<ProxyMap>(ProxyMap{{"Proxy", std::make_shared<FakeProxy>(adapter)}});
  r = RunCo(io, d->DialContext(Context::Background(), "tcp", "127.0.0.1:" + std::to_string((*l)->Addr().Port())));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto tracker = std::dynamic_pointer_cast<tunnel::statistic::tcpTracker>(*r);
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(DefaultManager().Get(tracker->ID()), tracker);
  (*r)->Close();
}

// Records what it was asked and fails or succeeds as told.
class RecordingDialer : public constant::Dialer {
 public:
  std::vector<std::string> calls;
  bool fail = true;
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr, std::string network, std::string address) override {
    calls.push_back(network + " " + address);
    if (fail) co_return Error::New("refused");
    co_return net::ConnPtr{};
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr, std::string network, std::string address,
                                                          netip::AddrPort remote) override {
    calls.push_back(network + " [" + address + "] " + (remote.IsValid() ? remote.String() : "none"));
    co_return Error::New("refused");
  }
};

TEST(SingDialer, SocketAddressForms) {
  asio::io_context io;
  auto rec = std::make_shared<RecordingDialer>();
  auto s = NewSingDialer(rec);
  (void)RunCo(io, s->DialContext(Context::Background(), "tcp", net::Address::Socks({}, "example.com", 443)));
  (void)RunCo(io, s->DialContext(Context::Background(), "tcp",
                                 net::Address::Socks(*netip::IPAddr::Parse("2001:db8::1"), "", 80)));
  (void)RunCo(io, s->ListenPacket(Context::Background(), net::Address::Socks(netip::IPAddr::V4(9, 9, 9, 9), "", 53)));
  (void)RunCo(io, s->ListenPacket(Context::Background(), net::Address::Socks({}, "dns.example", 53)));
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"tcp example.com:443", "tcp [2001:db8::1]:80",
                                                  "udp [] 9.9.9.9:53", "udp [] none"}));
}

TEST(SlowDownDialer, WaitsOnceFailuresPileUp) {
  asio::io_context io;
  auto rec = std::make_shared<RecordingDialer>();
  auto sd = std::make_shared<slowdown::SlowDown>(2, false, std::chrono::milliseconds(10), std::chrono::seconds(1));
  std::vector<std::chrono::nanoseconds> waits;
  sd->SetSleeper([&waits](Context::Ptr, slowdown::Duration d) -> asio::awaitable<Error> {
    waits.push_back(d);
    co_return Error{};
  });
  SlowDownDialer d(rec, sd);
  for (int i = 0; i < 11; ++i) {
    auto r = RunCo(io, d.DialContext(Context::Background(), "tcp", "1.2.3.4:80"));
    EXPECT_FALSE(r.ok());
  }
  EXPECT_TRUE(waits.empty());
  // The packet side shares the count.
  (void)RunCo(io, d.ListenPacket(Context::Background(), "udp", "", {}));
  (void)RunCo(io, d.DialContext(Context::Background(), "tcp", "1.2.3.4:80"));
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(10), std::chrono::milliseconds(20)}));
  // A success clears it.
  rec->fail = false;
  (void)RunCo(io, d.DialContext(Context::Background(), "tcp", "1.2.3.4:80"));
  rec->fail = true;
  (void)RunCo(io, d.DialContext(Context::Background(), "tcp", "1.2.3.4:80"));
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_EQ(rec->calls.size(), 15u);
}

}  // namespace
}  // namespace veltrane::proxydialer
