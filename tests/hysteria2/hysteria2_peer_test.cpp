// The engine with `type: hysteria2` through the test-side server: curl over
// the mixed port to a python3 http.server, kdig over a UDP tunnel to
// dnsmasq (an answer larger than the server's message size, so it comes in
// fragments), plain and with Salamander; a wrong password is refused.
#include "core/testing/process.h"
#include "tests/support/engine_peer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
namespace ep = veltrane::testing::enginepeer;

const std::string kBody = "hello through hysteria2\n";

class Hysteria2Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* p : {"curl", "kdig", "dnsmasq"})
      if (!vt::HaveProgram(p)) throw std::runtime_error(std::string(p) + " is needed");
    dir_ = new vt::TempDir;
    dir_->Write("hello.txt", kBody);
    http_ = vt::FreePort();
    httpd_ = new vt::Process({"python3", "-m", "http.server", std::to_string(http_), "--bind", "127.0.0.1",
                              "--directory", dir_->Path()});
    dns_ = vt::FreePort();
    dnsmasq_ = new vt::Process({"dnsmasq", "--no-daemon", "--port=" + std::to_string(dns_), "--listen-address=127.0.0.1",
                                "--bind-interfaces", "--no-resolv", "--no-hosts", "--address=/a.hy2.test/10.1.2.3",
                                ep::BigTXT("big.hy2.test", 4)});
    if (!vt::WaitForPort(http_, 10s)) throw std::runtime_error("http.server did not start");
    if (!vt::WaitForPort(dns_, 10s)) throw std::runtime_error("dnsmasq did not start: " + dnsmasq_->Errors());
  }
  static void TearDownTestSuite() {
    delete dnsmasq_;
    delete httpd_;
    delete dir_;
  }

  // hopPorts > 0: the server listens on that many more ports for hopping.
  void StartServer(const std::string& obfs, int hopPorts = 0) {
    serverPort_ = vt::FreePort();
    std::string ports = std::to_string(serverPort_);
    hopList_ = ports;
    for (int i = 0; i < hopPorts; i++) {
      const std::string p = std::to_string(vt::FreePort());
      ports += "," + p;
      hopList_ += (i % 2 ? "," : "/") + p;  // both separators of a hop list
    }
    std::vector<std::string> argv{HYSTERIA2_TEST_SERVER, ports, "engine pw", obfs, "300"};
    server_ = std::make_unique<vt::Process>(argv);
    ASSERT_EQ(ep::FirstLine(*server_), std::to_string(serverPort_)) << server_->Errors();
  }

  void StartEngine(const std::string& extra) {
    mixed_ = vt::FreePort();
    udpTunnel_ = vt::FreePort();
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml", "log-level: warning\nmixed-port: " + std::to_string(mixed_) +
                                    "\nproxies:\n  - {name: hy, type: hysteria2, server: 127.0.0.1, port: " +
                                    std::to_string(serverPort_) + ", skip-cert-verify: true, up: 100" + extra +
                                    "}\ntunnels:\n  - udp,127.0.0.1:" + std::to_string(udpTunnel_) + ",127.0.0.1:" +
                                    std::to_string(dns_) + ",hy\nrules:\n  - MATCH,hy\n");
    engine_ = std::make_unique<vt::Process>(
        std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    ASSERT_TRUE(vt::WaitForPort(mixed_, 20s)) << engine_->Output() << engine_->Errors();
  }

  std::string Curl() { return ep::Curl(mixed_, "http://127.0.0.1:" + std::to_string(http_) + "/hello.txt"); }
  std::string CurlUntil() {
    std::string got;
    for (int i = 0; i < 30 && (got = Curl()) != kBody; i++) std::this_thread::sleep_for(100ms);
    return got;
  }
  std::string Dig(const std::string& name, const std::string& type) { return ep::Dig(udpTunnel_, name, type); }

  void Exchange() {
    ASSERT_EQ(CurlUntil(), kBody) << engine_->Output() << engine_->Errors() << server_->Errors();
    EXPECT_EQ(Dig("a.hy2.test", "A"), "10.1.2.3\n") << engine_->Output() << engine_->Errors();
    const std::string txt = Dig("big.hy2.test", "TXT");
    for (char c : {'a', 'b', 'c', 'd'}) EXPECT_NE(txt.find(std::string(200, c)), std::string::npos) << txt;
    EXPECT_NE(server_->Output().find("auth ok"), std::string::npos);
    EXPECT_EQ((engine_->Output() + engine_->Errors()).find("engine pw"), std::string::npos);
  }

  static vt::TempDir* dir_;
  static vt::Process *httpd_, *dnsmasq_;
  static uint16_t http_, dns_;
  uint16_t serverPort_ = 0, mixed_ = 0, udpTunnel_ = 0;
  std::string hopList_;
  std::unique_ptr<vt::Process> server_, engine_;
  std::unique_ptr<vt::TempDir> home_;
};
vt::TempDir* Hysteria2Engine::dir_ = nullptr;
vt::Process* Hysteria2Engine::httpd_ = nullptr;
vt::Process* Hysteria2Engine::dnsmasq_ = nullptr;
uint16_t Hysteria2Engine::http_ = 0;
uint16_t Hysteria2Engine::dns_ = 0;

TEST_F(Hysteria2Engine, Plain) {
  StartServer("");
  StartEngine(", password: engine pw");
  Exchange();
}

TEST_F(Hysteria2Engine, Salamander) {
  StartServer("salt pw");
  StartEngine(", password: engine pw, obfs: salamander, obfs-password: salt pw");
  Exchange();
}

TEST_F(Hysteria2Engine, Gecko) {
  StartServer("gecko:gecko pw");
  StartEngine(", password: engine pw, obfs: gecko, obfs-password: gecko pw, obfs-max-packet-size: 900");
  Exchange();
}

TEST_F(Hysteria2Engine, HoppingOverThreePorts) {
  StartServer("salamander:salt pw", 2);
  StartEngine(", password: engine pw, obfs: salamander, obfs-password: salt pw, ports: \"" + hopList_ +
              "\", hop-interval: 5");
  Exchange();
}

TEST_F(Hysteria2Engine, WrongPasswordIsRefused) {
  StartServer("");
  StartEngine(", password: not it");
  // Under load the first request can fail before the engine has dialled:
  // ask again until the server has seen an authentication.
  for (int i = 0; i < 10 && server_->Output().find("auth failed") == std::string::npos; i++) {
    EXPECT_NE(Curl(), kBody);
    for (int j = 0; j < 20 && server_->Output().find("auth failed") == std::string::npos; j++)
      std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(server_->Output().find("auth failed"), std::string::npos) << server_->Output();
}

}  // namespace
