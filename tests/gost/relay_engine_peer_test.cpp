// The engine with `type: gost-relay` through the test relay program: curl
// to a python3 http.server and kdig to dnsmasq through a UDP tunnel, plain
// and with TLS, smux and credentials together.
#include "core/testing/process.h"
#include "tests/support/engine_peer.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
namespace ep = veltrane::testing::enginepeer;

const std::string kBody = "hello through the gost relay\n";

class GostRelayEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { origins_ = new ep::Origins(kBody, {"--address=/a.gost.test/10.4.5.6"}); }
  static void TearDownTestSuite() { delete origins_; }

  // The relay with args, and the engine with one gost-relay record to it.
  void Start(std::vector<std::string> relayArgs, const std::string& extra) {
    relayArgs.insert(relayArgs.begin(), GOST_TEST_RELAY);
    relay_ = std::make_unique<vt::Process>(relayArgs);
    const std::string port = ep::FirstLine(*relay_);
    mixed_ = vt::FreePort();
    dnsTunnel_ = vt::FreePort();
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml", "log-level: warning\nmixed-port: " + std::to_string(mixed_) +
                                    "\nproxies:\n  - {name: g, type: gost-relay, server: 127.0.0.1, port: " + port +
                                    ", udp: true" + extra + "}\ntunnels:\n  - udp,127.0.0.1:" +
                                    std::to_string(dnsTunnel_) + ",127.0.0.1:" + std::to_string(origins_->Dns()) +
                                    ",g\nrules:\n  - MATCH,g\n");
    engine_ = std::make_unique<vt::Process>(
        std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    ASSERT_TRUE(vt::WaitForPort(mixed_, 20s)) << engine_->Output() << engine_->Errors();
  }

  void Exchange() {
    std::string got;
    for (int i = 0; i < 30 && (got = ep::Curl(mixed_, origins_->URL())) != kBody; i++)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(got, kBody) << Logs();
    EXPECT_EQ(ep::Dig(dnsTunnel_, "a.gost.test", "A"), "10.4.5.6\n") << Logs();
  }
  std::string Logs() { return engine_->Output() + engine_->Errors() + relay_->Errors(); }

  static inline ep::Origins* origins_ = nullptr;
  uint16_t mixed_ = 0, dnsTunnel_ = 0;
  std::unique_ptr<vt::Process> relay_, engine_;
  std::unique_ptr<vt::TempDir> home_;
};

TEST_F(GostRelayEngine, Plain) {
  Start({}, "");
  Exchange();
}

TEST_F(GostRelayEngine, TlsMuxAndCredentials) {
  Start({"--tls", "--mux", "u", "p@ss"},
        ", tls: true, mux: true, sni: relay.test, skip-cert-verify: true, username: u, password: \"p@ss\"");
  Exchange();
}

// The relay refuses a wrong password: curl gets nothing from the origin.
// The mixed port may take connections before the proxies are in place, so
// curl is tried until the relay has seen the request.
TEST_F(GostRelayEngine, WrongPasswordIsRefused) {
  Start({"u", "right"}, ", username: u, password: wrong");
  std::string got;
  for (int i = 0; i < 30 && relay_->Output().find("refused") == std::string::npos; i++) {
    got = ep::Curl(mixed_, origins_->URL());
    EXPECT_NE(got, kBody);
  }
  // The relay prints its refusal before it answers.
  EXPECT_NE(relay_->Output().find("refused"), std::string::npos) << got << Logs();
}

}  // namespace
