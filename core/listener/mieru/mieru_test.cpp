// Handle behind our own server and client: CONNECT records with the user,
// a host name kept and an IPv4-mapped address unmapped; a UDP association
// whose answers carry the origin's address; a fragmented first datagram
// ending the association; another command closing the session.
#include "core/listener/mieru/mieru.h"

#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"
#include "core/transport/mieru/packet.h"
#include "core/transport/mieru/test_fixture.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

namespace veltrane::listener::mieru {
namespace {

namespace mt = transport::mieru;
using testing::RunCo;

struct Env {
  std::shared_ptr<testutil::DirectTunnel> tunnel = std::make_shared<testutil::DirectTunnel>();
  mt::testutil::Fixture f{false, [t = tunnel](mt::Accepted a) -> asio::awaitable<void> {
                            adapter::inbound::Additions add{adapter::inbound::WithInName("mieru-in")};
                            return Handle(std::move(a.conn), t, std::move(a.request), add);
                          }};
  mt::ClientPtr client = f.NewClient("alice", "alice pw");
  // The tunnel's flows hold timers of the fixture's io, so they go first.
  ~Env() {
    client->Stop();
    f.handler = nullptr;
    tunnel.reset();
    f.io.poll();
  }
};

TEST(MieruHandle, ConnectRecords) {
  Env s;
  s.tunnel->SetDial(false);
  mt::NetAddrSpec byName;
  byName.fqdn = "example.com";
  byName.port = 80;
  mt::NetAddrSpec mapped;
  mapped.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  mapped.port = 443;
  for (const auto& d : {byName, mapped}) {
    auto c = RunCo(s.f.io, s.client->DialContext(Context::Background(), d));
    ASSERT_TRUE(c) << c.error().Message();
    (*c)->Close();
  }
  std::vector<constant::Metadata> got;
  for (int i = 0; i < 200 && got.size() < 2; i++) {
    s.f.io.run_for(std::chrono::milliseconds(10));
    got = s.tunnel->TCP();
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Host, "example.com");
  EXPECT_FALSE(got[0].DstIP.IsValid());
  EXPECT_EQ(got[0].DstPort, 80);
  EXPECT_TRUE(got[1].Host.empty());
  EXPECT_TRUE(got[1].DstIP.Is4());
  EXPECT_EQ(got[1].DstIP.String(), "10.0.0.1");
  for (const auto& m : got) {
    EXPECT_EQ(m.InUser, "alice");
    EXPECT_EQ(m.InName, "mieru-in");
    EXPECT_EQ(m.Type, constant::Type::kMieru);
    EXPECT_EQ(m.SrcIP.String(), "127.0.0.1");
    EXPECT_EQ(m.InPort, s.f.port);
  }
}

TEST(MieruHandle, AssociationAnswersFromTheOrigin) {
  Env s;
  asio::ip::udp::socket echo(s.f.io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t echoPort = echo.local_endpoint().port();
  asio::co_spawn(s.f.io, [](asio::ip::udp::socket& e) -> asio::awaitable<void> {
    std::array<uint8_t, 2048> b{};
    asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await e.async_receive_from(asio::buffer(b), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await e.async_send_to(asio::buffer(b.data(), n), from, asio::as_tuple(asio::use_awaitable));
    }
  }(echo), asio::detached);
  mt::NetAddrSpec d;
  d.net = "udp";
  d.ip = {127, 0, 0, 1};
  d.port = echoPort;
  auto c = RunCo(s.f.io, s.client->DialUDPAssociation(Context::Background(), d));
  ASSERT_TRUE(c) << c.error().Message();
  auto pc = mt::NewUDPAssociateWrapper(mt::NewPacketOverStreamTunnel(*c));
  const std::string msg = "ping";
  const auto to = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), echoPort});
  ASSERT_FALSE(RunCo(s.f.io, pc->WriteTo({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, to)));
  std::vector<uint8_t> b(100);
  auto r = RunCo(s.f.io, pc->ReadFrom(b));
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(std::string(b.begin(), b.begin() + long(r.n)), msg);
  EXPECT_EQ(r.from.String(), to.String());
  auto recs = s.tunnel->UDP(1);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].InUser, "alice");
  EXPECT_EQ(recs[0].InName, "mieru-in");
  EXPECT_EQ(recs[0].Type, constant::Type::kMieru);
  pc->Close();
  echo.close();
}

TEST(MieruHandle, FragmentedFirstDatagramEndsTheAssociation) {
  Env s;
  mt::NetAddrSpec d;
  d.net = "udp";
  d.ip = {127, 0, 0, 1};
  d.port = 9;
  auto c = RunCo(s.f.io, s.client->DialUDPAssociation(Context::Background(), d));
  ASSERT_TRUE(c) << c.error().Message();
  auto tunnel = mt::NewPacketOverStreamTunnel(*c);
  // RSV RSV FRAG=1 ATYP=1 127.0.0.1:9 "x"
  const std::vector<uint8_t> frag = {0, 0, 1, 1, 127, 0, 0, 1, 0, 9, 'x'};
  ASSERT_FALSE(RunCo(s.f.io, tunnel->WriteTo(frag, {})));
  std::vector<uint8_t> b(100);
  auto r = RunCo(s.f.io, (*c)->Read(b));
  EXPECT_EQ(r.ec, make_error_code(NetErrc::eof));
  EXPECT_TRUE(s.tunnel->UDP().empty());
}

TEST(MieruHandle, OtherCommandsAreClosedAfterTheReply) {
  Env s;
  auto u = RunCo(s.f.io, s.client->DialContext(Context::Background(), mt::NetAddrSpec{.net = "tcp", .fqdn = "x", .ip = {}, .port = 1}));
  ASSERT_TRUE(u);
  (*u)->Close();
  // A BIND (2) goes through the underlay by hand.
  auto head = mt::EncodeRequest(mt::Request{.command = 2, .fqdn = "example.com", .ip = {}, .port = 80});
  ASSERT_TRUE(head);
  auto cfg = s.client->Load();
  ASSERT_TRUE(cfg);
  auto conn = RunCo(s.f.io, s.f.dialer->DialContext(Context::Background(), "tcp",
                                                  "127.0.0.1:" + std::to_string(s.f.port)));
  ASSERT_TRUE(conn);
  auto under = mt::Underlay::NewClient(*conn, "alice", mt::DeriveKey(mt::HashPassword("alice", "alice pw"),
                                                                     mt::SystemUnixTime()), {});
  RunCo(s.f.io, under->Run());
  auto sess = RunCo(s.f.io, under->OpenSession(*head, true));
  ASSERT_TRUE(sess) << sess.error().Message();
  EXPECT_FALSE(RunCo(s.f.io, (*sess)->ReadReply()));
  std::vector<uint8_t> b(10);
  auto r = RunCo(s.f.io, (*sess)->Read(b));
  EXPECT_EQ(r.ec, make_error_code(NetErrc::eof));
  under->Close();
}

}  // namespace
}  // namespace veltrane::listener::mieru
