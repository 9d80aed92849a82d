// The engine with `type: shadowquic` through the test-side server: curl to
// a python3 http.server, kdig to dnsmasq over a UDP tunnel (an answer of
// several datagrams' size in stream mode), UDP in datagram and stream mode,
// 0-RTT, and Brutal negotiated from up and down.
#include "core/testing/process.h"
#include "tests/support/engine_peer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
namespace ep = veltrane::testing::enginepeer;

const std::string kBody = "hello through shadowquic\n";

class ShadowQuicEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origins_ = new ep::Origins(
        kBody, {"--address=/a.sq.test/10.4.5.6", "--edns-packet-max=4096", ep::BigTXT("big.sq.test", 8)});
  }
  static void TearDownTestSuite() { delete origins_; }
  void SetUp() override {
    port_ = vt::FreePort();
    server_ = std::make_unique<vt::Process>(std::vector<std::string>{SHADOWQUIC_TEST_SERVER, std::to_string(port_)});
    ASSERT_EQ(ep::FirstLine(*server_), std::to_string(port_)) << server_->Errors();
  }

  void StartEngine(const std::string& extra) {
    dnsTunnel_ = vt::FreePort();
    engine_ = std::make_unique<ep::Engine>(
        "proxies:\n  - {name: sq, type: shadowquic, server: 127.0.0.1, port: " + std::to_string(port_) +
        ", sni: localhost, username: alice, password: sq-pass" + extra + "}\ntunnels:\n  - udp,127.0.0.1:" +
        std::to_string(dnsTunnel_) + ",127.0.0.1:" + std::to_string(origins_->Dns()) + ",sq\nrules:\n  - MATCH,sq\n");
    ASSERT_TRUE(engine_->Ready()) << engine_->Logs();
  }
  std::string Logs() { return engine_->Logs() + server_->Errors(); }
  std::string Curl() { return ep::Curl(engine_->Mixed(), origins_->URL()); }
  std::string CurlUntil() { return ep::CurlUntil(engine_->Mixed(), origins_->URL(), kBody); }

  void Exchange(bool bigUdp) {
    ASSERT_EQ(CurlUntil(), kBody) << Logs();
    EXPECT_EQ(Curl(), kBody);
    EXPECT_EQ(ep::Dig(dnsTunnel_, "a.sq.test", "A"), "10.4.5.6\n") << Logs();
    if (bigUdp) {
      const std::string txt = ep::Dig(dnsTunnel_, "big.sq.test", "TXT");
      for (char c : {'a', 'h'}) EXPECT_NE(txt.find(std::string(200, c)), std::string::npos) << txt << Logs();
    }
  }

  static inline ep::Origins* origins_ = nullptr;
  uint16_t port_ = 0, dnsTunnel_ = 0;
  std::unique_ptr<vt::Process> server_;
  std::unique_ptr<ep::Engine> engine_;
};

TEST_F(ShadowQuicEngine, DatagramMode) {
  StartEngine("");
  Exchange(false);  // a datagram carries at most one QUIC datagram's payload
}

TEST_F(ShadowQuicEngine, StreamModeWithZeroRtt) {
  StartEngine(", udp-over-stream: true, zero-rtt: true");
  Exchange(true);
}

TEST_F(ShadowQuicEngine, BrutalFromUpAndDown) {
  StartEngine(", up: 10, down: 20, congestion-controller: cubic");
  Exchange(false);
  // The server sends at the client's receive rate: 20 Mbit/s.
  for (int i = 0; i < 50 && server_->Output().find("brutal") == std::string::npos; i++) std::this_thread::sleep_for(100ms);
  EXPECT_NE(server_->Output().find("brutal 2500000"), std::string::npos) << server_->Output();
}

}  // namespace
