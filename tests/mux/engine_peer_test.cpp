// Multiplexed proxies in the real engine: a direct proxy with smux whose
// multiplex destination the hosts section points at the test-only server,
// reached by curl through the mixed port, iperf3 and socat through tunnel
// ports, kdig through a UDP tunnel to dnsmasq, and a python client holding
// many streams at once.
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <regex>
#include <thread>
#include <string>

namespace {

namespace vt = veltrane::testing;
using namespace std::chrono_literals;

const std::string kEngine = VELTRANE_ENGINE_BINARY;
const std::string kBody = "hello through the mux\n";

void Need(const std::string& program, const std::string& package) {
  if (!vt::HaveProgram(program)) throw std::runtime_error(program + " is missing: install the Debian package " + package);
}

std::unique_ptr<vt::Process> StartPeer(std::vector<std::string> argv, uint16_t port) {
  auto p = std::make_unique<vt::Process>(std::move(argv));
  if (!vt::WaitForPort(port, 20s)) throw std::runtime_error("peer did not start: " + p->Errors());
  return p;
}

int Connect(uint16_t port) { return vt::ConnectLoopback(port, std::chrono::seconds(20)); }

std::string ReadToEnd(int fd) {
  std::string out;
  char b[4096];
  for (;;) {
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    out.append(b, static_cast<size_t>(n));
  }
  return out;
}

struct Stats {
  int sessions = -1, streams = -1, peak = -1;
};

Stats ParseStats(const std::string& line) {
  Stats s;
  std::smatch m;
  if (std::regex_search(line, m, std::regex(R"(sessions=(\d+) streams=(\d+) peak=(\d+))"))) {
    s = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
  }
  return s;
}

// The peers every case shares, and the test-only server on its own
// loopback address (port 444 is the multiplex destination's).
class MuxEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Need("curl", "curl");
    Need("iperf3", "iperf3");
    Need("kdig", "knot-dnsutils");
    Need("dnsmasq", "dnsmasq-base");
    Need("socat", "socat");
    dir_ = new vt::TempDir;
    dir_->Write("hello.txt", kBody);
    origin_ = vt::FreePort();
    peers_.push_back(StartPeer({"python3", "-m", "http.server", std::to_string(origin_), "--bind", "127.0.0.1",
                                "--directory", dir_->Path()},
                               origin_));
    iperf_ = vt::FreePort();
    peers_.push_back(StartPeer({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_)}, iperf_));
    // Answers with the byte count only once its input has ended.
    socat_ = vt::FreePort();
    peers_.push_back(StartPeer({"socat", "TCP-LISTEN:" + std::to_string(socat_) + ",bind=127.0.0.1,reuseaddr,fork",
                                "SYSTEM:wc -c"},
                               socat_));
    dns_ = vt::FreePort();
    peers_.push_back(StartPeer({"dnsmasq", "--no-daemon", "--port=" + std::to_string(dns_), "--listen-address=127.0.0.1",
                                "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file=", "--log-facility=-",
                                "--address=/mux.test/192.0.2.44"},
                               dns_));
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 20 && !server_; ++attempt) {
      muxIP_ = "127." + std::to_string(rng() % 200 + 20) + "." + std::to_string(rng() % 250 + 1) + "." +
               std::to_string(rng() % 250 + 2);
      stats_ = vt::FreePort();
      idle_ = vt::FreePort();
      auto p = std::make_unique<vt::Process>(
          std::vector<std::string>{MUX_TEST_SERVER, muxIP_, "444", std::to_string(stats_), std::to_string(idle_)});
      if (vt::WaitForPort(stats_, 10s) && vt::WaitForPort(idle_, 10s)) server_ = p.release();
    }
    if (!server_) throw std::runtime_error("the mux test server did not start");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    peers_.clear();
    delete dir_;
  }

  Stats ServerStats() {
    int fd = Connect(stats_);
    if (fd < 0) return {};
    std::string line = ReadToEnd(fd);
    ::close(fd);
    return ParseStats(line);
  }

  // Returns once the server relays no stream: everything before has been
  // closed on its side too. Empty when so; else why not.
  std::string WaitIdle() {
    int fd = Connect(idle_);
    if (fd < 0) return "the idle port does not answer";
    timeval tv{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line = ReadToEnd(fd);
    ::close(fd);
    return line == "idle\n" ? "" : "streams still open on the server: " + ServerLine();
  }

  std::string ServerLine() {
    int fd = Connect(stats_);
    if (fd < 0) return "no stats";
    std::string line = ReadToEnd(fd);
    ::close(fd);
    return line;
  }

  // The engine with one multiplexed direct proxy; smux holds the record's
  // keys inside {}.
  std::unique_ptr<vt::Process> StartEngine(const std::string& smux) {
    mixed_ = vt::FreePort();
    tcpTunnel_ = vt::FreePort();
    socatTunnel_ = vt::FreePort();
    udpTunnel_ = vt::FreePort();
    std::string cfg = "mixed-port: " + std::to_string(mixed_) +
                      "\nhosts:\n  mux.veltrane.arpa: " + muxIP_ +
                      "\nproxies:\n  - {name: m, type: direct, smux: {enabled: true" + (smux.empty() ? "" : ", " + smux) + "}}\n" +
                      "tunnels:\n"
                      "  - tcp,127.0.0.1:" + std::to_string(tcpTunnel_) + ",127.0.0.1:" + std::to_string(iperf_) + ",m\n" +
                      "  - tcp,127.0.0.1:" + std::to_string(socatTunnel_) + ",127.0.0.1:" + std::to_string(socat_) + ",m\n" +
                      "  - udp,127.0.0.1:" + std::to_string(udpTunnel_) + ",127.0.0.1:" + std::to_string(dns_) + ",m\n" +
                      "rules:\n  - MATCH,m\n";
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml", cfg);
    auto p = std::make_unique<vt::Process>(
        std::vector<std::string>{kEngine, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    if (!vt::WaitForPort(mixed_, 20s) || !vt::WaitForPort(tcpTunnel_, 20s)) {
      throw std::runtime_error("engine did not start: " + p->Output() + p->Errors());
    }
    // The ports listen while the configuration is still being applied, and
    // the tunnel drops (the kernel resets) what they accept until the apply
    // ends: the first request is tried until it goes through.
    for (int i = 0; i < 50 && Curl() != kBody; ++i) std::this_thread::sleep_for(100ms);
    return p;
  }

  std::string Curl() {
    auto r = vt::Run({"curl", "-sS", "--max-time", "20", "-x", "socks5h://127.0.0.1:" + std::to_string(mixed_),
                      "http://127.0.0.1:" + std::to_string(origin_) + "/hello.txt"});
    return r.out + r.err;
  }

  // Empty when the test ran; else what iperf3 printed.
  // A count of bytes, not a time: at its end iperf3's receiver stops
  // reading the data connections and waits for the results on the control
  // one. smux version 1 has a window for the whole session only, so what is
  // still in flight must fit in it, or the results wait behind unread data
  // (a property of that protocol, not of this implementation).
  std::string Iperf(bool reverse) {
    std::vector<std::string> argv{"iperf3", "-c", "127.0.0.1", "-p", std::to_string(tcpTunnel_), "-n", "2M", "-P", "2"};
    if (reverse) argv.push_back("-R");
    // The server takes one test at a time: it is free once the streams of
    // the last one (its control connection last) have ended on the server
    // side, which a busy answer would otherwise race.
    if (std::string why = WaitIdle(); !why.empty()) return why;
    auto r = vt::Run(argv, 60s);
    if (r.status == 0) return "";
    return "iperf3 exited " + std::to_string(r.status) + ": " + r.out + r.err;
  }

  std::string Kdig() {
    auto r = vt::Run({"kdig", "@127.0.0.1", "-p", std::to_string(udpTunnel_), "+notcp", "+short", "+time=5",
                      "+retry=2", "mux.test", "A"});
    return r.out;
  }

  // Half-closes after its input; socat's `wc -c` answers only after that.
  std::string HalfClose(size_t bytes) {
    int fd = Connect(socatTunnel_);
    if (fd < 0) return "connect failed";
    std::string data(bytes, 'x');
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string out = ReadToEnd(fd);
    ::close(fd);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // Sends part of its input and is killed: the connection ends in a reset.
  void KillMidTransfer() {
    int fd = Connect(socatTunnel_);
    if (fd < 0) return;
    std::string data(200000, 'k');
    ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }

  static vt::TempDir* dir_;
  static std::vector<std::unique_ptr<vt::Process>> peers_;
  static vt::Process* server_;
  static std::string muxIP_;
  static uint16_t origin_, iperf_, socat_, dns_, stats_, idle_;
  std::unique_ptr<vt::TempDir> home_;
  uint16_t mixed_ = 0, tcpTunnel_ = 0, socatTunnel_ = 0, udpTunnel_ = 0;
};

vt::TempDir* MuxEngine::dir_ = nullptr;
std::vector<std::unique_ptr<vt::Process>> MuxEngine::peers_;
vt::Process* MuxEngine::server_ = nullptr;
std::string MuxEngine::muxIP_;
uint16_t MuxEngine::origin_ = 0, MuxEngine::iperf_ = 0, MuxEngine::socat_ = 0, MuxEngine::dns_ = 0,
         MuxEngine::stats_ = 0, MuxEngine::idle_ = 0;

class MuxEngineKinds : public MuxEngine, public ::testing::WithParamInterface<const char*> {};

TEST_P(MuxEngineKinds, CurlIperfSocatAndKdig) {
  Stats before = ServerStats();
  auto engine = StartEngine(GetParam());
  EXPECT_EQ(Curl(), kBody) << engine->Output() << server_->Errors();
  EXPECT_EQ(Iperf(false), "") << engine->Output();
  EXPECT_EQ(Iperf(true), "") << engine->Output();
  EXPECT_EQ(HalfClose(300000), "300000");
  // A client killed while another transfers: the other's answer is whole,
  // and the session stays in use (no new one is dialled).
  Stats mid = ServerStats();
  std::thread killer([this] { KillMidTransfer(); });
  EXPECT_EQ(HalfClose(300000), "300000");
  killer.join();
  EXPECT_EQ(HalfClose(1000), "1000");
  EXPECT_EQ(ServerStats().sessions, mid.sessions);
  EXPECT_EQ(Kdig(), "192.0.2.44\n");
  Stats after = ServerStats();
  // Everything went through the server, on few sessions.
  EXPECT_GE(after.streams - before.streams, 8) << engine->Output();
  EXPECT_GE(after.sessions - before.sessions, 1);
  EXPECT_LE(after.sessions - before.sessions, 3);
}

std::string KindName(const ::testing::TestParamInfo<const char*>& info) {
  static const char* const kNames[] = {"smux", "smux_padded", "yamux", "yamux_padded", "h2mux_default", "h2mux_padded"};
  return kNames[info.index];
}

// Nothing but enabled is h2mux.
INSTANTIATE_TEST_SUITE_P(Protocols, MuxEngineKinds,
                         ::testing::Values("protocol: smux", "protocol: smux, padding: true", "protocol: yamux",
                                           "protocol: yamux, padding: true", "", "protocol: h2mux, padding: true"),
                         KindName);

// Tests one right after another: each finds the server done with the one
// before, whose connections the client closed through the mux.
TEST_F(MuxEngine, IperfRunsBackToBackFindTheServerFree) {
  auto engine = StartEngine("protocol: smux, padding: true");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Iperf(i % 2 == 1), "") << "run " << i << "\n" << engine->Output();
  }
}

TEST_F(MuxEngine, OnlyTcpSendsDatagramsPastTheMux) {
  auto engine = StartEngine("protocol: yamux, only-tcp: true");
  EXPECT_EQ(Curl(), kBody);
  Stats before = ServerStats();
  EXPECT_EQ(Kdig(), "192.0.2.44\n");
  Stats after = ServerStats();
  EXPECT_EQ(after.streams, before.streams);
}

TEST_F(MuxEngine, ThousandStreamsStayWithinTheLimits) {
  Stats start = ServerStats();
  auto engine = StartEngine("protocol: smux, max-connections: 4, max-streams: 300");
  // The readiness probe's streams have ended; their sessions stay. A probe
  // tried again while the engine still applies its configuration may have
  // left a second one (seen under a full parallel load).
  Stats before = ServerStats();
  const int probeSessions = before.sessions - start.sessions;
  ASSERT_GE(probeSessions, 1);
  ASSERT_LE(probeSessions, 4);
  auto r = vt::Run({"python3", MUX_MANY_STREAMS_PY, std::to_string(mixed_), "1000", std::to_string(stats_)}, 120s);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find("ok 1000\n"), std::string::npos) << r.out << r.err;
  Stats held = ParseStats(r.out);
  EXPECT_EQ(held.streams - before.streams, 1000);
  // Placement fills each connection to the stream limit before opening
  // the next: 300, 300, 300, 100 on four connections, the probe's among
  // them.
  EXPECT_EQ(held.sessions - before.sessions, 4 - probeSessions);
  EXPECT_LE(held.peak, 300);
}

}  // namespace
