// The engine's "mieru" outbound against the test-side server, over TCP and
// over UDP: curl through the mixed port reaches a python3 http.server,
// kdig through a UDP tunnel reaches dnsmasq, iperf3 runs through a tunnel
// port and a SOCKS5 UDP client reaches a socat echo, for every
// multiplexing level, both handshake modes, a single port and a port
// range, and over UDP through a relay that loses datagrams; every stream
// and flow reaches the tunnel with the user; a wrong password reaches
// nothing; the engine's own "mieru" listener serves the outbound.
#include "core/testing/process.h"
#include "tests/support/engine_peer.h"
#include "tests/support/udp_impair.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
namespace ep = veltrane::testing::enginepeer;

const std::string kBody = "hello through mieru\n";

size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) n++;
  return n;
}

class MieruPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vt::HaveProgram("iperf3") || !vt::HaveProgram("socat")) throw std::runtime_error("iperf3 and socat are needed");
    echoPort_ = vt::FreePort();
    echo_ = new vt::Process({"socat", "UDP4-RECVFROM:" + std::to_string(echoPort_) + ",bind=127.0.0.1,fork", "PIPE"});
    origins_ = new ep::Origins(kBody, {"--address=/mieru.test/10.9.8.7"});
    iperfPort_ = vt::FreePort();
    iperf_ = new vt::Process({"iperf3", "-s", "-p", std::to_string(iperfPort_), "-B", "127.0.0.1", "--forceflush"});
    if (!vt::WaitForPort(iperfPort_, 10s)) throw std::runtime_error("iperf3 did not start");
    server_ = new vt::Process({MIERU_TEST_SERVER, "alice", "alice pw"});
    range_ = ep::FirstLine(*server_);
    begin_ = std::stoi(range_.substr(0, range_.find('-')));
  }
  static void TearDownTestSuite() {
    delete echo_;
    delete iperf_;
    delete server_;
    delete origins_;
  }

  void StartEngine(const std::string& proxy) {
    mixed_ = vt::FreePort();
    udp_ = vt::FreePort();
    tcp_ = vt::FreePort();
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml", "log-level: warning\nmixed-port: " + std::to_string(mixed_) +
                                    "\nproxies:\n  - {name: m, type: mieru, server: 127.0.0.1, transport: " + transport_ +
                                    ", udp: true, " + proxy + "}\n" +
                                    "tunnels:\n  - udp,127.0.0.1:" + std::to_string(udp_) + ",127.0.0.1:" +
                                    std::to_string(origins_->Dns()) + ",m\n  - tcp,127.0.0.1:" +
                                    std::to_string(tcp_) + ",127.0.0.1:" + std::to_string(iperfPort_) +
                                    ",m\nrules:\n  - MATCH,m\n");
    engine_ = std::make_unique<vt::Process>(
        std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    ASSERT_TRUE(vt::WaitForPort(mixed_, 20s)) << engine_->Output() << engine_->Errors();
  }

  std::string Curl() {
    auto r = vt::Run({"curl", "-sS", "--max-time", "10", "-x", "socks5://127.0.0.1:" + std::to_string(mixed_),
                      origins_->URL()},
                     20s);
    return r.out + r.err;
  }

  // The first request, tried again while the engine's route is not ready.
  std::string CurlUntil() {
    std::string got;
    for (int i = 0; i < 30 && (got = Curl()) != kBody; i++) std::this_thread::sleep_for(100ms);
    return got;
  }

  // An iperf3 run of 2 MB each way through the TCP tunnel port; a server
  // still busy with the run before is asked again. iperf3's server stops
  // reading its data connection at the end of a test and waits for the
  // results on its control connection. With multiplexing both are sessions
  // of one underlay, which has no window per session: once more than a
  // session's inbox (1 MiB) is left unread, the underlay's reader waits and
  // the results wait behind it (the protocol's property, as with smux
  // version 1). Under load 8 MB left that much in flight.
  // How often the iperf3 server has said it listens (once more after each
  // test it served).
  size_t Listening() const {
    const std::string out = iperf_->Output();
    size_t n = 0;
    for (size_t at = out.find("Server listening on"); at != std::string::npos;
         at = out.find("Server listening on", at + 1))
      ++n;
    return n;
  }

  std::string Iperf() {
    std::string out;
    for (const char* dir : {"", "-R"}) {
      std::vector<std::string> argv{"iperf3", "-c", "127.0.0.1", "-p", std::to_string(tcp_), "-n", "2M"};
      if (*dir) argv.push_back(dir);
      std::string got;
      const size_t ready = Listening();
      for (int i = 0; i < 20; i++) {
        auto r = vt::Run(argv, 60s);
        got = r.out + r.err;
        if (got.find("busy") == std::string::npos) break;
        std::this_thread::sleep_for(200ms);
      }
      // The server takes no other client until this run's results have
      // come through the tunnel; one it shuts out may see its refusal as
      // a closed control socket.
      for (int i = 0; i < 300 && Listening() <= ready; i++) std::this_thread::sleep_for(100ms);
      if (got.find("iperf Done.") != std::string::npos) {
        out += "done ";
      } else {
        out += "failed: " + got + " ";
      }
    }
    return out;
  }

  // A SOCKS5 UDP client through the mixed port to the socat echo: the
  // source address of the answer's header and its payload.
  std::string SocksUDP(const std::string& text) {
    auto r = vt::Run({"python3", "-c", R"py(
import socket, struct, sys
mixed, echo, text = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode()
c = socket.create_connection(('127.0.0.1', mixed), timeout=5)
c.sendall(b'\x05\x01\x00'); c.recv(2)
c.sendall(b'\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00')
rep = c.recv(10)
relay = (socket.inet_ntoa(rep[4:8]), struct.unpack('>H', rep[8:10])[0])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(3)
head = b'\x00\x00\x00\x01' + socket.inet_aton('127.0.0.1') + struct.pack('>H', echo)
for _ in range(5):
    u.sendto(head + text, relay)
    try:
        d = u.recv(2048)
    except socket.timeout:
        continue
    print('%s:%d %s' % (socket.inet_ntoa(d[4:8]), struct.unpack('>H', d[8:10])[0], d[10:].decode()), end='')
    break
)py", std::to_string(mixed_), std::to_string(echoPort_), text},
                     40s);
    return r.out + r.err;
  }

  // Curl, kdig, iperf3 and the SOCKS5 UDP client through the engine.
  void Everything() {
    const size_t tcpBefore = Count(server_->Output(), "tcp alice 127.0.0.1");
    const size_t udpBefore = Count(server_->Output(), "udp alice 127.0.0.1");
    EXPECT_EQ(CurlUntil(), kBody) << engine_->Errors();
    EXPECT_EQ(Curl(), kBody);
    EXPECT_EQ(ep::Dig(udp_, "mieru.test", "A"), "10.9.8.7\n") << engine_->Errors();
    EXPECT_EQ(Iperf(), "done done ") << engine_->Errors();
    EXPECT_EQ(SocksUDP("echo me"), "127.0.0.1:" + std::to_string(echoPort_) + " echo me") << engine_->Errors();
    EXPECT_GE(Count(server_->Output(), "tcp alice 127.0.0.1"), tcpBefore + 2) << server_->Output();
    EXPECT_GE(Count(server_->Output(), "udp alice 127.0.0.1"), udpBefore + 1) << server_->Output();
  }

  static ep::Origins* origins_;
  static vt::Process* echo_;
  static uint16_t echoPort_;
  static vt::Process* iperf_;
  static uint16_t iperfPort_;
  static vt::Process* server_;
  static std::string range_;
  static int begin_;
  std::string transport_ = "TCP";
  uint16_t mixed_ = 0, udp_ = 0, tcp_ = 0;
  std::unique_ptr<vt::TempDir> home_;
  std::unique_ptr<vt::Process> engine_;
};

ep::Origins* MieruPeer::origins_ = nullptr;
vt::Process* MieruPeer::iperf_ = nullptr;
vt::Process* MieruPeer::echo_ = nullptr;
uint16_t MieruPeer::echoPort_ = 0;
uint16_t MieruPeer::iperfPort_ = 0;
vt::Process* MieruPeer::server_ = nullptr;
std::string MieruPeer::range_;
int MieruPeer::begin_ = 0;

TEST_F(MieruPeer, StreamsAndDatagramsThroughEveryShape) {
  const std::vector<std::string> shapes = {
      "port: " + std::to_string(begin_) + ", username: alice, password: alice pw",
      "port-range: " + range_ + ", username: alice, password: alice pw, multiplexing: MULTIPLEXING_OFF, "
                                "handshake-mode: HANDSHAKE_NO_WAIT",
      "port: " + std::to_string(begin_ + 1) + ", username: alice, password: alice pw, "
                                              "multiplexing: MULTIPLEXING_MIDDLE, handshake-mode: HANDSHAKE_NO_WAIT",
      "port: " + std::to_string(begin_ + 2) + ", username: alice, password: alice pw, "
                                              "multiplexing: MULTIPLEXING_HIGH, handshake-mode: HANDSHAKE_STANDARD",
  };
  for (const char* transport : {"TCP", "UDP"}) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(transport) + " " + shape);
      transport_ = transport;
      StartEngine(shape);
      Everything();
      engine_.reset();
    }
  }
}

// Over UDP through a relay that loses 2% of the datagrams each way (and
// delays and reorders some): everything still arrives.
TEST_F(MieruPeer, UDPThroughALossyPath) {
  namespace ba = boost::asio;
  const vt::Impairment lossy{.loss = 0.02, .delay = std::chrono::microseconds(300),
                             .jitter = std::chrono::microseconds(300), .reorder = 0.02,
                             .reorderBy = std::chrono::milliseconds(2)};
  vt::UdpImpairRelay relay({ba::ip::make_address("127.0.0.1"), uint16_t(begin_)}, lossy, lossy, 11);
  relay.PerClient();
  transport_ = "UDP";
  StartEngine("port: " + std::to_string(relay.Addr().port()) + ", username: alice, password: alice pw");
  Everything();
  engine_.reset();
  EXPECT_GT(relay.Up().lost.load(), 0u);
  EXPECT_GT(relay.Down().lost.load(), 0u);
}

// The engine's own "mieru" listener (rule MATCH,DIRECT) serves another
// engine's outbound, streams and datagrams.
TEST_F(MieruPeer, EngineListenerServesTheOutbound) {
  for (const char* transport : {"TCP", "UDP"}) {
    SCOPED_TRACE(transport);
    const uint16_t port = vt::FreePort();
    // A UDP port cannot be waited for: the server engine's mixed port shows
    // that it has started its listeners.
    const uint16_t serverMixed = vt::FreePort();
    vt::TempDir serverHome;
    serverHome.Write("config.yaml", "log-level: warning\nmixed-port: " + std::to_string(serverMixed) +
                                        "\nlisteners:\n  - {name: mi, type: mieru, listen: 127.0.0.1, port: " +
                                        std::to_string(port) + ", transport: " + transport +
                                        ", users: {bob: bob pw}, user-hint-is-mandatory: true}\n"
                                        "rules:\n  - MATCH,DIRECT\n");
    vt::Process serverEngine(
        {VELTRANE_ENGINE_BINARY, "-d", serverHome.Path(), "-f", serverHome.File("config.yaml")});
    ASSERT_TRUE(vt::WaitForPort(serverMixed, 20s)) << serverEngine.Output() << serverEngine.Errors();
    if (std::string(transport) == "TCP") { ASSERT_TRUE(vt::WaitForPort(port, 20s)) << serverEngine.Errors(); }
    // The server engine's own resolver would need an upstream: the client
    // resolves the name and sends an IP; the UDP tunnel goes to dnsmasq by IP.
    const std::string proxy = "server: 127.0.0.1, port: " + std::to_string(port) + ", username: bob, password: bob pw";
    mixed_ = vt::FreePort();
    udp_ = vt::FreePort();
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml", "log-level: warning\nmixed-port: " + std::to_string(mixed_) +
                                    "\nproxies:\n  - {name: m, type: mieru, transport: " + transport + ", udp: true, " + proxy +
                                    "}\ntunnels:\n  - udp,127.0.0.1:" + std::to_string(udp_) + ",127.0.0.1:" +
                                    std::to_string(origins_->Dns()) + ",m\nrules:\n  - MATCH,m\n");
    engine_ = std::make_unique<vt::Process>(
        std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    ASSERT_TRUE(vt::WaitForPort(mixed_, 20s)) << engine_->Output() << engine_->Errors();
    EXPECT_EQ(CurlUntil(), kBody) << engine_->Errors() << serverEngine.Errors();
    EXPECT_EQ(ep::Dig(udp_, "mieru.test", "A"), "10.9.8.7\n") << engine_->Errors() << serverEngine.Errors();
    engine_.reset();
  }
}

TEST_F(MieruPeer, WrongPasswordReachesNothing) {
  for (const char* transport : {"TCP", "UDP"}) {
      SCOPED_TRACE(transport);
      transport_ = transport;
      const size_t before = Count(server_->Output(), "tcp ");
      StartEngine("port: " + std::to_string(begin_) + ", username: alice, password: wrong");
      EXPECT_NE(Curl(), kBody);
      EXPECT_NE(Curl(), kBody);
      EXPECT_EQ(Count(server_->Output(), "tcp "), before) << server_->Output();
      engine_.reset();
  }
}

}  // namespace
