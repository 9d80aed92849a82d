// The "trojan" outbound against Debian's trojan: the engine's tunnel and
// mixed ports through `trojan` in server mode (curl and iperf3 over TCP,
// kdig over UDP); and `trojan` in client and forward mode against the test-only
// server built from the engine's Trojan reader and packet connection, with
// and without the ss-opts layer.
#include "core/common/base64/base64.h"
#include "core/common/crypto/x25519.h"
#include "tests/support/iperf.h"
#include "tests/trojan/peer_util.h"

#include <fstream>

namespace trojanpeer {
namespace {

const char* kEngine = VELTRANE_ENGINE_BINARY;
const char* kServer = TROJAN_TEST_SERVER;

class TrojanPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Need("trojan", "trojan");
    Need("iperf3", "iperf3");
    origins_ = new Origins;
    iperf_ = vt::FreePort();
    iperfServer_ = new vt::Process({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_)});
    if (!vt::WaitForPort(iperf_, 10s)) throw std::runtime_error("iperf3 did not start");
  }
  static void TearDownTestSuite() {
    delete iperfServer_;
    delete origins_;
    origins_ = nullptr;
  }

  // trojan with a JSON configuration; waits for its port.
  std::unique_ptr<vt::Process> StartTrojan(const std::string& name, const std::string& json, uint16_t port) {
    std::string path = origins_->dir.File(name + ".json");
    std::ofstream(path) << json;
    auto p = std::make_unique<vt::Process>(std::vector<std::string>{"trojan", "-c", path});
    if (!vt::WaitForPort(port, 10s)) throw std::runtime_error("trojan did not start: " + p->Errors());
    return p;
  }

  // The engine with the given proxy record (a flow map), a TCP tunnel to
  // the HTTP origin, a UDP tunnel to dnsmasq and a mixed port.
  std::unique_ptr<vt::Process> StartEngine(const std::string& proxy) {
    mixed_ = vt::FreePort();
    tcp_ = vt::FreePort();
    udp_ = vt::FreePort();
    iperfTunnel_ = vt::FreePort();
    std::string cfg = "log-level: warning\nmixed-port: " + std::to_string(mixed_) + "\nproxies:\n  - " + proxy +
                      "\ntunnels:\n"
                      "  - tcp,127.0.0.1:" + std::to_string(tcp_) + ",127.0.0.1:" + std::to_string(origins_->http) + ",tj\n" +
                      "  - udp,127.0.0.1:" + std::to_string(udp_) + ",127.0.0.1:" + std::to_string(origins_->dns) + ",tj\n" +
                      "  - tcp,127.0.0.1:" + std::to_string(iperfTunnel_) + ",127.0.0.1:" + std::to_string(iperf_) + ",tj\n" +
                      "rules:\n  - MATCH,tj\n";
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml", cfg);
    auto p = std::make_unique<vt::Process>(
        std::vector<std::string>{kEngine, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    if (!vt::WaitForPort(mixed_, 20s) || !vt::WaitForPort(tcp_, 20s))
      throw std::runtime_error("engine did not start: " + p->Output() + p->Errors());
    return p;
  }

  static std::string ServerJSON(uint16_t port, const std::string& password) {
    return R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" + std::to_string(port) +
           R"(, "remote_addr": "127.0.0.1", "remote_port": )" + std::to_string(origins_->http) +
           R"(, "password": [")" + password + R"("], "log_level": 1, "ssl": {"cert": ")" + origins_->Cert() +
           R"(", "key": ")" + origins_->Key() + R"(", "alpn": ["http/1.1"]}})";
  }

  // Both directions for a second each; what iperf3 said when it failed.
  std::string Iperf(bool reverse) {
    std::vector<std::string> argv{"iperf3", "-c", "127.0.0.1", "-p", std::to_string(iperfTunnel_), "-t", "1"};
    if (reverse) argv.push_back("-R");
    const vt::RunResult r = vt::Iperf3(argv);
    return r.status == 0 ? "" : "status " + std::to_string(r.status) + ": " + r.out + r.err;
  }

  static Origins* origins_;
  static vt::Process* iperfServer_;
  static uint16_t iperf_;
  std::unique_ptr<vt::TempDir> home_;
  uint16_t mixed_ = 0, tcp_ = 0, udp_ = 0, iperfTunnel_ = 0;
};
Origins* TrojanPeer::origins_ = nullptr;
vt::Process* TrojanPeer::iperfServer_ = nullptr;
uint16_t TrojanPeer::iperf_ = 0;

TEST_F(TrojanPeer, OutboundThroughTrojanServer) {
  uint16_t port = vt::FreePort();
  auto server = StartTrojan("server", ServerJSON(port, "pw-server"), port);
  auto engine = StartEngine("{name: tj, type: trojan, server: 127.0.0.1, port: " + std::to_string(port) +
                            ", password: pw-server, sni: " + kSNI + ", skip-cert-verify: true, udp: true}");
  EXPECT_EQ(CurlUntil(tcp_), kBody) << engine->Output() << engine->Errors();
  EXPECT_EQ(Curl(mixed_, origins_->http), kBody);
  EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << engine->Output() << engine->Errors() << server->Errors();
  EXPECT_EQ(Iperf(false), "") << engine->Output() << engine->Errors() << server->Errors();
  EXPECT_EQ(Iperf(true), "") << engine->Output() << engine->Errors() << server->Errors();
  // The password never reaches the engine's log.
  EXPECT_EQ((engine->Output() + engine->Errors()).find("pw-server"), std::string::npos);
}

TEST_F(TrojanPeer, WrongPasswordIsServedAsPlainTraffic) {
  // trojan hands what it cannot authenticate to its fallback (the HTTP
  // origin), so the Trojan header arrives there as a broken HTTP request.
  uint16_t port = vt::FreePort();
  auto server = StartTrojan("server-wrong", ServerJSON(port, "right"), port);
  auto engine = StartEngine("{name: tj, type: trojan, server: 127.0.0.1, port: " + std::to_string(port) +
                            ", password: wrong, sni: " + kSNI + ", skip-cert-verify: true}");
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(Curl(tcp_), kBody);
}

TEST_F(TrojanPeer, TrojanClientAgainstTestServer) {
  uint16_t port = vt::FreePort();
  vt::Process ours({kServer, std::to_string(port), origins_->Cert(), origins_->Key(), "pw-ours"});
  ASSERT_TRUE(vt::WaitForPort(port, 10s)) << ours.Errors();
  const std::string ssl = R"("ssl": {"verify": false, "verify_hostname": false, "sni": ")" + kSNI +
                          R"(", "alpn": ["http/1.1"]})";
  uint16_t socks = vt::FreePort();
  auto client = StartTrojan("client",
                            R"({"run_type": "client", "local_addr": "127.0.0.1", "local_port": )" + std::to_string(socks) +
                                R"(, "remote_addr": "127.0.0.1", "remote_port": )" + std::to_string(port) +
                                R"(, "password": ["pw-ours"], "log_level": 1, )" + ssl + "}",
                            socks);
  EXPECT_EQ(CurlUntil(socks, origins_->http), kBody) << client->Errors() << ours.Errors();
  // Forward mode carries both TCP and UDP to one target.
  uint16_t fwd = vt::FreePort();
  auto forward = StartTrojan("forward",
                             R"({"run_type": "forward", "local_addr": "127.0.0.1", "local_port": )" + std::to_string(fwd) +
                                 R"(, "remote_addr": "127.0.0.1", "remote_port": )" + std::to_string(port) +
                                 R"(, "target_addr": "127.0.0.1", "target_port": )" + std::to_string(origins_->dns) +
                                 R"(, "udp_timeout": 10, "password": ["pw-ours"], "log_level": 1, )" + ssl + "}",
                             fwd);
  EXPECT_EQ(Kdig(fwd), "192.0.2.55\n") << forward->Errors() << ours.Errors();
  // A client with another password gets nothing through.
  uint16_t bad = vt::FreePort();
  auto wrong = StartTrojan("client-wrong",
                           R"({"run_type": "client", "local_addr": "127.0.0.1", "local_port": )" + std::to_string(bad) +
                               R"(, "remote_addr": "127.0.0.1", "remote_port": )" + std::to_string(port) +
                               R"(, "password": ["other"], "log_level": 1, )" + ssl + "}",
                           bad);
  EXPECT_NE(Curl(bad, origins_->http), kBody);
}

// ss-opts: a Shadowsocks stream inside the TLS carries the Trojan header;
// the test server runs the same method on its side.
TEST_F(TrojanPeer, ShadowsocksLayerAgainstTestServer) {
  struct Case {
    std::string method;  // empty: the default
    std::string serverMethod;
  } cases[] = {{"", "AES-128-GCM"}, {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverMethod);
    uint16_t port = vt::FreePort();
    vt::Process ours({kServer, std::to_string(port), origins_->Cert(), origins_->Key(), "pw-ss", "tls", "tcp",
                      c.serverMethod + ":ss-secret"});
    ASSERT_TRUE(vt::WaitForPort(port, 10s)) << ours.Errors();
    auto engine = StartEngine("{name: tj, type: trojan, server: 127.0.0.1, port: " + std::to_string(port) +
                              ", password: pw-ss, sni: " + kSNI + ", skip-cert-verify: true, udp: true, ss-opts: "
                              "{enabled: true, password: ss-secret" + (c.method.empty() ? "" : ", method: " + c.method) + "}}");
    EXPECT_EQ(CurlUntil(tcp_), kBody) << engine->Errors() << ours.Errors();
    EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << engine->Errors() << ours.Errors();
  }
  // The layer is really there: a server without it refuses the stream.
  uint16_t port = vt::FreePort();
  vt::Process plain({kServer, std::to_string(port), origins_->Cert(), origins_->Key(), "pw-ss"});
  ASSERT_TRUE(vt::WaitForPort(port, 10s));
  auto engine = StartEngine("{name: tj, type: trojan, server: 127.0.0.1, port: " + std::to_string(port) +
                            ", password: pw-ss, sni: " + kSNI + ", skip-cert-verify: true, ss-opts: {enabled: true, password: x}}");
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(Curl(tcp_), kBody);
}

// The TLS layer picks its branch from the record: a browser profile with
// the right REALITY key reaches the server behind REALITY (the wrong key is
// relayed to the real site and gets nothing); a profile alone shapes a
// standard TLS hello.
TEST_F(TrojanPeer, RealityAndBrowserProfiles) {
  auto priv = veltrane::crypto::x25519::GeneratePrivate();
  auto other = veltrane::crypto::x25519::GeneratePrivate();
  auto b64 = [](std::span<const uint8_t> k) {
    return veltrane::base64::Encode(k, veltrane::base64::Alphabet::kURL, veltrane::base64::Padding::kUnpadded);
  };
  const std::string pub = b64(veltrane::crypto::x25519::PublicFromPrivate(priv));
  const std::string wrong = b64(veltrane::crypto::x25519::PublicFromPrivate(other));
  // The real site: REALITY dials it for every client, so it must listen;
  // a TLS hello relayed to the HTTP origin gets no page.
  const std::string dest = "127.0.0.1:" + std::to_string(origins_->http);
  uint16_t port = vt::FreePort();
  vt::Process ours({kServer, std::to_string(port), origins_->Cert(), origins_->Key(), "pw-r", "reality:" + b64(priv) + ":" + dest});
  ASSERT_TRUE(vt::WaitForPort(port, 10s)) << ours.Errors();
  const std::string record = "{name: tj, type: trojan, server: 127.0.0.1, port: " + std::to_string(port) +
                             ", password: pw-r, sni: reality.test, udp: true, client-fingerprint: chrome, ";
  {
    auto engine = StartEngine(record + "reality-opts: {public-key: " + pub + ", short-id: a1b2}}");
    EXPECT_EQ(CurlUntil(tcp_), kBody) << engine->Errors() << ours.Errors();
    EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << engine->Errors() << ours.Errors();
  }
  {
    auto engine = StartEngine(record + "reality-opts: {public-key: " + wrong + ", short-id: a1b2}}");
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(Curl(tcp_), kBody);
  }
  {
    // Without client-fingerprint REALITY asks for one.
    auto engine = StartEngine("{name: tj, type: trojan, server: 127.0.0.1, port: " + std::to_string(port) +
                              ", password: pw-r, sni: reality.test, reality-opts: {public-key: " + pub + "}}");
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(Curl(tcp_), kBody);
  }
  // A browser profile over standard TLS to the TLS test server.
  uint16_t tlsPort = vt::FreePort();
  vt::Process plain({kServer, std::to_string(tlsPort), origins_->Cert(), origins_->Key(), "pw-f"});
  ASSERT_TRUE(vt::WaitForPort(tlsPort, 10s));
  auto engine = StartEngine("{name: tj, type: trojan, server: 127.0.0.1, port: " + std::to_string(tlsPort) +
                            ", password: pw-f, sni: " + kSNI + ", skip-cert-verify: true, client-fingerprint: firefox}");
  EXPECT_EQ(CurlUntil(tcp_), kBody) << engine->Errors() << plain.Errors();
}

}  // namespace
}  // namespace trojanpeer
