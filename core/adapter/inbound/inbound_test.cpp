#include "core/adapter/inbound/inbound.h"
#include "core/adapter/inbound/settings.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrane::adapter::inbound {
namespace {

using Bytes = std::vector<uint8_t>;

netip::IPAddr IP(std::string_view s) { return *netip::IPAddr::Parse(s); }
net::Address TCP(std::string_view ip, uint16_t port) { return net::Address::TCP({IP(ip), port}); }

Bytes Domain(std::string_view name, uint16_t port) {
  Bytes b{constant::kAtypDomainName, static_cast<uint8_t>(name.size())};
  for (char ch : name) b.push_back(static_cast<uint8_t>(ch));
  b.push_back(port >> 8);
  b.push_back(port & 0xff);
  return b;
}

Bytes V6(std::string_view ip, uint16_t port) {
  Bytes b{constant::kAtypIPv6};
  auto a = IP(ip).As16();
  b.insert(b.end(), a.begin(), a.end());
  b.push_back(port >> 8);
  b.push_back(port & 0xff);
  return b;
}

TEST(ParseSocksAddr, Targets) {
  struct Case {
    const char* name;
    Bytes target;
    std::string host;
    std::string ip;  // "" for unset
    uint16_t port;
  };
  const Case cases[] = {
      {"ipv4", {1, 10, 0, 0, 1, 0x1f, 0x90}, "", "10.0.0.1", 8080},
      {"ipv6", V6("2001:db8::1", 443), "", "2001:db8::1", 443},
      {"ipv4-mapped ipv6 reads as ipv4", V6("::ffff:192.0.2.7", 53), "", "192.0.2.7", 53},
      {"domain", Domain("example.com", 80), "example.com", "", 80},
      {"trailing dots removed", Domain("example.com..", 443), "example.com", "", 443},
      {"unknown type", {2, 1, 2, 3, 4, 0, 80}, "", "", 0},
      {"cut short", {1, 10, 0, 0}, "", "", 0},
      {"name cut short", {3, 20, 'a', 'b'}, "", "", 0},
      {"empty", {}, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constant::Metadata m;
    parseSocksAddr(c.target, m);
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.ip);
    EXPECT_EQ(m.DstPort, c.port);
    if (c.ip.empty() && c.host.empty()) {
      EXPECT_FALSE(m.Valid());
    }
  }
}

TEST(ParseHTTPAddr, Hosts) {
  struct Case {
    const char* urlHost;
    std::string host;
    std::string ip;
    uint16_t port;
  };
  const Case cases[] = {
      {"[2001:db8::1]:443", "", "2001:db8::1", 443},
      {"example.com", "example.com", "", 80},
      {"example.com:8443", "example.com", "", 8443},
      {"example.com.:8443", "example.com", "", 8443},
      {"192.0.2.1:22", "", "192.0.2.1", 22},
      {"[::1]", "", "::1", 80},
      {"example.com:http", "example.com", "", 0},  // a port that is not a number reads as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.urlHost);
    constant::Metadata m;
    parseHTTPAddr(c.urlHost, m);
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.ip);
    EXPECT_EQ(m.DstPort, c.port);
  }
}

struct Conns {
  asio::io_context io;
  std::shared_ptr<testing::ScriptedConn> conn;
  Conns() {
    testing::ScriptedConn::Options o;
    o.local = TCP("192.168.1.1", 7890);
    o.remote = TCP("::ffff:192.168.1.20", 50000);
    conn = testing::ScriptedConn::Make(io.get_executor(), "", o);
  }
};

TEST(Builders, StreamRecords) {
  Conns f;
  auto target = Domain("example.com.", 443);

  auto s = NewSocket(target, *f.conn, constant::Type::kSocks5);
  EXPECT_EQ(s->NetWork, constant::NetWork::kTCP);
  EXPECT_EQ(s->Type, constant::Type::kSocks5);
  EXPECT_EQ(s->Host, "example.com");
  EXPECT_EQ(s->DstPort, 443);
  EXPECT_EQ(s->SrcIP, IP("192.168.1.20"));  // the mapped client reads as IPv4
  EXPECT_EQ(s->SrcPort, 50000);
  EXPECT_EQ(s->InIP, IP("192.168.1.1"));
  EXPECT_EQ(s->InPort, 7890);
  EXPECT_FALSE(s->RawSrcAddr.IsValid());  // only the HTTP builders keep them
  EXPECT_FALSE(s->RawDstAddr.IsValid());

  auto h = NewHTTP(target, *f.conn);
  EXPECT_EQ(h->Type, constant::Type::kHTTP);
  EXPECT_EQ(h->RawSrcAddr, f.conn->RemoteAddr());
  EXPECT_EQ(h->RawDstAddr, f.conn->LocalAddr());
  EXPECT_EQ(h->SrcPort, 50000);

  auto hs = NewHTTPS("[2001:db8::1]:443", *f.conn);
  EXPECT_EQ(hs->Type, constant::Type::kHTTPS);
  EXPECT_EQ(hs->DstIP, IP("2001:db8::1"));
  EXPECT_EQ(hs->Host, "");
  EXPECT_EQ(hs->DstPort, 443);
  EXPECT_EQ(hs->RawSrcAddr, f.conn->RemoteAddr());
  EXPECT_EQ(hs->InPort, 7890);
}

TEST(Builders, AdditionsComeLastAndInOrder) {
  Conns f;
  auto target = Domain("example.com", 80);
  struct Case {
    const char* name;
    Additions add;
    std::function<void(const constant::Metadata&)> check;
  };
  const Case cases[] = {
      {"names and rules",
       {WithInName("mixed-in"), WithInUser("alice"), WithSpecialRules("sub"), WithSpecialProxy("DIRECT"),
        Placeholder()},
       [](const constant::Metadata& m) {
         EXPECT_EQ(m.InName, "mixed-in");
         EXPECT_EQ(m.InUser, "alice");
         EXPECT_EQ(m.SpecialRules, "sub");
         EXPECT_EQ(m.SpecialProxy, "DIRECT");
       }},
      {"later user wins", {WithInUser("alice"), WithInUser("bob")},
       [](const constant::Metadata& m) { EXPECT_EQ(m.InUser, "bob"); }},
      {"overrides the connection's addresses",
       {WithSrcAddr(TCP("10.1.1.1", 1234)), WithInAddr(TCP("10.2.2.2", 53)),
        WithDstAddr(net::Address::Socks({}, "other.example", 8080))},
       [](const constant::Metadata& m) {
         EXPECT_EQ(m.SrcIP, IP("10.1.1.1"));
         EXPECT_EQ(m.SrcPort, 1234);
         EXPECT_EQ(m.InIP, IP("10.2.2.2"));
         EXPECT_EQ(m.InPort, 53);
         EXPECT_EQ(m.Host, "other.example");
         EXPECT_EQ(m.DstPort, 8080);
       }},
      {"addresses without an IP change nothing",
       {WithSrcAddr(net::Address::Unix("/run/x.sock")), WithInAddr(net::Address())},
       [](const constant::Metadata& m) {
         EXPECT_EQ(m.SrcIP, IP("192.168.1.20"));
         EXPECT_EQ(m.InPort, 7890);
       }},
      {"destination by IP", {WithDstAddr(TCP("198.51.100.2", 25))},
       [](const constant::Metadata& m) {
         EXPECT_EQ(m.DstIP, IP("198.51.100.2"));
         EXPECT_EQ(m.DstPort, 25);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(*NewSocket(target, *f.conn, constant::Type::kSocks5, c.add));
  }
}

class Datagram : public constant::UDPPacket {
 public:
  explicit Datagram(net::Address local) : local_(std::move(local)) {}
  std::span<const uint8_t> Data() const override { return {}; }
  void Drop() override {}
  net::Address LocalAddr() const override { return local_; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address&) override {
    co_return b.size();
  }

 private:
  net::Address local_;
};

class DatagramWithInAddr : public Datagram, public constant::UDPPacketInAddr {
 public:
  DatagramWithInAddr(net::Address local, net::Address in) : Datagram(std::move(local)), in_(std::move(in)) {}
  net::Address InAddr() const override { return in_; }

 private:
  net::Address in_;
};

TEST(Builders, PacketRecords) {
  const auto client = net::Address::UDP({IP("192.168.1.30"), 40000});
  Bytes v4{1, 8, 8, 4, 4, 0, 53};

  Datagram plain(client);
  auto m = NewPacket(v4, plain, constant::Type::kSocks5);
  EXPECT_EQ(m->NetWork, constant::NetWork::kUDP);
  EXPECT_EQ(m->Type, constant::Type::kSocks5);
  EXPECT_EQ(m->RawSrcAddr, client);
  EXPECT_EQ(m->RawDstAddr, net::Address::UDP({IP("8.8.4.4"), 53}));
  EXPECT_EQ(m->SrcIP, IP("192.168.1.30"));
  EXPECT_EQ(m->SrcPort, 40000);
  EXPECT_FALSE(m->InIP.IsValid());  // the datagram does not tell its inbound address
  EXPECT_EQ(m->InPort, 0);

  DatagramWithInAddr with_in(client, net::Address::UDP({IP("192.168.1.1"), 7891}));
  auto n = NewPacket(Domain("dns.example", 853), with_in, constant::Type::kTun, {WithInName("tun")});
  EXPECT_EQ(n->Host, "dns.example");
  EXPECT_FALSE(n->RawDstAddr.IsValid());  // a host name has no UDP address
  EXPECT_EQ(n->InIP, IP("192.168.1.1"));
  EXPECT_EQ(n->InPort, 7891);
  EXPECT_EQ(n->InName, "tun");
}

// Restores the process-wide lists after each case.
class InboundSettings : public ::testing::Test {
 protected:
  void TearDown() override {
    SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")});
    SetDisAllowedIPs({});
    SetSkipAuthPrefixes({});
  }
  static Prefixes P(std::initializer_list<std::string_view> l) {
    Prefixes out;
    for (auto s : l) out.push_back(*netip::Prefix::Parse(s));
    return out;
  }
};

TEST_F(InboundSettings, LanAccess) {
  struct Case {
    const char* name;
    std::optional<Prefixes> allowed;  // nullopt: the default
    Prefixes disallowed;
    net::Address client;
    bool admitted;
  };
  const Case cases[] = {
      {"default admits everyone", std::nullopt, {}, TCP("203.0.113.9", 1), true},
      {"default admits ipv6", std::nullopt, {}, TCP("2001:db8::9", 1), true},
      {"inside allowed, outside refused", P({"192.168.0.0/16"}), P({"192.168.1.0/24"}), TCP("192.168.2.5", 1), true},
      {"inside refused", P({"192.168.0.0/16"}), P({"192.168.1.0/24"}), TCP("192.168.1.5", 1), false},
      {"outside allowed", P({"192.168.0.0/16"}), P({"192.168.1.0/24"}), TCP("10.0.0.1", 1), false},
      {"empty allowed list refuses all", Prefixes{}, {}, TCP("127.0.0.1", 1), false},
      {"mapped ipv6 checked as ipv4", P({"127.0.0.0/8"}), {}, TCP("::ffff:127.0.0.1", 1), true},
      {"zone ignored", P({"fe80::/10"}), {}, net::Address::TCP({IP("fe80::1%eth0"), 1}), true},
      {"address without IP refused", std::nullopt, {}, net::Address::Unix("/tmp/s"), false},
      {"no address refused", std::nullopt, {}, net::Address(), false},
      {"name destination refused", std::nullopt, {}, net::Address::Socks({}, "host.example", 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.allowed) {
      SetAllowedIPs(*c.allowed);
    } else {
      TearDown();
    }
    SetDisAllowedIPs(c.disallowed);
    EXPECT_EQ(IsRemoteAddrDisAllowed(c.client), c.admitted);
  }
}

TEST_F(InboundSettings, SkipAuth) {
  EXPECT_FALSE(SkipAuthRemoteAddr(TCP("127.0.0.1", 1)));  // empty by default
  SetSkipAuthPrefixes(P({"127.0.0.1/32", "fd00::/8"}));
  struct Case {
    net::Address client;
    bool skip;
  };
  const Case cases[] = {
      {TCP("127.0.0.1", 5000), true},
      {TCP("::ffff:127.0.0.1", 5000), true},
      {TCP("127.0.0.2", 5000), false},
      {TCP("fd12::1", 5000), true},
      {net::Address::Unix("/x"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client.String());
    EXPECT_EQ(SkipAuthRemoteAddr(c.client), c.skip);
  }
  EXPECT_EQ(SkipAuthPrefixes()->size(), 2u);
}

TEST_F(InboundSettings, FlagsAndReadBack) {
  EXPECT_FALSE(Tfo());
  EXPECT_FALSE(MPTCP());
  SetTfo(true);
  SetMPTCP(true);
  EXPECT_TRUE(Tfo());
  EXPECT_TRUE(MPTCP());
  SetTfo(false);
  SetMPTCP(false);
  EXPECT_EQ(AllowedIPs()->size(), 2u);
  EXPECT_TRUE(DisAllowedIPs()->empty());
  // A reader keeps the list it took while a new one is published.
  auto held = AllowedIPs();
  SetAllowedIPs(P({"10.0.0.0/8"}));
  EXPECT_EQ(held->size(), 2u);
  EXPECT_EQ(AllowedIPs()->size(), 1u);
}

}  // namespace
}  // namespace veltrane::adapter::inbound
