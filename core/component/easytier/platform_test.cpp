#include "core/component/easytier/platform.h"

#include "core/component/dialer/dialer.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrane::easytier {
namespace {

using veltrane::testing::RunCo;

netip::AddrPort AP(std::string_view s) {
  size_t colon = s.rfind(':');
  std::string_view host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto ip = netip::IPAddr::Parse(host);
  EXPECT_TRUE(ip) << s;
  return netip::AddrPort{ip.value_or(netip::IPAddr()), uint16_t(std::stoi(std::string(s.substr(colon + 1))))};
}

TEST(EasyTierPlatform, TCPNetwork) {
  struct Case {
    const char* name;
    TCPBindOptions o;
    const char* want;
  };
  TCPBindOptions v4local;
  v4local.local = AP("10.0.0.1:0");
  v4local.ipv6Only = true;
  TCPBindOptions mapped;
  mapped.local = AP("[::ffff:10.0.0.1]:5");
  mapped.socket.ipVersion = kSocketIPv6;
  TCPBindOptions v6only;
  v6only.ipv6Only = true;
  TCPBindOptions v6code;
  v6code.socket.ipVersion = kSocketIPv6;
  TCPBindOptions v4code;
  v4code.socket.ipVersion = kSocketIPv4;
  TCPBindOptions either;
  TCPBindOptions v6local;
  v6local.local = AP("[fd00::1]:0");
  const std::vector<Case> cases = {
      {"IPv4 local wins over ipv6-only", v4local, "tcp4"}, {"mapped local", mapped, "tcp4"},
      {"ipv6-only", v6only, "tcp6"},  {"code 1", v6code, "tcp6"},
      {"code 0", v4code, "tcp4"},     {"code 2", either, "tcp"},
      {"IPv6 local, code 2", v6local, "tcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(tcpNetwork(c.o), c.want) << c.name;
}

TEST(EasyTierPlatform, UDPBind) {
  struct Case {
    const char* name;
    std::function<void(UDPBindOptions&)> edit;
    const char* network;
    const char* address;
  };
  const std::vector<Case> cases = {
      {"none, ipv6-only", [](UDPBindOptions& o) { o.ipv6Only = true; o.socket.ipVersion = kSocketIPv4; }, "udp6", "[::]:0"},
      {"none, code 1", [](UDPBindOptions& o) { o.socket.ipVersion = kSocketIPv6; }, "udp6", "[::]:0"},
      {"none, code 0", [](UDPBindOptions& o) { o.socket.ipVersion = kSocketIPv4; }, "udp4", "0.0.0.0:0"},
      {"none, code 2", [](UDPBindOptions&) {}, "udp", ":0"},
      {"IPv4", [](UDPBindOptions& o) { o.local = AP("10.0.0.1:7"); o.ipv6Only = true; }, "udp4", "10.0.0.1:7"},
      {"mapped", [](UDPBindOptions& o) { o.local = AP("[::ffff:10.0.0.1]:7"); }, "udp4", "10.0.0.1:7"},
      {"IPv6", [](UDPBindOptions& o) { o.local = AP("[fd00::1]:7"); }, "udp6", "[fd00::1]:7"},
      {"port only, code 0", [](UDPBindOptions& o) { o.local = netip::AddrPort{{}, 9}; o.socket.ipVersion = kSocketIPv4; },
       "udp4", ":9"},
      {"port only, ipv6-only", [](UDPBindOptions& o) { o.local = netip::AddrPort{{}, 9}; o.ipv6Only = true; }, "udp6", ":9"},
  };
  for (const auto& c : cases) {
    UDPBindOptions o;
    c.edit(o);
    auto t = udpBind(o);
    EXPECT_EQ(t.network, c.network) << c.name;
    EXPECT_EQ(t.address, c.address) << c.name;
  }
}

// A dialer that is not the engine's plain one (a proxy's, say).
class OtherDialer final : public constant::Dialer {
 public:
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr, std::string network, std::string address) override {
    dialed.push_back(network + " " + address);
    co_return Error::New("other dialer");
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr, std::string network, std::string address,
                                                          netip::AddrPort) override {
    dialed.push_back(network + " " + address);
    co_return Error::New("other dialer");
  }
  std::vector<std::string> dialed;
};

int SockOpt(const net::ListenerPtr& l, int level, int name) {
  auto* tl = dynamic_cast<net::TcpListener*>(l.get());
  EXPECT_TRUE(tl);
  if (!tl) return -1;
  int v = 0;
  socklen_t n = sizeof(v);
  EXPECT_EQ(getsockopt(tl->Acceptor().native_handle(), level, name, &v, &n), 0);
  return v;
}

// Interface binding applies to listeners on global addresses only: the
// namespace test (tests/easytier) reads it back there.
TEST(EasyTierPlatform, ListenTCPWithThePlainDialer) {
  asio::io_context io;
  const bool root = geteuid() == 0;
  std::vector<dialer::Option> opts;
  if (root) opts.push_back(dialer::WithRoutingMark(0x5e7));
  SocketFactory f(std::make_shared<dialer::Dialer>(dialer::NewDialer(opts)));
  TCPListenOptions o;
  o.bind.local = AP("127.0.0.1:0");
  o.bind.portReuse = true;
  o.purpose = 0;
  auto l = RunCo(io, f.ListenTCP(Context::Background(), o));
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_NE(SockOpt(*l, SOL_SOCKET, SO_REUSEADDR), 0);
  if (root) {
    EXPECT_EQ(SockOpt(*l, SOL_SOCKET, SO_MARK), 0x5e7);
  }
  EXPECT_EQ((*l)->Addr().IP(), netip::IPAddr::V4(127, 0, 0, 1));
  (*l)->Close();

  o.bind.socket.netns = "ns1";
  l = RunCo(io, f.ListenTCP(Context::Background(), o));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "easytier: network namespaces are not supported");
}

TEST(EasyTierPlatform, ListenTCPThroughAnotherDialer) {
  asio::io_context io;
  auto other = std::make_shared<OtherDialer>();
  SocketFactory f(other);
  for (int purpose : {0, 2}) {
    TCPListenOptions o;
    o.purpose = purpose;
    auto l = RunCo(io, f.ListenTCP(Context::Background(), o));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), "easytier: TCP listeners are unavailable through a proxy or custom dialer");
  }
  // Other purposes listen locally, on loopback unless an address is given.
  for (int code : {kSocketIPv4, kSocketEither}) {
    TCPListenOptions o;
    o.purpose = 1;
    o.bind.socket.ipVersion = code;
    o.bind.addrReuse = true;
    auto l = RunCo(io, f.ListenTCP(Context::Background(), o));
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ((*l)->Addr().IP(), netip::IPAddr::V4(127, 0, 0, 1));
    EXPECT_NE((*l)->Addr().Port(), 0);
    EXPECT_NE(SockOpt(*l, SOL_SOCKET, SO_REUSEADDR), 0);
    (*l)->Close();
  }
  EXPECT_TRUE(other->dialed.empty());
}

TEST(EasyTierPlatform, ConnectAndProbeGoThroughTheDialer) {
  asio::io_context io;
  auto other = std::make_shared<OtherDialer>();
  SocketFactory f(other);
  TCPConnectOptions fake;
  fake.purpose = kConnectFakeTCP;
  fake.remote = AP("10.0.0.1:1");
  auto r = RunCo(io, f.ConnectTCP(Context::Background(), fake));
  EXPECT_EQ(r.error().Message(), "easytier: FakeTCP is not supported");
  r = RunCo(io, f.ConnectTCP(Context::Background(), TCPConnectOptions{}));
  EXPECT_EQ(r.error().Message(), "easytier: TCP connect is missing a remote address");
  TCPConnectOptions c;
  c.remote = AP("[fd00::1]:11010");
  c.bind.local = AP("10.0.0.2:0");  // chooses the network only
  r = RunCo(io, f.ConnectTCP(Context::Background(), c));
  EXPECT_EQ(r.error().Message(), "other dialer");

  UDPBindOptions u;
  u.socket.ipVersion = kSocketIPv4;
  auto p = RunCo(io, f.BindUDP(Context::Background(), u));
  EXPECT_FALSE(p);

  ConnectorEnvironment env(other);
  auto a = RunCo(io, env.LocalAddrForRemote(Context::Background(), std::nullopt, {}));
  EXPECT_EQ(a.error().Message(), "easytier: missing remote address");
  a = RunCo(io, env.LocalAddrForRemote(Context::Background(), AP("[::ffff:192.0.2.1]:53"), {}));
  a = RunCo(io, env.LocalAddrForRemote(Context::Background(), AP("[2001:db8::1]:53"), {}));
  EXPECT_EQ(other->dialed, (std::vector<std::string>{"tcp4 [fd00::1]:11010", "udp4 0.0.0.0:0",
                                                     "udp4 192.0.2.1:53", "udp6 [2001:db8::1]:53"}));
}

TEST(EasyTierPlatform, LocalAddrForRemoteOnLoopback) {
  asio::io_context io;
  ConnectorEnvironment env(std::make_shared<dialer::Dialer>(dialer::NewDialer({})));
  auto a = RunCo(io, env.LocalAddrForRemote(Context::Background(), AP("127.0.0.1:9"), {}));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->IP(), netip::IPAddr::V4(127, 0, 0, 1));
}

TEST(EasyTierPlatform, LookupIPLiterals) {
  asio::io_context io;
  DNSResolver r;
  auto ips = RunCo(io, r.LookupIP(Context::Background(), DNSQuery{"::ffff:10.0.0.1", kLookupIPv6}));
  ASSERT_TRUE(ips);
  EXPECT_EQ(*ips, (std::vector<netip::IPAddr>{netip::IPAddr::V4(10, 0, 0, 1)}));
}

}  // namespace
}  // namespace veltrane::easytier
