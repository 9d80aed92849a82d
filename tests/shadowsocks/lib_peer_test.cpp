// The Shadowsocks library against shadowsocks-libev: our server service
// behind ss-tunnel (TCP and UDP) for every shared method, and a cipher
// picked with an explicit key against ss-server --key.
#include "core/common/base64/base64.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/testing/async.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/shadowsocks/method/method.h"
#include "core/transport/simple-obfs/obfs.h"
#include "tests/shadowsocks/our_server.h"
#include "tests/shadowsocks/peer_util.h"

#include <gtest/gtest.h>

namespace sspeer {
namespace {

namespace net = veltrane::net;
namespace netip = veltrane::netip;
namespace ss = veltrane::transport::shadowsocks;

TEST(ShadowsocksLib, OurServiceBehindSsTunnel) {
  if (!vt::HaveProgram("ss-tunnel")) FAIL() << "ss-tunnel is missing (package shadowsocks-libev)";
  Origin origin;
  UdpEcho echo;
  for (const auto& m : kSharedMethods) {
    SCOPED_TRACE(m);
    OurServer server(m);
    uint16_t tcp = vt::FreePort(), udp = vt::FreePort();
    std::string srv = std::to_string(server.Port());
    vt::Process t1({"ss-tunnel", "-s", "127.0.0.1", "-p", srv, "-l", std::to_string(tcp), "-b", "127.0.0.1", "-k",
                    "pw-" + m, "-m", m, "-L", "127.0.0.1:" + std::to_string(origin.Port())});
    vt::Process t2({"ss-tunnel", "-s", "127.0.0.1", "-p", srv, "-l", std::to_string(udp), "-b", "127.0.0.1", "-k",
                    "pw-" + m, "-m", m, "-U", "-L", "127.0.0.1:" + std::to_string(echo.Port())});
    ASSERT_TRUE(vt::WaitForPort(tcp, 10s)) << t1.Errors();
    EXPECT_EQ(Curl(tcp), kBody) << t1.Errors();
    EXPECT_TRUE(UdpRoundTrip(udp, "datagram for " + m)) << t2.Output() << t2.Errors();
  }
}

// obfs-local (as ss-tunnel's plugin) in front of our server's disguise.
TEST(ShadowsocksLib, ObfsLocalToOurObfsServer) {
  if (!vt::HaveProgram("obfs-local")) FAIL() << "obfs-local is missing (package simple-obfs)";
  Origin origin;
  struct Mode {
    const char* name;
    OurServer::Wrap wrap;
  };
  for (const Mode& m : {Mode{"http", veltrane::transport::simpleobfs::NewHTTPObfsServer},
                        Mode{"tls", veltrane::transport::simpleobfs::NewTLSObfsServer}}) {
    SCOPED_TRACE(m.name);
    OurServer server("aes-128-gcm", m.wrap);
    uint16_t tcp = vt::FreePort();
    vt::Process t({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(server.Port()), "-l", std::to_string(tcp),
                   "-b", "127.0.0.1", "-k", "pw-aes-128-gcm", "-m", "aes-128-gcm", "-L",
                   "127.0.0.1:" + std::to_string(origin.Port()), "--plugin", "obfs-local", "--plugin-opts",
                   std::string("obfs=") + m.name + ";obfs-host=www.example.com"});
    ASSERT_TRUE(vt::WaitForPort(tcp, 10s)) << t.Errors();
    std::string got;
    for (int i = 0; i < 20 && (got = Curl(tcp)) != kBody; i++) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(got, kBody) << t.Errors();
  }
}

TEST(ShadowsocksLib, ExplicitKeyAgainstSsServerKey) {
  Origin origin;
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(i * 29 + 3);
  uint16_t port = vt::FreePort();
  vt::Process server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "--key",
                      veltrane::base64::Encode(std::span<const uint8_t>(key)), "-m", "aes-256-gcm"});
  ASSERT_TRUE(vt::WaitForPort(port, 10s)) << server.Errors();
  auto cipher = ss::core::PickCipher("AES-256-GCM", key, "unused");
  ASSERT_TRUE(cipher);
  asio::io_context io;
  // Arguments of the awaited dial are locals: g++ 12 mishandles temporaries
  // with destructors inside a co_await expression.
  const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  const asio::any_io_executor ex = io.get_executor();
  auto body = vt::RunCo(io, [&]() -> asio::awaitable<std::string> {
    auto c = co_await net::DialTCP(ex, to);
    if (!c) co_return c.error().Message();
    auto s = (*cipher)->StreamConn(*c);
    auto req = veltrane::transport::socks5::AddrFromStdAddrPort({netip::IPAddr::V4(127, 0, 0, 1), origin.Port()});
    std::string get = "GET /hello.txt HTTP/1.0\r\n\r\n";
    req.insert(req.end(), get.begin(), get.end());
    co_await s->Write(req);
    std::string out;
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto r = co_await s->Read(b);
      out.append(reinterpret_cast<char*>(b.data()), r.n);
      if (r.ec) break;
    }
    co_return out;
  }());
  EXPECT_NE(body.find("\r\n\r\n" + kBody), std::string::npos) << body;
}

}  // namespace
}  // namespace sspeer
