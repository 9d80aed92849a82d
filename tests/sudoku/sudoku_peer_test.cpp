// The engine with a sudoku proxy against the test-side server: curl through
// the mixed port to nginx-light and kdig through a UDP tunnel to dnsmasq,
// iperf3 downloads and a counted upload (tests/sudoku/upload_sink.h)
// through TCP tunnel ports,
// across table types, both downlinks, the three AEAD methods, one and three
// tables and the legacy mask on and off; and nginx-light as the server's
// fallback for what is not a sudoku client; the multiplexed carrier
// shared by 100 curls, replaced after it is killed; the engine's own sudoku
// listener with nginx as its fallback.
#include "core/common/keytext/sudoku.h"
#include "core/testing/process.h"
#include "tests/sudoku/upload_sink.h"
#include "tests/support/engine_peer.h"
#include "tests/support/iperf.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;

const std::string kBody = "hello through sudoku\n";

using vt::enginepeer::FirstLine;

class SudokuPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* p : {"curl", "kdig"}) {
      if (!vt::HaveProgram(p)) throw std::runtime_error(std::string(p) + " is needed");
    }
    dir_ = new vt::TempDir;
    std::filesystem::create_directories(dir_->File("www"));
    std::filesystem::create_directories(dir_->File("t"));
    dir_->Write("www/hello.txt", kBody);
    nginx_ = vt::FreePort();
    dir_->Write("nginx.conf",
                fmt::format("daemon off; master_process off; pid {0}/nginx.pid; error_log stderr;\n"
                            "events {{}}\n"
                            "http {{ access_log off; client_body_temp_path {0}/t; proxy_temp_path {0}/t;\n"
                            "  fastcgi_temp_path {0}/t; uwsgi_temp_path {0}/t; scgi_temp_path {0}/t;\n"
                            "  server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}\n",
                            dir_->Path(), nginx_));
    nginxProc_ = new vt::Process({"/usr/sbin/nginx", "-p", dir_->Path(), "-c", dir_->File("nginx.conf"), "-e", "stderr"});
    dns_ = vt::FreePort();
    dnsmasq_ = new vt::Process({"/usr/sbin/dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                "--listen-address=127.0.0.1", "--port=" + std::to_string(dns_),
                                "--address=/sudoku.test/10.1.2.3", "--pid-file=" + dir_->File("dnsmasq.pid")});
    iperf_ = vt::FreePort();
    iperfProc_ = new vt::Process({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_)});
    sink_ = vt::FreePort();
    sinkProc_ = vt::sudokupeer::StartUploadSink(*dir_, sink_).release();
    if (!vt::WaitForPort(nginx_, 10s)) throw std::runtime_error("nginx did not start");
    if (!vt::WaitForPort(iperf_, 10s)) throw std::runtime_error("iperf3 did not start");
    auto kp = veltrane::sudoku::GenKeyPair();
    if (!kp) throw std::runtime_error(kp.error().Message());
    priv_ = kp->Private;
    pub_ = kp->Public;
  }
  static void TearDownTestSuite() {
    delete iperfProc_;
    delete sinkProc_;
    delete dnsmasq_;
    delete nginxProc_;
    delete dir_;
  }

  struct Mode {
    std::string tableType;
    bool pure;
    std::string aead;
    int tables;
    bool mask;
  };

  void StartServer(const Mode& m, const std::string& fallback = "-") {
    serverPort_ = vt::FreePort();
    server_ = std::make_unique<vt::Process>(std::vector<std::string>{
        SUDOKU_TEST_SERVER, std::to_string(serverPort_), pub_, m.tableType, m.pure ? "1" : "0", m.aead,
        std::to_string(m.tables), m.mask ? "1" : "0", fallback});
    ASSERT_EQ(FirstLine(*server_), std::to_string(serverPort_)) << server_->Errors();
  }

  void StartEngine(const Mode& m, const std::string& extra = "") {
    mixed_ = vt::FreePort();
    udpTunnel_ = vt::FreePort();
    tcpTunnel_ = vt::FreePort();
    sinkTunnel_ = vt::FreePort();
    home_ = std::make_unique<vt::TempDir>();
    std::string tables;
    if (m.tables == 3) tables = ", custom-tables: [xpxvvpvv, vvpxxpvv, pxvvxpvv]";
    home_->Write("config.yaml",
                 fmt::format("log-level: warning\nmixed-port: {}\nproxies:\n"
                             "  - {{name: sd, type: sudoku, server: 127.0.0.1, port: {}, key: {}, table-type: {},"
                             " enable-pure-downlink: {}, aead-method: {}, http-mask: {}{}{}}}\n"
                             "tunnels:\n  - udp,127.0.0.1:{},127.0.0.1:{},sd\n  - tcp,127.0.0.1:{},127.0.0.1:{},sd\n"
                             "  - tcp,127.0.0.1:{},127.0.0.1:{},sd\n"
                             "rules:\n  - MATCH,sd\n",
                             mixed_, serverPort_, priv_, m.tableType, m.pure, m.aead, m.mask, tables, extra, udpTunnel_, dns_,
                             tcpTunnel_, iperf_, sinkTunnel_, sink_));
    engine_ = std::make_unique<vt::Process>(
        std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    ASSERT_TRUE(vt::WaitForPort(mixed_, 20s)) << engine_->Output() << engine_->Errors();
  }

  std::string Curl() {
    return vt::enginepeer::Curl(mixed_, "http://127.0.0.1:" + std::to_string(nginx_) + "/hello.txt");
  }
  std::string CurlUntil() {
    std::string got;
    for (int i = 0; i < 30 && (got = Curl()) != kBody; i++) std::this_thread::sleep_for(100ms);
    return got;
  }
  // 1 MB from iperf3's server through the TCP tunnel; the bytes the client
  // received.
  std::string Iperf(bool reverse) {
    std::vector<std::string> argv{"iperf3", "-c", "127.0.0.1", "-p", std::to_string(tcpTunnel_), "-n", "1M", "-J"};
    if (reverse) argv.push_back("-R");
    auto r = vt::Iperf3(argv);
    lastIperf_ = r.out.substr(r.out.find("\"end\""));
    auto at = r.out.find("\"sum_received\"");
    if (at == std::string::npos) return r.out + r.err;
    auto bytes = r.out.find("\"bytes\":", at);
    return r.out.substr(bytes + 8, r.out.find(',', bytes) - bytes - 8);
  }
  std::string Dig() { return vt::enginepeer::Dig(udpTunnel_, "sudoku.test", "A"); }

  static vt::TempDir* dir_;
  static vt::Process *nginxProc_, *dnsmasq_, *iperfProc_, *sinkProc_;
  static uint16_t nginx_, dns_, iperf_, sink_;
  static std::string priv_, pub_;
  uint16_t serverPort_ = 0, mixed_ = 0, udpTunnel_ = 0, tcpTunnel_ = 0, sinkTunnel_ = 0;
  std::string lastIperf_;
  std::unique_ptr<vt::Process> server_, engine_;
  std::unique_ptr<vt::TempDir> home_;
};
vt::TempDir* SudokuPeer::dir_ = nullptr;
vt::Process* SudokuPeer::nginxProc_ = nullptr;
vt::Process* SudokuPeer::dnsmasq_ = nullptr;
vt::Process* SudokuPeer::iperfProc_ = nullptr;
vt::Process* SudokuPeer::sinkProc_ = nullptr;
uint16_t SudokuPeer::iperf_ = 0;
uint16_t SudokuPeer::sink_ = 0;
uint16_t SudokuPeer::nginx_ = 0;
uint16_t SudokuPeer::dns_ = 0;
std::string SudokuPeer::priv_;
std::string SudokuPeer::pub_;

TEST_F(SudokuPeer, StreamsAndDatagramsAcrossModes) {
  const Mode modes[] = {
      {"prefer_entropy", true, "chacha20-poly1305", 1, true},
      {"prefer_ascii", false, "aes-128-gcm", 3, false},
      {"up_ascii_down_entropy", true, "none", 3, true},
      {"up_entropy_down_ascii", false, "chacha20-poly1305", 1, false},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(fmt::format("{} pure={} {} tables={} mask={}", m.tableType, m.pure, m.aead, m.tables, m.mask));
    StartServer(m);
    StartEngine(m);
    EXPECT_EQ(CurlUntil(), kBody) << engine_->Output() << engine_->Errors() << server_->Output();
    EXPECT_EQ(Dig(), "10.1.2.3\n") << engine_->Output() << engine_->Errors() << server_->Output();
    const std::string got = Iperf(true);
    EXPECT_GE(std::atoll(got.c_str()), 1000000) << got << lastIperf_;
    EXPECT_EQ(vt::sudokupeer::Upload(sinkTunnel_, 1 << 20), "1048576");
    EXPECT_NE(server_->Output().find("handshake"), std::string::npos);
    // Neither key form reaches the logs.
    const std::string logs = engine_->Output() + engine_->Errors() + server_->Output() + server_->Errors();
    EXPECT_EQ(logs.find(priv_), std::string::npos);
    EXPECT_EQ(logs.find(pub_), std::string::npos);
    engine_.reset();
    server_.reset();
  }
}

// Sends hex-coded bytes to port; nginx's answer as status line and body.
std::string RawHex(uint16_t port, const std::string& hex) {
  auto r = vt::Run({"python3", "-c",
                    "import socket,sys\ns=socket.create_connection(('127.0.0.1',int(sys.argv[1])),timeout=10)\n"
                    "s.sendall(bytes.fromhex(sys.argv[2]))\nbuf=b''\n"
                    "while True:\n  d=s.recv(65536)\n  if not d: break\n  buf+=d\n"
                    "head,_,body=buf.partition(b'\\r\\n\\r\\n')\n"
                    "print(head.split(b'\\r\\n')[0].decode(),body.decode('latin-1'),sep='|')\n",
                    std::to_string(port), hex},
                   20s);
  return r.out + r.err;
}

// What nginx answers to raw bytes, as the status line and the body.
std::string Raw(uint16_t port, const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return RawHex(port, hex);
}

TEST_F(SudokuPeer, FallbackGetsWhatIsNotSudoku) {
  StartServer({"prefer_entropy", true, "chacha20-poly1305", 1, false}, "127.0.0.1:" + std::to_string(nginx_));
  auto direct = vt::Run({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(serverPort_) + "/hello.txt"},
                        20s);
  EXPECT_EQ(direct.out, kBody) << direct.err << server_->Output();
  const std::string garbage = "BREW /pot HTCPCP/1.0\r\n\r\n";
  EXPECT_EQ(Raw(serverPort_, garbage), Raw(nginx_, garbage));
  EXPECT_NE(server_->Output().find("fallback"), std::string::npos) << server_->Output();
}

// The local ports of the established connections to port.
std::vector<std::string> Carriers(uint16_t port) {
  auto r = vt::Run({"ss", "-Htn", "state", "established", fmt::format("( dport = :{} )", port)}, 10s);
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string recvq, sendq, local;
    f >> recvq >> sendq >> local;
    if (!local.empty()) out.push_back(local);
  }
  return out;
}

size_t Count(const std::string& text, const std::string& line) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

TEST_F(SudokuPeer, MultiplexedCarrierIsSharedAndReplaced) {
  const Mode m{"prefer_entropy", true, "chacha20-poly1305", 1, true};
  StartServer(m);
  StartEngine(m, ", multiplex: ' On '");
  ASSERT_EQ(CurlUntil(), kBody) << engine_->Output() << engine_->Errors() << server_->Output();
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx_) + "/hello.txt";
  auto many = vt::Run({"bash", "-c",
                       fmt::format("for i in $(seq 100); do curl -s --max-time 20 -x socks5h://127.0.0.1:{} {} & done; wait",
                                   mixed_, url)},
                      60s);
  size_t bodies = 0;
  for (size_t at = many.out.find(kBody); at != std::string::npos; at = many.out.find(kBody, at + 1)) ++bodies;
  EXPECT_EQ(bodies, 100u) << many.err;
  auto carriers = Carriers(serverPort_);
  ASSERT_EQ(carriers.size(), 1u) << fmt::format("{}", fmt::join(carriers, " "));
  EXPECT_EQ(Count(server_->Output(), "mux"), 1u) << server_->Output();

  // Datagrams get a stream of their own, never the shared carrier.
  const size_t before = Count(server_->Output(), "handshake");
  EXPECT_EQ(Dig(), "10.1.2.3\n");
  EXPECT_EQ(Count(server_->Output(), "handshake"), before + 1);
  EXPECT_EQ(Count(server_->Output(), "mux"), 1u);

  // Killed, the carrier comes back by itself, no request in between.
  const std::string old = carriers[0];
  auto killed = vt::Run({"ss", "-K", "dst", "127.0.0.1", "dport", "=", fmt::format(":{}", serverPort_)}, 10s);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> now;
  while (std::chrono::steady_clock::now() - t0 < 10s) {
    now = Carriers(serverPort_);
    if (now.size() == 1 && now[0] != old) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_EQ(now.size(), 1u) << killed.out << killed.err;
  EXPECT_NE(now[0], old);
  // The dialer waits its first back-off step before it dials again.
  EXPECT_GE(took.count(), 200) << took.count();
  // The socket shows before the server has read the new carrier's hello.
  for (auto t1 = std::chrono::steady_clock::now();
       Count(server_->Output(), "mux") < 2 && std::chrono::steady_clock::now() - t1 < 10s;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Count(server_->Output(), "mux"), 2u) << server_->Output();
  EXPECT_EQ(CurlUntil(), kBody);
  engine_.reset();
  server_.reset();
}

// The engine's own sudoku listener, reached through its own proxy: curl
// gets through; a curl probe, garbage and a replayed first flight at the
// sudoku port get what nginx, the fallback, answers to the same bytes.
TEST_F(SudokuPeer, ListenerServesClientsAndFallsBackToNginx) {
  const uint16_t listener = vt::FreePort();
  const uint16_t relay = vt::FreePort();
  mixed_ = vt::FreePort();
  home_ = std::make_unique<vt::TempDir>();
  // Between the proxy and the listener: records what the first client
  // sends before the listener's first answer (its first flight).
  const std::string flight = home_->File("flight.hex");
  vt::Process recorder({"python3", "-c",
                        "import socket,sys,threading\n"
                        "ls=socket.socket();ls.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                        "ls.bind(('127.0.0.1',int(sys.argv[1])));ls.listen(64);print('up',flush=True)\n"
                        "st={'n':0,'answered':False}\n"
                        "def pipe(a,b,idx,up):\n"
                        "  while True:\n"
                        "    d=a.recv(65536)\n"
                        "    if not d: break\n"
                        "    if idx==0 and up and not st['answered']:\n"
                        "      open(sys.argv[3],'a').write(d.hex())\n"
                        "    if idx==0 and not up: st['answered']=True\n"
                        "    b.sendall(d)\n"
                        "  try: b.shutdown(socket.SHUT_WR)\n"
                        "  except OSError: pass\n"
                        "while True:\n"
                        "  c,_=ls.accept();u=socket.create_connection(('127.0.0.1',int(sys.argv[2])))\n"
                        "  i=st['n'];st['n']+=1\n"
                        "  threading.Thread(target=pipe,args=(c,u,i,True),daemon=True).start()\n"
                        "  threading.Thread(target=pipe,args=(u,c,i,False),daemon=True).start()\n",
                        std::to_string(relay), std::to_string(listener), flight});
  ASSERT_EQ(FirstLine(recorder), "up");
  home_->Write("config.yaml",
               fmt::format("log-level: warning\nmixed-port: {}\n"
                           "listeners:\n  - {{name: sin, type: sudoku, listen: 127.0.0.1, port: {}, key: {},"
                           " fallback: ' 127.0.0.1:{} '}}\n"
                           "proxies:\n  - {{name: sd, type: sudoku, server: 127.0.0.1, port: {}, key: {}, http-mask: false}}\n"
                           "rules:\n  - IN-PORT,{},sd\n  - MATCH,DIRECT\n",
                           mixed_, listener, pub_, nginx_, relay, priv_, mixed_));
  engine_ = std::make_unique<vt::Process>(
      std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_->Path(), "-f", home_->File("config.yaml")});
  ASSERT_TRUE(vt::WaitForPort(listener, 20s)) << engine_->Output() << engine_->Errors();
  ASSERT_TRUE(vt::WaitForPort(mixed_, 20s)) << engine_->Output() << engine_->Errors();
  EXPECT_EQ(CurlUntil(), kBody) << engine_->Output() << engine_->Errors();
  auto direct = vt::Run({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(listener) + "/hello.txt"},
                        20s);
  EXPECT_EQ(direct.out, kBody) << direct.err << engine_->Errors();
  const std::string garbage = "BREW /pot HTCPCP/1.0\r\n\r\n";
  EXPECT_EQ(Raw(listener, garbage), Raw(nginx_, garbage));
  std::ifstream in(flight);
  std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(hex.empty());
  // Replayed inside the replay window: nginx gets it byte for byte.
  const std::string replayed = RawHex(listener, hex);
  EXPECT_EQ(replayed, RawHex(nginx_, hex));
  EXPECT_NE(replayed.find("400"), std::string::npos) << replayed;
  const std::string logs = engine_->Output() + engine_->Errors();
  EXPECT_NE(logs.find("[Sudoku] suspicious handshake from"), std::string::npos) << logs;
  EXPECT_NE(logs.find(": replay"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(priv_), std::string::npos);
  EXPECT_EQ(logs.find(pub_), std::string::npos);
  engine_.reset();
}

}  // namespace
