// The "vless" outbound end to end: the engine's TCP and UDP tunnels through
// the outbound to the test-only server built from the engine's VLESS units
// (vless_server.cpp), over TCP, TLS, WebSocket and gRPC (also behind nginx
// grpc_pass), with the datagram encodings; curl and kdig are the clients.
#include "core/common/keytext/vless.h"
#include "tests/trojan/peer_util.h"

#include <fmt/format.h>

#include <csignal>
#include <map>
#include <sstream>

namespace vlesspeer {
namespace {

using namespace trojanpeer;

const char* kEngine = VELTRANE_ENGINE_BINARY;
const char* kServer = VLESS_TEST_SERVER;
const std::string kUUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kTLSKeys = "tls: true, servername: " + kSNI + ", skip-cert-verify: true";

std::string NginxConf(const vt::TempDir& dir, const std::string& servers) {
  const std::string d = dir.Path();
  return "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n"
         "events { worker_connections 64; }\n"
         "http {\n  access_log off;\n  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d +
         "/proxy;\n  fastcgi_temp_path " + d + "/fcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d +
         "/scgi;\n" + servers + "}\n";
}

// Runs a client session until its output shows want, a few times: the
// first connection may come before the engine's route is ready.
vt::RunResult SessionUntil(const std::vector<std::string>& argv, const std::string& want) {
  vt::RunResult r;
  for (int i = 0; i < 5; i++) {
    r = vt::Run(argv, 30s);
    if (r.out.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(300ms);
  }
  return r;
}

class VlessPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { origins_ = new Origins; }
  static void TearDownTestSuite() {
    delete origins_;
    origins_ = nullptr;
  }

  std::unique_ptr<vt::Process> StartServer(const std::string& security, const std::string& carrier,
                                           uint16_t port = 0, const std::string& decryption = "") {
    port_ = port ? port : vt::FreePort();
    // The child takes the decryption text from its environment.
    if (!decryption.empty()) setenv("VLESS_DECRYPTION", decryption.c_str(), 1);
    auto p = std::make_unique<vt::Process>(std::vector<std::string>{
        kServer, std::to_string(port_), origins_->Cert(), origins_->Key(), kUUID, security, carrier});
    unsetenv("VLESS_DECRYPTION");
    if (!vt::WaitForPort(port_, 10s)) throw std::runtime_error("vless server did not start: " + p->Errors());
    return p;
  }

  // The engine with one vless record, a TCP tunnel to the HTTP origin and a
  // UDP tunnel to dnsmasq named "localhost" (the request must carry its IP).
  std::unique_ptr<vt::Process> StartEngine(const std::string& keys) {
    const uint16_t mixed = vt::FreePort();
    tcp_ = vt::FreePort();
    udp_ = vt::FreePort();
    std::string cfg = "log-level: warning\nmixed-port: " + std::to_string(mixed) +
                      "\nproxies:\n  - {name: vl, type: vless, server: 127.0.0.1, port: " + std::to_string(port_) +
                      ", uuid: " + kUUID + ", udp: true" + (keys.empty() ? "" : ", " + keys) + "}\ntunnels:\n" +
                      "  - tcp,127.0.0.1:" + std::to_string(tcp_) + ",127.0.0.1:" + std::to_string(origins_->http) +
                      ",vl\n  - udp,127.0.0.1:" + std::to_string(udp_) + ",localhost:" +
                      std::to_string(origins_->dns) + ",vl\nrules:\n  - MATCH,vl\n";
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml", cfg);
    auto p = std::make_unique<vt::Process>(
        std::vector<std::string>{kEngine, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    if (!vt::WaitForPort(mixed, 20s) || !vt::WaitForPort(tcp_, 20s))
      throw std::runtime_error("engine did not start: " + p->Output() + p->Errors());
    return p;
  }

  static Origins* origins_;
  std::unique_ptr<vt::TempDir> home_;
  uint16_t port_ = 0, tcp_ = 0, udp_ = 0;
};
Origins* VlessPeer::origins_ = nullptr;

TEST_F(VlessPeer, CarriersTCPAndUDP) {
  struct Case {
    std::string name, security, carrier, keys;
  } cases[] = {
      {"tcp", "plain", "tcp", ""},
      {"tls", "tls", "tcp", kTLSKeys},
      {"ws", "plain", "ws", "network: ws, ws-opts: {path: /vl}"},
      {"ws over tls", "tls", "ws", kTLSKeys + ", network: ws, ws-opts: {path: /vl}"},
      {"http upgrade", "plain", "upgrade", "network: ws, ws-opts: {path: /vl, v2ray-http-upgrade: true}"},
      {"grpc over tls", "tls", "grpc", kTLSKeys + ", network: grpc, grpc-opts: {grpc-service-name: GunService}"},
      {"grpc in the clear", "plain", "grpc", "network: grpc, grpc-opts: {grpc-service-name: GunService}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.security, c.carrier);
    auto engine = StartEngine(c.keys);
    EXPECT_EQ(CurlUntil(tcp_), kBody) << engine->Errors() << server->Errors();
    EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << engine->Errors() << server->Errors();
    EXPECT_NE(server->Errors().find("request cmd=1 dest=127.0.0.1:" + std::to_string(origins_->http) + " flow= udp=-"),
              std::string::npos)
        << server->Errors();
    EXPECT_NE(server->Errors().find("request cmd=3 dest= flow= udp=xudp"), std::string::npos) << server->Errors();
  }
}

// XUDP is the default, even with xudp: false; packet-addr when chosen.
// The encryption layer without TLS, each mode with one key and with the
// X25519 then ML-KEM-768 chain; 0-RTT resumes on the second stream.
TEST_F(VlessPeer, EncryptionWithoutTLS) {
  namespace enc = veltrane::vless::encryption;
  auto x = enc::GenX25519("");
  auto m = enc::GenMLKEM768("");
  ASSERT_TRUE(x && m);
  struct Case {
    std::string mode, rtt;
    bool chain;
    std::string flow;
  } cases[] = {{"native", "1rtt", false, ""},
               {"xorpub", "0rtt", true, ""},
               {"random", "0rtt", false, ""},
               {"random", "1rtt", true, ""},
               {"native", "1rtt", false, "xtls-rprx-vision"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.rtt + (c.chain ? " chain " : " ") + c.flow);
    const std::string priv = c.chain ? x->First + "." + m->First : x->First;
    const std::string pub = c.chain ? x->Second + "." + m->Second : x->Second;
    auto server = StartServer("plain", "tcp", 0, "mlkem768x25519plus." + c.mode + ".600s." + priv);
    auto engine = StartEngine("encryption: mlkem768x25519plus." + c.mode + "." + c.rtt + "." + pub +
                              (c.flow.empty() ? "" : ", flow: " + c.flow));
    EXPECT_EQ(CurlUntil(tcp_), kBody) << engine->Errors() << server->Errors();
    EXPECT_EQ(CurlUntil(tcp_), kBody) << engine->Errors() << server->Errors();
    EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << engine->Errors() << server->Errors();
    EXPECT_NE(server->Errors().find("decrypted"), std::string::npos) << server->Errors();
    EXPECT_NE(server->Errors().find("flow=" + c.flow + " "), std::string::npos) << server->Errors();
  }
  // A client with another key gets nothing through.
  auto other = enc::GenX25519("");
  ASSERT_TRUE(other);
  auto server = StartServer("plain", "tcp", 0, "mlkem768x25519plus.native.600s." + x->First);
  auto engine = StartEngine("encryption: mlkem768x25519plus.native.1rtt." + other->Second);
  EXPECT_NE(Curl(tcp_), kBody);
}

TEST_F(VlessPeer, DatagramEncodings) {
  struct Case {
    std::string keys, logged;
  } cases[] = {
      {"xudp: false", "udp=xudp"},
      {"packet-addr: true", "dest=sp.packet-addr.veltrane.arpa:443 flow= udp=packetaddr"},
      {"packet-encoding: packet, xudp: true", "udp=packetaddr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    auto server = StartServer("tls", "ws");
    auto engine = StartEngine(kTLSKeys + ", network: ws, ws-opts: {path: /vl}, " + c.keys);
    EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << engine->Errors() << server->Errors();
    EXPECT_NE(server->Errors().find(c.logged), std::string::npos) << server->Errors();
  }
}

// TLS at nginx, grpc_pass to the test server in the clear.
TEST_F(VlessPeer, GrpcThroughNginx) {
  Need("nginx", "nginx-light");
  auto server = StartServer("plain", "grpc");
  const uint16_t plain = port_, front = vt::FreePort();
  vt::TempDir dir;
  dir.Write("nginx.conf", NginxConf(dir, "  server {\n    listen 127.0.0.1:" + std::to_string(front) +
                                             " ssl http2;\n    ssl_certificate " + origins_->Cert() +
                                             ";\n    ssl_certificate_key " + origins_->Key() +
                                             ";\n    location /GunService/Tun {\n      grpc_pass grpc://127.0.0.1:" +
                                             std::to_string(plain) + ";\n    }\n  }\n"));
  vt::Process nginx({"nginx", "-p", dir.Path(), "-c", dir.File("nginx.conf"), "-g", "daemon off;"});
  ASSERT_TRUE(vt::WaitForPort(front, 10s)) << nginx.Errors();
  port_ = front;
  auto engine = StartEngine(kTLSKeys + ", network: grpc, grpc-opts: {grpc-service-name: GunService}");
  EXPECT_EQ(CurlUntil(tcp_), kBody) << engine->Errors() << vt::Run({"tail", "-5", dir.File("error.log")}).out;
  EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << engine->Errors() << server->Errors();
}

// The flow without TLS: every dial fails with the Vision error.
TEST_F(VlessPeer, VisionWithoutTLSFailsEachDial) {
  auto server = StartServer("plain", "tcp");
  auto engine = StartEngine("flow: xtls-rprx-vision");
  // The engine reports the flow's error on each dial (once its route is up).
  const std::string want = "connect error: failed to use vision, maybe";
  std::string log;
  for (int i = 0; i < 30 && log.find(want) == std::string::npos; i++) {
    EXPECT_NE(Curl(tcp_), kBody);
    log = engine->Output() + engine->Errors();
  }
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_EQ(server->Errors().find("request"), std::string::npos) << server->Errors();
}

// Vision end to end: openssl s_client (TLS 1.3) through the engine's
// tunnel, VLESS with the flow over TLS, the test server, openssl s_server
// echoing each line reversed. With a suite that allows it both directions
// go direct; with TLS_AES_128_CCM_8_SHA256 the flow ends instead.
TEST_F(VlessPeer, VisionCarriesInnerTLS13) {
  struct Case {
    std::string suite;
    bool direct;
  } cases[] = {{"TLS_AES_128_GCM_SHA256", true}, {"TLS_CHACHA20_POLY1305_SHA256", true},
               {"TLS_AES_128_CCM_8_SHA256", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    const uint16_t origin = vt::FreePort();
    vt::Process inner({"openssl", "s_server", "-tls1_3", "-ciphersuites", c.suite, "-accept", std::to_string(origin),
                       "-cert", origins_->Cert(), "-key", origins_->Key(), "-rev", "-quiet"});
    ASSERT_TRUE(vt::WaitForPort(origin, 10s)) << inner.Errors();
    auto server = StartServer("tls", "tcp");
    const uint16_t mixed = vt::FreePort(), tunnel = vt::FreePort();
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml", "log-level: debug\nmixed-port: " + std::to_string(mixed) +
                                    "\nproxies:\n  - {name: vl, type: vless, server: 127.0.0.1, port: " +
                                    std::to_string(port_) + ", uuid: " + kUUID + ", flow: xtls-rprx-vision, " +
                                    kTLSKeys + "}\ntunnels:\n  - tcp,127.0.0.1:" + std::to_string(tunnel) +
                                    ",127.0.0.1:" + std::to_string(origin) + ",vl\nrules:\n  - MATCH,vl\n");
    vt::Process engine({kEngine, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    ASSERT_TRUE(vt::WaitForPort(tunnel, 20s)) << engine.Output() << engine.Errors();
    const std::string line(3000, 'v');
    const std::string text = "hello vision\n" + line + "x\n";
    const std::vector<std::string> client = {
        "sh", "-c",
        "(printf '" + text.substr(0, 13) + "'; printf '%s\\n' " + line + "x; sleep 2) | openssl s_client -tls1_3 "
        "-ciphersuites " + c.suite + " -connect 127.0.0.1:" + std::to_string(tunnel) + " -quiet -no_ign_eof"};
    auto r = SessionUntil(client, "noisiv olleh");
    EXPECT_NE(r.out.find("noisiv olleh"), std::string::npos) << r.out << r.err << server->Errors();
    EXPECT_NE(r.out.find("x" + line), std::string::npos) << r.err;
    // The engine's log lines may trail the data.
    std::string log;
    for (int i = 0; i < 50; i++) {
      log = engine.Output() + engine.Errors();
      if (log.find("XTLS Vision direct read start") != std::string::npos || (!c.direct && i > 10)) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(server->Errors().find("flow=xtls-rprx-vision"), std::string::npos) << server->Errors();
    EXPECT_NE(log.find("XTLS Vision found TLS 1.3, packetLength="), std::string::npos) << log;
    // The separator before the suite is the full-width comma U+FF0C.
    EXPECT_NE(log.find("\xef\xbc\x8c CipherSuite=" + c.suite), std::string::npos) << log;
    EXPECT_EQ(log.find("XTLS Vision direct write start") != std::string::npos, c.direct) << log;
    EXPECT_EQ(log.find("XTLS Vision direct read start") != std::string::npos, c.direct) << log;
  }
}

// On the outer link (engine to test server), tshark with the outer TLS
// secrets opens every record before the switch and none after it, in
// either direction: the inner records travel without the outer layer.
TEST_F(VlessPeer, NoOuterRecordsAfterTheSwitch) {
  Need("tshark", "tshark");
  Need("dumpcap", "tshark");
  const uint16_t origin = vt::FreePort();
  vt::Process inner({"openssl", "s_server", "-tls1_3", "-accept", std::to_string(origin), "-cert", origins_->Cert(),
                     "-key", origins_->Key(), "-rev", "-quiet"});
  ASSERT_TRUE(vt::WaitForPort(origin, 10s)) << inner.Errors();
  vt::TempDir dir;
  port_ = vt::FreePort();
  vt::Process server({"env", "VLESS_KEYLOG=" + dir.File("keys.log"), kServer, std::to_string(port_), origins_->Cert(),
                      origins_->Key(), kUUID, "tls", "tcp"});
  ASSERT_TRUE(vt::WaitForPort(port_, 10s)) << server.Errors();
  auto capture = std::make_unique<vt::Process>(std::vector<std::string>{
      "dumpcap", "-q", "-i", "lo", "-f", "tcp port " + std::to_string(port_), "-w", dir.File("outer.pcap")});
  for (int i = 0; i < 50 && capture->Errors().find("File:") == std::string::npos; i++) std::this_thread::sleep_for(100ms);
  const uint16_t tunnel = vt::FreePort();
  home_ = std::make_unique<vt::TempDir>();
  home_->Write("config.yaml", "log-level: debug\nproxies:\n  - {name: vl, type: vless, server: 127.0.0.1, port: " +
                                  std::to_string(port_) + ", uuid: " + kUUID + ", flow: xtls-rprx-vision, " + kTLSKeys +
                                  "}\ntunnels:\n  - tcp,127.0.0.1:" + std::to_string(tunnel) + ",127.0.0.1:" +
                                  std::to_string(origin) + ",vl\nrules:\n  - MATCH,vl\n");
  vt::Process engine({kEngine, "-d", home_->Path(), "-f", home_->File("config.yaml")});
  ASSERT_TRUE(vt::WaitForPort(tunnel, 20s)) << engine.Errors();
  auto r = SessionUntil({"sh", "-c",
                         "(printf 'hello vision\\n'; sleep 1; printf 'second line\\n'; sleep 1) | openssl s_client "
                         "-tls1_3 -connect 127.0.0.1:" + std::to_string(tunnel) + " -quiet -no_ign_eof"},
                        "enil dnoces");
  EXPECT_NE(r.out.find("enil dnoces"), std::string::npos) << r.out << r.err << engine.Output() << server.Errors()
                                                          << inner.Output() << inner.Errors();
  std::this_thread::sleep_for(500ms);
  capture->Kill(SIGTERM);
  capture->Wait();
  auto t = vt::Run({"tshark", "-r", dir.File("outer.pcap"), "-o", "tls.keylog_file:" + dir.File("keys.log"), "-d",
                    "tcp.port==" + std::to_string(port_) + ",tls", "-Y", "tls", "-T", "fields", "-e", "tcp.stream", "-e", "tcp.srcport",
                    "-e", "tls.record.opaque_type", "-e", "tls.record.content_type"},
                   60s);
  ASSERT_EQ(t.status, 0) << t.err;
  // Per direction: opened records, then only records the outer keys do not
  // open (inner ones), never an opened one again.
  std::map<std::string, int> phase;  // 0 opened so far, 1 switched
  std::map<std::string, int> inner_records;
  std::istringstream lines(t.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
    f.resize(4);
    const bool opened = !f[3].empty();
    const std::string dir_port = f[0] + ":" + f[1];  // one direction of one connection
    if (!opened) {
      phase[dir_port] = 1;
      inner_records[dir_port]++;
    } else {
      EXPECT_EQ(phase[dir_port], 0) << "an outer record after the switch: " << line << "\n" << t.out;
    }
  }
  EXPECT_GE(inner_records.size(), 2u) << t.out;  // both directions went direct
}

}  // namespace
}  // namespace vlesspeer
