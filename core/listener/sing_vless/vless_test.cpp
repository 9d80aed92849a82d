// The VLESS server: the checks of New, the request reader's fault table
// (nothing written back, nothing handed on), what a good request hands the
// tunnel, the response header on the first write, and a real listener.
#include "core/listener/sing_vless/vless.h"

#include "core/common/net/packet.h"
#include "core/common/runtime/runtime.h"
#include "core/adapter/inbound/settings.h"
#include "core/listener/base/listen.h"
#include "core/listener/fronts/fronts.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/listener/testutil/workers.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vless/vless.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace veltrane::listener::sing_vless {
namespace {

using testing::RunCo;
using testing::ScriptedConn;
namespace vl = transport::vless;

const char* kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";
const char* kBob = "27f6d2bd-1c1a-4b5e-9f2c-0d0e2c9d2a11";

config::VlessServer Insecure() {
  config::VlessServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Users = std::vector<config::VlessUser>{{"alice", kAlice, ""}, {"bob", kBob, std::string(vl::kFlowVision)}};
  c.AllowInsecure = true;
  return c;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(char(v));
  return s;
}

std::string Id(const char* uuid) {
  auto u = utils::UUIDMap(uuid);
  return std::string(u.bytes.begin(), u.bytes.end());
}

// version, id, addons, command, then the destination as given.
std::string Header(const char* uuid, const std::string& flow, int command, const std::string& dest) {
  std::string addons;
  if (!flow.empty()) {
    auto a = vl::EncodeAddons({flow, {}});
    addons.assign(a.begin(), a.end());
  }
  return Bytes({0}) + Id(uuid) + char(addons.size()) + addons + char(command) + dest;
}
const std::string kIPv4Dest = Bytes({0x1f, 0x90, 1, 127, 0, 0, 1});  // 127.0.0.1:8080

TEST(VlessNew, Refusals) {
  struct Case {
    const char* name;
    std::function<void(config::VlessServer&)> change;
    std::string want;
  } cases[] = {
      {"no layer", [](auto& c) { c.AllowInsecure = false; },
       "disallow using Vless without any certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure config"},
      {"certificate alone is no pair",
       [](auto& c) {
         c.AllowInsecure = false;
         c.Certificate = "cert.pem";
       },
       "disallow using Vless without any certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure config"},
      {"client auth alone", [](auto& c) { c.ClientAuthType = "require-any"; }, "client-auth requires certificate"},
      {"two modes",
       [](auto& c) {
         c.RealityConfig.PrivateKey = "k";
         c.JLSConfig.Enable = true;
       },
       "security modes are mutually exclusive: reality, jls"},
      {"brutal", [](auto& c) { c.MuxOption.Brutal.Enabled = true; }, "TCP Brutal is only supported on Linux"},
      {"bad decryption", [](auto& c) { c.Decryption = "mlkem768x25519plus.nonsense"; },
       "invaild vless decryption value: mlkem768x25519plus.nonsense"},
      {"xhttp mode", [](auto& c) { c.XHTTPConfig.Mode = "packet"; }, "unsupported xhttp mode"},
      {"xhttp mode before its padding",
       [](auto& c) {
         c.XHTTPConfig.Mode = "packet";
         c.XHTTPConfig.XPaddingBytes = "9-5";
       },
       "unsupported xhttp mode"},
      {"xhttp padding", [](auto& c) { c.XHTTPConfig.XPaddingBytes = "9-5", c.XHTTPConfig.Path = "/x"; },
       "invalid x-padding-bytes"},
      {"xhttp post size", [](auto& c) { c.XHTTPConfig.ScMaxEachPostBytes = "0", c.XHTTPConfig.Host = "h"; },
       "invalid sc-max-each-post-bytes: must be greater than zero"},
      {"xhttp is no layer",
       [](auto& c) {
         c.XHTTPConfig.Path = "/x";
         c.AllowInsecure = false;
       },
       "disallow using Vless without any certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure config"},
  };
  for (const auto& c : cases) {
    auto cfg = Insecure();
    c.change(cfg);
    auto s = NewService(cfg, std::make_shared<testutil::DirectTunnel>());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message().substr(0, c.want.size()), c.want) << c.name;
  }
  auto cfg = Insecure();
  cfg.Decryption = "none";
  EXPECT_TRUE(NewService(cfg, std::make_shared<testutil::DirectTunnel>()));
  for (const char* mode : {"", "auto", "packet-up", "stream-up", "stream-one"}) {
    auto x = Insecure();
    x.XHTTPConfig.Mode = mode;
    x.XHTTPConfig.Host = "example.com";
    EXPECT_TRUE(NewService(x, std::make_shared<testutil::DirectTunnel>())) << mode;
  }
}

// The ALPN list the TLS layer offers for each set of HTTP transports.
TEST(VlessNew, ALPNTable) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fronts::NextProtos("", "", false), V{});
  EXPECT_EQ(fronts::NextProtos("/ws", "", false), V{"http/1.1"});
  EXPECT_EQ(fronts::NextProtos("", "g", false), V{"h2"});
  EXPECT_EQ(fronts::NextProtos("/ws", "g", false), (V{"h2", "http/1.1"}));
  EXPECT_EQ(fronts::NextProtos("", "", true), (V{"h2", "http/1.1"}));
  EXPECT_EQ(fronts::NextProtos("/ws", "", true), (V{"h2", "http/1.1"}));
  EXPECT_EQ(fronts::NextProtos("/ws", "g", true), (V{"h2", "http/1.1"}));
  EXPECT_EQ(fronts::NextProtos("", "g", true), (V{"http/1.1", "h2"}));
}

// Each refusal names its fault and leaves nothing written or handed on,
// read whole or a byte at a time.
TEST(VlessRequest, FaultsGetNothingBack) {
  const std::string good = Header(kAlice, "", 1, kIPv4Dest);
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // start of the error's text; empty: a read error
  } cases[] = {
      {"empty", "", ""},
      {"bad version", Bytes({1}) + good.substr(1), "unknown version: 1"},
      {"short id", good.substr(0, 9), ""},
      {"short addons", Bytes({0}) + Id(kAlice) + Bytes({5, 0x0a}), ""},
      {"bad addons", Bytes({0}) + Id(kAlice) + Bytes({2, 0x0a, 9, 1}) + kIPv4Dest, ""},
      {"no command", good.substr(0, 18), ""},
      {"bad address type", Header(kAlice, "", 1, Bytes({0, 80, 4, 1, 2, 3, 4})), "unknown address family: 4"},
      {"short address", good.substr(0, good.size() - 1), ""},
      {"short name", Header(kAlice, "", 1, Bytes({0, 80, 2, 9, 'a', 'b'})), ""},
      {"unknown user after the header", Header("00000000-0000-0000-0000-000000000001", "", 1, kIPv4Dest),
       "unknown UUID"},
      {"bad command", Header(kAlice, "", 7, kIPv4Dest), "unknown command: 7"},
      {"flow mismatch", Header(kAlice, std::string(vl::kFlowVision), 1, kIPv4Dest),
       "flow mismatch: expected none, but got xtls-rprx-vision"},
      {"vision udp", Header(kBob, std::string(vl::kFlowVision), 2, kIPv4Dest),
       "xtls-rprx-vision flow does not support UDP"},
      {"vision without tls", Header(kBob, std::string(vl::kFlowVision), 1, kIPv4Dest), "initialize vision"},
  };
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(false);
  auto service = NewService(Insecure(), tunnel);
  ASSERT_TRUE(service);
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      asio::io_context io;
      ScriptedConn::Options opt;
      if (bytewise) opt.chunks.assign(c.input.size() + 1, 1);
      auto conn = ScriptedConn::Make(io.get_executor(), c.input, opt);
      Error err = RunCo(io, NewConnection(*service, conn));
      ASSERT_TRUE(err) << c.name;
      if (!c.want.empty()) {
        EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << c.name;
      }
      // A UUID is a credential: no error text holds one, sent or configured.
      for (const char* id : {"00000000-0000-0000-0000-000000000001", kAlice, kBob}) {
        EXPECT_EQ(err.Message().find(id), std::string::npos) << c.name << ": " << err.Message();
      }
      EXPECT_EQ(conn->Written(), "") << c.name;
      // The whole header was read before the user was looked up.
      if (std::string(c.name).starts_with("unknown user")) {
        EXPECT_EQ(conn->Consumed(), c.input.size());
      }
      auto closed = ScriptedConn::Make(io.get_executor(), c.input, opt);
      RunCo(io, HandleConn(*service, closed));
      EXPECT_TRUE(closed->Closed()) << c.name;
      EXPECT_EQ(closed->Written(), "") << c.name;
    }
  }
  EXPECT_TRUE(tunnel->TCP().empty());
  EXPECT_TRUE(tunnel->UDP().empty());
}

// XHTTP requests on a plain connection whose peer half-closes after them:
// a download waiting for its upload half, an upload alone, a stream-one
// request with a cut body. Each connection ends and is closed, and nothing
// reaches the tunnel.
TEST(VlessXHTTP, HalfClosedPeersEnd) {
  auto cfg = Insecure();
  cfg.XHTTPConfig.Path = "/x";
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(false);
  auto service = NewService(cfg, tunnel);
  ASSERT_TRUE(service);
  const std::string session = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"download alone", "GET /x/" + session + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"upload alone", "POST /x/" + session + "/0 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
      {"stream-one cut", "POST /x/ HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + Bytes({0}) + Id(kAlice)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto conn = ScriptedConn::Make(io.get_executor(), c.request);
    RunCo(io, ServeHTTPTransports(*service, conn));
    io.restart();
    io.poll();
    EXPECT_TRUE(conn->Closed());
  }
  EXPECT_TRUE(tunnel->TCP().empty());
}

TEST(VlessRequest, ReadsNoPayload) {
  const std::string name = Bytes({0x01, 0xbb, 2, 7}) + "example";
  asio::io_context io;
  auto conn = ScriptedConn::Make(io.get_executor(), Header(kAlice, "", 1, name) + "payload");
  auto r = RunCo(io, ReadRequest(*conn));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(transport::socks5::String(r->target), "example:443");
  EXPECT_EQ(conn->Consumed(), Header(kAlice, "", 1, name).size());
  // A name spelling an IP is the IP; the mux command has no destination.
  auto ipName = ScriptedConn::Make(io.get_executor(), Header(kAlice, "", 1, Bytes({0, 80, 2, 8}) + "10.0.0.1"));
  auto ip = RunCo(io, ReadRequest(*ipName));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->target[0], transport::socks5::AtypIPv4);
  auto mux = ScriptedConn::Make(io.get_executor(), Header(kAlice, "", 3, "") + "x");
  auto m = RunCo(io, ReadRequest(*mux));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->target.empty());
  EXPECT_EQ(mux->Consumed(), Header(kAlice, "", 3, "").size());
}

TEST(VlessServerConn, HeaderRidesOnFirstWrite) {
  asio::io_context io;
  auto inner = ScriptedConn::Make(io.get_executor(), "");
  auto c = NewServerConn(inner);
  EXPECT_FALSE(c->WriterReplaceable());
  EXPECT_TRUE(c->ReaderReplaceable());
  auto r = RunCo(io, c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hello"), 5)));
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(inner->Written(), Bytes({0, 0}) + "hello");
  EXPECT_TRUE(c->WriterReplaceable());
  RunCo(io, c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("!"), 1)));
  EXPECT_EQ(inner->Written(), Bytes({0, 0}) + "hello!");
  // An empty first write puts the header alone.
  auto inner2 = ScriptedConn::Make(io.get_executor(), "");
  auto c2 = NewServerConn(inner2);
  EXPECT_EQ(RunCo(io, c2->Write({})).n, 0u);
  EXPECT_EQ(inner2->Written(), Bytes({0, 0}));
}

TEST(VlessRequest, ConnectCarriesUserAndDefaults) {
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(false);
  auto cfg = Insecure();
  // A user without a flow is also served without one, and a text that is
  // no UUID stands for its name-based UUID.
  cfg.Users->push_back({"carol", "carol-password", ""});
  auto service = NewService(cfg, tunnel);
  ASSERT_TRUE(service);
  asio::io_context io;
  for (const char* who : {kBob, "carol-password"}) {
    auto conn = ScriptedConn::Make(io.get_executor(), Header(who, "", 1, kIPv4Dest));
    EXPECT_FALSE(RunCo(io, NewConnection(*service, conn)));
  }
  auto got = tunnel->TCP(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].InUser, "bob");
  EXPECT_EQ(got[1].InUser, "carol");
  EXPECT_EQ(got[0].InName, "DEFAULT-VLESS");
  EXPECT_EQ(got[0].Type, constant::Type::kVless);
  EXPECT_EQ(got[0].DstPort, 8080);
}

class VlessSockets : public ::testing::Test, protected testutil::TestWorkers {};

// Two addresses, the record's text, and a plain VLESS UDP request on a real
// socket to a UDP echo: the first reply of 3 bytes is 00 00 00 03 and the
// 3 bytes (the response header in front of the first framed datagram).
TEST_F(VlessSockets, PlainUDPThroughTheTunnel) {
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  auto cfg = Insecure();
  cfg.Listen = "127.0.0.1:0,127.0.0.1:0";
  auto l = New(Exs(), nullptr, cfg, tunnel);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ((*l)->AddrList().size(), 2u);
  EXPECT_EQ((*l)->Config(), cfg.String());
  const uint16_t port = (*l)->AddrList()[1].Port();
  asio::io_context io;
  auto echo = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(echo);
  const uint16_t echoPort = (*echo)->LocalAddr().Port();
  asio::co_spawn(io, testutil::UdpEcho(*echo), asio::detached);
  auto client = [&]() -> asio::awaitable<std::string> {
    auto c = co_await testutil::DialLoopback(port);
    if (!c) co_return "dial failed";
    const std::string req = Header(kAlice, "", 2, Bytes({echoPort >> 8, echoPort & 0xff, 1, 127, 0, 0, 1})) +
                            Bytes({0, 3}) + "abc";
    co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    std::string got(7, '\0');
    auto ec = co_await net::ReadFull(**c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    (*c)->Close();
    co_return ec ? "read failed" : got;
  };
  EXPECT_EQ(RunCo(io, client()), Bytes({0, 0, 0, 3}) + "abc");
  auto udp = tunnel->UDP(1);
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0].InUser, "alice");
  EXPECT_FALSE((*l)->Close());
  (*echo)->Close();
}

// A client that never completes its request header is closed once the
// handshake time is up (30 s by default; shortened here), with nothing
// written back; one that completes it is not.
TEST_F(VlessSockets, SilentClientClosedAfterHandshakeTime) {
  adapter::inbound::SetHandshakeTimeout(std::chrono::milliseconds(200));
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  auto l = New(Exs(), nullptr, Insecure(), tunnel);
  ASSERT_TRUE(l) << l.error().Message();
  const uint16_t port = (*l)->AddrList()[0].Port();
  asio::io_context io;
  auto client = [&]() -> asio::awaitable<std::string> {
    auto c = co_await testutil::DialLoopback(port);
    if (!c) co_return "dial failed";
    const std::string part = Header(kAlice, "", 1, "").substr(0, 10);
    co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
    uint8_t b[1];
    auto r = co_await (*c)->Read(b);
    (*c)->Close();
    co_return r.n == 0 && r.ec ? "closed" : "answered";
  };
  EXPECT_EQ(RunCo(io, client()), "closed");
  adapter::inbound::SetHandshakeTimeout(adapter::inbound::kDefaultHandshakeTimeout);
  EXPECT_TRUE(tunnel->TCP().empty());
  EXPECT_FALSE((*l)->Close());
}

}  // namespace
}  // namespace veltrane::listener::sing_vless
