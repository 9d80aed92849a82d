// The engine with `type: hysteria` through the test-side server: curl over
// the mixed port to nginx, kdig over a UDP tunnel to dnsmasq (a TXT answer
// above one datagram, so it comes in fragments), on plain UDP, with XPlus,
// with "wechat-video" and hopping over three server ports; iperf3 over UDP
// with datagrams above one QUIC datagram; a server restart is redialled
// and a wrong auth is refused.
#include "core/testing/process.h"
#include "tests/support/engine_peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
namespace ep = veltrane::testing::enginepeer;

const std::string kBody = "hello through hysteria\n";

std::string NginxProgram() { return vt::HaveProgram("nginx") ? "nginx" : "/usr/sbin/nginx"; }

class HysteriaEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* p : {"curl", "kdig", "dnsmasq"})
      if (!vt::HaveProgram(p)) throw std::runtime_error(std::string(p) + " is needed");
    dir_ = new vt::TempDir;
    const std::string d = dir_->Path();
    ::mkdir(dir_->File("www").c_str(), 0755);
    ::mkdir(dir_->File("tmp").c_str(), 0700);
    dir_->Write("www/hello.txt", kBody);
    http_ = vt::FreePort();
    std::string temps;
    for (const char* k : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      temps += std::string("  ") + k + "_temp_path " + d + "/tmp/" + k + ";\n";
    dir_->Write("nginx.conf", "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                                  "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 64; }\n"
                                  "http {\n  access_log off;\n" + temps + "  server {\n    listen 127.0.0.1:" +
                                  std::to_string(http_) + ";\n    root " + d + "/www;\n  }\n}\n");
    nginx_ = new vt::Process({NginxProgram(), "-p", d, "-c", dir_->File("nginx.conf")});
    dns_ = vt::FreePort();
    dnsmasq_ = new vt::Process({"dnsmasq", "--no-daemon", "--port=" + std::to_string(dns_), "--listen-address=127.0.0.1",
                                "--bind-interfaces", "--no-resolv", "--no-hosts", "--edns-packet-max=4096", "--address=/a.hy.test/10.1.2.3",
                                ep::BigTXT("big.hy.test", 8)});  // about 1650 bytes: more than one datagram
    if (!vt::WaitForPort(http_, 10s)) throw std::runtime_error("nginx did not start: " + nginx_->Errors());
    if (!vt::WaitForPort(dns_, 10s)) throw std::runtime_error("dnsmasq did not start: " + dnsmasq_->Errors());
  }
  static void TearDownTestSuite() {
    delete dnsmasq_;
    delete nginx_;
    delete dir_;
  }

  // Returns the server's ports.
  std::string StartServer(std::vector<std::string> extra, uint16_t port = 0) {
    serverPort_ = port ? port : vt::FreePort();
    std::vector<std::string> argv{HYSTERIA_TEST_SERVER, std::to_string(serverPort_), "engine auth"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<vt::Process>(argv);
    const std::string ports = ep::FirstLine(*server_);
    EXPECT_EQ(ports.substr(0, ports.find(',')), std::to_string(serverPort_)) << server_->Errors();
    return ports;
  }

  // moreTunnels: further lines of the tunnels list.
  void StartEngine(const std::string& extra, const std::string& moreTunnels = "") {
    udpTunnel_ = vt::FreePort();
    engine_ = std::make_unique<ep::Engine>(
        "proxies:\n  - {name: hy, type: hysteria, server: 127.0.0.1, port: " + std::to_string(serverPort_) +
        ", skip-cert-verify: true, up: 20, down: 100" + extra +
        "}\ntunnels:\n  - udp,127.0.0.1:" + std::to_string(udpTunnel_) + ",127.0.0.1:" + std::to_string(dns_) +
        ",hy\n" + moreTunnels + "rules:\n  - MATCH,hy\n");
    ASSERT_TRUE(engine_->Ready()) << engine_->Logs();
    mixed_ = engine_->Mixed();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(http_) + "/hello.txt"; }
  std::string Curl() { return ep::Curl(mixed_, URL()); }
  std::string CurlUntil() { return ep::CurlUntil(mixed_, URL(), kBody); }
  std::string Dig(const std::string& name, const std::string& type) { return ep::Dig(udpTunnel_, name, type); }

  void Exchange() {
    ASSERT_EQ(CurlUntil(), kBody) << engine_->Logs() << server_->Errors();
    EXPECT_EQ(Dig("a.hy.test", "A"), "10.1.2.3\n") << engine_->Logs();
    const std::string txt = Dig("big.hy.test", "TXT");
    for (char c : {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'})
      EXPECT_NE(txt.find(std::string(200, c)), std::string::npos) << txt;
    EXPECT_NE(server_->Output().find("hello ok"), std::string::npos);
    EXPECT_EQ(engine_->Logs().find("engine auth"), std::string::npos);
  }

  static vt::TempDir* dir_;
  static vt::Process *nginx_, *dnsmasq_;
  static uint16_t http_, dns_;
  uint16_t serverPort_ = 0, mixed_ = 0, udpTunnel_ = 0;
  std::unique_ptr<vt::Process> server_;
  std::unique_ptr<ep::Engine> engine_;
};
vt::TempDir* HysteriaEngine::dir_ = nullptr;
vt::Process* HysteriaEngine::nginx_ = nullptr;
vt::Process* HysteriaEngine::dnsmasq_ = nullptr;
uint16_t HysteriaEngine::http_ = 0;
uint16_t HysteriaEngine::dns_ = 0;

TEST_F(HysteriaEngine, PlainUDPAndARestart) {
  StartServer({});
  StartEngine(", auth-str: engine auth");
  Exchange();
  // The server goes away and comes back on its port: the next request dials
  // and authenticates again.
  const uint16_t port = serverPort_;
  server_->Kill(SIGTERM);
  std::this_thread::sleep_for(500ms);
  server_.reset();
  StartServer({}, port);
  ASSERT_EQ(CurlUntil(), kBody) << engine_->Logs();
  EXPECT_NE(server_->Output().find("hello ok"), std::string::npos);
}

TEST_F(HysteriaEngine, XPlus) {
  StartServer({"--obfs", "xplus key"});
  StartEngine(", auth-str: engine auth, obfs: xplus key");
  Exchange();
}

TEST_F(HysteriaEngine, WeChatVideo) {
  StartServer({"--wechat"});
  StartEngine(", auth-str: engine auth, protocol: wechat-video");
  Exchange();
}

TEST_F(HysteriaEngine, HoppingOverThreePorts) {
  const std::string ports = StartServer({"--obfs", "hop key", "--extra-ports", "2"});
  ASSERT_EQ(std::count(ports.begin(), ports.end(), ','), 2) << ports;
  StartEngine(", auth-str: engine auth, obfs: hop key, hop-interval: 1, ports: \"" + ports + "\"");
  Exchange();
  std::this_thread::sleep_for(2500ms);  // two hops later
  Exchange();
}

// iperf3 over UDP with 3000-byte datagrams, each above one QUIC datagram:
// they travel as fragments and arrive whole (iperf3 counts a short or
// broken one as lost or out of order).
TEST_F(HysteriaEngine, Iperf3UDPBeyondOneDatagram) {
  if (!vt::HaveProgram("iperf3")) GTEST_SKIP() << "iperf3 is needed";
  const uint16_t iperfPort = vt::FreePort(), tunnelPort = vt::FreePort();
  vt::Process iperf({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperfPort)});
  ASSERT_TRUE(vt::WaitForPort(iperfPort, 10s)) << iperf.Errors();
  StartServer({});
  const std::string at = "127.0.0.1:" + std::to_string(tunnelPort), to = ",127.0.0.1:" + std::to_string(iperfPort);
  StartEngine(", auth-str: engine auth", "  - tcp," + at + to + ",hy\n  - udp," + at + to + ",hy\n");
  ASSERT_EQ(CurlUntil(), kBody) << engine_->Logs();
  auto r = vt::Run({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(tunnelPort), "-u", "-l", "3000", "-b", "4M",
                    "-t", "2", "-J"},
                   60s);
  ASSERT_EQ(r.status, 0) << r.out << r.err << engine_->Logs();
  // The receiver's summary: packets, lost and out of order.
  const auto sum = r.out.find("\"sum\"", r.out.find("\"end\""));
  ASSERT_NE(sum, std::string::npos) << r.out;
  auto field = [&](const std::string& name) {
    const auto at = r.out.find("\"" + name + "\":", sum);
    return at == std::string::npos ? -1L : std::stol(r.out.substr(at + name.size() + 3));
  };
  const long packets = field("packets"), lost = field("lost_packets");
  EXPECT_GT(packets, 100) << r.out;
  EXPECT_GE(lost, 0) << r.out;
  EXPECT_LE(lost * 20, packets) << r.out;  // at most 5 % on loopback
  EXPECT_NE(server_->Output().find("hello ok"), std::string::npos);
}

TEST_F(HysteriaEngine, WrongAuthIsRefused) {
  StartServer({});
  StartEngine(", auth-str: not it");
  // Under load the first request can fail before the engine has dialled:
  // ask again until the server has seen a hello.
  for (int i = 0; i < 10 && server_->Output().find("hello refused") == std::string::npos; i++) {
    EXPECT_NE(Curl(), kBody);
    for (int j = 0; j < 20 && server_->Output().find("hello refused") == std::string::npos; j++)
      std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(server_->Output().find("hello refused"), std::string::npos) << server_->Output();
}

}  // namespace
