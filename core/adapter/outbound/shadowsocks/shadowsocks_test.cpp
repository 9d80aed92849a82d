#include "core/adapter/outbound/shadowsocks/shadowsocks.h"

#include "core/adapter/outbound/test_util.h"
#include "core/adapter/outbound/tlsopts.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/sing/sing.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/testing/process.h"
#include "core/transport/kcptun/test_keys.h"
#include "core/transport/shadowsocks/method/method.h"
#include "core/transport/uot/uot.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::shadowsocks {
namespace {

Result<ProxyAdapterPtr> Build(yaml::Mapping m) {
  yaml::Mapping base{{"name", "s"}, {"server", "127.0.0.1"}, {"port", 8388}, {"password", "pw"},
                     {"cipher", "aes-128-gcm"}};
  return testutil::BuildOutbound("ss", std::move(base), m);
}

TEST(ShadowSocksOutboundTest, KcptunPluginReadsEveryKey) {
  namespace kt = transport::kcptun::testing;
  auto opts = yaml::Parse("{" + std::string(kt::kEveryKey) + "}");
  ASSERT_TRUE(opts) << opts.error().Message();
  KcpTunOption o;
  ASSERT_FALSE(PluginOptionDecoder().Decode(opts->AsMapping(), &o));
  kt::ExpectEveryKey(o);
}

TEST(ShadowSocksOutboundTest, ConstructionTexts) {
  struct Case {
    const char* name;
    yaml::Mapping record;
    std::string err;  // empty: builds
  };
  const std::vector<Case> cases = {
      {"plain", {}, ""},
      {"unknown method", {{"cipher", "AES-128-GCM"}}, "ss 127.0.0.1:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {"plugin name in another case is no plugin", {{"plugin", "OBFS"}}, ""},
      {"simple-obfs is no plugin name", {{"plugin", "simple-obfs"}}, ""},
      {"obfs without options", {{"plugin", "obfs"}}, "ss 127.0.0.1:8388 obfs mode error: "},
      {"v2ray-plugin mode ws", {{"plugin", "v2ray-plugin"}, {"plugin-opts", yaml::Mapping{{"mode", "ws"}}}},
       "ss 127.0.0.1:8388 obfs mode error: ws"},
      {"udp over tcp version 3", {{"udp-over-tcp-version", 3}}, "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
      {"udp over tcp version 3, switched on", {{"udp-over-tcp", true}, {"udp-over-tcp-version", 3}},
       "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
      {"udp over tcp version -1", {{"udp-over-tcp-version", -1}},
       "ss 127.0.0.1:8388 unknown udp over tcp protocol version: -1"},
      {"udp over tcp version 2", {{"udp-over-tcp", true}, {"udp-over-tcp-version", 2}}, ""},
      {"shadow-tls", {{"plugin", "shadow-tls"}, {"plugin-opts", yaml::Mapping{{"host", "h"}, {"password", "p"}}}}, ""},
      {"shadow-tls without host", {{"plugin", "shadow-tls"}, {"plugin-opts", yaml::Mapping{{"password", "p"}}}},
       "ss 127.0.0.1:8388 initialize shadow-tls-plugin error: "},
      {"restls", {{"plugin", "restls"},
                  {"plugin-opts", yaml::Mapping{{"host", "h"}, {"password", "p"}, {"version-hint", "TLS12"}}}}, ""},
      {"restls with a bad hint", {{"plugin", "restls"},
                                  {"plugin-opts", yaml::Mapping{{"host", "h"}, {"password", "p"}, {"version-hint", "tls14"}}}},
       "ss 127.0.0.1:8388 initialize restls-plugin error: invalid version hint: should be either tls12 or tls13"},
      {"restls with a bad script", {{"plugin", "restls"},
                                    {"plugin-opts", yaml::Mapping{{"host", "h"}, {"password", "p"}, {"version-hint", "tls13"},
                                                                  {"restls-script", "300<x"}}}},
       "ss 127.0.0.1:8388 initialize restls-plugin error: restls: invalid script item \"300<x\": answers after '<' must be 0 to 255"},
      {"restls with a bad pin", {{"plugin", "restls"},
                                 {"plugin-opts", yaml::Mapping{{"host", "h"}, {"password", "p"}, {"version-hint", "tls13"},
                                                               {"fingerprint", "zz"}}}},
       "ss 127.0.0.1:8388 initialize restls-plugin error: "},
      {"jls", {{"plugin", "jls"}, {"plugin-opts", yaml::Mapping{{"host", "h"}, {"username", "u"}, {"password", "p"}}}}, ""},
      {"jls without a user", {{"plugin", "jls"}, {"plugin-opts", yaml::Mapping{{"host", "h"}, {"username", ""}, {"password", "p"}}}},
       "ss 127.0.0.1:8388 initialize jls-plugin error: jls: username is required"},
      {"kcptun without options", {{"plugin", "kcptun"}}, ""},
      {"kcptun with its options", {{"plugin", "kcptun"}, {"plugin-opts", yaml::Mapping{{"crypt", "tea"}, {"mode", "fast2"},
       {"conn", 3}, {"nocomp", true}, {"smuxver", 2}, {"key", "k"}}}}, ""},
      {"kcptun conn past 16 bits", {{"plugin", "kcptun"}, {"plugin-opts", yaml::Mapping{{"conn", 65536}}}},
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: conn must be between 1 and 65535, got 65536"},
      {"kcptun negative conn", {{"plugin", "kcptun"}, {"plugin-opts", yaml::Mapping{{"conn", -1}}}},
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: conn must be between 1 and 65535, got -1"},
      {"kcptun aes-128-gcm", {{"plugin", "kcptun"}, {"plugin-opts", yaml::Mapping{{"crypt", "aes-128-gcm"}}}},
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: crypt aes-128-gcm: not available in this build"},
      {"v2ray-plugin with a bad ech-opts and no tls", {{"plugin", "v2ray-plugin"},
       {"plugin-opts", yaml::Mapping{{"mode", "websocket"}, {"ech-opts", "not a record"}}}}, ""},
      {"gost-plugin", {{"plugin", "gost-plugin"}, {"plugin-opts", yaml::Mapping{{"mode", "websocket"}}}}, ""},
      {"gost-plugin with another mode", {{"plugin", "gost-plugin"}, {"plugin-opts", yaml::Mapping{{"mode", "quic"}}}},
       "ss 127.0.0.1:8388 obfs mode error: quic"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = Build(tc.record);
    if (tc.err.empty()) {
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_EQ((*a)->Type(), constant::AdapterType::kShadowsocks);
    } else {
      ASSERT_FALSE(a);
      // A text ending in ": " gives the start; the cause follows.
      if (tc.err.back() == ' ')
        EXPECT_EQ(a.error().Message().substr(0, tc.err.size()), tc.err);
      else
        EXPECT_EQ(a.error().Message(), tc.err);
    }
  }
}

TEST(ShadowSocksOutboundTest, V2rayPluginNeedsItsMode) {
  auto a = Build({{"plugin", "v2ray-plugin"}, {"plugin-opts", yaml::Mapping{{"host", "h"}}}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message().rfind("ss 127.0.0.1:8388 initialize v2ray-plugin error: ", 0), 0u) << a.error().Message();
}

TEST(ShadowSocksOutboundTest, UdpOverTcpVersionDefaultsToOne) {
  auto a = Build({{"udp-over-tcp-version", 0}, {"udp", true}});
  ASSERT_TRUE(a);
  auto ss = std::dynamic_pointer_cast<ShadowSocks>(*a);
  ASSERT_TRUE(ss);
  EXPECT_EQ(ss->Option().UDPOverTCPVersion, 1);
  EXPECT_FALSE(ss->SupportUOT());
  EXPECT_TRUE(ss->SupportUDP());
  EXPECT_EQ(ss->Addr(), "127.0.0.1:8388");
}

TEST(ShadowSocksOutboundTest, KcptunForcesUdpOverTcp) {
  auto a = Build({{"plugin", "kcptun"}, {"udp-over-tcp", false}});
  ASSERT_TRUE(a);
  auto ss = std::dynamic_pointer_cast<ShadowSocks>(*a);
  ASSERT_TRUE(ss);
  EXPECT_TRUE(ss->SupportUOT());
  EXPECT_EQ(ss->ObfsMode(), "kcptun");
}

TEST(ShadowSocksOutboundTest, PasswordStaysOutOfErrors) {
  auto a = Build({{"password", "hunter2-secret"}, {"cipher", "nope"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message().find("hunter2"), std::string::npos);
}

namespace vt = veltrane::testing;
namespace ssm = transport::shadowsocks::method;
using namespace std::chrono_literals;

constant::MetadataPtr UdpTo(uint16_t port) {
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::kUDP;
  md->SetRemoteAddress("127.0.0.1:" + std::to_string(port));
  return md;
}

// With UDP-over-TCP the stream's request header names the version's magic
// destination; a TCP request keeps its own.
TEST(ShadowSocksUotTest, StreamDestinationIsTheMagicName) {
  struct Case {
    int version;
    constant::NetWork net;
    std::string header;
  };
  const std::vector<Case> cases = {
      {1, constant::NetWork::kUDP, std::string("\x03\x14sp.udp-over-tcp.arpa\0\0", 24)},
      {2, constant::NetWork::kUDP, std::string("\x03\x17sp.v2.udp-over-tcp.arpa\0\0", 27)},
      {2, constant::NetWork::kTCP, std::string("\x01\x7f\0\0\x01\x00\x35", 7)},
  };
  asio::io_context io;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header.size());
    auto a = Build({{"cipher", "none"}, {"udp-over-tcp", true}, {"udp-over-tcp-version", tc.version}});
    ASSERT_TRUE(a) << a.error().Message();
    auto ss = std::dynamic_pointer_cast<ShadowSocks>(*a);
    EXPECT_TRUE(ss->SupportUOT());
    auto md = UdpTo(53);
    md->NetWork = tc.net;
    auto wire = vt::ScriptedConn::Make(io.get_executor(), "");
    auto c = vt::RunCo(io, ss->StreamConnContext(Context::Background(), wire, md));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(wire->Written(), tc.header);
  }
}

// The server side as the engine runs it: streams to the UDP-over-TCP
// names go to the listener handler, which sends their datagrams on through
// a tunnel that dials loopback; other streams are closed.
class UdpHandler : public ssm::Handler {
 public:
  explicit UdpHandler(asio::any_io_executor ex) : ex_(std::move(ex)) {
    listener::sing::ListenerConfig cfg;
    cfg.Tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    cfg.Type = constant::Type::kShadowSocks;
    handler_ = *listener::sing::ListenerHandler::New(std::move(cfg));
  }
  asio::awaitable<void> NewConnection(net::ConnPtr conn, net::Address dest) override {
    if (!transport::uot::MagicVersion(dest.Host())) {
      conn->Close();
      co_return;
    }
    sessions++;
    listener::sing::SessionMetadata md{"", conn->RemoteAddr(), dest};
    Error err = co_await handler_->NewConnection(Context::Background(), conn, std::move(md));
    (void)err;
    conn->Close();
  }
  asio::awaitable<Result<net::PacketConnPtr>> NewPacketSession(const net::Address&) override {
    sessions++;
    auto u = net::UdpConn::Listen(ex_, {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!u) co_return u.error();
    co_return net::PacketConnPtr(*u);
  }
  int sessions = 0;

 private:
  asio::any_io_executor ex_;
  listener::sing::ListenerHandlerPtr handler_;
};

asio::awaitable<void> Serve(std::shared_ptr<net::TcpListener> l, std::shared_ptr<ssm::Service> svc) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto one = [](std::shared_ptr<ssm::Service> s, net::ConnPtr c) -> asio::awaitable<void> {
      if (co_await s->NewConnection(c)) c->Close();
    };
    runtime::Spawn(co_await asio::this_coro::executor, one(svc, *c), "serve");
  }
}

asio::awaitable<std::string> RoundTrips(std::shared_ptr<ShadowSocks> ss, uint16_t echo) {
  auto pc = co_await ss->ListenPacketContext(Context::Background(), UdpTo(echo));
  if (!pc) co_return "listen: " + pc.error().Message();
  auto to = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), echo});
  std::string got;
  // Sizes around the framing's edges: empty, small, one above a byte of length.
  for (size_t n : {0, 5, 256, 1400}) {
    std::vector<uint8_t> msg(n);
    for (size_t i = 0; i < n; i++) msg[i] = uint8_t(i * 7 + n);
    if (auto ec = co_await (*pc)->WriteTo(msg, to)) co_return "write: " + ec.message();
    std::vector<uint8_t> b(2048);
    auto r = co_await (*pc)->ReadFrom(b);
    if (r.ec) co_return "read: " + r.ec.message();
    if (std::vector<uint8_t>(b.begin(), b.begin() + long(r.n)) != msg)
      co_return "payload differs at " + std::to_string(n);
    if (r.from.String() != to.String()) co_return "from " + r.from.String();
    got += std::to_string(r.n) + " ";
  }
  (*pc)->Close();
  co_return got;
}

// Our "ss" outbound carries datagrams inside one stream to our service on
// loopback, and on to a python3 UDP echo, in both versions.
TEST(ShadowSocksUotTest, DatagramsReachAnEchoThroughOurService) {
  vt::TempDir dir;
  const uint16_t echo = vt::FreePort();
  vt::Process py({"python3", "-c",
                  "import socket,sys\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "s.bind(('127.0.0.1',int(sys.argv[1])))\n"
                  "print('ready',flush=True)\n"
                  "while True:\n"
                  " d,a=s.recvfrom(65535)\n"
                  " s.sendto(d,a)\n",
                  std::to_string(echo)});
  for (int i = 0; i < 100 && py.Output().find("ready") == std::string::npos; i++) std::this_thread::sleep_for(50ms);
  ASSERT_NE(py.Output().find("ready"), std::string::npos) << py.Errors();

  asio::io_context io;
  auto handler = std::make_shared<UdpHandler>(io.get_executor());
  auto svc = ssm::Service::New("aes-128-gcm", "pw", handler);
  ASSERT_TRUE(svc);
  auto l = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(l);
  runtime::Spawn(io.get_executor(), Serve(*l, *svc), "accept");
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto a = Build({{"port", (*l)->Addr().Port()}, {"udp", true}, {"udp-over-tcp", true},
                    {"udp-over-tcp-version", version}});
    ASSERT_TRUE(a) << a.error().Message();
    auto ss = std::dynamic_pointer_cast<ShadowSocks>(*a);
    std::string got = vt::RunCo(io, RoundTrips(ss, echo));
    EXPECT_EQ(got, "0 5 256 1400 ");
  }
  EXPECT_EQ(handler->sessions, 2);
  (*l)->Close();
}

}  // namespace
}  // namespace veltrane::adapter::outbound::shadowsocks
