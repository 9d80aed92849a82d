// The engine's sudoku proxy in the ws tunnel mode against the test-side
// server, directly and with nginx-light in front as an HTTP/1.1 middle box
// that forwards the upgrade: curl through the mixed port to an nginx page,
// iperf3 through a TCP tunnel port; a middle box that drops the upgrade
// makes the dial fail at once.
#include "core/testing/process.h"
#include "core/transport/sudoku/crypto/keys.h"
#include "tests/support/engine_peer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;

const std::string kBody = "hello through the ws tunnel\n";

class SudokuTunnelEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"curl", "iperf3"}) {
      if (!vt::HaveProgram(p)) GTEST_SKIP() << p << " is needed";
    }
    dir_ = std::make_unique<vt::TempDir>();
    std::filesystem::create_directories(dir_->File("www"));
    std::filesystem::create_directories(dir_->File("t"));
    dir_->Write("www/hello.txt", kBody);
    origin_ = vt::FreePort();
    server_ = vt::FreePort();
    front_ = vt::FreePort();
    plainFront_ = vt::FreePort();
    iperf_ = vt::FreePort();
    // One nginx: the origin, a front that forwards the upgrade and one
    // that does not.
    dir_->Write("nginx.conf",
                fmt::format("daemon off; master_process off; pid {0}/nginx.pid; error_log stderr;\n"
                            "events {{}}\n"
                            "http {{ access_log off; client_body_temp_path {0}/t; proxy_temp_path {0}/t;\n"
                            "  fastcgi_temp_path {0}/t; uwsgi_temp_path {0}/t; scgi_temp_path {0}/t;\n"
                            "  server {{ listen 127.0.0.1:{1}; root {0}/www; }}\n"
                            "  server {{ listen 127.0.0.1:{2}; location / {{ proxy_pass http://127.0.0.1:{3};\n"
                            "    proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;\n"
                            "    proxy_set_header Connection \"upgrade\"; proxy_read_timeout 60s; }} }}\n"
                            "  server {{ listen 127.0.0.1:{4}; location / {{ proxy_pass http://127.0.0.1:{3}; }} }}\n"
                            "}}\n",
                            dir_->Path(), origin_, front_, server_, plainFront_));
    nginx_ = std::make_unique<vt::Process>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_->Path(), "-c", dir_->File("nginx.conf"), "-e", "stderr"});
    ASSERT_TRUE(vt::WaitForPort(origin_, 10s)) << nginx_->Errors();
    iperfProc_ = std::make_unique<vt::Process>(
        std::vector<std::string>{"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_)});
    ASSERT_TRUE(vt::WaitForPort(iperf_, 10s));
    auto kp = veltrane::sudoku::GenKeyPair();
    ASSERT_TRUE(kp);
    priv_ = kp->Private;
    sudoku_ = std::make_unique<vt::Process>(std::vector<std::string>{
        SUDOKU_TEST_SERVER, std::to_string(server_), kp->Public, "prefer_entropy", "1", "chacha20-poly1305", "1", "ws",
        "-"});
    ASSERT_EQ(vt::enginepeer::FirstLine(*sudoku_), std::to_string(server_)) << sudoku_->Errors();
  }

  void StartEngine(uint16_t port) {
    mixed_ = vt::FreePort();
    tcpTunnel_ = vt::FreePort();
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml",
                 fmt::format("log-level: warning\nmixed-port: {}\nproxies:\n"
                             "  - {{name: sd, type: sudoku, server: 127.0.0.1, port: {}, key: {}, http-mask-mode: ws}}\n"
                             "tunnels:\n  - tcp,127.0.0.1:{},127.0.0.1:{},sd\n"
                             "rules:\n  - MATCH,sd\n",
                             mixed_, port, priv_, tcpTunnel_, iperf_));
    engine_ = std::make_unique<vt::Process>(
        std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    ASSERT_TRUE(vt::WaitForPort(mixed_, 20s)) << engine_->Output() << engine_->Errors();
  }

  std::string Curl() { return vt::enginepeer::Curl(mixed_, "http://127.0.0.1:" + std::to_string(origin_) + "/hello.txt"); }
  std::string CurlUntil() {
    std::string got;
    for (int i = 0; i < 30 && (got = Curl()) != kBody; i++) std::this_thread::sleep_for(100ms);
    return got;
  }
  // Bytes received through the TCP tunnel port, as iperf3's client reports.
  std::string Iperf(bool reverse) {
    std::vector<std::string> argv{"iperf3", "-c", "127.0.0.1", "-p", std::to_string(tcpTunnel_), "-n", "1M", "-J"};
    if (reverse) argv.push_back("-R");
    auto r = vt::Run(argv, 60s);
    auto at = r.out.find("\"sum_received\"");
    if (at == std::string::npos) return r.out + r.err;
    auto bytes = r.out.find("\"bytes\":", at);
    std::string v = r.out.substr(bytes + 8, r.out.find(',', bytes) - bytes - 8);
    v.erase(0, v.find_first_not_of(" \t"));
    return v;
  }

  std::unique_ptr<vt::TempDir> dir_, home_;
  std::unique_ptr<vt::Process> nginx_, iperfProc_, sudoku_, engine_;
  uint16_t origin_ = 0, server_ = 0, front_ = 0, plainFront_ = 0, iperf_ = 0, mixed_ = 0, tcpTunnel_ = 0;
  std::string priv_;
};

TEST_F(SudokuTunnelEngine, DirectAndThroughNginx) {
  for (uint16_t port : {server_, front_}) {
    SCOPED_TRACE(port == server_ ? "direct" : "through nginx");
    StartEngine(port);
    EXPECT_EQ(CurlUntil(), kBody) << engine_->Errors() << sudoku_->Output();
    // Downloads: an upload's count races iperf3's control connection,
    // which takes another path through the proxy.
    EXPECT_EQ(Iperf(true), "1048576");
    engine_.reset();
  }
}

TEST_F(SudokuTunnelEngine, UpgradeNotForwardedFailsTheDial) {
  StartEngine(plainFront_);
  auto start = std::chrono::steady_clock::now();
  auto r = vt::Run({"curl", "-s", "-m", "20", "-x", "http://127.0.0.1:" + std::to_string(mixed_),
                    "http://127.0.0.1:" + std::to_string(origin_) + "/hello.txt"},
                   30s);
  EXPECT_NE(r.out, kBody);
  // The refusal comes back at once; no wait for a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

}  // namespace
