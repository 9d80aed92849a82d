#include "core/transport/kcp/session.h"

#include "core/testing/async.h"
#include "tests/support/udp_impair.h"

#include <gtest/gtest.h>

namespace veltrane::transport::kcp {
namespace {

using veltrane::testing::RunCo;

netip::AddrPort Loopback(uint16_t port) { return {*netip::IPAddr::Parse("127.0.0.1"), port}; }

asio::awaitable<void> Echo(ListenerPtr l, SessionSettings s) {
  auto sess = co_await l->Accept();
  if (!sess) co_return;
  (*sess)->Configure(s);
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto r = co_await (*sess)->Read(buf);
    if (r.ec) break;
    auto w = co_await (*sess)->Write(std::span<const uint8_t>(buf).first(r.n));
    if (w.ec) break;
  }
  (*sess)->Close();
}

asio::awaitable<bool> RoundTrip(SessionPtr c, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; i++) out[i] = uint8_t(i * 7 + i / 1000);
  auto ex = co_await asio::this_coro::executor;
  auto writer = [](SessionPtr c, std::vector<uint8_t>* out) -> asio::awaitable<void> { co_await c->Write(*out); };
  asio::co_spawn(ex, writer(c, &out), asio::detached);
  std::vector<uint8_t> in(size);
  auto ec = co_await net::ReadFull(*c, in);
  co_return !ec && in == out;
}

// Client and listener through a relay that drops datagrams by a seeded
// generator: the echoed bytes come back whole, with FEC and without.
TEST(KcpSession, EchoThroughLossyRelay) {
  struct Case {
    const char* crypt;
    int ds, ps;
    double loss;
  };
  for (auto tc : {Case{"aes", 10, 3, 0}, Case{"null", 10, 3, 0.05}, Case{"salsa20", 10, 3, 0.2},
                  Case{"none", 0, 0, 0.2}}) {
    SCOPED_TRACE(::testing::Message() << tc.crypt << " " << tc.ds << "/" << tc.ps << " loss " << tc.loss);
    asio::io_context io;
    PacketOptions opts;
    opts.crypt = tc.crypt;
    opts.key.fill(3);
    opts.dataShards = tc.ds;
    opts.parityShards = tc.ps;
    auto spc = net::UdpConn::Listen(io.get_executor(), Loopback(0));
    ASSERT_TRUE(spc);
    auto l = Listen(*spc, opts, true);
    SessionSettings s{.nodelay = 1, .interval = 10, .resend = 2, .nc = 1, .sndwnd = 256, .rcvwnd = 256, .mtu = 1350};
    asio::co_spawn(io, Echo(l, s), asio::detached);
    veltrane::testing::Impairment imp{.loss = tc.loss};
    veltrane::testing::UdpImpairRelay relay(
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), (*spc)->LocalAddr().Port()), imp, imp, 11);
    auto cpc = net::UdpConn::Listen(io.get_executor(), Loopback(0));
    ASSERT_TRUE(cpc);
    auto c = Dial(*cpc, net::Address::UDP(Loopback(relay.Addr().port())), 0x1234, opts, s);
    bool ok = RunCo(io, RoundTrip(c, 400000));
    EXPECT_TRUE(ok);
    c->Close();
    l->Close();
    io.run_for(std::chrono::milliseconds(20));
  }
}

asio::awaitable<void> EchoAll(ListenerPtr l, SessionSettings s, std::shared_ptr<int> accepted) {
  for (;;) {
    auto sess = co_await l->Accept();
    if (!sess) co_return;
    ++*accepted;
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](SessionPtr c, SessionSettings s) -> asio::awaitable<void> {
                     c->Configure(s);
                     std::vector<uint8_t> buf(16384);
                     for (;;) {
                       auto r = co_await c->Read(buf);
                       if (r.ec) break;
                       if (auto awaited = co_await c->Write(std::span<const uint8_t>(buf).first(r.n)); awaited.ec) break;
                     }
                   }(*sess, s),
                   asio::detached);
  }
}

// A peer that starts over from the same address with a new conversation
// gets a new session; the old one is let go.
TEST(KcpSession, NewConversationFromKnownAddress) {
  asio::io_context io;
  PacketOptions opts;
  opts.crypt = "tea";
  opts.dataShards = 4;
  opts.parityShards = 2;
  auto spc = net::UdpConn::Listen(io.get_executor(), Loopback(0));
  ASSERT_TRUE(spc);
  auto l = Listen(*spc, opts, true);
  SessionSettings s{.nodelay = 1, .interval = 10, .resend = 2, .nc = 1};
  auto accepted = std::make_shared<int>(0);
  asio::co_spawn(io, EchoAll(l, s, accepted), asio::detached);
  const auto server = net::Address::UDP(Loopback((*spc)->LocalAddr().Port()));
  auto pc1 = net::UdpConn::Listen(io.get_executor(), Loopback(0));
  ASSERT_TRUE(pc1);
  const uint16_t port = (*pc1)->LocalAddr().Port();
  auto a = Dial(*pc1, server, 1, opts, s);
  EXPECT_TRUE(RunCo(io, RoundTrip(a, 5000)));
  a->Close();
  io.run_for(std::chrono::milliseconds(20));
  auto pc2 = net::UdpConn::Listen(io.get_executor(), Loopback(port));
  ASSERT_TRUE(pc2);
  auto b = Dial(*pc2, server, 2, opts, s);
  EXPECT_TRUE(RunCo(io, RoundTrip(b, 5000)));
  EXPECT_EQ(*accepted, 2);
  b->Close();
  l->Close();
  io.run_for(std::chrono::milliseconds(20));
}

// A connected socket reports the ICMP errors of a peer that is not there
// yet as ECONNREFUSED on its next read or write; the session keeps going
// and retrying until the listener comes up.
TEST(KcpSession, RefusedDatagramsDoNotEndTheSession) {
  asio::io_context io;
  PacketOptions opts;
  opts.crypt = "xtea";
  uint16_t port = 0;
  {
    auto probe = net::UdpConn::Listen(io.get_executor(), Loopback(0));
    ASSERT_TRUE(probe);
    port = (*probe)->LocalAddr().Port();
    (*probe)->Close();
  }
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  sock.connect(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  auto pc = std::make_shared<net::UdpConn>(std::move(sock));
  SessionSettings s{.nodelay = 1, .interval = 10, .resend = 2, .nc = 1};
  auto c = Dial(pc, net::Address::UDP(Loopback(port)), 7, opts, s);
  // Nobody listens: the first datagrams come back refused.
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(c->IsClosed());
  auto spc = net::UdpConn::Listen(io.get_executor(), Loopback(port));
  ASSERT_TRUE(spc);
  auto l = Listen(*spc, opts, true);
  auto accepted = std::make_shared<int>(0);
  asio::co_spawn(io, EchoAll(l, s, accepted), asio::detached);
  EXPECT_TRUE(RunCo(io, RoundTrip(c, 20000)));
  c->Close();
  l->Close();
  io.run_for(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace veltrane::transport::kcp
