// The engine's "vless" outbound over XHTTP end to end: curl and iperf3
// through TCP tunnels of the engine, to our XHTTP server over TLS (a VLESS
// server behind it relays to the origins), in every mode over HTTP/2 and
// HTTP/1.1.
#include "core/common/base64/base64.h"
#include "core/common/crypto/x25519.h"
#include "tests/support/iperf.h"
#include "tests/xhttp/support.h"

#include <gtest/gtest.h>

#include <thread>

namespace xhttptest {
namespace {

using namespace std::chrono_literals;

const char* kEngine = VELTRANE_ENGINE_BINARY;
const std::string kUUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kBody = "hello through xhttp\n";

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Need("curl", "curl");
    Need("iperf3", "iperf3");
    pki_ = new Pki;
    origin_ = new vt::TempDir;
    origin_->Write("hello.txt", kBody);
    http_ = vt::FreePort();
    iperf_ = vt::FreePort();
    procs_ = new std::vector<std::unique_ptr<vt::Process>>;
    procs_->push_back(std::make_unique<vt::Process>(std::vector<std::string>{
        "python3", "-m", "http.server", std::to_string(http_), "--bind", "127.0.0.1", "--directory", origin_->Path()}));
    procs_->push_back(std::make_unique<vt::Process>(
        std::vector<std::string>{"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_)}));
    if (!vt::WaitForPort(http_, 10s) || !vt::WaitForPort(iperf_, 10s)) throw std::runtime_error("origins did not start");
    served_ = std::make_shared<std::atomic<int>>(0);
    Server::Options o;
    o.cfg.Path = "/xh";
    o.tls = pki_;
    o.handler = Vless(served_);
    o.threads = 2;
    server_ = new Server(o);
    // REALITY in front of the same handler; unproven clients go to the TLS
    // server above.
    auto priv = veltrane::crypto::x25519::GeneratePrivate();
    realityPub_ = veltrane::base64::Encode(veltrane::crypto::x25519::PublicFromPrivate(priv),
                                           veltrane::base64::Alphabet::kURL, veltrane::base64::Padding::kUnpadded);
    Server::Options r = o;
    r.tls = nullptr;
    r.realityKey = veltrane::base64::Encode(priv, veltrane::base64::Alphabet::kURL, veltrane::base64::Padding::kUnpadded);
    r.realityDest = "127.0.0.1:" + std::to_string(server_->Port());
    reality_ = new Server(r);
  }
  static void TearDownTestSuite() {
    delete reality_;
    delete server_;
    delete procs_;
    delete origin_;
    delete pki_;
  }

  // keys: the XHTTP keys; security: the TLS keys of the record.
  std::unique_ptr<vt::Process> StartEngine(const std::string& keys, std::string security = "",
                                           uint16_t port = 0) {
    if (security.empty()) security = "tls: true, servername: " + kHostName + ", skip-cert-verify: true";
    if (port == 0) port = server_->Port();
    const uint16_t mixed = vt::FreePort();
    tcp_ = vt::FreePort();
    perf_ = vt::FreePort();
    const std::string cfg =
        "log-level: warning\nmixed-port: " + std::to_string(mixed) + "\nproxies:\n  - {name: vl, type: vless, server: 127.0.0.1, port: " +
        std::to_string(port) + ", uuid: " + kUUID + ", " + security + ", network: xhttp, " + keys +
        "}\ntunnels:\n  - tcp,127.0.0.1:" + std::to_string(tcp_) +
        ",127.0.0.1:" + std::to_string(http_) + ",vl\n  - tcp,127.0.0.1:" + std::to_string(perf_) + ",127.0.0.1:" +
        std::to_string(iperf_) + ",vl\nrules:\n  - MATCH,vl\n";
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml", cfg);
    auto p = std::make_unique<vt::Process>(
        std::vector<std::string>{kEngine, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    if (!vt::WaitForPort(tcp_, 20s)) throw std::runtime_error("engine did not start: " + p->Output() + p->Errors());
    return p;
  }

  std::string Curl() {
    std::string got;
    for (int i = 0; i < 30; i++) {
      auto r = vt::Run({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(tcp_) + "/hello.txt"},
                       20s);
      got = r.out + r.err;
      if (got == kBody) break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }

  static Pki* pki_;
  static vt::TempDir* origin_;
  static std::vector<std::unique_ptr<vt::Process>>* procs_;
  static Server* server_;
  static Server* reality_;
  static std::string realityPub_;
  static uint16_t http_, iperf_;
  static std::shared_ptr<std::atomic<int>> served_;
  std::unique_ptr<vt::TempDir> home_;
  uint16_t tcp_ = 0, perf_ = 0;
};
Pki* EngineTest::pki_ = nullptr;
vt::TempDir* EngineTest::origin_ = nullptr;
std::vector<std::unique_ptr<vt::Process>>* EngineTest::procs_ = nullptr;
Server* EngineTest::server_ = nullptr;
Server* EngineTest::reality_ = nullptr;
std::string EngineTest::realityPub_;
uint16_t EngineTest::http_ = 0, EngineTest::iperf_ = 0;
std::shared_ptr<std::atomic<int>> EngineTest::served_;

TEST_F(EngineTest, CurlAndIperfThroughEveryMode) {
  struct Case {
    std::string keys;
  } cases[] = {
      {"xhttp-opts: {path: /xh, mode: packet-up}"},
      {"xhttp-opts: {path: /xh, mode: stream-up}"},
      {"xhttp-opts: {path: /xh, mode: stream-one}"},
      {"alpn: [http/1.1], xhttp-opts: {path: /xh}"},
      {"xhttp-opts: {path: /xh, mode: stream-up, reuse-settings: {max-concurrency: \"4\"}, download-settings: "
       "{alpn: [http/1.1]}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const int before = served_->load();
    auto engine = StartEngine(c.keys);
    EXPECT_EQ(Curl(), kBody) << engine->Errors();
    EXPECT_GT(served_->load(), before);
    // The last case's test may still be ending (its connections close once
    // the server sees the streams go).
    const vt::RunResult perf =
        vt::Iperf3({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(perf_), "-t", "1", "-l", "64K"}, 60s, 100);
    EXPECT_EQ(perf.status, 0) << perf.out << perf.err << engine->Errors();
    EXPECT_NE(perf.out.find("receiver"), std::string::npos) << perf.out;
  }
}

// REALITY: "auto" is stream-one, with download settings stream-up (the
// download inherits REALITY too).
TEST_F(EngineTest, AutoUnderReality) {
  const std::string security = "tls: true, servername: " + kRealityName +
                               ", client-fingerprint: chrome, reality-opts: {public-key: " + realityPub_ +
                               ", short-id: a1b2}";
  for (std::string keys : {"xhttp-opts: {path: /xh}", "xhttp-opts: {path: /xh, download-settings: {path: /xh}}"}) {
    SCOPED_TRACE(keys);
    const int before = served_->load();
    auto engine = StartEngine(keys, security, reality_->Port());
    EXPECT_EQ(Curl(), kBody) << engine->Errors();
    EXPECT_GT(served_->load(), before);
  }
}

}  // namespace
}  // namespace xhttptest
