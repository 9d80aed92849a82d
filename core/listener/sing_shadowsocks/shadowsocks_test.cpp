// The Shadowsocks server: the refusals of New, broken first flights (no
// byte written back, nothing handed on), a replayed first flight, the
// method-name rules, and TCP and UDP through real sockets.
#include "core/listener/sing_shadowsocks/shadowsocks.h"

#include "core/adapter/inbound/settings.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/log/log.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/kcptun/kcptun.h"
#include "core/transport/shadowsocks/method/method.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace veltrane::listener::sing_shadowsocks {
namespace {

namespace ssm = transport::shadowsocks::method;
using testing::RunCo;
using testing::ScriptedConn;

const std::string kPSK = "AAECAwQFBgcICQoLDA0ODw==";  // 16 bytes

config::ShadowsocksServer Record(std::string cipher, std::string password) {
  config::ShadowsocksServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Cipher = std::move(cipher);
  c.Password = std::move(password);
  return c;
}

TEST(ShadowsocksNew, Refusals) {
  struct Case {
    const char* name;
    config::ShadowsocksServer cfg;
    std::string want;
  } cases[] = {
      {"empty cipher", Record("", "pw"), "cipher not supported"},
      {"unknown cipher", Record("no-such", "pw"), "cipher not supported"},
      {"missing psk", Record("2022-blake3-aes-128-gcm", ""), ""},
      {"bad obfs", [] {
         auto c = Record("aes-128-gcm", "pw");
         c.SimpleObfs = {true, ""};
         return c;
       }(), "unsupported simple obfs mode: "},
      {"two modes", [] {
         auto c = Record("aes-128-gcm", "pw");
         c.ShadowTLS.Enable = true;
         c.JLSConfig.Enable = true;
         return c;
       }(), "security modes are mutually exclusive: shadow-tls, jls"},
      {"brutal", [] {
         auto c = Record("aes-128-gcm", "pw");
         c.MuxOption.Brutal.Enabled = true;
         return c;
       }(), "TCP Brutal is only supported on Linux"},
  };
  runtime::Workers w(1);
  w.Start();
  for (const auto& c : cases) {
    auto l = New(Executors(w.At(0)), nullptr, c.cfg, std::make_shared<testutil::DirectTunnel>());
    ASSERT_FALSE(l) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(l.error().Message(), c.want) << c.name;
    }
  }
  // Upper case misses the service's table and is served by the engine's
  // own cipher set; stream ciphers are served too.
  for (const char* name : {"AES-256-GCM", "aes-256-cfb", "rc4-md5", "chacha20-ietf", "none"}) {
    auto l = New(Executors(w.At(0)), nullptr, Record(name, "pw"), std::make_shared<testutil::DirectTunnel>());
    EXPECT_TRUE(l) << name << ": " << (l ? "" : l.error().Message());
  }
  w.Stop();
  w.Join();
}

// The first flight a client of method sends for a CONNECT to dest.
std::string FirstFlight(const std::string& method, const std::string& password,
                        const transport::socks5::Addr& dest = transport::socks5::ParseAddr("127.0.0.1:80")) {
  asio::io_context io;
  auto sink = ScriptedConn::Make(io.get_executor(), "");
  auto m = ssm::CreateMethod(method, password);
  if (!m) throw std::runtime_error(m.error().Message());
  auto c = RunCo(io, (*m)->DialConn(sink, dest));
  if (!c) throw std::runtime_error(c.error().Message());
  const std::string hi = "GET / HTTP/1.0\r\n\r\n";
  RunCo(io, (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(hi.data()), hi.size())));
  return sink->Written();
}

// Feeds input to the service as one accepted stream; what it wrote back.
std::string Serve(const std::shared_ptr<ssm::Service>& svc, const std::string& input, std::vector<size_t> chunks = {}) {
  asio::io_context io;
  ScriptedConn::Options opt;
  opt.chunks = std::move(chunks);
  auto conn = ScriptedConn::Make(io.get_executor(), input, opt);
  RunCo(io, [](std::shared_ptr<ssm::Service> s, net::ConnPtr c) -> asio::awaitable<void> {
    if (co_await s->NewConnection(c)) c->Close();
  }(svc, conn));
  return conn->Written();
}

TEST(ShadowsocksRequest, BrokenFirstFlightsGetNothing) {
  for (const auto& [method, password] : std::vector<std::pair<std::string, std::string>>{
           {"aes-128-gcm", "pw"}, {"chacha20-ietf-poly1305", "pw"}, {"2022-blake3-aes-128-gcm", kPSK},
           {"aes-256-cfb", "pw"}}) {
    SCOPED_TRACE(method);
    auto tunnel = std::make_shared<testutil::DirectTunnel>();
    tunnel->SetDial(false);
    auto svc = NewService(Record(method, password), tunnel);
    ASSERT_TRUE(svc) << svc.error().Message();
    const std::string good = FirstFlight(method, password);
    std::vector<std::string> bad = {"", std::string(1, good[0]), good.substr(0, good.size() / 2),
                                    std::string(good.size(), '\x5a')};
    if (method != "aes-256-cfb") {  // a stream cipher has no tag to fail
      std::string flipped = good;
      flipped[flipped.size() / 2] ^= 0x40;
      bad.push_back(flipped);
    }
    for (const auto& in : bad) {
      EXPECT_EQ(Serve(*svc, in), "");
      EXPECT_EQ(Serve(*svc, in, std::vector<size_t>(in.size(), 1)), "");
    }
    EXPECT_TRUE(tunnel->TCP().empty());
  }
}

TEST(ShadowsocksRequest, GoodFlightReachesTheTunnelOnceFor2022) {
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(false);
  auto svc = NewService(Record("2022-blake3-aes-128-gcm", kPSK), tunnel);
  ASSERT_TRUE(svc);
  const std::string flight = FirstFlight("2022-blake3-aes-128-gcm", kPSK);
  Serve(*svc, flight);
  auto got = tunnel->TCP(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].DstPort, 80);
  EXPECT_EQ(got[0].InName, "DEFAULT-SHADOWSOCKS");
  EXPECT_EQ(got[0].Type, constant::Type::kShadowSocks);
  // The same bytes again: the salt was seen, the stream is refused.
  EXPECT_EQ(Serve(*svc, flight), "");
  EXPECT_EQ(tunnel->TCP().size(), 1u);
}

TEST(ShadowsocksRequest, UpperCaseNameServesTheSameCipher) {
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(false);
  auto svc = NewService(Record("AES-256-GCM", "pw"), tunnel);
  ASSERT_TRUE(svc);
  Serve(*svc, FirstFlight("aes-256-gcm", "pw"));
  EXPECT_EQ(tunnel->TCP(1).size(), 1u);
}

// A recorded first flight sent again on a new connection is refused for the
// AEAD and stream methods too, not only for 2022.
TEST(ShadowsocksSockets, ReplayedFirstFlightIsRefused) {
  runtime::Workers w(1);
  w.Start();
  for (const char* method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb", "2022-blake3-aes-128-gcm"}) {
    SCOPED_TRACE(method);
    const std::string password = std::string(method).rfind("2022-", 0) == 0 ? kPSK : "pw";
    auto tunnel = std::make_shared<testutil::DirectTunnel>();
    tunnel->SetDial(false);
    auto l = New(Executors(w.At(0)), nullptr, Record(method, password), tunnel);
    ASSERT_TRUE(l) << l.error().Message();
    const uint16_t port = (*l)->AddrList()[0].Port();
    // The check KcptunOnlyOnUDP relies on sees a listener that has one.
    EXPECT_TRUE(testutil::ListensOnTCP(port));
    const std::string flight = FirstFlight(method, password);
    asio::io_context io;
    auto send = [&]() {
      return RunCo(io, [](uint16_t port, std::string flight) -> asio::awaitable<bool> {
        auto c = co_await testutil::DialLoopback(port);
        if (!c) co_return false;
        auto r = co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(flight.data()), flight.size()));
        // Held open until the server has read it; the server ends it.
        std::array<uint8_t, 1> b{};
        (*c)->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(500));
        co_await (*c)->Read(b);
        co_return !r.ec;
      }(port, flight));
    };
    ASSERT_TRUE(send());
    ASSERT_EQ(tunnel->TCP(1).size(), 1u);
    ASSERT_TRUE(send());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tunnel->TCP().size(), 1u);
    (*l)->Close();
  }
  w.Stop();
  w.Join();
}

// Only a first flight that fails the key (or a replay) is a refused login.
// A client that leaves or goes silent before its header is whole tried no
// key, and a header that opened but names nothing to dial has its own
// line; a stream cipher has no tag, so there a broken header is all a
// wrong key shows. Every one of them is held to the deadline.
TEST(ShadowsocksSockets, OnlyAFlightThatFailsTheKeyIsARefusedLogin) {
  const auto timeout = adapter::inbound::HandshakeTimeout();
  adapter::inbound::SetHandshakeTimeout(std::chrono::milliseconds(500));
  const auto level = log::Level();
  log::SetLevel(log::LogLevel::kDebug);
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  runtime::Workers w(1);
  w.Start();
  using Addr = transport::socks5::Addr;
  const Addr badType{9, 127, 0, 0, 1, 0, 80};
  const Addr badName{3, 11, 'e', 'x', 'a', 'm', 'p', '[', 'l', 'e', '.', 'c', 'o', 0, 80};
  const std::string kRefused = "refused a login", kBad = "got a bad request", kNone = "sent no whole request";
  struct Method {
    const char* name;
    std::string password, other;
  } methods[] = {{"aes-128-gcm", "pw", "not-pw"},
                 {"2022-blake3-aes-128-gcm", kPSK, "DwcHBwcHBwcHBwcHBwcHBw=="},
                 {"aes-256-cfb", "pw", ""}};
  for (const auto& m : methods) {
    SCOPED_TRACE(m.name);
    const bool stream = std::string(m.name) == "aes-256-cfb";
    auto tunnel = std::make_shared<testutil::DirectTunnel>();
    tunnel->SetDial(false);
    auto l = New(Executors(w.At(0)), nullptr, Record(m.name, m.password), tunnel);
    ASSERT_TRUE(l) << l.error().Message();
    const uint16_t port = (*l)->AddrList()[0].Port();
    // Each flight with a salt of its own: the listener refuses one seen before.
    struct Case {
      std::string name, flight;
      bool leave;        // closes after sending, or waits for the server to
      std::string want;  // the line's words; empty: none of the three
    };
    std::vector<Case> cases = {
        {"leaves at once", "", true, ""},
        {"part of a header, then leaves", FirstFlight(m.name, m.password).substr(0, 20), true, kNone},
        {"part of a header, then silent", FirstFlight(m.name, m.password).substr(0, 20), false, kNone},
        {"the right key, an unknown address type", FirstFlight(m.name, m.password, badType), false,
         stream ? kRefused : kBad},
        {"the right key, a name that cannot be dialled", FirstFlight(m.name, m.password, badName), false,
         stream ? kRefused : kBad},
    };
    if (!m.other.empty()) cases.push_back({"another key", FirstFlight(m.name, m.other), false, kRefused});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      asio::io_context io;
      const auto start = std::chrono::steady_clock::now();
      RunCo(io, [](uint16_t port, std::string flight, bool leave) -> asio::awaitable<void> {
        auto conn = co_await testutil::DialLoopback(port);
        if (!conn) co_return;
        if (!flight.empty()) {
          co_await (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(flight.data()), flight.size()));
        }
        if (leave) {
          (*conn)->Close();
          co_return;
        }
        std::array<uint8_t, 64> b{};
        (*conn)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
        auto r = co_await (*conn)->Read(b);
        EXPECT_EQ(r.n, 0u);
        (*conn)->Close();
      }(port, c.flight, c.leave));
      if (!c.leave) {
        // Held, not closed at once.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
      }
      std::vector<std::string> lines;
      while (auto ev = (*sub)->Pop(std::chrono::milliseconds(300))) {
        if (ev->Payload.rfind("[Shadowsocks] inbound DEFAULT-SHADOWSOCKS", 0) == 0) lines.push_back(ev->Payload);
      }
      for (const std::string& words : {kRefused, kBad}) {
        size_t n = std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(words) != std::string::npos; });
        EXPECT_EQ(n, words == c.want ? 1u : 0u) << words << ": " << ::testing::PrintToString(lines);
      }
      if (c.want == kNone) {
        EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      }
    }
    EXPECT_TRUE(tunnel->TCP().empty());
    (*l)->Close();
  }
  w.Stop();
  w.Join();
  log::UnSubscribe(*sub);
  log::SetLevel(level);
  adapter::inbound::SetHandshakeTimeout(timeout);
}

// kcp-tun takes every address's UDP socket whatever udp says and opens no
// TCP socket; a kcptun client's smux stream carries a first flight to the
// tunnel, and the same flight again on a second stream is refused: held
// for the handshake time-out (shortened here, smux streams have no read
// deadline), then closed.
TEST(ShadowsocksSockets, KcptunOnlyOnUDP) {
  adapter::inbound::SetHandshakeTimeout(std::chrono::milliseconds(1000));
  runtime::Workers w(1);
  w.Start();
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(false);
  auto cfg = Record("aes-128-gcm", "pw");
  cfg.KcpTun.Enable = true;
  cfg.KcpTun.Key = "kcp-key";
  cfg.KcpTun.Crypt = "salsa20";
  cfg.KcpTun.Mode = "fast2";
  auto l = New(Executors(w.At(0)), nullptr, cfg, tunnel);
  ASSERT_TRUE(l) << l.error().Message();
  auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 1u);
  const uint16_t port = addrs[0].Port();
  EXPECT_FALSE(testutil::ListensOnTCP(port));
  asio::io_context io;

  transport::kcptun::Config kc;
  kc.Key = "kcp-key";
  kc.Crypt = "salsa20";
  kc.Mode = "fast2";
  auto client = transport::kcptun::NewClient(kc);
  transport::kcptun::DialFunc dial = [port](Context::Ptr) -> asio::awaitable<Result<transport::kcptun::DialResult>> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = net::UdpConn::Listen(ex, {*netip::IPAddr::Parse("127.0.0.1"), 0});
    if (!pc) co_return pc.error();
    co_return transport::kcptun::DialResult{*pc, net::Address::UDP({*netip::IPAddr::Parse("127.0.0.1"), port})};
  };
  const std::string flight = FirstFlight("aes-128-gcm", "pw");
  auto send = [&]() {
    return RunCo(io, [](std::shared_ptr<transport::kcptun::Client> c, transport::kcptun::DialFunc dial,
                        std::string flight) -> asio::awaitable<bool> {
      auto s = co_await c->OpenStream(Context::Background(), dial);
      if (!s) co_return false;
      auto r = co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(flight.data()), flight.size()));
      std::array<uint8_t, 1> b{};
      (*s)->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(500));
      co_await (*s)->Read(b);
      (*s)->Close();
      co_return !r.ec;
    }(client, dial, flight));
  };
  ASSERT_TRUE(send());
  auto got = tunnel->TCP(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].DstPort, 80);
  ASSERT_TRUE(send());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(tunnel->TCP().size(), 1u);
  client->Close();
  (*l)->Close();
  w.Stop();
  w.Join();
  adapter::inbound::SetHandshakeTimeout(adapter::inbound::kDefaultHandshakeTimeout);
}

}  // namespace
}  // namespace veltrane::listener::sing_shadowsocks
