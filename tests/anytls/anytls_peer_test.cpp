// The AnyTLS client against independent and test-side servers: the
// outbound in-process against a scripted python3 server over TLS (records
// and frames checked one by one, a pushed scheme followed, a refused open),
// and the engine's mixed port and UDP tunnel through the test-side server
// to a python3 http.server and a socat UDP echo.
#include "core/adapter/outbound/anytls/anytls.h"
#include "core/adapter/outbound/test_util.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
namespace ob = veltrane::adapter::outbound;
using veltrane::testing::RunCo;

const std::string kBody = "hello through anytls\n";

// The first line a process printed, waiting for it.
std::string FirstLine(vt::Process& p, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto out = p.Output();
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("no output: " + p.Errors());
}

size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) n++;
  return n;
}

std::string ReadSome(boost::asio::io_context& io, const veltrane::constant::ConnPtr& c) {
  std::vector<uint8_t> b(256);
  auto r = RunCo(io, c->Read(b));
  if (r.ec) return "error: " + r.ec.message();
  return std::string(b.begin(), b.begin() + long(r.n));
}

TEST(AnyTLSPeer, ScriptedServerOverTLS) {
  const std::string dest = "010a00000101bb";  // 10.0.0.1:443
  vt::Process script({"python3", SCRIPTED_SERVER_PY, "script pw", "peer-meta", dest});
  const int port = std::stoi(FirstLine(script));
  boost::asio::io_context io;
  veltrane::yaml::Mapping rec{{"name", "a"},         {"server", "127.0.0.1"},       {"port", port},
                              {"password", "script pw"}, {"skip-cert-verify", true}, {"client-metadata", "peer-meta"}};
  auto a = ob::testutil::BuildOutbound("anytls", rec, {});
  ASSERT_TRUE(a) << a.error().Message();
  auto c1 = RunCo(io, (*a)->DialContext(veltrane::Context::Background(), ob::testutil::Dest("10.0.0.1:443")));
  ASSERT_TRUE(c1) << c1.error().Message();
  EXPECT_EQ(ReadSome(io, *c1), "hello from script") << script.Errors();
  const std::string ping = "ping";
  ASSERT_FALSE(RunCo(io, (*c1)->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()})).ec);
  EXPECT_EQ(ReadSome(io, *c1), "pong") << script.Errors();
  // With stream 1 still open the second stream needs a new session, whose
  // record and first write follow the scheme the server pushed.
  auto c2 = RunCo(io, (*a)->DialContext(veltrane::Context::Background(), ob::testutil::Dest("10.0.0.1:443")));
  ASSERT_TRUE(c2) << c2.error().Message();
  EXPECT_EQ(ReadSome(io, *c2), "error: remote: blocked by script") << script.Errors();
  auto status = script.Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << script.Errors();
  EXPECT_NE(script.Output().find("ok"), std::string::npos);
  (*c1)->Close();
  (*a)->Close();
  io.poll();
}

class EnginePeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vt::HaveProgram("curl") || !vt::HaveProgram("socat")) throw std::runtime_error("curl and socat are needed");
    dir_ = new vt::TempDir;
    dir_->Write("hello.txt", kBody);
    http_ = vt::FreePort();
    httpd_ = new vt::Process({"python3", "-m", "http.server", std::to_string(http_), "--bind", "127.0.0.1",
                              "--directory", dir_->Path()});
    udpEcho_ = vt::FreePort();
    echo_ = new vt::Process({"socat", "UDP4-RECVFROM:" + std::to_string(udpEcho_) + ",bind=127.0.0.1,fork", "PIPE"});
    tcpEcho_ = vt::FreePort();
    tcpEchoProc_ = new vt::Process(
        {"socat", "TCP4-LISTEN:" + std::to_string(tcpEcho_) + ",bind=127.0.0.1,fork,reuseaddr", "PIPE"});
    if (!vt::WaitForPort(http_, 10s)) throw std::runtime_error("http.server did not start");
    if (!vt::WaitForPort(tcpEcho_, 10s)) throw std::runtime_error("socat did not start");
  }
  static void TearDownTestSuite() {
    delete tcpEchoProc_;
    delete echo_;
    delete httpd_;
    delete dir_;
  }

  void StartServer() {
    serverPort_ = vt::FreePort();
    server_ = std::make_unique<vt::Process>(std::vector<std::string>{ANYTLS_TEST_SERVER, std::to_string(serverPort_), "engine pw"});
    ASSERT_EQ(FirstLine(*server_), std::to_string(serverPort_)) << server_->Errors();
  }

  void StartEngine(const std::string& extra) {
    mixed_ = vt::FreePort();
    udpTunnel_ = vt::FreePort();
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml", "log-level: warning\nmixed-port: " + std::to_string(mixed_) +
                                    "\nproxies:\n  - {name: at, type: anytls, server: 127.0.0.1, port: " +
                                    std::to_string(serverPort_) +
                                    ", password: engine pw, skip-cert-verify: true, udp: true" + extra + "}\n" +
                                    "tunnels:\n  - udp,127.0.0.1:" + std::to_string(udpTunnel_) +
                                    ",127.0.0.1:" + std::to_string(udpEcho_) + ",at\nrules:\n  - MATCH,at\n");
    engine_ = std::make_unique<vt::Process>(
        std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    ASSERT_TRUE(vt::WaitForPort(mixed_, 20s)) << engine_->Output() << engine_->Errors();
  }

  std::string Curl() {
    auto r = vt::Run({"curl", "-sS", "--max-time", "10", "-x", "socks5h://127.0.0.1:" + std::to_string(mixed_),
                      "http://127.0.0.1:" + std::to_string(http_) + "/hello.txt"},
                     20s);
    return r.out + r.err;
  }

  // The first request, tried again while the engine's route is not ready
  // (such a try dials nothing).
  std::string CurlUntil() {
    std::string got;
    for (int i = 0; i < 30 && (got = Curl()) != kBody; i++) std::this_thread::sleep_for(100ms);
    return got;
  }

  // One datagram to the UDP tunnel and its echo.
  std::string UDP(const std::string& text) {
    auto r = vt::Run({"python3", "-c",
                      "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.settimeout(3)\n"
                      "for i in range(5):\n"
                      "  s.sendto(sys.argv[2].encode(),('127.0.0.1',int(sys.argv[1])))\n"
                      "  try:\n    print(s.recv(2048).decode(),end='');break\n  except socket.timeout:\n    pass\n",
                      std::to_string(udpTunnel_), text},
                     30s);
    return r.out + r.err;
  }

  static vt::TempDir* dir_;
  static vt::Process *httpd_, *echo_, *tcpEchoProc_;
  static uint16_t http_, udpEcho_, tcpEcho_;
  uint16_t serverPort_ = 0, mixed_ = 0, udpTunnel_ = 0;
  std::unique_ptr<vt::Process> server_, engine_;
  std::unique_ptr<vt::TempDir> home_;
};
vt::TempDir* EnginePeer::dir_ = nullptr;
vt::Process* EnginePeer::httpd_ = nullptr;
vt::Process* EnginePeer::echo_ = nullptr;
vt::Process* EnginePeer::tcpEchoProc_ = nullptr;
uint16_t EnginePeer::tcpEcho_ = 0;
uint16_t EnginePeer::http_ = 0;
uint16_t EnginePeer::udpEcho_ = 0;

TEST_F(EnginePeer, MixedPortReusesSessions) {
  StartServer();
  StartEngine("");
  ASSERT_EQ(CurlUntil(), kBody) << engine_->Output() << engine_->Errors();
  const size_t first = Count(server_->Output(), "handshake");
  EXPECT_GE(first, 1u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(Curl(), kBody) << engine_->Output() << engine_->Errors();
  // One after the other, every request is a stream of the same session.
  EXPECT_EQ(Count(server_->Output(), "handshake"), first) << server_->Output();
  // Requests at once need sessions of their own, which are then kept.
  std::vector<std::string> got(4);
  std::vector<std::thread> ts;
  for (auto& g : got) ts.emplace_back([&] { g = Curl(); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, kBody);
  const size_t after = Count(server_->Output(), "handshake");
  EXPECT_GE(after, 1u);
  EXPECT_LE(after, first + 4);
  EXPECT_EQ(Count(server_->Output(), "session end"), 0u);
  EXPECT_EQ(UDP("udp over anytls"), "udp over anytls") << engine_->Output() << engine_->Errors();
  EXPECT_EQ((engine_->Output() + engine_->Errors()).find("engine pw"), std::string::npos);
}

TEST_F(EnginePeer, DisableReuseGivesOneSessionPerStream) {
  StartServer();
  StartEngine(", disable-reuse: true");
  ASSERT_EQ(CurlUntil(), kBody) << engine_->Output() << engine_->Errors();
  const size_t first = Count(server_->Output(), "handshake");
  for (int i = 0; i < 3; i++) EXPECT_EQ(Curl(), kBody) << engine_->Output() << engine_->Errors();
  EXPECT_EQ(Count(server_->Output(), "handshake"), first + 3) << server_->Output();
  // Each session ends with its stream.
  for (int i = 0; i < 50 && Count(server_->Output(), "session end") < first + 3; i++)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count(server_->Output(), "session end"), first + 3) << server_->Output();
}

// Idle sessions end after idle-session-timeout (6 s, the shortest kept as
// given), checked every idle-session-check-interval; min-idle-session keeps
// that many of the newest. Four sessions are made one after another, each
// while the streams before it are still open, so the server numbers them
// in the client's order; then all four streams end at once.
TEST_F(EnginePeer, IdleSessionsEndAfterTheTimeout) {
  struct Case {
    int minIdle;
    std::vector<int> ended, kept;
  };
  for (const Case& c : {Case{0, {1, 2, 3, 4}, {}}, Case{2, {1, 2}, {3, 4}}}) {
    SCOPED_TRACE("min-idle-session " + std::to_string(c.minIdle));
    StartServer();
    StartEngine(", idle-session-timeout: 6, idle-session-check-interval: 6, min-idle-session: " +
                std::to_string(c.minIdle));
    ASSERT_EQ(CurlUntil(), kBody) << engine_->Output() << engine_->Errors();
    ASSERT_EQ(Count(server_->Output(), "handshake"), 1u) << server_->Output();
    // Streams held open through SOCKS5 to a TCP echo, each answered before
    // the next opens: the first reuses session 1, each further one needs a
    // new session while the others are busy.
    auto held = vt::Run({"python3", "-c",
                         "import socket,struct,sys\nport,to=int(sys.argv[1]),int(sys.argv[2])\nopen_=[]\n"
                         "for i in range(4):\n"
                         "  s=socket.create_connection(('127.0.0.1',port),20)\n"
                         "  s.sendall(b'\\x05\\x01\\x00');assert s.recv(2)==b'\\x05\\x00'\n"
                         "  s.sendall(b'\\x05\\x01\\x00\\x01\\x7f\\x00\\x00\\x01'+struct.pack('>H',to))\n"
                         "  r=s.recv(10);assert r[1]==0,r\n"
                         "  s.sendall(b'ping');assert s.recv(4)==b'ping'\n  open_.append(s)\n"
                         "for s in open_:\n  s.close()\nprint('held',len(open_))\n",
                         std::to_string(mixed_), std::to_string(tcpEcho_)},
                        60s);
    ASSERT_EQ(held.out, "held 4\n") << held.err << engine_->Errors();
    // The server tells of a session once it has read its first frames.
    for (int i = 0; i < 100 && Count(server_->Output(), "handshake") < 4; i++) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(Count(server_->Output(), "handshake"), 4u) << server_->Output();
    auto ended = [&](int n) { return server_->Output().find("session end " + std::to_string(n) + "\n") != std::string::npos; };
    auto allEnded = [&] { return std::all_of(c.ended.begin(), c.ended.end(), ended); };
    // Up to two check intervals after the timeout, and room for a loaded machine.
    for (int i = 0; i < 400 && !allEnded(); i++) std::this_thread::sleep_for(100ms);
    for (int n : c.ended) EXPECT_TRUE(ended(n)) << n << "\n" << server_->Output();
    for (int n : c.kept) EXPECT_FALSE(ended(n)) << n << "\n" << server_->Output();
    if (!c.kept.empty()) {
      // A kept session carries the next request: no new handshake.
      EXPECT_EQ(Curl(), kBody);
      EXPECT_EQ(Count(server_->Output(), "handshake"), 4u) << server_->Output();
    }
    engine_.reset();
    server_.reset();
  }
}

}  // namespace
