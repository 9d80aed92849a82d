// The engine's "ss" outbound against shadowsocks-libev's ss-server, one
// proxy per shared method: curl and UDP through tunnel ports.
#include "core/common/base64/base64.h"
#include "tests/shadowsocks/our_server.h"
#include "tests/shadowsocks/peer_util.h"

#include "tests/support/engine_peer.h"

#include <gtest/gtest.h>

#include <memory>

namespace sspeer {
namespace {

namespace ep = veltrane::testing::enginepeer;

TEST(ShadowsocksEngine, EveryMethodAgainstSsServer) {
  for (const char* p : {"ss-server", "curl"})
    if (!vt::HaveProgram(p)) FAIL() << p << " is missing (scripts/install-deps.sh)";
  ep::HttpOrigin web(kBody);
  const uint16_t origin = web.Port();
  UdpEcho echo;

  struct Route {
    std::string method;
    uint16_t server, tcp, udp;
    std::string obfs;  // the simple-obfs mode in front of ss-server, if any
  };
  std::vector<Route> routes;
  std::vector<std::unique_ptr<vt::Process>> servers;
  std::string proxies = "proxies:\n", tunnels = "tunnels:\n";
  for (const auto& m : kSharedMethods) {
    Route r{m, vt::FreePort(), vt::FreePort(), vt::FreePort(), ""};
    servers.push_back(SsServer(r.server, m, "pw-" + m));
    proxies += "  - {name: " + m + ", type: ss, server: 127.0.0.1, port: " + std::to_string(r.server) +
               ", cipher: " + m + ", password: pw-" + m + ", udp: true}\n";
    tunnels += "  - tcp,127.0.0.1:" + std::to_string(r.tcp) + ",127.0.0.1:" + std::to_string(origin) + "," + m + "\n";
    tunnels += "  - udp,127.0.0.1:" + std::to_string(r.udp) + ",127.0.0.1:" + std::to_string(echo.Port()) + "," + m + "\n";
    routes.push_back(r);
  }
  // obfs-server in front of ss-server, in both modes; UDP goes to ss-server directly.
  uint16_t behind = vt::FreePort();
  servers.push_back(std::make_unique<vt::Process>(std::vector<std::string>{
      "ss-server", "-s", "127.0.0.1", "-p", std::to_string(behind), "-k", "pw-obfs", "-m", "aes-256-gcm"}));
  ASSERT_TRUE(vt::WaitForPort(behind, 10s));
  for (const std::string mode : {"http", "tls"}) {
    if (!vt::HaveProgram("obfs-server")) FAIL() << "obfs-server is missing (package simple-obfs)";
    Route r{"aes-256-gcm", vt::FreePort(), vt::FreePort(), 0, mode};
    servers.push_back(std::make_unique<vt::Process>(std::vector<std::string>{
        "obfs-server", "-s", "127.0.0.1", "-p", std::to_string(r.server), "--obfs", mode, "-r",
        "127.0.0.1:" + std::to_string(behind)}));
    std::string name = "obfs-" + mode;
    proxies += "  - {name: " + name + ", type: ss, server: 127.0.0.1, port: " + std::to_string(r.server) +
               ", cipher: aes-256-gcm, password: pw-obfs, plugin: obfs, plugin-opts: {mode: " + mode +
               ", host: www.example.com}}\n";
    tunnels += "  - tcp,127.0.0.1:" + std::to_string(r.tcp) + ",127.0.0.1:" + std::to_string(origin) + "," + name + "\n";
    routes.push_back(r);
  }
  for (const auto& r : routes) ASSERT_TRUE(vt::WaitForPort(r.server, 10s)) << r.method;
  ASSERT_TRUE(vt::WaitForPort(origin, 10s));
  TunnelEngine engine(proxies, tunnels);
  ASSERT_TRUE(engine.Ready(routes.back().tcp)) << engine.Logs();

  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.obfs);
    EXPECT_EQ(CurlUntil(r.tcp, kBody), kBody);
    if (r.udp) {
      EXPECT_TRUE(UdpRoundTrip(r.udp, "datagram via " + r.method));
    }
  }
  // The password never reaches the engine's log.
  EXPECT_EQ(engine.Logs().find("pw-aes"), std::string::npos);
}

// Every method name the library has, between the "ss" outbound and our own
// service (most have no packaged peer): curl and UDP through tunnel ports
// for each.
TEST(ShadowsocksEngine, EveryMethodAgainstOurService) {
  if (!vt::HaveProgram("curl")) FAIL() << "curl is missing (scripts/install-deps.sh)";
  Origin origin;
  UdpEcho echo;
  struct Route {
    std::string method, key;
    std::unique_ptr<OurServer> server;
    uint16_t tcp = 0, udp = 0;
  };
  std::vector<Route> routes;
  std::string proxies = "proxies:\n", tunnels = "tunnels:\n";
  for (const char* m :
       {"none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
        "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305", "aes-128-ccm", "aes-192-ccm",
        "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256", "aez-384", "deoxys-ii-256-128",
        "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "ascon128", "ascon128a", "2022-blake3-aes-128-gcm",
        "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305",
        "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
        "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf", "xchacha20", "chacha20"}) {
    Route r;
    r.method = m;
    // A 2022 password is the base64 key.
    r.key = "pw-" + r.method;
    if (r.method.starts_with("2022-")) {
      std::string raw(r.method.find("128") != std::string::npos ? 16 : 32, '\0');
      for (size_t i = 0; i < raw.size(); i++) raw[i] = char(i * 37 + r.method.size());
      r.key = veltrane::base64::Encode(raw);
    }
    r.server = std::make_unique<OurServer>(r.method, nullptr, r.key);
    r.tcp = vt::FreePort();
    r.udp = vt::FreePort();
    proxies += "  - {name: " + r.method + ", type: ss, server: 127.0.0.1, port: " + std::to_string(r.server->Port()) +
               ", cipher: " + r.method + ", password: '" + r.key + "', udp: true}\n";
    tunnels += "  - tcp,127.0.0.1:" + std::to_string(r.tcp) + ",127.0.0.1:" + std::to_string(origin.Port()) + "," +
               r.method + "\n";
    tunnels += "  - udp,127.0.0.1:" + std::to_string(r.udp) + ",127.0.0.1:" + std::to_string(echo.Port()) + "," +
               r.method + "\n";
    routes.push_back(std::move(r));
  }
  TunnelEngine engine(proxies, tunnels);
  ASSERT_TRUE(engine.Ready(routes.back().tcp)) << engine.Logs();
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method);
    EXPECT_EQ(CurlUntil(r.tcp, kBody), kBody) << engine.Logs();
    EXPECT_TRUE(UdpRoundTrip(r.udp, "datagram via " + r.method));
  }
  for (const auto& r : routes) EXPECT_EQ(engine.Logs().find(r.key), std::string::npos);
}

}  // namespace
}  // namespace sspeer

namespace sspeer {
namespace {

// ss-server with ss-v2ray-plugin as its plugin, plain and over TLS (a test
// certificate). The packaged server reads every WebSocket stream as Mux.Cool
// (a client without mux is refused with "invalid metalen"), so the peer
// serves the mux form only; the bare WebSocket form is pinned in the unit
// tests.
TEST(ShadowsocksEngine, V2rayPluginAgainstSsServer) {
  if (!vt::HaveProgram("ss-v2ray-plugin")) FAIL() << "ss-v2ray-plugin is missing (package shadowsocks-v2ray-plugin)";
  ep::HttpOrigin web(kBody);
  const uint16_t origin = web.Port();
  vt::TempDir pki;
  auto gen = vt::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", pki.File("key.pem"), "-out", pki.File("cert.pem"), "-days", "2", "-subj",
                      "/CN=ws.test.example", "-addext", "subjectAltName=DNS:ws.test.example"});
  ASSERT_EQ(gen.status, 0) << gen.err;

  struct Case {
    std::string name;
    bool tls, mux;
    uint16_t server = 0, tunnel = 0;
  };
  std::vector<Case> cases = {{"plain-mux", false, true}, {"tls-mux", true, true}};
  std::vector<std::unique_ptr<vt::Process>> servers;
  std::string proxies = "proxies:\n", tunnels = "tunnels:\n";
  for (auto& c : cases) {
    c.server = vt::FreePort();
    c.tunnel = vt::FreePort();
    std::string opts = "server;host=ws.test.example;path=/ss";
    if (c.tls) opts += ";tls;cert=" + pki.File("cert.pem") + ";key=" + pki.File("key.pem");
    servers.push_back(std::make_unique<vt::Process>(std::vector<std::string>{
        "ss-server", "-s", "127.0.0.1", "-p", std::to_string(c.server), "-k", "pw-ws", "-m", "chacha20-ietf-poly1305",
        "--plugin", "ss-v2ray-plugin", "--plugin-opts", opts}));
    proxies += "  - {name: " + c.name + ", type: ss, server: 127.0.0.1, port: " + std::to_string(c.server) +
               ", cipher: chacha20-ietf-poly1305, password: pw-ws, plugin: v2ray-plugin, plugin-opts: {mode: websocket"
               ", host: ws.test.example, path: /ss, mux: " + (c.mux ? "true" : "false") +
               (c.tls ? ", tls: true, skip-cert-verify: true" : "") + "}}\n";
    tunnels += "  - tcp,127.0.0.1:" + std::to_string(c.tunnel) + ",127.0.0.1:" + std::to_string(origin) + "," + c.name + "\n";
  }
  for (const auto& c : cases) ASSERT_TRUE(vt::WaitForPort(c.server, 10s)) << c.name;
  ASSERT_TRUE(vt::WaitForPort(origin, 10s));
  TunnelEngine engine(proxies, tunnels, "");
  ASSERT_TRUE(engine.Ready(cases.back().tunnel)) << engine.Logs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CurlUntil(c.tunnel, kBody), kBody) << engine.Logs();
    EXPECT_EQ(Curl(c.tunnel), kBody);  // a second connection as well
  }
}

}  // namespace
}  // namespace sspeer
