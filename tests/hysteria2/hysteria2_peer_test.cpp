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
    origins_ = new ep::Origins(kBody, {"--address=/a.hy2.test/10.1.2.3", ep::BigTXT("big.hy2.test", 4)});
  }
  static void TearDownTestSuite() { delete origins_; }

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
    udpTunnel_ = vt::FreePort();
    engine_ = std::make_unique<ep::Engine>(
        "proxies:\n  - {name: hy, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(serverPort_) +
        ", skip-cert-verify: true, up: 100" + extra + "}\ntunnels:\n  - udp,127.0.0.1:" + std::to_string(udpTunnel_) +
        ",127.0.0.1:" + std::to_string(origins_->Dns()) + ",hy\nrules:\n  - MATCH,hy\n");
    ASSERT_TRUE(engine_->Ready()) << engine_->Logs();
  }

  std::string Curl() { return ep::Curl(engine_->Mixed(), origins_->URL()); }
  std::string CurlUntil() { return ep::CurlUntil(engine_->Mixed(), origins_->URL(), kBody); }
  std::string Dig(const std::string& name, const std::string& type) { return ep::Dig(udpTunnel_, name, type); }

  void Exchange() {
    ASSERT_EQ(CurlUntil(), kBody) << engine_->Logs() << server_->Errors();
    EXPECT_EQ(Dig("a.hy2.test", "A"), "10.1.2.3\n") << engine_->Logs();
    const std::string txt = Dig("big.hy2.test", "TXT");
    for (char c : {'a', 'b', 'c', 'd'}) EXPECT_NE(txt.find(std::string(200, c)), std::string::npos) << txt;
    EXPECT_NE(server_->Output().find("auth ok"), std::string::npos);
    EXPECT_EQ(engine_->Logs().find("engine pw"), std::string::npos);
  }

  static inline ep::Origins* origins_ = nullptr;
  uint16_t serverPort_ = 0, udpTunnel_ = 0;
  std::string hopList_;
  std::unique_ptr<vt::Process> server_;
  std::unique_ptr<ep::Engine> engine_;
};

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
