#include "core/adapter/outbound/singmux/singmux.h"

#include "core/testing/async.h"
#include "core/transport/mux/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace veltrane::adapter::outbound {
namespace {

namespace mux = transport::mux;
namespace s5 = transport::socks5;
using testing::RunCo;

// The wrapped adapter: each dial is a loopback pair served by the mux
// server, which records every stream's destination and flags and answers
// "ok", or echoes each datagram back from where it was sent to.
class FakeAdapter final : public ProxyAdapter {
 public:
  explicit FakeAdapter(asio::io_context& io) : io_(io) {}
  std::string Addr() const override { return "server:1"; }
  Error Close() override {
    ++closes;
    return {};
  }
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr, constant::MetadataPtr m) override {
    dialed.push_back(m->RemoteAddress());
    auto pair = testing::MakeTcpPair(io_);
    asio::co_spawn(io_, mux::Serve(pair.server, [this](net::ConnPtr c, mux::StreamRequest req) {
                     destinations.push_back(s5::String(req.destination));
                     flags.push_back(req.flags);
                     if (req.flags & mux::FlagUDP) {
                       bool addressed = req.flags & mux::FlagPacketAddr;
                       asio::co_spawn(c->GetExecutor(), EchoDatagrams(c, addressed), asio::detached);
                     } else {
                       asio::co_spawn(c->GetExecutor(), Answer(c), asio::detached);
                     }
                   }),
                   asio::detached);
    co_return NewConn(pair.client, *this);
  }
  static asio::awaitable<void> Answer(net::ConnPtr c) {
    co_await mux::WriteStatus(*c, {});
    const uint8_t ok[] = {'o', 'k'};
    co_await c->Write(ok);
    c->CloseWrite();
  }
  static asio::awaitable<void> EchoDatagrams(net::ConnPtr c, bool addressed) {
    co_await mux::WriteStatus(*c, {});
    auto pc = mux::NewStreamPacketConn(c, addressed, net::Address::UDP({netip::IPAddr::V4(192, 0, 2, 1), 7}));
    std::vector<uint8_t> b(2048);
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (r.ec) co_return;
      if (auto awaited = co_await pc->WriteTo(std::span(b).first(r.n), r.from)) co_return;
    }
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr, constant::MetadataPtr) override {
    co_return Error::New("fake: no udp");
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return "fake"; }
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo i;
    i.ProviderName = "prov";
    return i;
  }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::kSocks5; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  std::vector<dialer::Option> DialOptions() const override { return {}; }
  asio::awaitable<Error> ResolveUDP(Context::Ptr, constant::MetadataPtr) override { co_return Error{}; }

  int closes = 0;
  std::vector<std::string> dialed;
  std::vector<std::string> destinations;
  std::vector<uint16_t> flags;

 private:
  asio::io_context& io_;
};

TEST(SingMuxOptions, DefaultsAndRates) {
  SingMuxOption opt;
  opt.Enabled = true;
  auto o = SingMuxClientOptions(opt);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->protocol, mux::Protocol::H2Mux);
  EXPECT_EQ(o->tcp_timeout, std::chrono::seconds(5));
  EXPECT_EQ(o->brutal.send_bps, 0u);
  EXPECT_EQ(o->brutal.receive_bps, 0u);

  opt.BrutalOpts = {true, "100", "8 Mbps"};
  o = SingMuxClientOptions(opt);
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->brutal.enabled);
  EXPECT_EQ(o->brutal.send_bps, 12500000u);
  EXPECT_EQ(o->brutal.receive_bps, 1000000u);

  asio::io_context io;
  opt.Protocol = "quic";
  auto m = NewSingMux(opt, std::make_shared<FakeAdapter>(io));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "unknown protocol: quic");
}

asio::awaitable<std::string> DialRead(ProxyAdapterPtr a, constant::MetadataPtr m) {
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c) co_return c.error().Message();
  std::string got;
  uint8_t b[16];
  for (;;) {
    auto r = co_await (*c)->Read(b);
    got.append(reinterpret_cast<char*>(b), r.n);
    if (r.ec) break;
  }
  co_return got + " via " + (*c)->Chains().front();
}

asio::awaitable<std::string> ListenErr(ProxyAdapterPtr a) {
  auto m = std::make_shared<constant::Metadata>();
  auto pc = co_await a->ListenPacketContext(Context::Background(), m);
  co_return pc.ok() ? "ok" : pc.error().Message();
}

TEST(SingMux, StreamsTravelThroughTheWrappedAdapter) {
  asio::io_context io;
  auto inner = std::make_shared<FakeAdapter>(io);
  SingMuxOption opt;
  opt.Enabled = true;
  opt.Protocol = "smux";
  auto m = NewSingMux(opt, inner);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto a = *m;
  EXPECT_TRUE(a->ProxyInfo().SMUX);
  EXPECT_EQ(a->ProxyInfo().ProviderName, "prov");
  EXPECT_TRUE(a->SupportUDP());
  EXPECT_EQ(a->Name(), "fake");

  auto named = std::make_shared<constant::Metadata>();
  ASSERT_FALSE(named->SetRemoteAddress("example.com:80"));
  auto nothing = std::make_shared<constant::Metadata>();
  nothing->DstPort = 443;
  EXPECT_EQ(RunCo(io, DialRead(a, named)), "ok via fake");
  EXPECT_EQ(RunCo(io, DialRead(a, nothing)), "ok via fake");
  EXPECT_EQ(inner->destinations, (std::vector<std::string>{"example.com:80", "<nil>:443"}));
  // One underlying connection, to the multiplex destination.
  EXPECT_EQ(inner->dialed, (std::vector<std::string>{"mux.veltrane.arpa:444"}));

  EXPECT_FALSE(a->Close());
  EXPECT_EQ(inner->closes, 1);
  io.poll();
}

// Two datagrams to two destinations through one packet connection; what
// comes back, and from where.
asio::awaitable<std::string> TwoDestinations(ProxyAdapterPtr a) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kUDP;
  if (m->SetRemoteAddress("127.0.0.1:53")) co_return "bad metadata";
  auto pc = co_await a->ListenPacketContext(Context::Background(), m);
  if (!pc) co_return pc.error().Message();
  auto one = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), 53});
  auto two = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 2), 5353});
  const uint8_t first[] = {'o', 'n', 'e'}, second[] = {'t', 'w', 'o'};
  if (auto awaited = co_await (*pc)->WriteTo(first, one)) co_return "write failed";
  if (auto awaited = co_await (*pc)->WriteTo(second, two)) co_return "write failed";
  std::string got;
  uint8_t b[64];
  for (int i = 0; i < 2; ++i) {
    auto r = co_await (*pc)->ReadFrom(b);
    if (r.ec) co_return "read: " + r.ec.message();
    got += std::string(reinterpret_cast<char*>(b), r.n) + " from " + r.from.String() + "; ";
  }
  (*pc)->Close();
  co_return got + "via " + (*pc)->Chains().front();
}

TEST(SingMux, DatagramsCarryTheirAddressesOnOneStream) {
  asio::io_context io;
  auto inner = std::make_shared<FakeAdapter>(io);
  SingMuxOption opt;
  opt.Enabled = true;
  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    opt.Protocol = protocol;
    auto m = NewSingMux(opt, inner);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(RunCo(io, TwoDestinations(*m)), "one from 127.0.0.1:53; two from 127.0.0.2:5353; via fake");
    EXPECT_FALSE((*m)->Close());
    io.poll();
  }
  // One stream each, opened for addressed datagrams to the first destination.
  EXPECT_EQ(inner->destinations, (std::vector<std::string>(3, "127.0.0.1:53")));
  EXPECT_EQ(inner->flags, (std::vector<uint16_t>(3, mux::FlagUDP | mux::FlagPacketAddr)));
}

TEST(SingMux, OnlyTcpLeavesDatagramsToTheWrappedAdapter) {
  asio::io_context io;
  auto inner = std::make_shared<FakeAdapter>(io);
  SingMuxOption opt;
  opt.Enabled = true;
  opt.Protocol = "yamux";
  opt.OnlyTcp = true;
  auto m = NewSingMux(opt, inner);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE((*m)->SupportUDP());
  EXPECT_FALSE((*m)->SupportUOT());
  EXPECT_EQ(RunCo(io, ListenErr(*m)), "fake: no udp");
  EXPECT_TRUE(inner->dialed.empty());
}

}  // namespace
}  // namespace veltrane::adapter::outbound
