// The mieru entry: its checks in order with their texts, and a started
// entry, over TCP and over UDP, taking a client of our own library whose
// stream reaches the tunnel with the entry's name and the user.
#include "core/listener/inbound/registry.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/mieru/client.h"

#include <gtest/gtest.h>

namespace veltrane::listener::inbound {
namespace {

namespace mt = transport::mieru;

Result<InboundListenerPtr> Parse(const std::string& text) {
  auto v = yaml::Parse(text);
  if (!v) throw std::runtime_error(v.error().Message());
  return ParseListener(v->AsMapping());
}

TEST(MieruEntry, ChecksInOrder) {
  const std::string cfg = "failed to build mieru server config: ";
  const std::string val = cfg + "failed to validate mieru option: ";
  struct Case {
    std::string yaml;
    std::string text;
  } cases[] = {
      {"{name: m, type: mieru, port: 7000, transport: tcp, users: {a: b}}", val + "transport must be TCP or UDP"},
      {"{name: m, type: mieru, port: 7000, transport: TCP, users: {}}", val + "users is empty"},
      {"{name: m, type: mieru, port: 7000, transport: TCP, users: {a: ''}}", val + "password is empty"},
      {"{name: m, type: mieru, port: 7000, transport: TCP, users: {a: b}, traffic-pattern: '!!'}",
       val + "failed to decode traffic pattern \"!!\": "},
      {"{name: m, type: mieru, transport: TCP, users: {a: b}}", cfg + "port is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto in = Parse(c.yaml);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().Message().substr(0, c.text.size()), c.text);
  }
  auto range = Parse("{name: m, type: mieru, listen: 127.0.0.1, port: '7000-7002,7005', transport: TCP, users: {a: b}}");
  ASSERT_TRUE(range) << range.error().Message();
  EXPECT_EQ((*range)->Address(), "127.0.0.1:7000,127.0.0.1:7001,127.0.0.1:7002,127.0.0.1:7005");
}

class Dialer final : public mt::PacketDialer {
 public:
  explicit Dialer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr, std::string, std::string address) override {
    auto ap = net::Address::ParseSocks(address);
    // Named first: g++ 12 destroys a braced temporary inside co_await twice.
    const netip::AddrPort to{ap.IP(), ap.Port()};
    auto c = co_await net::DialTCP(ex_, to);
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr, std::string, std::string,
                                                          std::string) override {
    const netip::AddrPort at{netip::IPAddr::V4(127, 0, 0, 1), 0};
    auto u = net::UdpConn::Listen(ex_, at);
    if (!u) co_return u.error();
    co_return net::PacketConnPtr(*u);
  }

 private:
  asio::any_io_executor ex_;
};

TEST(MieruEntry, ListenTakesClients) {
  for (auto proto : {mt::TransportProtocol::kTCP, mt::TransportProtocol::kUDP}) {
    const bool udp = proto == mt::TransportProtocol::kUDP;
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    const uint16_t port = testing::FreePort();
    auto in = Parse("{name: mi, type: mieru, listen: 127.0.0.1, port: " + std::to_string(port) + ", transport: " +
                    (udp ? "UDP" : "TCP") + ", users: {alice: alice pw}, user-hint-is-mandatory: true}");
    ASSERT_TRUE(in) << in.error().Message();
    auto tunnel = std::make_shared<testutil::DirectTunnel>();
    tunnel->SetDial(false);
    ASSERT_FALSE((*in)->Listen(tunnel));
    asio::io_context io;
    mt::ClientConfig cc;
    cc.profile.profileName = "p";
    cc.profile.userName = "alice";
    cc.profile.password = "alice pw";
    cc.profile.servers = {{.ipAddress = "127.0.0.1", .domainName = "", .portBindings = {{.port = port, .portRange = "", .protocol = proto}}}};
    auto dialer = std::make_shared<Dialer>(io.get_executor());
    cc.dialer = dialer;
    cc.packetDialer = dialer;
    auto client = mt::Client::New();
    ASSERT_FALSE(client->Store(cc));
    ASSERT_FALSE(client->Start());
    mt::NetAddrSpec dst;
    dst.fqdn = "example.com";
    dst.port = 80;
    auto c = testing::RunCo(io, client->DialContext(Context::Background(), dst));
    ASSERT_TRUE(c) << c.error().Message();
    auto recs = tunnel->TCP(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].InName, "mi");
    EXPECT_EQ(recs[0].InUser, "alice");
    EXPECT_EQ(recs[0].Host, "example.com");
    (*c)->Close();
    client->Stop();
    EXPECT_FALSE((*in)->Close());
    io.poll();
  }
}

}  // namespace
}  // namespace veltrane::listener::inbound
