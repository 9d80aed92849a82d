// The port listeners against real clients and servers: curl through every
// proxy kind (with and without users), an HTTPS origin (openssl s_server)
// through CONNECT, a WebSocket upgrade to a local echo server, iperf3 TCP
// and UDP through a tunnel port, and the accept loop under a lowered
// descriptor limit. Everything stays on 127.0.0.1; the test tunnel dials
// destinations directly.
#include "core/common/net/bufconn.h"
#include "core/common/net/deadline_wait.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/http/message.h"
#include "core/listener/http/server.h"
#include "core/listener/inbound/registry.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/socks/socks.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/listener/tunnel/tunnel.h"
#include "core/log/log.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/testing/sentinel.h"
#include "tests/support/iperf.h"
#include "tests/support/source_path.h"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace veltrane::listener {
namespace {

namespace vt = veltrane::testing;
using namespace std::chrono_literals;

const std::string kBody = "hello through listeners\n";

void Require(const std::string& program, const std::string& package) {
  if (!vt::HaveProgram(program)) {
    FAIL() << program << " is missing: install the Debian package " << package;
  }
}

std::string Here() {
  std::string f = testsupport::SourcePath(__FILE__);
  return f.substr(0, f.rfind('/'));
}

class Server {
 public:
  Server(std::vector<std::string> argv, uint16_t port) : port_(port), proc_(std::move(argv)) {
    if (!vt::WaitForPort(port_)) throw std::runtime_error("peer did not start: " + proc_.Errors());
  }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_;
  vt::Process proc_;
};

class PeerTest : public ::testing::Test {
 protected:
  PeerTest() : workers_(2) {
    workers_.Start();
    dir_.Write("hello.txt", kBody);
  }
  ~PeerTest() override {
    workers_.Stop();
    workers_.Join();
  }
  std::unique_ptr<Server> StartOrigin() {
    const uint16_t p = vt::FreePort();
    return std::make_unique<Server>(std::vector<std::string>{"python3", "-m", "http.server", std::to_string(p),
                                                             "--bind", "127.0.0.1", "--directory", dir_.Path()},
                                    p);
  }
  static uint16_t PortOf(const std::string& addr) { return net::Address::ParseSocks(addr).Port(); }
  // A fresh self-signed pair for localhost in cert.pem and key.pem, and as
  // PEM texts; empty texts when openssl failed.
  struct KeyPair {
    std::string cert, key;
  };
  KeyPair MakeKeyPair() {
    auto gen = vt::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days",
                        "1", "-keyout", dir_.File("key.pem"), "-out", dir_.File("cert.pem")});
    EXPECT_EQ(gen.status, 0) << gen.err;
    if (gen.status != 0) return {};
    auto slurp = [](const std::string& path) {
      std::ifstream f(path);
      std::ostringstream ss;
      ss << f.rdbuf();
      return ss.str();
    };
    return {slurp(dir_.File("cert.pem")), slurp(dir_.File("key.pem"))};
  }

  runtime::Workers workers_;
  vt::TempDir dir_;
  std::shared_ptr<testutil::DirectTunnel> tunnel_ = std::make_shared<testutil::DirectTunnel>();
  asio::io_context io_;
};

struct CurlCase {
  std::string name;
  std::vector<std::string> proxyArgs;  // "{}" stands for 127.0.0.1:<port>
  std::string host;                    // of the origin URL
};

std::vector<std::string> Expand(const std::vector<std::string>& args, uint16_t port) {
  std::vector<std::string> out;
  for (auto a : args) {
    if (auto i = a.find("{}"); i != std::string::npos) a.replace(i, 2, "127.0.0.1:" + std::to_string(port));
    out.push_back(a);
  }
  return out;
}

const std::vector<CurlCase> kCurlCases = {
    {"http", {"-x", "http://{}"}, "127.0.0.1"},
    {"http with a name", {"-x", "http://{}"}, "localhost"},
    {"socks4", {"--socks4", "{}"}, "127.0.0.1"},
    {"socks4a", {"--socks4a", "{}"}, "localhost"},
    {"socks5", {"--socks5", "{}"}, "127.0.0.1"},
    {"socks5-hostname", {"--socks5-hostname", "{}"}, "localhost"},
};

vt::RunResult Curl(const std::vector<std::string>& proxy, const std::vector<std::string>& extra,
                   const std::string& url) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
  argv.insert(argv.end(), proxy.begin(), proxy.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return vt::Run(argv, 30s);
}

TEST_F(PeerTest, CurlThroughMixedAndSingleKindPorts) {
  Require("curl", "curl");
  Require("python3", "python3");
  auto origin = StartOrigin();
  AuthServer open;
  open.Listen = "127.0.0.1:0";
  open.AuthStore = EmptyAuthStore();
  auto m = mixed::Listener::NewWithConfig(workers_.At(0), nullptr, open, tunnel_, {adapter::inbound::WithInName("m")});
  auto h = http::Listener::NewWithConfig(workers_.At(1), nullptr, open, tunnel_, {adapter::inbound::WithInName("h")});
  auto s = socks::Listener::NewWithConfig(workers_.At(1), nullptr, open, tunnel_, {adapter::inbound::WithInName("s")});
  ASSERT_TRUE(m && h && s);
  for (const auto& c : kCurlCases) {
    const std::string url = "http://" + c.host + ":" + std::to_string(origin->Port()) + "/hello.txt";
    const uint16_t single = PortOf(c.name.rfind("http", 0) == 0 ? (*h)->Address() : (*s)->Address());
    for (uint16_t port : {PortOf((*m)->Address()), single}) {
      auto r = Curl(Expand(c.proxyArgs, port), {}, url);
      EXPECT_EQ(r.status, 0) << c.name << " port " << port << ": " << r.err;
      EXPECT_EQ(r.out, kBody) << c.name << " port " << port;
    }
  }
  (*m)->Close();
  (*h)->Close();
  (*s)->Close();
}

TEST_F(PeerTest, CurlWithUsers) {
  Require("curl", "curl");
  auto origin = StartOrigin();
  AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = NewAuthStore(auth::NewAuthenticator({{"bob", "pw"}, {"ident", ""}}));
  auto m = mixed::Listener::NewWithConfig(workers_.At(0), nullptr, cfg, tunnel_, {adapter::inbound::WithInName("m")});
  ASSERT_TRUE(m);
  const uint16_t port = PortOf((*m)->Address());
  const std::string url = "http://127.0.0.1:" + std::to_string(origin->Port()) + "/hello.txt";
  struct Case {
    std::string name;
    std::vector<std::string> proxy;
    std::string user;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"http", {"-x", "http://{}"}, "bob:pw", true},
           {"http wrong", {"-x", "http://{}"}, "bob:no", false},
           {"http none", {"-x", "http://{}"}, "", false},
           {"socks5", {"--socks5", "{}"}, "bob:pw", true},
           {"socks5-hostname", {"--socks5-hostname", "{}"}, "bob:pw", true},
           {"socks5 wrong", {"--socks5", "{}"}, "bob:no", false},
           {"socks5 none", {"--socks5", "{}"}, "", false},
           {"socks4 user without password", {"--socks4", "{}"}, "ident:", true},
           {"socks4a user with password", {"--socks4a", "{}"}, "bob:", false},
       }) {
    std::vector<std::string> extra;
    if (!c.user.empty()) extra = {"--proxy-user", c.user};
    auto r = Curl(Expand(c.proxy, port), extra, url);
    if (c.ok) {
      EXPECT_EQ(r.out, kBody) << c.name << ": " << r.err;
    } else {
      EXPECT_NE(r.out, kBody) << c.name;
    }
  }
  // The users reach the tunnel with the connections.
  bool sawBob = false, sawIdent = false;
  for (const auto& md : tunnel_->TCP()) {
    sawBob |= md.InUser == "bob";
    sawIdent |= md.InUser == "ident";
  }
  EXPECT_TRUE(sawBob);
  EXPECT_TRUE(sawIdent);
  (*m)->Close();
}

TEST_F(PeerTest, HTTPSOriginThroughConnect) {
  Require("openssl", "openssl");
  Require("curl", "curl");
  ASSERT_FALSE(MakeKeyPair().cert.empty());  // cert.pem and key.pem
  const uint16_t tlsPort = vt::FreePort();
  Server tls({"openssl", "s_server", "-www", "-accept", std::to_string(tlsPort), "-cert", dir_.File("cert.pem"),
              "-key", dir_.File("key.pem")},
             tlsPort);
  auto h = http::Listener::New(workers_.At(0), "127.0.0.1:0", tunnel_);
  ASSERT_TRUE(h);
  auto r = Curl({"-x", "http://127.0.0.1:" + std::to_string(PortOf((*h)->Address()))}, {"-k"},
                "https://127.0.0.1:" + std::to_string(tlsPort) + "/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Ciphers"), std::string::npos) << r.out;
  // An https URL in a plain request is fetched with the proxy's own TLS,
  // which verifies the origin: this self-signed one is refused.
  auto get = [](uint16_t proxy, uint16_t origin) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), proxy};
    auto c = co_await net::DialTCP(ex, to);
    if (!c) co_return -1;
    std::string req = "GET https://127.0.0.1:" + std::to_string(origin) + "/ HTTP/1.1\r\n\r\n";
    co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    auto b = net::NewBufferedConn(*c);
    (*c)->SetReadDeadline(net::Clock::now() + 20s);
    auto resp = co_await http::ReadResponse(*b, "GET");
    (*c)->Close();
    co_return resp ? resp->StatusCode : -2;
  };
  EXPECT_EQ(vt::RunCo(io_, get(PortOf((*h)->Address()), tlsPort)), 502);
  (*h)->Close();
}

// A mixed port with a certificate speaks every protocol inside TLS.
TEST_F(PeerTest, MixedPortBehindTLS) {
  Require("openssl", "openssl");
  Require("curl", "curl");
  const KeyPair pair = MakeKeyPair();
  ASSERT_FALSE(pair.cert.empty());
  auto origin = StartOrigin();
  AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = EmptyAuthStore();
  cfg.Certificate = pair.cert;
  cfg.PrivateKey = pair.key;
  auto m = mixed::Listener::NewWithConfig(workers_.At(0), nullptr, cfg, tunnel_, {adapter::inbound::WithInName("t")});
  ASSERT_TRUE(m) << m.error().Message();
  auto r = Curl({"--proxy-insecure", "-x", "https://127.0.0.1:" + std::to_string(PortOf((*m)->Address()))}, {},
                "http://127.0.0.1:" + std::to_string(origin->Port()) + "/hello.txt");
  EXPECT_EQ(r.out, kBody) << r.err;
  // A plain client gets nothing from it.
  auto plain = Curl({"-x", "http://127.0.0.1:" + std::to_string(PortOf((*m)->Address()))}, {"--max-time", "5"},
                    "http://127.0.0.1:" + std::to_string(origin->Port()) + "/hello.txt");
  EXPECT_NE(plain.out, kBody);
  (*m)->Close();

  // A REALITY key with a certificate is refused.
  cfg.RealityConfig.PrivateKey = "k";
  auto bad = mixed::Listener::NewWithConfig(workers_.At(0), nullptr, cfg, tunnel_, {adapter::inbound::WithInName("t")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "certificate is unavailable in reality");
}

// The http and mixed listeners entries hand their certificate keys to the
// listener: curl reaches the origin through the port only inside TLS.
TEST_F(PeerTest, EntriesBehindTLS) {
  Require("openssl", "openssl");
  Require("curl", "curl");
  const KeyPair pair = MakeKeyPair();
  ASSERT_FALSE(pair.cert.empty());
  auto origin = StartOrigin();
  const std::string url = "http://127.0.0.1:" + std::to_string(origin->Port()) + "/hello.txt";
  for (const char* type : {"http", "mixed"}) {
    yaml::Mapping entry{{"name", "tls-entry"},
                        {"type", type},
                        {"listen", "127.0.0.1"},
                        {"port", 0},
                        {"certificate", pair.cert},
                        {"private-key", pair.key}};
    auto in = inbound::ParseListener(entry);
    ASSERT_TRUE(in) << type << ": " << in.error().Message();
    ASSERT_FALSE((*in)->Listen(tunnel_)) << type;
    const std::string port = std::to_string(PortOf((*in)->Address()));
    auto r = Curl({"--proxy-insecure", "-x", "https://127.0.0.1:" + port}, {}, url);
    EXPECT_EQ(r.out, kBody) << type << ": " << r.err;
    auto plain = Curl({"-x", "http://127.0.0.1:" + port}, {"--max-time", "5"}, url);
    EXPECT_NE(plain.out, kBody) << type;
    EXPECT_FALSE((*in)->Close());
  }
}

asio::awaitable<std::string> WebSocketEcho(uint16_t proxy, uint16_t ws, std::string text) {
  auto ex = co_await asio::this_coro::executor;
  netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), proxy};
  auto c = co_await net::DialTCP(ex, to);
  if (!c) co_return "dial: " + c.error().Message();
  auto conn = *c;
  conn->SetDeadline(net::Clock::now() + 20s);
  const std::string host = "127.0.0.1:" + std::to_string(ws);
  std::string req = "GET http://" + host + "/ws HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  auto b = net::NewBufferedConn(conn);
  auto resp = co_await http::ReadResponse(*b, "GET");
  if (!resp) co_return "response: " + resp.error().Message();
  if (resp->StatusCode != 101) co_return "status " + std::to_string(resp->StatusCode);
  if (resp->Headers.Get("Sec-WebSocket-Accept") != "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") co_return "bad accept";
  std::vector<uint8_t> frame = {0x81, uint8_t(0x80 | text.size()), 1, 2, 3, 4};
  for (size_t i = 0; i < text.size(); ++i) frame.push_back(uint8_t(text[i]) ^ uint8_t(1 + i % 4));
  co_await b->Write(frame);
  std::array<uint8_t, 2> head{};
  if (auto awaited = co_await net::ReadFull(*b, head)) co_return "no frame";
  std::string payload(head[1] & 0x7f, '\0');
  if (auto awaited = co_await net::ReadFull(*b, std::span<uint8_t>(reinterpret_cast<uint8_t*>(payload.data()), payload.size()))) {
    co_return "short frame";
  }
  conn->Close();
  co_return payload;
}

TEST_F(PeerTest, WebSocketUpgrade) {
  Require("python3", "python3");
  const uint16_t wsPort = vt::FreePort();
  Server ws({"python3", Here() + "/ws_echo.py", std::to_string(wsPort)}, wsPort);
  auto m = mixed::Listener::New(workers_.At(0), "127.0.0.1:0", tunnel_);
  ASSERT_TRUE(m);
  EXPECT_EQ(vt::RunCo(io_, WebSocketEcho(PortOf((*m)->Address()), wsPort, "hello ws")), "hello ws");
  // A server that refuses the upgrade: the answer goes back, then the end.
  auto origin = StartOrigin();
  EXPECT_EQ(vt::RunCo(io_, WebSocketEcho(PortOf((*m)->Address()), origin->Port(), "x")).rfind("status ", 0), 0u);
  (*m)->Close();
}

TEST_F(PeerTest, Iperf3ThroughATunnelPort) {
  Require("iperf3", "iperf3");
  const uint16_t serverPort = vt::FreePort();
  Server iperf({"iperf3", "-s", "-p", std::to_string(serverPort), "-B", "127.0.0.1"}, serverPort);
  const uint16_t tunnelPort = vt::FreePort();
  const std::string at = "127.0.0.1:" + std::to_string(tunnelPort);
  const std::string target = "127.0.0.1:" + std::to_string(serverPort);
  auto t = tunnel::New(workers_.At(0), at, target, "", nullptr, tunnel_);
  auto u = tunnel::NewUDP(workers_.At(1), at, target, "", nullptr, tunnel_);
  ASSERT_TRUE(t && u);
  auto tcp = vt::Iperf3({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(tunnelPort), "-t", "2", "-J"});
  EXPECT_EQ(tcp.status, 0) << tcp.out << tcp.err;
  EXPECT_NE(tcp.out.find("\"sum_received\""), std::string::npos) << tcp.out << tcp.err;
  // The server may still be ending the TCP test.
  auto udp =
      vt::Iperf3({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(tunnelPort), "-u", "-b", "20M", "-t", "2", "-J"});
  EXPECT_EQ(udp.status, 0) << udp.out << udp.err;
  EXPECT_NE(udp.out.find("\"packets\""), std::string::npos) << udp.out << udp.err;
  EXPECT_FALSE(tunnel_->UDP().empty());
  for (const auto& md : tunnel_->TCP()) EXPECT_EQ(md.Type, constant::Type::kTunnel);
  (*t)->Close();
  (*u)->Close();
}

// In a child with a lowered descriptor limit, a pending connection makes
// every accept fail with EMFILE; the loop must wait between attempts rather
// than burn the processor, and say once why the accepts fail.
TEST(AcceptUnderEMFILE, LoopBacksOffAndLogsTheLimitOnce) {
  const uint16_t port = vt::FreePort();
  vt::TempDir dir;
  const std::string logPath = dir.File("log.txt");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = vt::ForkPeer();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (logFd < 0) _exit(5);
    log::SetOutput([logFd](std::string_view line) {
      [[maybe_unused]] auto n = ::write(logFd, line.data(), line.size());
    });
    asio::io_context io;
    auto l = socks::Listener::New(io.get_executor(), "127.0.0.1:" + std::to_string(port),
                                  std::make_shared<testutil::DirectTunnel>());
    if (!l) _exit(3);
    // The sanitizers check a virtual call the first time through a pipe:
    // make the calls of the failing path once while descriptors are left
    // (the accept loop, a timer, an error code of Asio's, a log line).
    asio::steady_timer warmTimer(io, 1ms);
    warmTimer.async_wait([](const boost::system::error_code&) {});
    io.run_for(50ms);
    Error warm(net::NormalizeError(boost::system::error_code(EMFILE, boost::asio::error::get_system_category())));
    if (warm.Code() != std::errc::too_many_files_open) _exit(6);
    log::Errorln("before the descriptors run out: {}", warm.Message());
    // Use up the descriptors.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> hog;
    for (;;) {
      int fd = dup(0);
      if (fd < 0) break;
      hog.push_back(fd);
    }
    // Leave none for accept, then tell the parent.
    char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(4);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    io.run_for(2s);
    getrusage(RUSAGE_SELF, &after);
    auto us = [](const rusage& r) {
      return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    // A spinning loop uses close to the whole two seconds.
    _exit(us(after) - us(before) < 600000 ? 0 : 1);
  }
  close(ready[1]);
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  // A connection waits in the backlog; the child cannot accept it.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int status = 0;
  vt::WaitPeer(pid, &status);
  close(s);
  close(ready[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the accept loop spun on EMFILE";
  std::ifstream f(logPath);
  std::string line;
  int said = 0;
  while (std::getline(f, line)) {
    if (line.find("accept on 127.0.0.1:" + std::to_string(port)) == std::string::npos) continue;
    ++said;
    EXPECT_NE(line.find("Too many open files"), std::string::npos) << line;
    EXPECT_NE(line.find("open-files limit (RLIMIT_NOFILE) is 64"), std::string::npos) << line;
  }
  EXPECT_EQ(said, 1) << "one line for the whole run, not one per failed accept";
}

}  // namespace
}  // namespace veltrane::listener
