// The engine with `type: tuic` through the test-side server (versions 5 and
// 4 on one port): curl to a python3 http.server, kdig to dnsmasq (an answer
// larger than the relay size, so version 5 fragments it) and iperf3 over
// TCP and UDP (3000-byte datagrams) through the engine's tunnels; native
// and quic relay modes, fast open, 0-RTT, UDP over a stream, and the same
// through the impairment relay at 1 % loss; a server that went away under a
// quiet pooled connection, restarted on its port or not.
#include "core/testing/process.h"
#include "tests/support/engine_peer.h"
#include "tests/support/iperf.h"
#include "tests/support/udp_impair.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
namespace ep = veltrane::testing::enginepeer;

const std::string kBody = "hello through tuic\n";
const char* kUUID = "3b1f5a0e-7c2d-4e61-9a8b-0c1d2e3f4a5b";

class TuicEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* p : {"curl", "kdig", "dnsmasq", "iperf3"})
      if (!vt::HaveProgram(p)) throw std::runtime_error(std::string(p) + " is needed");
    dir_ = new vt::TempDir;
    dir_->Write("hello.txt", kBody);
    http_ = vt::FreePort();
    procs_.push_back(new vt::Process({"python3", "-m", "http.server", std::to_string(http_), "--bind", "127.0.0.1",
                                      "--directory", dir_->Path()}));
    dns_ = vt::FreePort();
    procs_.push_back(new vt::Process({"dnsmasq", "--no-daemon", "--port=" + std::to_string(dns_),
                                      "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                      "--address=/a.tuic.test/10.1.2.3", "--edns-packet-max=4096",
                                      ep::BigTXT("big.tuic.test", 8)}));
    iperf_ = vt::FreePort();
    procs_.push_back(new vt::Process({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_)}));
    for (uint16_t p : {http_, dns_, iperf_})
      if (!vt::WaitForPort(p, 10s)) throw std::runtime_error("an origin did not start");
    port_ = vt::FreePort();
    server_ = new vt::Process({TUIC_TEST_SERVER, std::to_string(port_), kUUID, "pw", "tok"});
    if (ep::FirstLine(*server_) != std::to_string(port_)) throw std::runtime_error("tuic_test_server did not start");
  }
  static void TearDownTestSuite() {
    delete server_;
    for (auto* p : procs_) delete p;
    procs_.clear();
    delete dir_;
  }

  // The engine with one tuic record towards port (the server, or a relay in
  // front of it).
  void StartEngine(const std::string& extra, uint16_t port = 0) {
    mixed_ = vt::FreePort();
    dnsTunnel_ = vt::FreePort();
    iperfTunnel_ = vt::FreePort();
    const std::string to = ",127.0.0.1:";
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml",
                 "log-level: warning\nmixed-port: " + std::to_string(mixed_) +
                     "\nproxies:\n  - {name: tu, type: tuic, server: 127.0.0.1, port: " +
                     std::to_string(port ? port : port_) + ", skip-cert-verify: true" + extra +
                     "}\ntunnels:\n  - udp,127.0.0.1:" + std::to_string(dnsTunnel_) + to + std::to_string(dns_) +
                     ",tu\n  - tcp,127.0.0.1:" + std::to_string(iperfTunnel_) + to + std::to_string(iperf_) +
                     ",tu\n  - udp,127.0.0.1:" + std::to_string(iperfTunnel_) + to + std::to_string(iperf_) +
                     ",tu\nrules:\n  - MATCH,tu\n");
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
  std::string Logs() { return engine_->Output() + engine_->Errors() + server_->Errors(); }

  // iperf3 for a second through the tunnel. Returns the JSON report.
  std::string Iperf(std::vector<std::string> extra) {
    std::vector<std::string> argv{"iperf3", "-c", "127.0.0.1", "-p", std::to_string(iperfTunnel_), "-t", "1", "-J"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const vt::RunResult r = vt::Iperf3(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err << Logs();
    return r.out;
  }
  // The UDP run's share of lost datagrams at the receiver, in percent.
  // A report without the figure counts as all lost, and is shown.
  double LostPercent(const std::string& json) {
    std::smatch m;
    static const std::regex re("\"sum\":\\s*\\{[^}]*\"lost_percent\":\\s*([0-9.eE+-]+)");
    if (!std::regex_search(json, m, re)) {
      ADD_FAILURE() << "no lost_percent in iperf3's report: " << json << Logs();
      return 100;
    }
    return std::stod(m[1]);
  }

  // bigUdp: datagrams above the relay size can go (not in version 4's
  // native mode, which never fragments). tcpRuns: iperf3 over TCP up and
  // down (2), down only (1) or not (0): the stream path is the same in
  // every relay mode, so not every case needs both.
  void Exchange(bool bigUdp, int tcpRuns) {
    ASSERT_EQ(CurlUntil(), kBody) << Logs();
    EXPECT_EQ(ep::Dig(dnsTunnel_, "a.tuic.test", "A"), "10.1.2.3\n") << Logs();
    if (tcpRuns > 1) Iperf({});
    if (tcpRuns > 0) Iperf({"-R"});
    if (bigUdp) {
      const std::string txt = ep::Dig(dnsTunnel_, "big.tuic.test", "TXT");
      for (char c : {'a', 'd', 'h'}) EXPECT_NE(txt.find(std::string(200, c)), std::string::npos) << txt << Logs();
      // 3000-byte datagrams are above every relay size: they go in fragments
      // (version 5) or on streams, and must arrive whole (a cut one would
      // not count: nearly all would be lost). Some may be dropped on a
      // loaded machine, as over any UDP path.
      EXPECT_LT(LostPercent(Iperf({"-u", "-b", "10M", "-l", "3000"})), 50);
    }
  }

  static inline vt::TempDir* dir_ = nullptr;
  static inline std::vector<vt::Process*> procs_;
  static inline vt::Process* server_ = nullptr;
  static inline uint16_t http_ = 0, dns_ = 0, iperf_ = 0, port_ = 0;
  uint16_t mixed_ = 0, dnsTunnel_ = 0, iperfTunnel_ = 0;
  std::unique_ptr<vt::Process> engine_;
  std::unique_ptr<vt::TempDir> home_;
};

const std::string kV5 = std::string(", uuid: ") + kUUID + ", password: pw";

TEST_F(TuicEngine, Version5Native) {
  StartEngine(kV5 + ", udp-relay-mode: native");
  Exchange(true, 2);
  EXPECT_NE(server_->Output().find(std::string("stream ") + kUUID), std::string::npos);
}

TEST_F(TuicEngine, Version5QuicRelayWithZeroRtt) {
  StartEngine(kV5 + ", udp-relay-mode: quic, reduce-rtt: true");
  Exchange(true, 0);
}

TEST_F(TuicEngine, Version4NativeAndQuicWithFastOpen) {
  for (const char* extra : {", udp-relay-mode: native", ", udp-relay-mode: quic, fast-open: true"}) {
    SCOPED_TRACE(extra);
    StartEngine(std::string(", token: tok") + extra);
    const bool quicMode = std::string(extra).find("quic") != std::string::npos;
    Exchange(quicMode, quicMode ? 0 : 1);
  }
}

TEST_F(TuicEngine, UdpOverStreamBothVersions) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    StartEngine(kV5 + ", udp-over-stream: true, udp-over-stream-version: " + std::to_string(version));
    ASSERT_EQ(CurlUntil(), kBody) << Logs();
    EXPECT_EQ(ep::Dig(dnsTunnel_, "a.tuic.test", "A"), "10.1.2.3\n") << Logs();
  }
}

// One datagram in a hundred lost each way: the streams recover and iperf3
// runs both ways. The relay serves one client socket, and the pool keeps
// UDP on a connection of its own, so UDP rides the TCP client's connection
// here (over a stream).
TEST_F(TuicEngine, OnePercentLossThroughTheRelay) {
  vt::Impairment lossy;
  lossy.loss = 0.01;
  vt::UdpImpairRelay relay(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), lossy,
                           lossy, 43);
  StartEngine(kV5 + ", udp-over-stream: true, udp-over-stream-version: 2", relay.Addr().port());
  ASSERT_EQ(CurlUntil(), kBody) << Logs();
  EXPECT_EQ(ep::Dig(dnsTunnel_, "a.tuic.test", "A"), "10.1.2.3\n") << Logs();
  Iperf({});
  Iperf({"-R"});
  // Datagrams wait behind lost stream data; those still on the way when
  // the run ends count as lost.
  EXPECT_LT(LostPercent(Iperf({"-u", "-b", "2M", "-l", "1200"})), 50);
  EXPECT_GT(relay.Up().lost + relay.Down().lost, 0u);
}

// gtlsclient (ngtcp2-client) with no request never authenticates: the
// server closes its connection with 0xfffffff2, which its qlog shows.
TEST_F(TuicEngine, AQuicClientThatNeverAuthenticatesIsTimedOut) {
  if (!vt::HaveProgram("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) missing";
  vt::TempDir dir;
  auto r = vt::Run({"gtlsclient", "--quiet", "-n", "0", "--timeout=10s", "--qlog-file=" + dir.File("q.qlog"),
                    "127.0.0.1", std::to_string(port_)},
                   30s);
  std::ifstream in(dir.File("q.qlog"));
  const std::string qlog((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(qlog.find(R"("frame_type":"connection_close","error_space":"application","error_code":4294967282)"),
            std::string::npos)
      << r.out << r.err;
}

// The server gone from under a quiet pooled connection: the engine's dial
// notices the silence in part of its time and dials anew in the rest, so
// the first request after a restart on the same port gets its answer, and
// with no server there it fails within the dial's time, the dial error
// naming the silence.
TEST_F(TuicEngine, AServerThatWentAwayIsNoticedWithinTheDial) {
  for (const auto& [extra, name] : {std::pair<std::string, std::string>{kV5, "TuicV5"}, {", token: tok", "TuicV4"}}) {
    for (bool restart : {true, false}) {
      SCOPED_TRACE(name + (restart ? " restarted" : " dead"));
      const uint16_t port = vt::FreePort();
      auto start = [&] {
        auto p = std::make_unique<vt::Process>(
            std::vector<std::string>{TUIC_TEST_SERVER, std::to_string(port), kUUID, "pw", "tok"});
        if (ep::FirstLine(*p) != std::to_string(port)) throw std::runtime_error("tuic_test_server did not start");
        return p;
      };
      auto own = start();
      StartEngine(extra, port);
      ASSERT_EQ(CurlUntil(), kBody) << Logs();
      // Past the path MTU probes of the first round trips: a probe sent
      // after the kill would reach the restarted server, whose stateless
      // reset would end the connection before any check.
      std::this_thread::sleep_for(500ms);
      own->Kill();
      own->Wait();
      if (restart) own = start();
      // Past the quiet after which a pooled connection is checked.
      std::this_thread::sleep_for(1500ms);
      const std::string silent =
          name + ": the QUIC server at 127.0.0.1:" + std::to_string(port) + " did not answer a PING within 1000 ms";
      if (restart) {
        EXPECT_EQ(Curl(), kBody) << Logs();
        EXPECT_NE(Logs().find(silent + "; dialing a new connection"), std::string::npos) << Logs();
      } else {
        EXPECT_NE(Curl(), kBody);
        EXPECT_NE(Logs().find("error: " + silent + "; a new connection failed: "), std::string::npos) << Logs();
      }
    }
  }
}

TEST_F(TuicEngine, AWrongPasswordGetsNothing) {
  StartEngine(std::string(", uuid: ") + kUUID + ", password: wrong");
  EXPECT_NE(Curl(), kBody);
}

}  // namespace
