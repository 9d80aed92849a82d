#include "core/adapter/outbound/vless/vless.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/test_util.h"
#include "core/common/net/tcp.h"
#include "core/testing/async.h"
#include "core/transport/vmess/protocol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace veltrane::adapter::outbound::vless {
namespace {

using veltrane::testing::RunCo;
namespace vl = transport::vless;
namespace vp = transport::vmess::protocol;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

Result<ProxyAdapterPtr> Build(const yaml::Mapping& m) {
  return testutil::BuildOutbound("vless", {{"name", "v"}, {"server", "127.0.0.1"}, {"port", 443}, {"uuid", kUUID}}, m);
}

std::shared_ptr<Vless> AsVless(const ProxyAdapterPtr& a) { return std::dynamic_pointer_cast<Vless>(a); }

TEST(VlessOutboundTest, ConstructionTexts) {
  const yaml::Mapping reality{{"public-key", "k"}};
  const yaml::Mapping shadowTLS{{"password", "p"}, {"version", 3}};
  struct Case {
    const char* name;
    yaml::Mapping record;
    std::string err;   // empty: builds
    bool vision = false;
  } cases[] = {
      {"plain", {}, ""},
      {"vision", {{"flow", "xtls-rprx-vision"}, {"tls", true}}, "", true},
      {"vision with a suffix", {{"flow", "xtls-rprx-vision-udp443"}}, "", true},
      {"short flow ignored", {{"flow", "none"}}, ""},
      {"other 16-character flow", {{"flow", "xtls-rprx-direct"}}, "unsupported xtls flow type: xtls-rprx-direct"},
      {"longer other flow is cut", {{"flow", "xtls-rprx-splice-udp443"}}, "unsupported xtls flow type: xtls-rprx-splice"},
      {"encryption none", {{"encryption", "none"}}, ""},
      {"encryption without keys", {{"encryption", "mlkem768x25519plus.native.1rtt.x"}},
       "failed to use encryption: empty nfsPKeysBytes"},
      {"two layers", {{"tls", true}, {"reality-opts", reality}, {"shadow-tls-opts", shadowTLS}},
       "security modes are mutually exclusive: ShadowTLS, REALITY"},
      {"reality without tls", {{"reality-opts", reality}}, "REALITY requires TLS"},
      {"xhttp", {{"network", "xhttp"}}, ""},
      {"xhttp mode", {{"network", "xhttp"}, {"xhttp-opts", yaml::Mapping{{"mode", "bogus"}}}},
       "xhttp mode bogus is not implemented yet"},
      {"grpc", {{"network", "grpc"}, {"tls", true}}, ""},
      {"h2", {{"network", "h2"}}, ""},
      {"ws-headers have no effect", {{"network", "ws"}, {"ws-headers", yaml::Mapping{{"Host", "x"}}}}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = Build(tc.record);
    if (tc.err.empty()) {
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_EQ((*a)->Type(), constant::AdapterType::kVless);
      EXPECT_TRUE((*a)->SupportUOT());
      const auto& addons = AsVless(*a)->Client().addons;
      EXPECT_EQ(addons.has_value(), tc.vision);
      if (addons) {
        EXPECT_EQ(addons->Flow, "xtls-rprx-vision");
      }
      EXPECT_FALSE((*a)->Close());
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), tc.err);
    }
  }
  auto h2 = Build({{"network", "h2"}});
  EXPECT_EQ(AsVless(*h2)->Option().HTTP2Opts.Host, std::vector<std::string>{v2::kH2PlaceholderHost});
}

// XUDP unless packet-addr is chosen; xudp: false does not turn it off.
TEST(VlessOutboundTest, DatagramEncodingPrecedence) {
  struct Case {
    yaml::Mapping record;
    bool xudp, packetAddr;
  } cases[] = {
      {{}, true, false},
      {{{"xudp", false}}, true, false},
      {{{"packet-addr", true}}, false, true},
      {{{"packet-addr", true}, {"xudp", true}}, true, false},
      {{{"packet-encoding", "packet"}, {"xudp", true}}, false, true},
      {{{"packet-encoding", "packetaddr"}}, false, true},
      {{{"packet-encoding", "xudp"}, {"packet-addr", true}}, false, true},
      {{{"packet-encoding", "other"}}, true, false},
  };
  for (const auto& c : cases) {
    auto a = Build(c.record);
    ASSERT_TRUE(a) << a.error().Message();
    auto v = AsVless(*a);
    EXPECT_EQ(v->Option().XUDP, c.xudp);
    EXPECT_EQ(v->Option().PacketAddr, c.packetAddr);
  }
}

TEST(VlessOutboundTest, ParseVlessAddr) {
  auto m = testutil::Dest("example.com:80");
  auto d = ParseVlessAddr(*m, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->AddrType, vl::kAtypDomain);
  EXPECT_FALSE(d->Mux);  // TCP
  m = testutil::Dest("[2001:db8::1]:53");
  m->NetWork = constant::NetWork::kUDP;
  d = ParseVlessAddr(*m, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->AddrType, vl::kAtypIPv6);
  EXPECT_EQ(d->Command(), vl::kCommandMux);
  m = testutil::Dest(std::string(256, 'a') + ":80");
  EXPECT_FALSE(ParseVlessAddr(*m, false));
}

// A server that reads one VLESS request and hands back what followed it.
struct Seen {
  vl::Request req;
  std::string body;
};

void ServeOne(asio::io_context& io, std::shared_ptr<net::TcpListener> lis, Seen& seen, std::string reply) {
  asio::co_spawn(io, [&seen, lis, reply]() -> asio::awaitable<void> {
    auto c = co_await lis->Accept();
    if (!c) co_return;
    std::vector<uint8_t> in(8192);
    size_t have = 0;
    for (;;) {
      auto r = co_await (*c)->Read(std::span<uint8_t>(in).subspan(have));
      if (r.ec) co_return;
      have += r.n;
      auto p = vl::ParseRequest(std::span<const uint8_t>(in).first(have));
      if (!p) co_return;
      if (p->size && have > p->size) {
        seen.req = *p;
        break;
      }
    }
    seen.body.assign(in.begin() + long(seen.req.size), in.begin() + long(have));
    co_await (*c)->Write(vl::kResponse);
    co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  }, asio::detached);
}

TEST(VlessOutboundTest, RequestsForEveryFlowKind) {
  asio::io_context io;
  auto lis = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis);
  const int port = (*lis)->Addr().Port();
  std::shared_ptr<net::TcpListener> l(std::move(*lis));

  // TCP: the request names the host and carries the first payload.
  {
    Seen seen;
    ServeOne(io, l, seen, "pong");
    auto a = Build({{"port", port}});
    ASSERT_TRUE(a);
    auto c = testutil::ExpectPingPong(io, **a, "example.com:80");
    ASSERT_TRUE(c);
    EXPECT_EQ(seen.req.command, vl::kCommandTCP);
    EXPECT_EQ(seen.req.id, utils::UUIDMap(kUUID));
    EXPECT_EQ(std::string(seen.req.dst.Addr.begin() + 1, seen.req.dst.Addr.end()), "example.com");
    EXPECT_EQ(seen.req.dst.Port, 80);
    EXPECT_EQ(seen.body, "ping");
    c->Close();
  }
  // UDP in each encoding; a destination given by name goes out as its IP.
  struct Case {
    yaml::Mapping record;
    uint8_t command;
    std::vector<uint8_t> addr;
  } cases[] = {
      {{{"packet-encoding", "none"}, {"packet-addr", false}}, vl::kCommandMux, {}},
      {{{"packet-addr", true}}, vl::kCommandUDP, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(int(tc.command));
    Seen seen;
    ServeOne(io, l, seen, "");
    yaml::Mapping rec = tc.record;
    rec.Set("port", port);
    rec.Set("udp", true);
    auto a = Build(rec);
    ASSERT_TRUE(a);
    auto m = testutil::Dest("dns.example:53");
    m->DstIP = netip::IPAddr::V4(198, 51, 100, 7);
    m->NetWork = constant::NetWork::kUDP;
    m->SrcIP = netip::IPAddr::V4(10, 0, 0, 1);
    m->SrcPort = 4000;
    auto pc = RunCo(io, (*a)->ListenPacketContext(Context::Background(), m));
    ASSERT_TRUE(pc) << pc.error().Message();
    const std::string ping = "ping";
    const auto to = net::Address::UDP({netip::IPAddr::V4(198, 51, 100, 7), 53});
    EXPECT_FALSE(RunCo(io, (*pc)->WriteTo({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()}, to)));
    for (int i = 0; i < 50 && seen.body.size() < 4; i++) io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen.req.command, tc.command);
    if (tc.command == vl::kCommandMux) {
      auto f = vp::ParseXUDPFrame(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(seen.body.data()),
                                                           seen.body.size()));
      ASSERT_TRUE(f && f->size);
      EXPECT_EQ(f->status, vp::kStatusNew);
      EXPECT_EQ(f->addr->String(), "198.51.100.7:53");
      ASSERT_TRUE(f->globalID);
      EXPECT_EQ(*f->globalID, XUDPGlobalID(*m));
      EXPECT_NE(*f->globalID, vp::GlobalID{});
      EXPECT_EQ(seen.body.substr(f->offset, f->length), "ping");
    } else {
      EXPECT_EQ(std::string(seen.req.dst.Addr.begin() + 1, seen.req.dst.Addr.end()), vp::kPacketAddrDomain);
      EXPECT_EQ(seen.req.dst.Port, 443);
      EXPECT_EQ(seen.body, std::string("\x00\x0b\x01\xc6\x33\x64\x07\x00\x35ping", 13));
    }
    (*pc)->Close();
  }
}

// WebSocket in the clear: a random Host and a browser User-Agent unless
// ws-opts names a Host; with TLS the server's host.
TEST(VlessOutboundTest, WebsocketHostInTheClear) {
  asio::io_context io;
  auto lis = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis);
  const int port = (*lis)->Addr().Port();
  std::shared_ptr<net::TcpListener> l(std::move(*lis));
  auto head = [&](yaml::Mapping rec) {
    std::string got;
    asio::co_spawn(io, [l, &got]() -> asio::awaitable<void> {
      auto c = co_await l->Accept();
      if (!c) co_return;
      uint8_t b[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto r = co_await (*c)->Read(b);
        got.append(reinterpret_cast<char*>(b), r.n);
        if (r.ec) break;
      }
      (*c)->Close();
    }, asio::detached);
    rec.Set("port", port);
    rec.Set("network", "ws");
    auto a = Build(rec);
    EXPECT_TRUE(a);
    auto c = RunCo(io, (*a)->DialContext(Context::Background(), testutil::Dest("example.com:80")));
    if (c) RunCo(io, (*c)->Write({}));
    return got;
  };
  const std::string random = head({});
  EXPECT_EQ(random.find("Host: 127.0.0.1"), std::string::npos) << random;
  EXPECT_NE(random.find("Host: "), std::string::npos) << random;
  EXPECT_EQ(random.find("User-Agent: Mozilla/5.0\r\n"), std::string::npos) << random;
  const std::string named = head({{"ws-opts", yaml::Mapping{{"headers", yaml::Mapping{{"host", "cdn.example"}}}}}});
  EXPECT_NE(named.find("Host: cdn.example\r\n"), std::string::npos) << named;
}

TEST(VlessOutboundTest, DialFailuresCarryTheCauseText) {
  asio::io_context io;
  auto lis = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis);
  const uint16_t port = (*lis)->Addr().Port();
  std::shared_ptr<net::TcpListener> l(std::move(*lis));
  const std::string prefix = "127.0.0.1:" + std::to_string(port) + " connect error: ";
  // Vision without TLS: construction succeeds, every dial fails.
  {
    asio::co_spawn(io, [l]() -> asio::awaitable<void> { auto c = co_await l->Accept(); }, asio::detached);
    auto a = Build({{"port", int(port)}, {"flow", "xtls-rprx-vision"}});
    ASSERT_TRUE(a);
    auto r = RunCo(io, (*a)->DialContext(Context::Background(), testutil::Dest("example.com:80")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().substr(0, prefix.size()), prefix) << r.error().Message();
    EXPECT_NE(r.error().Message().find("vision"), std::string::npos) << r.error().Message();
  }
  l->Close();
  auto a = Build({{"port", int(port)}});
  ASSERT_TRUE(a);
  auto r = RunCo(io, (*a)->DialContext(Context::Background(), testutil::Dest("example.com:80")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().substr(0, prefix.size()), prefix) << r.error().Message();
  EXPECT_FALSE(r.error().Cause());
  // A name longer than 255 bytes fails before anything is dialed.
  auto longName = RunCo(io, (*a)->DialContext(Context::Background(), testutil::Dest(std::string(300, 'a') + ":80")));
  ASSERT_FALSE(longName);
  EXPECT_EQ(longName.error().Message(), "vless: destination name longer than 255 bytes");
}

}  // namespace
}  // namespace veltrane::adapter::outbound::vless
