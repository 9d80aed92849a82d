// The engine's sudoku proxy in the HTTP tunnel modes against the test-side
// server, directly and with nginx-light in front as a middle box: curl
// through the mixed port to an nginx page, iperf3 downloads and a counted
// upload through a TCP tunnel port. ws passes a front that forwards the
// upgrade and fails at once through one that does not; stream, poll and
// auto pass fronts with and without buffering; a front refusing stream
// requests fails stream at once and auto falls back to poll; ws and stream
// over TLS through an nginx TLS front with a test CA's certificate.
#include "core/common/keytext/sudoku.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/process.h"
#include "tests/sudoku/upload_sink.h"
#include "tests/support/engine_peer.h"
#include "tests/support/iperf.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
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
    // A TLS front: the engine trusts the test CA through SSL_CERT_FILE.
    auto ca = veltrane::tls::testcerts::MakeCA("sudoku tunnel test ca");
    auto leaf = veltrane::tls::testcerts::MakeLeaf("sudoku.test", {"sudoku.test"}, &ca);
    dir_->Write("ca.pem", ca.CertPEM);
    dir_->Write("cert.pem", leaf.CertPEM);
    dir_->Write("key.pem", leaf.KeyPEM);
    tlsFront_ = vt::FreePort();
    unbuffered_ = vt::FreePort();
    buffered_ = vt::FreePort();
    refusing_ = vt::FreePort();
    h2Front_ = vt::FreePort();
    h2Buffered_ = vt::FreePort();
    ignoring_ = vt::FreePort();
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
                            "  server {{ listen 127.0.0.1:{5}; location / {{ proxy_pass http://127.0.0.1:{3};\n"
                            "    proxy_http_version 1.1; proxy_set_header Connection \"\"; proxy_buffering off;\n"
                            "    proxy_request_buffering off; proxy_read_timeout 60s; }} }}\n"
                            "  server {{ listen 127.0.0.1:{6}; location / {{ proxy_pass http://127.0.0.1:{3};\n"
                            "    proxy_http_version 1.1; proxy_set_header Connection \"\"; proxy_read_timeout 60s; }} }}\n"
                            "  server {{ listen 127.0.0.1:{7}; location / {{\n"
                            "    if ($http_x_sudoku_tunnel = \"stream\") {{ return 403; }}\n"
                            "    proxy_pass http://127.0.0.1:{3}; proxy_http_version 1.1; proxy_set_header Connection \"\"; }} }}\n"
                            "  server {{ listen 127.0.0.1:{8} ssl; ssl_certificate {0}/cert.pem;\n"
                            "    ssl_certificate_key {0}/key.pem; location / {{ proxy_pass http://127.0.0.1:{3};\n"
                            "    proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;\n"
                            "    proxy_set_header Connection $http_connection; proxy_buffering off; proxy_read_timeout 60s; }} }}\n"
                            "  log_format proto '$server_port $server_protocol $request_method $uri $status';\n"
                            "  server {{ listen 127.0.0.1:{9} ssl http2; ssl_certificate {0}/cert.pem;\n"
                            "    ssl_certificate_key {0}/key.pem; access_log {0}/h2.log proto;\n"
                            "    location / {{ proxy_pass http://127.0.0.1:{3}; proxy_http_version 1.1;\n"
                            "    proxy_set_header Connection \"\"; proxy_buffering off; proxy_request_buffering off;\n"
                            "    proxy_read_timeout 60s; }} }}\n"
                            "  server {{ listen 127.0.0.1:{11}; location / {{ proxy_pass http://127.0.0.1:{3};\n"
                            "    proxy_http_version 1.1; proxy_set_header Connection \"\";\n"
                            "    proxy_ignore_headers X-Accel-Buffering; proxy_read_timeout 60s; }} }}\n"
                            "  server {{ listen 127.0.0.1:{10} ssl http2; ssl_certificate {0}/cert.pem;\n"
                            "    ssl_certificate_key {0}/key.pem; access_log {0}/h2.log proto;\n"
                            "    location / {{ proxy_pass http://127.0.0.1:{3}; proxy_http_version 1.1;\n"
                            "    proxy_set_header Connection \"\"; proxy_read_timeout 60s; }} }}\n"
                            "}}\n",
                            dir_->Path(), origin_, front_, server_, plainFront_, unbuffered_, buffered_, refusing_,
                            tlsFront_, h2Front_, h2Buffered_, ignoring_));
    nginx_ = std::make_unique<vt::Process>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_->Path(), "-c", dir_->File("nginx.conf"), "-e", "stderr"});
    ASSERT_TRUE(vt::WaitForPort(origin_, 10s)) << nginx_->Errors();
    iperfProc_ = std::make_unique<vt::Process>(
        std::vector<std::string>{"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_)});
    ASSERT_TRUE(vt::WaitForPort(iperf_, 10s));
    auto kp = veltrane::sudoku::GenKeyPair();
    ASSERT_TRUE(kp);
    priv_ = kp->Private;
    pub_ = kp->Public;
    sink_ = vt::FreePort();
    sinkProc_ = vt::sudokupeer::StartUploadSink(*dir_, sink_);
  }

  void StartServer(const std::string& mode) {
    sudoku_.reset();
    sudoku_ = std::make_unique<vt::Process>(std::vector<std::string>{
        SUDOKU_TEST_SERVER, std::to_string(server_), pub_, "prefer_entropy", "1", "chacha20-poly1305", "1", mode, "-"});
    ASSERT_EQ(vt::enginepeer::FirstLine(*sudoku_), std::to_string(server_)) << sudoku_->Errors();
  }

  void StartEngine(uint16_t port, const std::string& mode = "ws", const std::string& multiplex = "off",
                   const std::string& extra = "") {
    mixed_ = vt::FreePort();
    tcpTunnel_ = vt::FreePort();
    sinkTunnel_ = vt::FreePort();
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml",
                 fmt::format("log-level: info\nmixed-port: {}\nproxies:\n"
                             "  - {{name: sd, type: sudoku, server: 127.0.0.1, port: {}, key: {}, http-mask-mode: {},\n"
                             "     multiplex: {}{}}}\n"
                             "tunnels:\n  - tcp,127.0.0.1:{},127.0.0.1:{},sd\n  - tcp,127.0.0.1:{},127.0.0.1:{},sd\n"
                             "rules:\n  - MATCH,sd\n",
                             mixed_, port, priv_, mode, multiplex, extra, tcpTunnel_, iperf_, sinkTunnel_, sink_));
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
    auto r = vt::Iperf3(argv);
    auto at = r.out.find("\"sum_received\"");
    if (at == std::string::npos) return r.out + r.err;
    auto bytes = r.out.find("\"bytes\":", at);
    std::string v = r.out.substr(bytes + 8, r.out.find(',', bytes) - bytes - 8);
    v.erase(0, v.find_first_not_of(" \t"));
    return v;
  }

  std::string Upload(size_t n) {
    auto r = vt::sudokupeer::Upload(sinkTunnel_, n);
    return r;
  }

  std::unique_ptr<vt::TempDir> dir_, home_;
  std::unique_ptr<vt::Process> nginx_, iperfProc_, sinkProc_, sudoku_, engine_;
  uint16_t origin_ = 0, server_ = 0, front_ = 0, plainFront_ = 0, unbuffered_ = 0, buffered_ = 0, refusing_ = 0, tlsFront_ = 0, h2Front_ = 0, h2Buffered_ = 0, ignoring_ = 0,
           iperf_ = 0, sink_ = 0, mixed_ = 0, tcpTunnel_ = 0, sinkTunnel_ = 0;
  std::string priv_, pub_;
};

TEST_F(SudokuTunnelEngine, DirectAndThroughNginx) {
  StartServer("ws");
  for (uint16_t port : {server_, front_}) {
    SCOPED_TRACE(port == server_ ? "direct" : "through nginx");
    StartEngine(port);
    EXPECT_EQ(CurlUntil(), kBody) << engine_->Errors() << sudoku_->Output();
    EXPECT_EQ(Iperf(true), "1048576");
    EXPECT_EQ(Upload(1 << 20), "1048576");
    engine_.reset();
  }
}

// stream, poll and auto directly, through nginx without buffering and
// through nginx with its default buffering, each under one multiplex
// setting.
TEST_F(SudokuTunnelEngine, StreamPollAutoThroughNginx) {
  struct Case {
    std::string mode, multiplex;
  } cases[] = {{"stream", "off"}, {"poll", "auto"}, {"auto", "on"}};
  StartServer("auto");
  for (const auto& c : cases) {
    for (uint16_t port : {server_, unbuffered_, buffered_}) {
      SCOPED_TRACE(c.mode + " / " + c.multiplex + " / " +
                   (port == server_ ? "direct" : port == unbuffered_ ? "nginx unbuffered" : "nginx buffered"));
      StartEngine(port, c.mode, c.multiplex);
      EXPECT_EQ(CurlUntil(), kBody) << engine_->Errors() << sudoku_->Output();
      EXPECT_EQ(Iperf(true), "1048576");
      EXPECT_EQ(Upload(1 << 20), "1048576");
      engine_.reset();
    }
  }
}

// A front that buffers in spite of the server's X-Accel-Buffering: no.
// Bytes may wait for the end of their pull (10 s), but every exchange
// completes.
TEST_F(SudokuTunnelEngine, BufferingFrontIgnoringXAccel) {
  struct Case {
    std::string mode, multiplex;
  } cases[] = {{"stream", "off"}, {"poll", "auto"}, {"auto", "off"}};
  StartServer("auto");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " / " + c.multiplex);
    StartEngine(ignoring_, c.mode, c.multiplex);
    // A start-up moment may swallow the first tries (they fail at once).
    vt::RunResult r;
    for (int i = 0; i < 30; i++) {
      r = vt::Run({"curl", "-sS", "--max-time", "90", "-x", "socks5h://127.0.0.1:" + std::to_string(mixed_),
                   "http://127.0.0.1:" + std::to_string(origin_) + "/hello.txt"},
                  120s);
      if (r.out == kBody) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(r.out, kBody) << r.err << engine_->Errors();
    EXPECT_EQ(Upload(1 << 18), "262144");
    engine_.reset();
  }
}

// A front that refuses stream requests: stream fails at once with the
// status, auto falls back to poll, poll passes.
TEST_F(SudokuTunnelEngine, FrontRefusingStream) {
  StartServer("auto");
  StartEngine(refusing_, "stream");
  // Each try fails at once (a start-up moment may swallow the first).
  for (int i = 0; i < 3; i++) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(Curl(), kBody);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  }
  // The log reaches its file once the engine stops.
  engine_->Kill(SIGTERM);
  engine_->Wait(20s);
  EXPECT_NE((engine_->Output() + engine_->Errors()).find("stream authorize bad status: 403 Forbidden ("),
            std::string::npos)
      << engine_->Output() << engine_->Errors();
  engine_.reset();
  for (std::string mode : {"auto", "poll"}) {
    SCOPED_TRACE(mode);
    StartEngine(refusing_, mode);
    EXPECT_EQ(CurlUntil(), kBody) << engine_->Output();
    EXPECT_EQ(Upload(1 << 18), "262144");
    engine_.reset();
  }
}

// Over TLS: nginx terminates it with a certificate of the test CA, which
// the engine trusts as a system root; ws and stream pass, the server name
// being http-mask-host's.
TEST_F(SudokuTunnelEngine, OverTLS) {
  StartServer("auto");
  setenv("SSL_CERT_FILE", dir_->File("ca.pem").c_str(), 1);
  for (std::string mode : {"ws", "stream"}) {
    SCOPED_TRACE(mode);
    StartEngine(tlsFront_, mode, "off", ", http-mask-tls: true, http-mask-host: sudoku.test");
    EXPECT_EQ(CurlUntil(), kBody) << engine_->Output() << engine_->Errors();
    EXPECT_EQ(Upload(1 << 18), "262144");
    engine_.reset();
  }
  // A name the certificate does not carry fails the dial.
  StartEngine(tlsFront_, "stream", "off", ", http-mask-tls: true, http-mask-host: other.test");
  EXPECT_NE(Curl(), kBody);
  engine_.reset();
  unsetenv("SSL_CERT_FILE");
}

// nginx speaking HTTP/2 to the client (ALPN "h2" picked) and HTTP/1.1 to
// the server, with buffering off and at its defaults: stream, poll and
// auto on one-off and shared clients carry curl and a counted upload, and
// nginx logs the tunnel's requests as HTTP/2.0.
TEST_F(SudokuTunnelEngine, OverHTTP2) {
  StartServer("auto");
  setenv("SSL_CERT_FILE", dir_->File("ca.pem").c_str(), 1);
  struct Case {
    uint16_t front;
    std::string mode, multiplex;
  };
  const Case cases[] = {
      {h2Front_, "stream", "off"}, {h2Front_, "poll", "auto"}, {h2Front_, "auto", "on"},
      {h2Buffered_, "stream", "auto"}, {h2Buffered_, "poll", "off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.front == h2Front_) + " " + c.mode + "/" + c.multiplex);
    // An iperf3 server of its own: a session the last engine left behind
    // when it stopped may still hold the previous one's test.
    iperf_ = vt::FreePort();
    iperfProc_ = std::make_unique<vt::Process>(
        std::vector<std::string>{"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_)});
    ASSERT_TRUE(vt::WaitForPort(iperf_, 10s));
    StartEngine(c.front, c.mode, c.multiplex, ", http-mask-tls: true, http-mask-host: sudoku.test");
    EXPECT_EQ(CurlUntil(), kBody) << engine_->Output() << engine_->Errors();
    EXPECT_EQ(Upload(1 << 18), "262144");
    EXPECT_EQ(Iperf(true), "1048576");
    engine_.reset();
  }
  unsetenv("SSL_CERT_FILE");
  std::ifstream log(dir_->File("h2.log"));
  std::string line;
  int h2 = 0, other = 0;
  std::set<std::string> ports;
  while (std::getline(log, line)) {
    if (line.find(" HTTP/2.0 ") != std::string::npos) {
      h2++;
      ports.insert(line.substr(0, line.find(' ')));
    } else {
      other++;
    }
  }
  EXPECT_GT(h2, 10);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(ports.size(), 2u);
}

// The engine's own sudoku listener in each tunnel mode, served by the
// engine's outbound (one-off tunnels carry the early handshake, which the
// listener answers): curl through it, a counted upload, and a plain
// request at the listener answered by its fallback.
TEST_F(SudokuTunnelEngine, EngineListenerInTunnelModes) {
  for (std::string mode : {"stream", "poll", "auto", "ws"}) {
    SCOPED_TRACE(mode);
    const uint16_t listener = vt::FreePort();
    mixed_ = vt::FreePort();
    sinkTunnel_ = vt::FreePort();
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml",
                 fmt::format("log-level: warning\nmixed-port: {0}\n"
                             "listeners:\n  - {{name: sin, type: sudoku, listen: 127.0.0.1, port: {1}, key: {2},"
                             " http-mask-mode: {3}, fallback: '127.0.0.1:{4}'}}\n"
                             "proxies:\n  - {{name: sd, type: sudoku, server: 127.0.0.1, port: {1}, key: {5},"
                             " http-mask-mode: {3}}}\n"
                             "tunnels:\n  - tcp,127.0.0.1:{6},127.0.0.1:{7},sd\n"
                             "rules:\n  - IN-PORT,{0},sd\n  - MATCH,DIRECT\n",
                             mixed_, listener, pub_, mode, origin_, priv_, sinkTunnel_, sink_));
    engine_ = std::make_unique<vt::Process>(
        std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    ASSERT_TRUE(vt::WaitForPort(listener, 20s)) << engine_->Output() << engine_->Errors();
    ASSERT_TRUE(vt::WaitForPort(mixed_, 20s)) << engine_->Output() << engine_->Errors();
    EXPECT_EQ(CurlUntil(), kBody) << engine_->Output() << engine_->Errors();
    EXPECT_EQ(Upload(1 << 18), "262144");
    auto direct = vt::Run(
        {"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(listener) + "/hello.txt"}, 20s);
    EXPECT_EQ(direct.out, kBody) << direct.err;
    engine_.reset();
  }
}

TEST_F(SudokuTunnelEngine, UpgradeNotForwardedFailsTheDial) {
  StartServer("ws");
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
