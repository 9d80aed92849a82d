#include "core/component/loopback/loopback.h"
#include "core/adapter/inbound/inbound.h"
#include "core/common/net/tcp.h"
#include "core/testing/async.h"
#include "core/tunnel/statistic/test_conns.h"

#include <gtest/gtest.h>

#include <optional>

namespace veltrane::loopback {
namespace {

using testing::RunCo;
using tunnel::statistic::testconn::ProxiedConn;
using tunnel::statistic::testconn::ProxiedPacketConn;

TEST(Loopback, DisableSwitch) {
  struct Case {
    const char* value;
    bool disabled;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false},     {"1", true},     {"t", true},      {"T", true},     {"TRUE", true},
      {"true", true},   {"True", true},  {"0", false},    {"false", false}, {"yes", false},  {"tRuE", false},
      {" true", false}, {"2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDisableSwitch(c.value), c.disabled) << (c.value ? c.value : "(unset)");
  }
}

// A direct connection from d's outbound to a listener on ip and its
// accepted end, with the record the mixed listener would hand the tunnel
// for that end; none when ip cannot be listened on.
struct Loop {
  std::shared_ptr<net::TcpListener> lis;
  constant::ConnPtr guarded;
  net::ConnPtr in;
  constant::MetadataPtr m;
};
std::optional<Loop> MakeLoop(asio::io_context& io, Detector& d, const netip::IPAddr& ip) {
  auto l = net::TcpListener::Listen(io.get_executor(), {ip, 0});
  if (!l.ok()) return std::nullopt;
  auto out = RunCo(io, net::DialTCP(io.get_executor(), {ip, (*l)->Addr().Port()}));
  if (!out.ok()) {
    ADD_FAILURE() << out.error().Message();
    return std::nullopt;
  }
  Loop loop{*l, d.NewConn(std::make_shared<ProxiedConn>(*out)), nullptr, nullptr};
  auto in = RunCo(io, (*l)->Accept());
  if (!in.ok()) {
    ADD_FAILURE() << in.error().Message();
    return std::nullopt;
  }
  loop.in = *in;
  const uint8_t target[] = {1, 93, 184, 216, 34, 0x01, 0xbb};
  loop.m = adapter::inbound::NewSocket(target, **in, constant::Type::kSocks5);
  return loop;
}

// The direct outbound dials the engine's own listener: the inbound built
// for the accepted connection is refused while the outgoing one is open,
// and accepted once it is closed.
TEST(Loopback, RefusesADirectConnectionBackToALocalListener) {
  asio::io_context io;
  Detector d;
  auto loop = MakeLoop(io, d, netip::IPAddr::V4(127, 0, 0, 1));
  ASSERT_TRUE(loop);
  const auto& m = loop->m;
  auto err = d.CheckConn(*m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "reject loopback connection to: 93.184.216.34:443");
  EXPECT_TRUE(err.Is(ErrReject));

  // Another source port on the same address is not the loop.
  auto other = m->Clone();
  other->SrcPort = static_cast<uint16_t>(other->SrcPort + 1);
  EXPECT_FALSE(d.CheckConn(*other));
  // An IPv4-mapped source is the same address.
  auto mapped = m->Clone();
  mapped->SrcIP = *netip::IPAddr::Parse("::ffff:" + m->SrcIP.String());
  EXPECT_TRUE(d.CheckConn(*mapped));

  loop->guarded->Close();
  EXPECT_FALSE(d.CheckConn(*m));
  loop->in->Close();
  loop->lis->Close();
}

// The table keeps zones by number: an end with a zone is another address
// than the same one without, or with another zone.
TEST(Loopback, ZonesTellEndsApart) {
  asio::io_context io;
  Detector d;
  auto loop = MakeLoop(io, d, *netip::IPAddr::Parse("::1"));
  if (!loop) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(d.CheckConn(*loop->m));
  struct Case {
    const char* name;
    std::string srcZone, inZone;
  };
  for (const Case& c :
       {Case{"source zoned", "lo", ""}, Case{"inbound zoned", "", "lo"}, Case{"both zoned", "lo", "lo"}}) {
    auto z = loop->m->Clone();
    z->SrcIP = z->SrcIP.WithZone(c.srcZone);
    z->InIP = z->InIP.WithZone(c.inZone);
    EXPECT_FALSE(d.CheckConn(*z)) << c.name;
  }
  loop->guarded->Close();
  loop->in->Close();
  loop->lis->Close();
}

// A TCP socket with SO_REUSEADDR bound to 127.0.0.1:port (0: any), then
// connected to to; Linux lets sockets share a local port as long as their
// destinations differ, as its ephemeral port choice does by itself.
asio::awaitable<Result<net::ConnPtr>> DialFrom(uint16_t port, netip::AddrPort to) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  s.open(asio::ip::tcp::v4(), ec);
  if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) co_return Error(net::NormalizeError(ec));
  auto target = asio::ip::tcp::endpoint(asio::ip::make_address_v4(to.addr.String()), to.port);
  auto [cec] = co_await s.async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Error(net::NormalizeError(cec));
  co_return net::ConnPtr(std::make_shared<net::TcpConn>(std::move(s)));
}

// Held clients of the engine's listener whose source ports are the local
// ports of live outbound connections to another destination: each one is
// a different connection and passes, while an outbound connection that
// really comes back into the listener is still refused.
TEST(Loopback, SharedLocalPortsAreNoLoop) {
  asio::io_context io;
  auto engine = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto elsewhere = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(engine.ok() && elsewhere.ok());
  const netip::AddrPort engineAt{netip::IPAddr::V4(127, 0, 0, 1), (*engine)->Addr().Port()};
  const netip::AddrPort elsewhereAt{netip::IPAddr::V4(127, 0, 0, 1), (*elsewhere)->Addr().Port()};
  const uint8_t target[] = {1, 93, 184, 216, 34, 0x01, 0xbb};
  Detector d;

  constexpr int kClients = 120;  // four sockets each stay open
  std::vector<net::ConnPtr> held;  // every socket stays open to the end
  int passed = 0, shared = 0;
  for (int i = 0; i < kClients; ++i) {
    auto out = RunCo(io, DialFrom(0, elsewhereAt));
    ASSERT_TRUE(out.ok()) << out.error().Message();
    const uint16_t port = (*out)->LocalAddr().Port();
    held.push_back(d.NewConn(std::make_shared<ProxiedConn>(*out)));
    auto accepted = RunCo(io, (*elsewhere)->Accept());
    ASSERT_TRUE(accepted.ok());
    held.push_back(*accepted);

    auto client = RunCo(io, DialFrom(port, engineAt));
    ASSERT_TRUE(client.ok()) << client.error().Message();
    held.push_back(*client);
    auto in = RunCo(io, (*engine)->Accept());
    ASSERT_TRUE(in.ok());
    held.push_back(*in);
    auto m = adapter::inbound::NewSocket(target, **in, constant::Type::kSocks5);
    shared += m->SrcPort == port;
    Error err = d.CheckConn(*m);
    EXPECT_FALSE(err) << "client from " << m->SourceAddress() << ": " << err.Message();
    passed += !err;
  }
  EXPECT_EQ(shared, kClients);
  EXPECT_EQ(passed, kClients);

  // The loop itself is still refused.
  auto back = RunCo(io, net::DialTCP(io.get_executor(), engineAt));
  ASSERT_TRUE(back.ok());
  held.push_back(d.NewConn(std::make_shared<ProxiedConn>(*back)));
  auto in = RunCo(io, (*engine)->Accept());
  ASSERT_TRUE(in.ok());
  auto m = adapter::inbound::NewSocket(target, **in, constant::Type::kSocks5);
  Error err = d.CheckConn(*m);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrReject));
  (*in)->Close();
  for (auto& c : held) c->Close();
  (*engine)->Close();
  (*elsewhere)->Close();
}

TEST(Loopback, PacketSourcesMatchByPortOnlyWhenLocal) {
  asio::io_context io;
  auto u = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(u.ok()) << u.error().Message();
  const uint16_t port = (*u)->LocalAddr().Port();
  Detector d;
  constant::PacketConnPtr guarded = d.NewPacketConn(std::make_shared<ProxiedPacketConn>(*u));

  struct Case {
    const char* src;
    uint16_t port;
    bool refused;
  };
  const Case cases[] = {
      {"127.0.0.1", port, true},
      {"127.0.0.2", port, true},  // any loopback address: the port decides
      {"::1", port, true},
      {"127.0.0.1", static_cast<uint16_t>(port + 1), false},
      {"203.0.113.7", port, false},  // a remote machine that happens to use the port
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    constant::Metadata m;
    m.NetWork = constant::NetWork::kUDP;
    m.SrcIP = *netip::IPAddr::Parse(c.src);
    m.SrcPort = c.port;
    m.Host = "example.com";
    m.DstPort = 53;
    auto err = d.CheckPacketConn(m);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.Message();
    if (c.refused) {
      EXPECT_EQ(err.Message(), "reject loopback connection to: example.com:53");
    }
  }
  // Without a source there is nothing to compare.
  EXPECT_FALSE(d.CheckPacketConn(constant::Metadata{}));

  guarded->Close();
  constant::Metadata m;
  m.SrcIP = netip::IPAddr::V4(127, 0, 0, 1);
  m.SrcPort = port;
  EXPECT_FALSE(d.CheckPacketConn(m));
}

TEST(Loopback, NullDetectorPassesEverything) {
  asio::io_context io;
  auto l = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(l.ok());
  auto out = RunCo(io, net::DialTCP(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), (*l)->Addr().Port()}));
  ASSERT_TRUE(out.ok());
  constant::ConnPtr raw = std::make_shared<ProxiedConn>(*out);
  DetectorPtr none;
  EXPECT_EQ(NewConn(none, raw), raw);
  constant::Metadata m;
  m.SrcIP = netip::IPAddr::V4(127, 0, 0, 1);
  m.SrcPort = (*out)->LocalAddr().Port();
  m.InIP = netip::IPAddr::V4(127, 0, 0, 1);
  m.InPort = (*l)->Addr().Port();
  EXPECT_FALSE(CheckConn(none, m));
  EXPECT_FALSE(CheckPacketConn(none, m));
  // The same record is refused by a real detector.
  auto d = std::make_shared<Detector>();
  auto guarded = NewConn(d, raw);
  EXPECT_NE(guarded, raw);
  EXPECT_TRUE(CheckConn(d, m));
  guarded->Close();
  (*l)->Close();
}

}  // namespace
}  // namespace veltrane::loopback
