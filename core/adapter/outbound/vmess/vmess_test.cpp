#include "core/adapter/outbound/vmess/vmess.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/test_util.h"
#include "core/common/net/tcp.h"
#include "core/component/tls/config.h"
#include "core/testing/async.h"
#include "core/transport/mkcp/mkcp.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::vmess {
namespace {

using veltrane::testing::RunCo;
namespace vp = transport::vmess::protocol;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

Result<ProxyAdapterPtr> Build(const yaml::Mapping& m) {
  return testutil::BuildOutbound(
      "vmess",
      {{"name", "v"}, {"server", "127.0.0.1"}, {"port", 443}, {"uuid", kUUID}, {"alterId", 0}, {"cipher", "auto"}}, m);
}

std::shared_ptr<Vmess> AsVmess(const ProxyAdapterPtr& a) { return std::dynamic_pointer_cast<Vmess>(a); }

TEST(VmessOutboundTest, ConstructionTexts) {
  const yaml::Mapping reality{{"public-key", "k"}};
  const yaml::Mapping shadowTLS{{"password", "p"}, {"version", 3}};
  const std::vector<testutil::BuildCase> cases = {
      {"plain", {}, ""},
      {"cipher in upper case", {{"cipher", "AES-128-GCM"}}, ""},
      {"every cipher", {{"cipher", "chacha20-poly1305"}}, ""},
      {"legacy cipher", {{"cipher", "aes-128-cfb"}, {"alterId", 16}}, ""},
      {"zero", {{"cipher", "zero"}}, ""},
      {"unsupported cipher", {{"cipher", "aes-256-gcm"}}, "unknown security type: aes-256-gcm"},
      {"alterId out of range", {{"alterId", 70000}}, "vmess: invalid alterId: 70000"},
      {"two layers", {{"tls", true}, {"reality-opts", reality}, {"shadow-tls-opts", shadowTLS}},
       "security modes are mutually exclusive: ShadowTLS, REALITY"},
      {"reality without tls", {{"reality-opts", reality}}, "REALITY requires TLS"},
      {"tlsmirror without tls", {{"tlsmirror-opts", yaml::Mapping{{"primary-key", "k"}}}}, "TLSMirror requires TLS"},
      {"tlsmirror without a key configures nothing", {{"tlsmirror-opts", yaml::Mapping{{"carrier", "x"}}}}, ""},
      {"mkcp with shadow-tls", {{"network", "mkcp"}, {"tls", true}, {"shadow-tls-opts", shadowTLS}},
       "ShadowTLS only supports TCP transports"},
      {"mkcp with shadow-tls, no tls", {{"network", "mkcp"}, {"shadow-tls-opts", shadowTLS}},
       "ShadowTLS requires TLS"},
      {"jls without password", {{"jls-opts", yaml::Mapping{{"username", "u"}}}}, "jls: password is required"},
      {"grpc", {{"network", "grpc"}}, ""},
      {"h2", {{"network", "h2"}, {"tls", true}}, ""},
      {"mkcp", {{"network", "mkcp"}, {"mkcp-opts", yaml::Mapping{{"seed", "s"}, {"header", "dtls"}, {"mtu", 1200}}}}, ""},
      {"kcp", {{"network", "kcp"}}, ""},
      {"mkcp with a bad number", {{"network", "mkcp"}, {"mkcp-opts", yaml::Mapping{{"tti", "often"}}}},
       "cannot parse 'mkcp-opts.tti' as int: parsing \"often\": invalid syntax"},
      {"zorev", {{"network", "zorev"}, {"tls", true}}, ""},
      {"zorev over an http url", {{"network", "zorev"}, {"zorev-opts", yaml::Mapping{{"url", "http://example.com"}}}},
       "zorev: unsupported url scheme \"http\""},
      {"reality key refused", {{"tls", true}, {"reality-opts", reality}}, "invalid REALITY public key"},
      {"xhttp is plain tcp here", {{"network", "xhttp"}}, ""},
  };
  testutil::ExpectBuilds(cases, Build, constant::AdapterType::kVmess);
  auto missing = Build({{"cipher", yaml::Value()}});
  EXPECT_FALSE(missing);
}

TEST(VmessOutboundTest, DatagramEncodingChoice) {
  struct Case {
    yaml::Mapping record;
    bool xudp, packetAddr;
  } cases[] = {
      {{}, false, false},
      {{{"xudp", true}}, true, false},
      {{{"packet-addr", true}}, false, true},
      {{{"packet-encoding", "xudp"}, {"packet-addr", true}}, true, false},
      {{{"packet-encoding", "packet"}}, false, true},
      {{{"packet-encoding", "packetaddr"}, {"xudp", true}}, true, false},
  };
  for (const auto& c : cases) {
    auto a = Build(c.record);
    ASSERT_TRUE(a) << a.error().Message();
    auto v = AsVmess(*a);
    EXPECT_EQ(v->Option().XUDP, c.xudp);
    EXPECT_EQ(v->Option().PacketAddr, c.packetAddr);
  }
}

TEST(VmessOutboundTest, TLSServerNames) {
  auto plain = Build({{"tls", true}, {"servername", "sn.example"}, {"alpn", yaml::Sequence{yaml::Value("h2")}}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(AsVmess(*plain)->TLSRecord()->Host, "sn.example");
  EXPECT_EQ(AsVmess(*plain)->TLSRecord()->NextProtos, std::vector<std::string>{"h2"});
  auto ws = Build({{"tls", true}, {"network", "ws"}, {"ws-opts", yaml::Mapping{{"headers", yaml::Mapping{{"host", "h.example"}}}}}});
  ASSERT_TRUE(ws);
  EXPECT_EQ(AsVmess(*ws)->WebsocketTLS()->ServerName, "h.example");
  EXPECT_EQ(AsVmess(*ws)->WebsocketTLS()->NextProtos, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(AsVmess(*ws)->TLSRecord()->Host, "127.0.0.1");
  auto none = Build({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(AsVmess(*none)->TLSRecord());
  // HTTP/2 carriers offer h2 alone; h2 without hosts still names one.
  auto h2 = Build({{"tls", true}, {"network", "h2"}, {"alpn", yaml::Sequence{yaml::Value("http/1.1")}}});
  ASSERT_TRUE(h2);
  EXPECT_EQ(AsVmess(*h2)->TLSRecord()->NextProtos, std::vector<std::string>{"h2"});
  EXPECT_EQ(AsVmess(*h2)->Option().HTTP2Opts.Host, std::vector<std::string>{v2::kH2PlaceholderHost});
  // Before a WebSocket a ShadowTLS layer replaces the WebSocket's own TLS.
  auto stls = Build({{"tls", true}, {"network", "ws"}, {"shadow-tls-opts", yaml::Mapping{{"password", "p"}, {"version", 3}}}});
  ASSERT_TRUE(stls) << stls.error().Message();
  EXPECT_EQ(AsVmess(*stls)->WebsocketTLS(), nullptr);
}

// A server that reads one sealed request and hands back what it carried.
struct Seen {
  vp::ParsedRequest req;
  std::string body;
};

template <typename Listener>
void ServeOne(asio::io_context& io, std::shared_ptr<Listener> lis, Seen& seen, std::string reply) {
  asio::co_spawn(io, [&seen, lis, reply]() -> asio::awaitable<void> {
    auto c = co_await lis->Accept();
    if (!c) co_return;
    vp::UserTable users;
    users.Add(utils::UUIDMap(kUUID), 0);
    std::vector<uint8_t> in(8192);
    size_t have = 0;
    for (;;) {
      auto r = co_await (*c)->Read(std::span<uint8_t>(in).subspan(have));
      if (r.ec) co_return;
      have += r.n;
      auto p = vp::ParseSealedRequest(std::span<const uint8_t>(in).first(have), users,
                                      std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
      if (!p) co_return;
      if (p->size) {
        seen.req = *p;
        break;
      }
    }
    auto s = vp::NewServerConn(*c, seen.req, std::vector<uint8_t>(in.begin() + seen.req.size, in.begin() + have));
    std::vector<uint8_t> b(2048);
    auto n = co_await vp::ReadChunkPacket(*s, b);
    if (!n) co_return;
    seen.body.assign(b.begin(), b.begin() + *n);
    co_await s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  }, asio::detached);
}

TEST(VmessOutboundTest, RequestsForEveryFlowKind) {
  asio::io_context io;
  auto lis = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis);
  const int port = (*lis)->Addr().Port();
  std::shared_ptr<net::TcpListener> l(std::move(*lis));

  // TCP: the request names the host.
  {
    Seen seen;
    ServeOne(io, l, seen, "pong");
    auto a = Build({{"port", port}, {"cipher", "chacha20-poly1305"}, {"authenticated-length", true}});
    ASSERT_TRUE(a);
    auto c = testutil::ExpectPingPong(io, **a, "example.com:80");
    ASSERT_TRUE(c);
    EXPECT_EQ(seen.req.header.command, vp::kCommandTCP);
    EXPECT_EQ(transport::socks5::String(seen.req.header.addr), "example.com:80");
    EXPECT_EQ(seen.req.header.security, vp::Security::kChaCha20Poly1305);
    EXPECT_TRUE(seen.req.header.option & vp::kOptionAuthenticatedLength);
    EXPECT_EQ(seen.body, "ping");
    c->Close();
  }
  // UDP in each encoding.
  struct Case {
    yaml::Mapping record;
    uint8_t command;
    std::string dest;
  } cases[] = {
      {{}, vp::kCommandUDP, "198.51.100.7:53"},
      {{{"packet-addr", true}}, vp::kCommandUDP, std::string(vp::kPacketAddrDomain) + ":443"},
      {{{"xudp", true}}, vp::kCommandMux, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.dest);
    Seen seen;
    ServeOne(io, l, seen, "");
    yaml::Mapping rec = tc.record;
    rec.Set("port", port);
    rec.Set("udp", true);
    auto a = Build(rec);
    ASSERT_TRUE(a);
    auto m = testutil::Dest("198.51.100.7:53");
    m->NetWork = constant::NetWork::kUDP;
    auto pc = RunCo(io, (*a)->ListenPacketContext(Context::Background(), m));
    ASSERT_TRUE(pc) << pc.error().Message();
    const std::string ping = "ping";
    const auto to = net::Address::UDP({netip::IPAddr::V4(198, 51, 100, 7), 53});
    EXPECT_FALSE(RunCo(io, (*pc)->WriteTo({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()}, to)));
    for (int i = 0; i < 50 && seen.body.empty(); i++) io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen.req.header.command, tc.command);
    EXPECT_EQ(tc.dest.empty() ? std::string() : transport::socks5::String(seen.req.header.addr), tc.dest);
    if (tc.command == vp::kCommandMux) {
      auto f = vp::ParseXUDPFrame(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(seen.body.data()),
                                                           seen.body.size()));
      ASSERT_TRUE(f && f->size);
      EXPECT_EQ(f->status, vp::kStatusNew);
      EXPECT_EQ(f->addr->String(), "198.51.100.7:53");
      EXPECT_EQ(seen.body.substr(f->offset, f->length), "ping");
    } else if (tc.record.size()) {
      EXPECT_EQ(seen.body, std::string("\x01\xc6\x33\x64\x07\x00\x35ping", 11));
    } else {
      EXPECT_EQ(seen.body, "ping");
      auto other = RunCo(io, (*pc)->WriteTo({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()},
                                            net::Address::UDP({netip::IPAddr::V4(198, 51, 100, 8), 53})));
      EXPECT_EQ(other.message(), "udp packet dropped due to mismatched remote address");
    }
    (*pc)->Close();
  }
}

// mkcp: the request and the stream ride an mKCP conversation to a UDP
// listener, with the record's seed and disguise.
TEST(VmessOutboundTest, MkcpCarriesTheStream) {
  asio::io_context io;
  auto udp = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(udp);
  const int port = (*udp)->LocalAddr().Port();
  transport::mkcp::Config cfg;
  cfg.Seed = "kcp seed";
  cfg.Header = "wechat-video";
  auto l = transport::mkcp::Listen(*udp, cfg);
  ASSERT_TRUE(l);
  Seen seen;
  ServeOne(io, *l, seen, "pong");
  auto a = Build({{"port", port},
                  {"network", "kcp"},
                  {"mkcp-opts", yaml::Mapping{{"seed", "kcp seed"}, {"header", "wechat"}, {"congestion", true}}}});
  ASSERT_TRUE(a);
  auto c = testutil::ExpectPingPong(io, **a, "example.com:80");
  ASSERT_TRUE(c);
  EXPECT_EQ(transport::socks5::String(seen.req.header.addr), "example.com:80");
  EXPECT_EQ(seen.body, "ping");
  c->Close();
  (*l)->Close();
  io.poll();
}

TEST(VmessOutboundTest, DialFailureCarriesTheCauseText) {
  asio::io_context io;
  auto lis = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis);
  const uint16_t port = (*lis)->Addr().Port();
  (*lis)->Close();
  auto a = Build({{"port", int(port)}});
  ASSERT_TRUE(a);
  auto r = RunCo(io, (*a)->DialContext(Context::Background(), testutil::Dest("example.com:80")));
  ASSERT_FALSE(r);
  const std::string prefix = "127.0.0.1:" + std::to_string(port) + " connect error: ";
  EXPECT_EQ(r.error().Message().substr(0, prefix.size()), prefix) << r.error().Message();
  EXPECT_GT(r.error().Message().size(), prefix.size());
  // Only the text is kept, not the cause.
  EXPECT_FALSE(r.error().Cause());
}

TEST(VmessOutboundTest, GlobalIDFollowsTheSource) {
  constant::Metadata m;
  EXPECT_EQ(XUDPGlobalID(m), vp::GlobalID{});
  m.SrcIP = netip::IPAddr::V4(10, 0, 0, 1);
  EXPECT_EQ(XUDPGlobalID(m), vp::GlobalID{});
  m.SrcPort = 5000;
  const auto a = XUDPGlobalID(m);
  EXPECT_NE(a, vp::GlobalID{});
  EXPECT_EQ(XUDPGlobalID(m), a);
  m.SrcPort = 5001;
  EXPECT_NE(XUDPGlobalID(m), a);
}

}  // namespace
}  // namespace veltrane::adapter::outbound::vmess
