// The engine's VMess server (a `vmess` entry of the listeners section, and
// the global vmess-config server) under the engine's own VMess outbound in
// a second engine: curl over a TCP tunnel to a python3 http.server and kdig
// over a UDP tunnel (XUDP) to dnsmasq, over TCP, TLS, WebSocket and gRPC,
// with alterId 0 and 1.
#include "tests/trojan/peer_util.h"

#include <fstream>
#include <sstream>

namespace vmessserverpeer {
namespace {

using namespace trojanpeer;

const char* kEngine = VELTRANE_ENGINE_BINARY;
const std::string kUUID = "9d1c2b3a-4e5f-4a6b-8c7d-0e1f2a3b4c5d";

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class VmessServerPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { origins_ = new Origins; }
  static void TearDownTestSuite() {
    delete origins_;
    origins_ = nullptr;
  }

  std::unique_ptr<vt::Process> StartEngine(vt::TempDir& home, std::string cfg, uint16_t port) {
    home.Write("cert.pem", Slurp(origins_->Cert()));
    home.Write("key.pem", Slurp(origins_->Key()));
    for (size_t at; (at = cfg.find("@HOME@")) != std::string::npos;) cfg.replace(at, 6, home.Path());
    home.Write("config.yaml", cfg);
    auto p = std::make_unique<vt::Process>(
        std::vector<std::string>{kEngine, "-d", home.Path(), "-f", home.File("config.yaml")});
    if (!vt::WaitForPort(port, 20s)) throw std::runtime_error("engine did not start: " + p->Output() + p->Errors());
    return p;
  }

  std::unique_ptr<vt::Process> StartServer(vt::TempDir& home, uint16_t port, int alterId, const std::string& extra) {
    std::string cfg = "log-level: info\nlisteners:\n  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: " +
                      std::to_string(port) + ", users: [{username: alice, uuid: " + kUUID +
                      ", alterId: " + std::to_string(alterId) + "}]" + extra + "}\nrules:\n  - MATCH,DIRECT\n";
    return StartEngine(home, cfg, port);
  }

  std::unique_ptr<vt::Process> StartClient(vt::TempDir& home, uint16_t server, int alterId, const std::string& keys) {
    tcp_ = vt::FreePort();
    udp_ = vt::FreePort();
    std::string cfg = "log-level: warning\nproxies:\n  - {name: vm, type: vmess, server: 127.0.0.1, port: " +
                      std::to_string(server) + ", uuid: " + kUUID + ", alterId: " + std::to_string(alterId) +
                      ", udp: true" +
                      // the defaults unless the case names its own
                      (keys.find("cipher:") == std::string::npos ? ", cipher: auto" : "") +
                      (keys.find("xudp:") == std::string::npos ? ", xudp: true" : "") + keys +
                      "}\ntunnels:\n  - tcp,127.0.0.1:" + std::to_string(tcp_) + ",127.0.0.1:" +
                      std::to_string(origins_->http) + ",vm\n  - udp,127.0.0.1:" +
                      std::to_string(udp_) + ",127.0.0.1:" + std::to_string(origins_->dns) +
                      ",vm\nrules:\n  - MATCH,vm\n";
    return StartEngine(home, cfg, tcp_);
  }

  static Origins* origins_;
  uint16_t tcp_ = 0, udp_ = 0;
};
Origins* VmessServerPeer::origins_ = nullptr;

TEST_F(VmessServerPeer, OwnOutboundThroughEveryCarrier) {
  const std::string tlsServer = ", certificate: @HOME@/cert.pem, private-key: @HOME@/key.pem";
  const std::string tlsClient = ", tls: true, servername: " + kSNI + ", skip-cert-verify: true";
  struct Case {
    std::string name;
    int alterId;
    std::string server, client;
  } cases[] = {
      {"tcp", 0, "", ""},
      {"tcp legacy header", 1, "", ""},
      {"smux", 0, "", ", smux: {enabled: true, protocol: smux}"},
      {"yamux over tls", 0, tlsServer, tlsClient + ", smux: {enabled: true, protocol: yamux}"},
      {"tls", 0, tlsServer, tlsClient},
      {"ws", 0, ", ws-path: /vm-ws", ", network: ws, ws-opts: {path: /vm-ws}"},
      {"ws over tls, legacy header", 1, tlsServer + ", ws-path: /vm-ws",
       tlsClient + ", network: ws, ws-opts: {path: /vm-ws}"},
      {"grpc over tls", 0, tlsServer + ", grpc-service-name: vm-grpc",
       tlsClient + ", network: grpc, grpc-opts: {grpc-service-name: vm-grpc}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::TempDir serverHome, clientHome;
    const uint16_t port = vt::FreePort();
    auto server = StartServer(serverHome, port, c.alterId, c.server);
    auto client = StartClient(clientHome, port, c.alterId, c.client);
    EXPECT_EQ(CurlUntil(tcp_), kBody) << client->Errors() << server->Output() << server->Errors();
    EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << client->Errors() << server->Errors();
    EXPECT_EQ((server->Output() + server->Errors()).find(kUUID), std::string::npos);
  }
}

// What the outbound tests run against the test-only server, here against
// the real listener: every cipher and body option, WebSocket early data in
// both forms and every datagram encoding.
TEST_F(VmessServerPeer, EveryCipherEncodingAndEarlyData) {
  const std::string tlsServer = ", certificate: @HOME@/cert.pem, private-key: @HOME@/key.pem";
  const std::string tlsClient = ", tls: true, servername: " + kSNI + ", skip-cert-verify: true";
  struct Case {
    std::string name, server, client;
  } cases[] = {
      {"auto", "", ", cipher: auto"},
      {"aes-128-gcm, global padding", "", ", cipher: AES-128-GCM, global-padding: true"},
      {"chacha20, authenticated length", "", ", cipher: chacha20-poly1305, authenticated-length: true"},
      {"chacha20, padding and length", "", ", cipher: chacha20-poly1305, global-padding: true, authenticated-length: true"},
      {"aes-128-cfb", "", ", cipher: aes-128-cfb"},
      {"none, global padding", "", ", cipher: none, global-padding: true"},
      {"zero", "", ", cipher: zero"},
      {"early data", tlsServer + ", ws-path: /vm",
       tlsClient + ", network: ws, ws-opts: {path: /vm, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}"},
      {"early data in the path", tlsServer + ", ws-path: /vm", tlsClient + ", network: ws, ws-opts: {path: \"/vm?ed=2048\"}"},
      {"packet-addr", "", ", xudp: false, packet-addr: true"},
      {"packet encoding", "", ", xudp: false, packet-encoding: packet"},
      {"plain udp", "", ", xudp: false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::TempDir serverHome, clientHome;
    const uint16_t port = vt::FreePort();
    auto server = StartServer(serverHome, port, 0, c.server);
    auto client = StartClient(clientHome, port, 0, c.client);
    EXPECT_EQ(CurlUntil(tcp_), kBody) << client->Errors() << server->Output() << server->Errors();
    EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << client->Errors() << server->Errors();
  }
}

// The python3 fixture's sealed requests: an AEAD and a legacy request get
// responses the fixture opens, with the origin's answer in the body; the
// AEAD request sent again gets nothing.
TEST_F(VmessServerPeer, FixtureRequests) {
  vt::TempDir home;
  const uint16_t port = vt::FreePort();
  auto server = StartServer(home, port, 1, "");
  auto r = vt::Run({"python3", VMESS_FIXTURE_CLIENT, std::to_string(port), kUUID}, 60s);
  EXPECT_EQ(r.out, "aead v-ok pong!\nlegacy v-ok pong!\nreplay nothing\n") << r.err << server->Errors();
}

// vmess-config: one user with alterId 1 on the definition's address.
TEST_F(VmessServerPeer, GlobalVmessConfig) {
  vt::TempDir serverHome, clientHome;
  const uint16_t port = vt::FreePort();
  auto server = StartEngine(serverHome,
                            "log-level: info\nvmess-config: vmess://alice:" + kUUID + "@127.0.0.1:" +
                                std::to_string(port) + "\nrules:\n  - MATCH,DIRECT\n",
                            port);
  auto client = StartClient(clientHome, port, 1, "");
  EXPECT_EQ(CurlUntil(tcp_), kBody) << client->Errors() << server->Output() << server->Errors();
  EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << client->Errors() << server->Errors();
  EXPECT_NE((server->Output() + server->Errors()).find("Vmess proxy listening at: 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << server->Output() << server->Errors();
}

}  // namespace
}  // namespace vmessserverpeer
