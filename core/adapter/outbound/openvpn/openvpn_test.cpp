#include "core/adapter/outbound/openvpn/openvpn.h"

#include "core/adapter/outbound/test_util.h"
#include "core/common/net/packet.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::openvpn {
namespace {

using veltrane::testing::RunCo;
using namespace std::chrono_literals;

const char* kPEM = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

yaml::Mapping Rec(std::initializer_list<yaml::Mapping::Entry> extra) {
  yaml::Mapping m{{"name", "ovpn"}, {"server", "127.0.0.1"}, {"port", 1194}, {"ca", kPEM}, {"username", "u"}};
  for (const auto& [key, v] : extra) m.Set(key, v);
  return m;
}

Result<std::shared_ptr<OpenVPN>> Make(const yaml::Mapping& rec) {
  auto a = testutil::BuildOutbound("openvpn", rec, {});
  if (!a) return a.error();
  return std::dynamic_pointer_cast<OpenVPN>(*a);
}

TEST(OpenVPNOutbound, RefusedRecords) {
  const struct {
    const char* what;
    yaml::Mapping rec;
    const char* err;
  } cases[] = {
      {"negative handshake-timeout", Rec({{"handshake-timeout", -1}}), "openvpn handshake timeout must be non-negative"},
      {"negative tran-window", Rec({{"tran-window", -1}}), "openvpn tran-window must be non-negative"},
      {"tran-window past int64 nanoseconds", Rec({{"tran-window", int64_t(9223372037)}}), "openvpn tran-window is too large"},
      // Never cut to 16 bits: 65536 would be 0 and 70000 port 4464.
      {"port 0", Rec({{"port", 0}}), "openvpn config requires remote host and port"},
      {"port 65536", Rec({{"port", 65536}}), "openvpn config requires remote host and port"},
      {"port 70000", Rec({{"port", 70000}}), "openvpn config requires remote host and port"},
      {"no server", Rec({{"server", ""}}), "openvpn config requires remote host and port"},
      {"ip-stack mode", Rec({{"ip-stack", yaml::Mapping{{"mode", "lwip"}}}}),
       "invalid IP stack mode \"lwip\"; expected auto, gvisor, or mips"},
      {"dev tap", Rec({{"dev", "tap"}}), "unsupported openvpn dev \"tap\": only dev tun is supported"},
      {"no login", Rec({{"username", ""}}), "openvpn requires either cert+key or username (auth-user-pass)"},
      {"negative ping", Rec({{"ping", -1}}), "openvpn ping interval must be positive"},
      // The name-server parser's error, unchanged (this test installs none).
      {"dns without a parser", Rec({{"remote-dns-resolve", true}, {"dns", yaml::Sequence{"10.8.0.1"}}}),
       "dns servers cannot be parsed in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = Make(c.rec);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), c.err);
  }
}

TEST(OpenVPNOutbound, RecordMapsOntoTheClient) {
  auto a = Make(Rec({{"proto", "tcp-client"}, {"ping", 5}, {"ping-restart", 30}, {"tran-window", 0},
                     {"cipher", "aes-256-gcm"}, {"key-direction", "1"}, {"peer-info", yaml::Mapping{{"IV_X", "1"}}},
                     {"dialer-proxy", "hop"}}));
  ASSERT_TRUE(a) << a.error().Message();
  const auto& c = (*a)->Config();
  EXPECT_EQ(c.Proto, "tcp");
  EXPECT_EQ(c.Cipher, "AES-256-GCM");
  EXPECT_EQ(c.Auth, "SHA256");
  EXPECT_EQ(c.PingInterval, 5s);
  EXPECT_EQ(c.PingRestart, 30s);
  // tran-window 0 is an explicit zero window, not the default.
  EXPECT_TRUE(c.TransitionWindowSet);
  EXPECT_EQ(c.TransitionWindow, 0s);
  EXPECT_EQ(c.PeerInfo.at("IV_X"), "1");
  EXPECT_EQ((*a)->Addr(), "127.0.0.1:1194");
  EXPECT_EQ((*a)->Type(), constant::AdapterType::kOpenVPN);
  EXPECT_TRUE((*a)->SupportUDP());
  EXPECT_TRUE((*a)->IsL3Protocol(constant::Metadata{}));
  EXPECT_EQ((*a)->ProxyInfo().DialerProxy, "hop");

  auto d = Make(Rec({}));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_FALSE(d.value()->Config().TransitionWindowSet);
  EXPECT_EQ(d.value()->Config().Cipher, "AES-128-GCM");
  EXPECT_EQ(d.value()->Config().Proto, "udp");
  // Without servers, remote-dns-resolve leaves names to the engine's resolver.
  EXPECT_TRUE(Make(Rec({{"remote-dns-resolve", true}})));
}

// A UDP socket that takes datagrams and never answers.
struct SilentServer {
  asio::io_context& io;
  std::shared_ptr<net::UdpConn> sock;
  explicit SilentServer(asio::io_context& i) : io(i) {
    auto s = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    EXPECT_TRUE(s);
    sock = *s;
  }
  int Port() const { return sock->LocalAddr().Port(); }
};

asio::awaitable<std::string> DialOnce(std::shared_ptr<OpenVPN> a, Context::Ptr ctx) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_FALSE(m->SetRemoteAddress("10.8.0.1:80"));
  auto c = co_await a->DialContext(ctx, m);
  if (c) co_return "connected";
  co_return c.error().Message();
}

// Close while the first start waits for the server: the start ends, and
// every later dial fails with the cancellation.
asio::awaitable<std::pair<std::string, std::string>> CloseDuringStart(std::shared_ptr<OpenVPN> a) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, 300ms);
  t.async_wait([a](std::error_code) { a->Close(); });
  std::string first = co_await DialOnce(a, Context::Background());
  std::string later = co_await DialOnce(a, Context::Background());
  co_return std::pair{first, later};
}

TEST(OpenVPNOutbound, CloseAbortsAStart) {
  asio::io_context io;
  SilentServer s(io);
  auto a = Make(Rec({{"port", s.Port()}}));
  ASSERT_TRUE(a) << a.error().Message();
  const auto start = std::chrono::steady_clock::now();
  auto [first, later] = RunCo(io, CloseDuringStart(*a), 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Usually "make OpenVPN handshake: ...", but which step the close cut
  // short depends on the machine's pace.
  EXPECT_NE(first, "connected");
  EXPECT_NE(first.find("context canceled"), std::string::npos) << first;
  EXPECT_EQ(later, "context canceled");
}

// With handshake-timeout the start has its own limit; a caller that gives
// up first gets its own context's error.
TEST(OpenVPNOutbound, HandshakeTimeout) {
  asio::io_context io;
  SilentServer s(io);
  auto a = Make(Rec({{"port", s.Port()}, {"handshake-timeout", 2}}));
  ASSERT_TRUE(a) << a.error().Message();
  auto run = [](std::shared_ptr<OpenVPN> a) -> asio::awaitable<std::pair<std::string, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto impatient = Context::WithTimeout(Context::Background(), 300ms, ex);
    std::string early = co_await DialOnce(a, impatient.first);
    // This one waits for the start under way, then starts again and hits
    // the limit itself.
    std::string limited = co_await DialOnce(a, Context::Background());
    co_return std::pair{early, limited};
  };
  const auto start = std::chrono::steady_clock::now();
  auto [early, limited] = RunCo(io, run(*a), 30s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(early, "context deadline exceeded");
  EXPECT_EQ(limited.rfind("make OpenVPN handshake: read hard reset response after ", 0), 0u) << limited;
  EXPECT_NE(limited.find("context deadline exceeded"), std::string::npos) << limited;
  EXPECT_GE(took, 3500ms);
  EXPECT_EQ((*a)->Starts(), 2);
  (*a)->Close();
}

}  // namespace
}  // namespace veltrane::adapter::outbound::openvpn
