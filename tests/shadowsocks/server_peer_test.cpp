// The engine's Shadowsocks server (shadowsocks entries of the listeners
// section) against shadowsocks-libev: for every method both have, curl
// through ss-local's SOCKS5 port and a datagram round trip through
// `ss-tunnel -U`; obfs-local in front of a simple-obfs listener; a method
// name in capitals served as the same cipher.
#include "tests/shadowsocks/peer_util.h"

#include <gtest/gtest.h>

#include <memory>

namespace sspeer {
namespace {

const char* kEngine = VELTRANE_ENGINE_BINARY;

struct Listener {
  std::string name, cipher, clientCipher, extra, plugin;
  uint16_t port = 0;
};

std::vector<std::string> HttpServer(const vt::TempDir& dir, uint16_t port) {
  dir.Write("hello.txt", kBody);
  return {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", dir.Path()};
}

// A python3 http.server with kBody as /hello.txt, and a UDP echo.
struct Origins {
  vt::TempDir dir;
  uint16_t http = vt::FreePort();
  vt::Process server{HttpServer(dir, http)};
  UdpEcho echo;
};

std::string CurlVia(uint16_t socks, uint16_t origin) {
  auto r = vt::Run({"curl", "-sS", "--max-time", "10", "-x", "socks5h://127.0.0.1:" + std::to_string(socks),
                    "http://127.0.0.1:" + std::to_string(origin) + "/hello.txt"},
                   20s);
  return r.out + r.err;
}

TEST(ShadowsocksServerPeer, ShadowsocksLibevClients) {
  for (const char* p : {"ss-local", "ss-tunnel", "obfs-local", "curl", "python3"}) {
    ASSERT_TRUE(vt::HaveProgram(p)) << p << " is missing (packages shadowsocks-libev, simple-obfs)";
  }
  Origins o;
  ASSERT_TRUE(vt::WaitForPort(o.http, 10s));
  const uint16_t origin = o.http;
  UdpEcho& echo = o.echo;

  std::vector<Listener> ls;
  for (const auto& m : kSharedMethods) ls.push_back({"ss-" + m, m, m, "", ""});
  ls.push_back({"ss-upper", "AES-256-GCM", "aes-256-gcm", "", ""});
  ls.push_back({"ss-obfs-http", "aes-128-gcm", "aes-128-gcm", ", simple-obfs: {enable: true, mode: http}",
                "obfs=http;obfs-host=www.example.com"});
  ls.push_back({"ss-obfs-tls", "aes-128-gcm", "aes-128-gcm", ", simple-obfs: {enable: true, mode: tls}",
                "obfs=tls;obfs-host=www.example.com"});
  std::string cfg = "log-level: info\nlisteners:\n";
  for (auto& l : ls) {
    l.port = vt::FreePort();
    cfg += "  - {name: " + l.name + ", type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(l.port) +
           ", cipher: " + l.cipher + ", password: pw-" + l.name + l.extra + "}\n";
  }
  cfg += "rules:\n  - MATCH,DIRECT\n";
  vt::TempDir home;
  home.Write("config.yaml", cfg);
  vt::Process engine({kEngine, "-d", home.Path(), "-f", home.File("config.yaml")});
  for (const auto& l : ls) ASSERT_TRUE(vt::WaitForPort(l.port, 20s)) << engine.Output() << engine.Errors();

  for (const auto& l : ls) {
    SCOPED_TRACE(l.name);
    const std::string srv = std::to_string(l.port);
    uint16_t socks = vt::FreePort();
    std::vector<std::string> local{"ss-local", "-s", "127.0.0.1", "-p", srv, "-l", std::to_string(socks), "-b",
                                   "127.0.0.1", "-k", "pw-" + l.name, "-m", l.clientCipher};
    if (!l.plugin.empty()) local.insert(local.end(), {"--plugin", "obfs-local", "--plugin-opts", l.plugin});
    vt::Process client(local);
    ASSERT_TRUE(vt::WaitForPort(socks, 10s)) << client.Errors();
    std::string got;
    for (int i = 0; i < 20 && (got = CurlVia(socks, origin)) != kBody; i++) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(got, kBody) << client.Errors();
    if (!l.plugin.empty()) continue;  // obfs-local carries TCP only
    uint16_t udp = vt::FreePort();
    vt::Process tunnel({"ss-tunnel", "-s", "127.0.0.1", "-p", srv, "-l", std::to_string(udp), "-b", "127.0.0.1",
                        "-k", "pw-" + l.name, "-m", l.clientCipher, "-U", "-L",
                        "127.0.0.1:" + std::to_string(echo.Port())});
    EXPECT_TRUE(UdpRoundTrip(udp, "datagram for " + l.name)) << tunnel.Errors();
  }
  // A wrong password gets nothing through.
  uint16_t socks = vt::FreePort();
  vt::Process wrong({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ls[0].port), "-l", std::to_string(socks),
                     "-b", "127.0.0.1", "-k", "not-it", "-m", ls[0].clientCipher});
  ASSERT_TRUE(vt::WaitForPort(socks, 10s));
  EXPECT_NE(CurlVia(socks, origin), kBody);
  // Passwords never reach the log.
  EXPECT_EQ((engine.Output() + engine.Errors()).find("pw-ss"), std::string::npos);
}

// The engine's own "ss" outbound in a second engine: the 2022 methods and
// "none" (TCP and UDP), UDP over TCP in both versions, and multiplexed
// sessions (smux, yamux and h2mux) through the server's listener handler.
TEST(ShadowsocksServerPeer, OwnOutboundInAnotherEngine) {
  Origins o;
  ASSERT_TRUE(vt::WaitForPort(o.http, 10s));
  const uint16_t origin = o.http;
  UdpEcho& echo = o.echo;
  struct Case {
    std::string name, cipher, password, client;
    bool udp;
  } cases[] = {
      {"2022-aes-128", "2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", "", true},
      {"2022-aes-256", "2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "", true},
      {"2022-chacha20", "2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "", true},
      {"none", "none", "unused", "", true},
      {"uot-v1", "aes-128-gcm", "pw-uot1", ", udp-over-tcp: true, udp-over-tcp-version: 1", true},
      {"uot-v2", "aes-128-gcm", "pw-uot2", ", udp-over-tcp: true, udp-over-tcp-version: 2", true},
      {"smux", "aes-128-gcm", "pw-smux", ", smux: {enabled: true, protocol: smux}", true},
      {"yamux", "chacha20-ietf-poly1305", "pw-yamux", ", smux: {enabled: true, protocol: yamux}", true},
      {"h2mux", "aes-256-gcm", "pw-h2mux", ", smux: {enabled: true, protocol: h2mux}", true},
  };
  std::string server = "log-level: info\nlisteners:\n", client = "log-level: warning\nproxies:\n", tunnels;
  std::vector<std::pair<uint16_t, uint16_t>> ports;
  for (const auto& c : cases) {
    const uint16_t port = vt::FreePort(), tcp = vt::FreePort(), udp = vt::FreePort();
    ports.emplace_back(tcp, udp);
    server += "  - {name: \"" + c.name + "\", type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(port) +
              ", cipher: " + c.cipher + ", password: \"" + c.password + "\", udp: true}\n";
    client += "  - {name: \"" + c.name + "\", type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
              ", cipher: " + c.cipher + ", password: \"" + c.password + "\", udp: true" + c.client + "}\n";
    tunnels += "  - tcp,127.0.0.1:" + std::to_string(tcp) + ",127.0.0.1:" + std::to_string(origin) + "," + c.name +
               "\n  - udp,127.0.0.1:" + std::to_string(udp) + ",127.0.0.1:" + std::to_string(echo.Port()) + "," +
               c.name + "\n";
  }
  vt::TempDir serverHome, clientHome;
  serverHome.Write("config.yaml", server + "rules:\n  - MATCH,DIRECT\n");
  clientHome.Write("config.yaml", client + "tunnels:\n" + tunnels + "rules:\n  - MATCH,DIRECT\n");
  vt::Process s({kEngine, "-d", serverHome.Path(), "-f", serverHome.File("config.yaml")});
  vt::Process e({kEngine, "-d", clientHome.Path(), "-f", clientHome.File("config.yaml")});
  for (const auto& [tcp, udp] : ports) ASSERT_TRUE(vt::WaitForPort(tcp, 20s)) << e.Errors() << s.Errors();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    std::string got;
    for (int n = 0; n < 20 && (got = vt::Run({"curl", "-sS", "--max-time", "10",
                                              "http://127.0.0.1:" + std::to_string(ports[i].first) + "/hello.txt"},
                                             20s)
                                       .out) != kBody;
         n++) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(got, kBody) << e.Errors() << s.Errors();
    if (cases[i].udp) { EXPECT_TRUE(UdpRoundTrip(ports[i].second, "datagram via " + cases[i].name)) << e.Errors(); }
  }
}

// ss-config: the global server from its one-line definition, TCP and UDP.
TEST(ShadowsocksServerPeer, GlobalServerFromSsConfig) {
  Origins o;
  ASSERT_TRUE(vt::WaitForPort(o.http, 10s));
  const uint16_t origin = o.http;
  UdpEcho& echo = o.echo;
  const uint16_t port = vt::FreePort();
  vt::TempDir home;
  home.Write("config.yaml", "log-level: info\nss-config: ss://chacha20-ietf-poly1305:pw%40global@127.0.0.1:" +
                                std::to_string(port) + "\nrules:\n  - MATCH,DIRECT\n");
  vt::Process engine({kEngine, "-d", home.Path(), "-f", home.File("config.yaml")});
  ASSERT_TRUE(vt::WaitForPort(port, 20s)) << engine.Output() << engine.Errors();
  uint16_t socks = vt::FreePort();
  vt::Process client({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-l", std::to_string(socks), "-b",
                      "127.0.0.1", "-k", "pw@global", "-m", "chacha20-ietf-poly1305"});
  ASSERT_TRUE(vt::WaitForPort(socks, 10s));
  std::string got;
  for (int i = 0; i < 20 && (got = CurlVia(socks, origin)) != kBody; i++) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(got, kBody) << client.Errors();
  uint16_t udp = vt::FreePort();
  vt::Process tunnel({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(port), "-l", std::to_string(udp), "-b",
                      "127.0.0.1", "-k", "pw@global", "-m", "chacha20-ietf-poly1305", "-U", "-L",
                      "127.0.0.1:" + std::to_string(echo.Port())});
  EXPECT_TRUE(UdpRoundTrip(udp, "global datagram")) << tunnel.Errors();
  EXPECT_EQ((engine.Output() + engine.Errors()).find("pw@global"), std::string::npos);
}

}  // namespace
}  // namespace sspeer
