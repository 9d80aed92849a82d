// The engine's "ssr" outbound through its tunnel ports. With obfs "plain"
// and protocol "origin" it is classic stream Shadowsocks: curl and a DNS
// exchange with dnsmasq against ss-server for every stream cipher both
// speak. Every obfuscation × protocol pair, with aes-256-cfb and with the
// cipher none, goes against the test server of ssr_server.h (no
// ShadowsocksR server is packaged): curl for each, iperf3 through one pair
// per plug-in, and DNS for origin and the protocols that frame datagrams.
#include "tests/shadowsocks/peer_util.h"
#include "tests/ssr/ssr_server.h"

#include "tests/support/engine_peer.h"
#include "tests/support/iperf.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ep = veltrane::testing::enginepeer;

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
using sspeer::CurlUntil;
using sspeer::kBody;
using sspeer::SsServer;
using sspeer::TunnelEngine;

std::string CurlPath(uint16_t port, const std::string& path) {
  auto r = vt::Run({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + path});
  return r.out + r.err;
}

std::string Dig(uint16_t port, const std::string& name) {
  auto r = vt::Run({"kdig", "@127.0.0.1", "-p", std::to_string(port), "+notcp", "+short", "+timeout=2", "+retry=0",
                    name, "A"});
  return r.out;
}

// dnsmasq answering one name, on a free port.
struct Dnsmasq {
  vt::TempDir dir;
  uint16_t port = vt::FreePort();
  vt::Process proc{{"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                    "--bind-interfaces", "--port=" + std::to_string(port), "--address=/ssr.test.example/192.0.2.44",
                    "--pid-file=" + dir.File("dnsmasq.pid")}};
  // Retries while the route comes up.
  bool Answers(uint16_t via) const {
    for (int i = 0; i < 5; i++) {
      if (Dig(via, "ssr.test.example") == "192.0.2.44\n") return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
};

TEST(SSREngine, PlainOriginAgainstSsServer) {
  for (const char* p : {"ss-server", "curl", "dnsmasq", "kdig"})
    if (!vt::HaveProgram(p)) FAIL() << p << " is missing (scripts/install-deps.sh)";
  ep::HttpOrigin web(kBody);
  const uint16_t origin = web.Port();
  Dnsmasq dns;
  struct Route {
    std::string cipher;
    uint16_t server, tcp, udp;
  };
  std::vector<Route> routes;
  std::vector<std::unique_ptr<vt::Process>> servers;
  std::string proxies = "proxies:\n", tunnels = "tunnels:\n";
  for (const std::string c : {"rc4-md5", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr", "aes-192-ctr",
                              "aes-256-ctr", "chacha20", "chacha20-ietf"}) {
    Route r{c, vt::FreePort(), vt::FreePort(), vt::FreePort()};
    servers.push_back(SsServer(r.server, c, "secret-" + c));
    proxies += "  - {name: " + c + ", type: ssr, server: 127.0.0.1, port: " + std::to_string(r.server) +
               ", cipher: " + c + ", password: secret-" + c + ", obfs: plain, protocol: origin, udp: true}\n";
    tunnels += "  - tcp,127.0.0.1:" + std::to_string(r.tcp) + ",127.0.0.1:" + std::to_string(origin) + "," + c + "\n";
    tunnels += "  - udp,127.0.0.1:" + std::to_string(r.udp) + ",127.0.0.1:" + std::to_string(dns.port) + "," + c + "\n";
    routes.push_back(r);
  }
  for (const auto& r : routes) ASSERT_TRUE(vt::WaitForPort(r.server, 10s)) << r.cipher;
  ASSERT_TRUE(vt::WaitForPort(origin, 10s));
  TunnelEngine engine(proxies, tunnels);
  ASSERT_TRUE(engine.Ready(routes.back().tcp)) << engine.Logs();
  for (const auto& r : routes) {
    SCOPED_TRACE(r.cipher);
    EXPECT_EQ(CurlUntil(r.tcp, kBody), kBody);
    EXPECT_TRUE(dns.Answers(r.udp));
  }
  // The passwords never reach the engine's log.
  EXPECT_EQ(engine.Logs().find("secret-"), std::string::npos);
}

const char* kObfs[] = {"plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"};
const char* kProtocols[] = {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};

TEST(SSRServer, EveryPairCarriesCurlAndIperf) {
  for (const char* p : {"curl", "iperf3", "dnsmasq", "kdig"})
    if (!vt::HaveProgram(p)) FAIL() << p << " is missing (scripts/install-deps.sh)";
  vt::TempDir www;
  www.Write("hello.txt", kBody);
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + (i * 7) % 26);
  www.Write("big.txt", big);
  uint16_t origin = vt::FreePort();
  vt::Process http({"python3", "-m", "http.server", std::to_string(origin), "--bind", "127.0.0.1", "--directory",
                    www.Path()});
  Dnsmasq dns;
  uint16_t iperf = vt::FreePort();
  vt::Process iperfServer({"iperf3", "-s", "-p", std::to_string(iperf), "-B", "127.0.0.1"});

  struct Route {
    std::string name;
    std::unique_ptr<ssrserver::Server> server;
    uint16_t tcp = 0, perf = 0, udp = 0;
  };
  std::vector<Route> routes;
  std::string proxies = "proxies:\n", tunnels = "tunnels:\n";
  for (const std::string cipher : {"aes-256-cfb", "none"}) {
    for (size_t o = 0; o < 6; o++) {
      for (size_t p = 0; p < 6; p++) {
        Route r;
        r.name = cipher + "-" + kObfs[o] + "-" + kProtocols[p];
        r.server = std::make_unique<ssrserver::Server>(ssrserver::Config{cipher, "pw-" + r.name, kObfs[o], kProtocols[p]});
        r.tcp = vt::FreePort();
        proxies += "  - {name: " + r.name + ", type: ssr, server: 127.0.0.1, port: " + std::to_string(r.server->Port()) +
                   ", cipher: " + cipher + ", password: pw-" + r.name + ", obfs: " + kObfs[o] + ", protocol: " +
                   kProtocols[p] + ", udp: true}\n";
        tunnels += "  - tcp,127.0.0.1:" + std::to_string(r.tcp) + ",127.0.0.1:" + std::to_string(origin) + "," + r.name + "\n";
        if (o == 0 && p != 1) {  // datagrams: every protocol that frames them, and origin
          r.udp = vt::FreePort();
          tunnels += "  - udp,127.0.0.1:" + std::to_string(r.udp) + ",127.0.0.1:" + std::to_string(dns.port) + "," + r.name + "\n";
        }
        if (o == p) {  // one pair per plug-in carries iperf3 too
          r.perf = vt::FreePort();
          tunnels += "  - tcp,127.0.0.1:" + std::to_string(r.perf) + ",127.0.0.1:" + std::to_string(iperf) + "," + r.name + "\n";
        }
        routes.push_back(std::move(r));
      }
    }
  }
  ASSERT_TRUE(vt::WaitForPort(origin, 10s));
  ASSERT_TRUE(vt::WaitForPort(iperf, 10s));
  TunnelEngine engine(proxies, tunnels);
  ASSERT_TRUE(engine.Ready(routes.back().tcp)) << engine.Logs();
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(CurlUntil(r.tcp, kBody), kBody);
    EXPECT_EQ(CurlPath(r.tcp, "/big.txt"), big);
    if (r.udp) {
      EXPECT_TRUE(dns.Answers(r.udp));
    }
    if (r.perf) {
      auto res = vt::Iperf3({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(r.perf), "-n", "4M", "-J"}, 30s);
      EXPECT_EQ(res.status, 0) << res.out << res.err;
      auto rev = vt::Iperf3({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(r.perf), "-n", "4M", "-R", "-J"}, 30s);
      EXPECT_EQ(rev.status, 0) << rev.out << rev.err;
    }
  }
  EXPECT_EQ(engine.Logs().find("pw-"), std::string::npos);
}

}  // namespace
