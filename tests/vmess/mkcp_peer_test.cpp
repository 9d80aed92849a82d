// The "vmess" outbound over mKCP end to end: the engine's TCP tunnel
// through the outbound, over real UDP through the impairment relay (loss,
// delay with jitter, reordering, duplication), to the test-only server in
// its mkcp mode, then to a python3 HTTP origin or an iperf3 server. Every
// disguise header, with and without a seed, congestion on and off; bulk
// bodies are compared byte for byte.
#include "tests/support/udp_impair.h"
#include "tests/trojan/peer_util.h"

#include <fstream>
#include <sstream>

namespace mkcppeer {
namespace {

using namespace trojanpeer;
using veltrane::testing::Impairment;
using veltrane::testing::UdpImpairRelay;
namespace ip = boost::asio::ip;

const char* kEngine = VELTRANE_ENGINE_BINARY;
const char* kServer = VMESS_TEST_SERVER;
const std::string kUUID = "5b1c7e6e-2f61-4f0a-9d1f-3f2a6b8e9c10";

std::string BulkBody() {
  std::string b(512 << 10, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x);
  }
  return b;
}

struct Settings {
  std::string seed, header;
  bool congestion = false;
  bool tls = false;  // TLS over the mKCP stream
};

class VmessMkcpPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origins_ = new Origins;
    origins_->dir.Write("bulk.bin", BulkBody());
  }
  static void TearDownTestSuite() {
    delete origins_;
    origins_ = nullptr;
  }

  // The server on a fresh UDP port, the relay in front of it and the
  // engine dialing the relay.
  void Start(const Settings& s, const Impairment& imp, uint64_t seed = 1) {
    engine_.reset();
    relay_.reset();
    server_.reset();
    const uint16_t port = vt::FreePort();
    server_ = std::make_unique<vt::Process>(std::vector<std::string>{
        kServer, std::to_string(port), origins_->Cert(), origins_->Key(), kUUID, "0", s.tls ? "tls" : "plain", "mkcp",
        s.seed.empty() ? "-" : s.seed, s.header.empty() ? "-" : s.header, s.congestion ? "1" : "0"});
    if (!vt::WaitForPort(port, 10s)) throw std::runtime_error("vmess server did not start: " + server_->Errors());
    relay_ = std::make_unique<UdpImpairRelay>(ip::udp::endpoint(ip::make_address("127.0.0.1"), port), imp, imp, seed);
    // Every proxied connection is a conversation from a socket of its own.
    relay_->PerClient();
    std::string opts = "congestion: " + std::string(s.congestion ? "true" : "false");
    if (!s.seed.empty()) opts += ", seed: " + s.seed;
    if (!s.header.empty()) opts += ", header: " + s.header;
    std::string tls;
    if (s.tls) tls = "tls: true, servername: " + kSNI + ", skip-cert-verify: true, ";
    const uint16_t mixed = vt::FreePort();
    tcp_ = vt::FreePort();
    probe_ = vt::FreePort();
    const std::string cfg = "log-level: warning\nmixed-port: " + std::to_string(mixed) +
                            "\nproxies:\n  - {name: vm, type: vmess, server: 127.0.0.1, port: " +
                            std::to_string(relay_->Addr().port()) + ", " + tls + "uuid: " + kUUID +
                            ", alterId: 0, cipher: auto, network: mkcp, mkcp-opts: {" + opts + "}}\ntunnels:\n" +
                            "  - tcp,127.0.0.1:" + std::to_string(tcp_) + ",127.0.0.1:" + std::to_string(target_) +
                            ",vm\n  - tcp,127.0.0.1:" + std::to_string(probe_) + ",127.0.0.1:" +
                            std::to_string(origins_->http) + ",vm\nrules:\n  - MATCH,vm\n";
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml", cfg);
    cfg_ = cfg;
    engine_ = std::make_unique<vt::Process>(
        std::vector<std::string>{kEngine, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    // Readiness is probed on the origin's tunnel: a probe of tcp_ would
    // open a conversation to the target (an iperf3 server takes it for a
    // client, and the one behind it is refused).
    if (!vt::WaitForPort(probe_, 20s)) throw std::runtime_error("engine did not start: " + engine_->Errors());
    // The first connections may come before the proxy is ready.
    if (CurlUntil(probe_) != kBody) throw std::runtime_error("nothing passes the engine: " + Diagnostics());
  }

  // The bulk body through the tunnel, as it arrived.
  std::string Bulk() {
    const std::string out = home_->File("got.bin");
    auto r = vt::Run({"curl", "-sS", "--max-time", "120", "-o", out,
                      "http://127.0.0.1:" + std::to_string(tcp_) + "/bulk.bin"},
                     150s);
    curl_ = r.out + r.err;
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string Diagnostics() const {
    return "config: " + cfg_ + "\ncurl: " + curl_ + "\nengine: " + engine_->Output() + engine_->Errors() + "\nserver: " + server_->Errors() +
           "\nrelay up: " + std::to_string(relay_->Up().received) + " lost " + std::to_string(relay_->Up().lost) +
           ", down: " + std::to_string(relay_->Down().received) + " lost " + std::to_string(relay_->Down().lost);
  }

  static Origins* origins_;
  uint16_t target_ = 0;
  std::unique_ptr<vt::Process> server_, engine_;
  std::unique_ptr<UdpImpairRelay> relay_;
  std::unique_ptr<vt::TempDir> home_;
  uint16_t tcp_ = 0, probe_ = 0;
  std::string curl_, cfg_;
};
Origins* VmessMkcpPeer::origins_ = nullptr;

TEST_F(VmessMkcpPeer, EveryHeaderWithAndWithoutSeed) {
  target_ = origins_->http;
  const std::string bulk = BulkBody();
  const Settings cases[] = {
      {"", "", false},           {"a seed", "srtp", true},      {"", "utp", false},
      {"kcp", "wechat-video", true}, {"", "dtls", true}, {"s", "wireguard", false},
      {"", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed + "/" + c.header + (c.congestion ? "/congestion" : "") + (c.tls ? "/tls" : ""));
    Start(c, Impairment{});
    EXPECT_EQ(Curl(tcp_), kBody) << Diagnostics();
    EXPECT_TRUE(Bulk() == bulk) << Diagnostics();
    EXPECT_NE(server_->Errors().find("mkcp conversation"), std::string::npos) << Diagnostics();
  }
}

// Loss, delay with jitter, reordering and duplication both ways: every
// byte arrives once and in order.
TEST_F(VmessMkcpPeer, ImpairedPaths) {
  target_ = origins_->http;
  const std::string bulk = BulkBody();
  struct Case {
    double loss;
    Settings settings;
  } cases[] = {
      {0.05, {"", "dtls", false}},
      {0.20, {"seeded", "", true}},
      {0.20, {"", "srtp", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loss);
    Impairment imp;
    imp.loss = c.loss;
    imp.delay = std::chrono::microseconds(2000);
    imp.jitter = std::chrono::microseconds(2000);
    imp.reorder = 0.1;
    imp.reorderBy = std::chrono::microseconds(5000);
    imp.duplicate = 0.05;
    Start(c.settings, imp, uint64_t(c.loss * 1000) + 3);
    EXPECT_TRUE(Bulk() == bulk) << Diagnostics();
    EXPECT_GT(relay_->Up().lost + relay_->Down().lost, 0u);
  }
}

// iperf3's control and data connections through the tunnel at 0, 5 and
// 20 % loss (with reordering and duplication), congestion on.
TEST_F(VmessMkcpPeer, Iperf3) {
  Need("iperf3", "iperf3");
  for (double loss : {0.0, 0.05, 0.20}) {
    SCOPED_TRACE(loss);
    target_ = vt::FreePort();
    vt::Process iperf({"iperf3", "-s", "-p", std::to_string(target_), "-B", "127.0.0.1"});
    ASSERT_TRUE(vt::WaitForPort(target_, 10s));
    Impairment imp;
    imp.loss = loss;
    imp.reorder = 0.05;
    imp.reorderBy = std::chrono::microseconds(3000);
    imp.duplicate = 0.02;
    Start({"", "wechat-video", true}, imp, 9);
    auto r = vt::Run({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(tcp_), "-t", "2", "-l", "64K", "-b", "4M"}, 120s);
    EXPECT_EQ(r.status, 0) << r.out << r.err << Diagnostics() << "\niperf3 server: " << iperf.Output() << iperf.Errors();
    EXPECT_NE(r.out.find("receiver"), std::string::npos) << r.out;
    if (loss > 0) { EXPECT_GT(relay_->Up().lost + relay_->Down().lost, 0u); }
  }
}

}  // namespace
}  // namespace mkcppeer
