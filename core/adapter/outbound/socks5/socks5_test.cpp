#include "core/adapter/outbound/socks5/socks5.h"
#include "core/adapter/outbound/test_util.h"
#include "core/common/net/tcp.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::socks5 {
namespace {

using constant::Metadata;
using testutil::Dest;
namespace vt = veltrane::testing;

TEST(Socks5, LongHostRefusedBeforeWriting) {
  asio::io_context io;
  Socks5Option o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = 1080;
  auto s = NewSocks5(o);
  ASSERT_TRUE(s);
  auto c = vt::ScriptedConn::Make(io.get_executor(), "\x05\x00");
  auto md = std::make_shared<Metadata>();
  md->Host = std::string(300, 'a');
  md->DstPort = 80;
  auto r = vt::RunCo(io, (*s)->StreamConnContext(Context::Background(), c, md));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(transport::socks5::ErrHostTooLong)) << r.error().Message();
  EXPECT_EQ(c->Written(), "");
  // Nor is the server dialed for it: the refusal comes before any dial.
  auto d = vt::RunCo(io, (*s)->DialContext(Context::Background(), md));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "host name too long: 300 bytes");
}


// A UDP association with a server built on the codec: the reply bound
// address is the control connection's local address, where the test's
// relay socket listens. A datagram from any other sender is dropped.
struct UdpAssocResult {
  Error err;
  std::string payload;
  std::string from;
};

UdpAssocResult Fail(Error e) {
  UdpAssocResult r;
  r.err = std::move(e);
  return r;
}

asio::awaitable<UdpAssocResult> SpoofedAssociation() {
  UdpAssocResult out;
  auto ex = co_await asio::this_coro::executor;
  auto lis = net::TcpListener::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
  if (!lis) co_return Fail(lis.error());
  const uint16_t port = (*lis)->Addr().Port();
  auto relay = net::UdpConn::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), port});
  auto spoofer = net::UdpConn::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
  if (!relay || !spoofer) co_return Fail(Error::New("udp listen"));
  auto held = std::make_shared<net::ConnPtr>();
  auto serve = [](std::shared_ptr<net::TcpListener> l, std::shared_ptr<net::ConnPtr> held) -> asio::awaitable<void> {
    auto c = co_await l->Accept();
    if (!c) co_return;
    *held = *c;
    co_await transport::socks5::ServerHandshake(**c, nullptr);
  };
  asio::co_spawn(ex, serve(*lis, held), asio::detached);

  Socks5Option o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UDP = true;
  auto s = NewSocks5(o);
  if (!s) co_return Fail(s.error());
  auto md = Dest("127.0.0.1:9");
  md->NetWork = constant::NetWork::kUDP;
  auto pc = co_await (*s)->ListenPacketContext(Context::Background(), md);
  if (!pc) co_return Fail(pc.error());
  const std::string hi = "hi";
  auto target = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), 9});
  co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(hi.data()), hi.size()), target);
  std::array<uint8_t, 512> b{};
  auto got = co_await (*relay)->ReadFrom(b);
  if (got.ec) co_return Fail(Error(got.ec));
  const net::Address client = got.from;
  auto frame = [&](std::string_view payload) {
    auto a = transport::socks5::AddrFromStdAddrPort({netip::IPAddr::V4(127, 0, 0, 1), 9});
    return *transport::socks5::EncodeUDPPacket(a, std::span(reinterpret_cast<const uint8_t*>(payload.data()),
                                                             payload.size()));
  };
  auto fake = frame("forged");
  auto real = frame("real");
  co_await (*spoofer)->WriteTo(fake, client);
  co_await (*relay)->WriteTo(real, client);
  (*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
  auto r = co_await (*pc)->ReadFrom(b);
  if (r.ec) co_return Fail(Error(r.ec));
  out.payload.assign(reinterpret_cast<char*>(b.data()), r.n);
  out.from = r.from.String();
  (*pc)->Close();
  if (*held) (*held)->Close();
  (*lis)->Close();
  co_return out;
}

TEST(Socks5, UDPRepliesOnlyFromTheRelay) {
  asio::io_context io;
  auto r = vt::RunCo(io, SpoofedAssociation());
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.payload, "real");
  EXPECT_EQ(r.from, "127.0.0.1:9");
}

}  // namespace
}  // namespace veltrane::adapter::outbound::socks5
