#include "core/constant/metadata.h"

#include "core/constant/json.h"
#include "core/constant/version.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::constant {
namespace {

netip::IPAddr IP(const char* s) { return *netip::IPAddr::Parse(s); }

TEST(Metadata, DestinationQueries) {
  struct Case {
    const char* name;
    std::string host;
    const char* dst_ip;  // nullptr: unset
    uint16_t port;
    std::string string, remote;
    uint8_t atyp;
    bool valid, resolved;
  } cases[] = {
      {"name with ip", "example.com", "1.2.3.4", 443, "example.com", "example.com:443", kAtypDomainName, true, true},
      {"ipv6 only", "", "2001:db8::1", 53, "2001:db8::1", "[2001:db8::1]:53", kAtypIPv6, true, true},
      {"ipv4 only", "", "10.0.0.1", 8080, "10.0.0.1", "10.0.0.1:8080", kAtypIPv4, true, true},
      {"nothing", "", nullptr, 80, "<nil>", "<nil>:80", kAtypDomainName, false, false},
      {"name only", "example.com", nullptr, 0, "example.com", "example.com:0", kAtypDomainName, true, false},
      {"host with colon", "a:b", nullptr, 1, "a:b", "[a:b]:1", kAtypDomainName, true, false},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    if (c.dst_ip) m.DstIP = IP(c.dst_ip);
    m.DstPort = c.port;
    EXPECT_EQ(m.String(), c.string) << c.name;
    EXPECT_EQ(m.RemoteAddress(), c.remote) << c.name;
    EXPECT_EQ(m.AddrType(), c.atyp) << c.name;
    EXPECT_EQ(m.Valid(), c.valid) << c.name;
    EXPECT_EQ(m.Resolved(), c.resolved) << c.name;
  }
}

TEST(Metadata, SourceQueries) {
  Metadata m;
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  EXPECT_FALSE(m.SourceValid());
  m.SrcIP = IP("192.168.1.2");
  EXPECT_FALSE(m.SourceValid()) << "port 0";
  m.SrcPort = 50000;
  EXPECT_TRUE(m.SourceValid());
  EXPECT_EQ(m.SourceAddress(), "192.168.1.2:50000");

  struct Case {
    std::string process;
    uint32_t uid;
    std::string want;
  } cases[] = {
      {"", 0, "192.168.1.2:50000"},
      {"curl", 0, "192.168.1.2:50000(curl)"},
      {"", 1000, "192.168.1.2:50000(uid=1000)"},
      {"curl", 1000, "192.168.1.2:50000(curl, uid=1000)"},
  };
  for (const auto& c : cases) {
    m.Process = c.process;
    m.Uid = c.uid;
    EXPECT_EQ(m.SourceDetail(), c.want);
  }
  // The engine's own connections are named after the engine, whatever else.
  m.Type = Type::kInner;
  m.SrcPort = 0;
  EXPECT_EQ(m.SourceDetail(), EngineName);
  EXPECT_EQ(m.SourceDetail(), "veltrane-core");
  // One made for a client (a fallback relay) names the client too.
  m.SrcPort = 50000;
  EXPECT_EQ(m.SourceDetail(), "192.168.1.2:50000(veltrane-core)");

  m.SrcIP = IP("::1");
  m.Type = Type::kHTTP;
  m.Process.clear();
  m.Uid = 0;
  EXPECT_EQ(m.SourceAddress(), "[::1]:50000");
}

TEST(Metadata, AddrPortsUnmapAndUDPAddr) {
  Metadata m;
  EXPECT_FALSE(m.AddrPort().IsValid());
  EXPECT_FALSE(m.UDPAddr().has_value());
  // Fields written directly may hold a mapped address; the queries unmap.
  m.DstIP = IP("::ffff:1.2.3.4");
  m.DstPort = 53;
  m.SrcIP = IP("::ffff:10.0.0.9");
  m.SrcPort = 4000;
  EXPECT_EQ(m.AddrPort().String(), "1.2.3.4:53");
  EXPECT_TRUE(m.AddrPort().addr.Is4());
  EXPECT_EQ(m.SourceAddrPort().String(), "10.0.0.9:4000");
  EXPECT_FALSE(m.UDPAddr().has_value()) << "tcp flow";
  m.NetWork = NetWork::kUDP;
  auto u = m.UDPAddr();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->kind(), net::Address::Kind::kUDP);
  EXPECT_EQ(u->String(), "1.2.3.4:53");
  m.DstIP = {};
  EXPECT_FALSE(m.UDPAddr().has_value()) << "no destination IP";
}

TEST(Metadata, RuleHostPrefersSniffHost) {
  Metadata m;
  m.Host = "a.example";
  EXPECT_EQ(m.RuleHost(), "a.example");
  m.SniffHost = "b.example";
  EXPECT_EQ(m.RuleHost(), "b.example");
}

TEST(Metadata, SetRemoteAddress) {
  struct Case {
    const char* in;
    std::string host;
    const char* ip;  // expected DstIP, nullptr: unset
    uint16_t port;
  } cases[] = {
      {"[::ffff:10.0.0.1]:8080", "", "10.0.0.1", 8080},
      {"example.com:443", "example.com", nullptr, 443},
      {"example.com:https", "example.com", nullptr, 0},
      {"example.com:65536", "example.com", nullptr, 0},
      {"example.com:+80", "example.com", nullptr, 0},
      {"1.2.3.4:", "", "1.2.3.4", 0},
      {"[2001:db8::1]:53", "", "2001:db8::1", 53},
      {":80", "", nullptr, 80},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = "old.example";
    m.DstIP = IP("9.9.9.9");
    m.DstPort = 1;
    ASSERT_TRUE(m.SetRemoteAddress(c.in).ok()) << c.in;
    EXPECT_EQ(m.Host, c.host) << c.in;
    if (c.ip) {
      EXPECT_EQ(m.DstIP, IP(c.ip)) << c.in;
    } else {
      EXPECT_FALSE(m.DstIP.IsValid()) << c.in;
    }
    EXPECT_EQ(m.DstPort, c.port) << c.in;
  }
  Metadata m;
  ASSERT_TRUE(m.SetRemoteAddress("[::ffff:10.0.0.1]:8080").ok());
  EXPECT_TRUE(m.DstIP.Is4());
  EXPECT_EQ(m.AddrType(), kAtypIPv4);

  // Without a port the splitter's error comes back and nothing changes.
  for (const char* bad : {"example.com", "1.2.3.4", "[::1", "a:b:c"}) {
    Metadata r;
    r.Host = "keep.example";
    r.DstPort = 7;
    Error e = r.SetRemoteAddress(bad);
    EXPECT_FALSE(e.ok()) << bad;
    EXPECT_EQ(r.Host, "keep.example") << bad;
    EXPECT_EQ(r.DstPort, 7) << bad;
  }
  Metadata r;
  EXPECT_EQ(r.SetRemoteAddress("example.com").Message(), "address example.com: missing port in address");
}

TEST(Metadata, SetRemoteAddr) {
  // Absent: nothing happens.
  {
    Metadata m;
    m.Host = "keep";
    m.DstPort = 9;
    EXPECT_TRUE(m.SetRemoteAddr(net::Address()).ok());
    EXPECT_EQ(m.Host, "keep");
    EXPECT_EQ(m.DstPort, 9);
  }
  // A socket address gives its port and unmapped IP; Host stays.
  {
    Metadata m;
    m.Host = "keep";
    ASSERT_TRUE(m.SetRemoteAddr(net::Address::TCP({IP("::ffff:1.2.3.4"), 443})).ok());
    EXPECT_EQ(m.DstIP, IP("1.2.3.4"));
    EXPECT_EQ(m.DstPort, 443);
    EXPECT_EQ(m.Host, "keep");
  }
  // Port 0 leaves the port as it was.
  {
    Metadata m;
    m.DstPort = 8000;
    ASSERT_TRUE(m.SetRemoteAddr(net::Address::UDP({IP("2001:db8::2"), 0})).ok());
    EXPECT_EQ(m.DstIP, IP("2001:db8::2"));
    EXPECT_EQ(m.DstPort, 8000);
  }
  // A proxy-protocol name destination gives Host; the IP is not touched.
  {
    Metadata m;
    m.DstIP = IP("5.6.7.8");
    ASSERT_TRUE(m.SetRemoteAddr(net::Address::Socks({}, "example.org", 853)).ok());
    EXPECT_EQ(m.Host, "example.org");
    EXPECT_EQ(m.DstPort, 853);
    EXPECT_EQ(m.DstIP, IP("5.6.7.8"));
  }
  // Anything else goes through its text: a Unix path has no port.
  {
    Metadata m;
    m.Host = "keep";
    EXPECT_FALSE(m.SetRemoteAddr(net::Address::Unix("/run/x.sock")).ok());
    EXPECT_EQ(m.Host, "keep");
  }
}

TEST(Metadata, SwapSrcDstMovesOnlyTheFourPairs) {
  Metadata m;
  m.SrcIP = IP("10.0.0.1");
  m.DstIP = IP("1.1.1.1");
  m.SrcPort = 1234;
  m.DstPort = 443;
  m.SrcIPASN = "64512 Private";
  m.DstIPASN = "13335 Cloudflare";
  m.DstGeoIP = std::vector<std::string>{"US"};
  m.Host = "one.one.one.one";
  m.InPort = 7890;
  const Metadata before = m;

  m.SwapSrcDst();
  EXPECT_EQ(m.SrcIP, IP("1.1.1.1"));
  EXPECT_EQ(m.DstIP, IP("10.0.0.1"));
  EXPECT_EQ(m.SrcPort, 443);
  EXPECT_EQ(m.DstPort, 1234);
  EXPECT_EQ(m.SrcIPASN, "13335 Cloudflare");
  EXPECT_EQ(m.DstIPASN, "64512 Private");
  EXPECT_EQ(m.SrcGeoIP, std::vector<std::string>{"US"});
  EXPECT_FALSE(m.DstGeoIP.has_value());
  EXPECT_EQ(m.Host, "one.one.one.one");
  EXPECT_EQ(m.InPort, 7890);

  m.SwapSrcDst();
  EXPECT_EQ(m.MarshalJSON(), before.MarshalJSON());
}

TEST(Metadata, PureAndClone) {
  auto m = std::make_shared<Metadata>();
  m->Host = "example.com";
  m->DstIP = IP("1.2.3.4");

  m->DNSMode = DNSMode::kFakeIP;
  EXPECT_EQ(Pure(m).get(), m.get()) << "fake-ip: the record itself";
  m->DNSMode = DNSMode::kNormal;
  EXPECT_EQ(Pure(m).get(), m.get());

  for (DNSMode mode : {DNSMode::kRedirHost, DNSMode::kHosts}) {
    m->DNSMode = mode;
    auto p = Pure(m);
    ASSERT_NE(p.get(), m.get()) << String(mode);
    EXPECT_EQ(p->Host, "");
    EXPECT_EQ(p->DstIP, IP("1.2.3.4"));
    EXPECT_EQ(m->Host, "example.com") << "the original keeps its host";
  }
  // Without a DstIP there is nothing to dial but the name.
  m->DstIP = {};
  EXPECT_EQ(Pure(m).get(), m.get());
  EXPECT_EQ(Pure(nullptr), nullptr);

  auto c = m->Clone();
  ASSERT_NE(c.get(), m.get());
  c->Host = "changed";
  EXPECT_EQ(m->Host, "example.com");
}

TEST(Chain, String) {
  EXPECT_EQ(Chain{}.String(), "");
  EXPECT_EQ((Chain{"a"}).String(), "a");
  EXPECT_EQ((Chain{"a", "b", "c"}).String(), "c[a]");
  EXPECT_EQ((Chain{"vless-a", "Auto", "Proxy"}).String(), "Proxy[vless-a]");
}

TEST(MetadataJSON, EmptyRecord) {
  EXPECT_EQ(Metadata().MarshalJSON(),
            R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,)"
            R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"0",)"
            R"("destinationPort":"0","inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
            R"("rematchName":"","host":"","dnsMode":"normal","uid":0,"process":"","processPath":"",)"
            R"("specialProxy":"","specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""})");
}

TEST(MetadataJSON, FullRecord) {
  Metadata m;
  m.NetWork = NetWork::kUDP;
  m.Type = Type::kSocks5;
  m.SrcIP = IP("192.168.1.2");
  m.DstIP = IP("2001:db8::1");
  m.SrcGeoIP = std::vector<std::string>{};  // looked up, nothing found
  m.DstGeoIP = std::vector<std::string>{"CN", "US"};
  m.DstIPASN = "13335 Cloudflare, Inc.";
  m.SrcPort = 50000;
  m.DstPort = 443;
  m.InIP = IP("127.0.0.1");
  m.InPort = 7890;
  m.InName = "mixed \"in\"";
  m.InUser = "alice";
  m.Host = "example.com";
  m.DNSMode = DNSMode::kFakeIP;
  m.Uid = 1000;
  m.Process = "curl";
  m.ProcessPath = "/usr/bin/curl";
  m.SpecialRules = "sub";
  m.RemoteDst = "1.2.3.4";
  m.DSCP = 46;
  m.RawSrcAddr = net::Address::TCP({IP("192.168.1.2"), 50000});
  m.RawDstAddr = net::Address::Socks({}, "example.com", 443);
  m.SniffHost = "sni.example";
  EXPECT_EQ(m.MarshalJSON(),
            R"({"network":"udp","type":"Socks5","sourceIP":"192.168.1.2","destinationIP":"2001:db8::1",)"
            R"("sourceGeoIP":[],"destinationGeoIP":["CN","US"],"sourceIPASN":"",)"
            R"("destinationIPASN":"13335 Cloudflare, Inc.","sourcePort":"50000","destinationPort":"443",)"
            R"("inboundIP":"127.0.0.1","inboundPort":"7890","inboundName":"mixed \"in\"","inboundUser":"alice",)"
            R"("rematchName":"","host":"example.com","dnsMode":"fake-ip","uid":1000,"process":"curl",)"
            R"("processPath":"/usr/bin/curl","specialProxy":"","specialRules":"sub",)"
            R"("remoteDestination":"1.2.3.4","dscp":46,"sniffHost":"sni.example"})");

  // The object form keeps the same order, for callers that embed it.
  boost::json::object o = ToJSON(m);
  ASSERT_EQ(o.size(), 25u);
  EXPECT_EQ(o.begin()->key(), "network");
  EXPECT_EQ((o.end() - 1)->key(), "sniffHost");
  EXPECT_FALSE(o.contains("RawSrcAddr"));
}

TEST(MetadataJSON, EnumTextsOutsideTables) {
  Metadata m;
  m.NetWork = static_cast<NetWork>(3);
  m.Type = static_cast<Type>(21);
  m.DNSMode = DNSMode::kHosts;
  boost::json::object o = ToJSON(m);
  EXPECT_EQ(o["network"], "invalid");
  EXPECT_EQ(o["type"], "Unknown");
  EXPECT_EQ(o["dnsMode"], "hosts");
}

}  // namespace
}  // namespace veltrane::constant
