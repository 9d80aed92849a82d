// The "zerotier" outbound over the fake library (tests/zerotier/
// fake_library.h), whose wire transport reaches a python3 fake peer through
// the outbound's dialer; the peer bridges the network's frames to a TUN in
// this test's own network namespace (root; skipped otherwise), where the
// origins live. curl and iperf3 reach them through port-forwarding
// listeners whose connections the outbound dials.
#include "core/adapter/outbound/test_util.h"
#include "core/adapter/outbound/zerotier/zerotier.h"
#include "core/adapter/proxy/proxy.h"
#include "core/common/net/relay.h"
#include "core/common/runtime/runtime.h"
#include "core/common/structure/structure.h"
#include "core/constant/path.h"
#include "core/listener/tunnel/tunnel.h"
#include "core/log/log.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/tunnel/tunnel.h"
#include "tests/support/iperf.h"
#include "tests/zerotier/fake_library.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

namespace veltrane {
namespace {

namespace vt = veltrane::testing;
namespace ozt = veltrane::adapter::outbound::zerotier;
using namespace std::chrono_literals;

const bool g_inNamespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;

// HTTP on 8080 (IPv4 and IPv6) answers every GET with the client's address
// (/big: 32 MiB);
// TCP on 7000 echoes.
constexpr const char* kOrigin = R"(
import http.server, socket, socketserver, sys, threading
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        a = self.client_address[0]
        b = a.encode()
        if self.path == "/big":
            b = b"z" * (32 << 20)
        self.send_response(200)
        self.send_header("Content-Length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)
    def log_message(self, *a):
        pass
class E(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            d = self.request.recv(65536)
            if not d:
                return
            self.request.sendall(d)
class T(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
class H6(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
t = T(("10.147.17.1", 7000), E)
threading.Thread(target=t.serve_forever, daemon=True).start()
threading.Thread(target=H6(("fd77::1", 8080), H).serve_forever, daemon=True).start()
http.server.ThreadingHTTPServer(("10.147.17.1", 8080), H).serve_forever()
)";

bool Reachable(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

template <typename Pred>
bool Eventually(Pred p, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

// Connections from the forwarding listeners go through the outbound.
class Through final : public constant::Tunnel {
 public:
  explicit Through(std::shared_ptr<ozt::ZeroTier> z) : z_(std::move(z)) {}
  asio::awaitable<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr md) override {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    auto c = co_await z_->DialContext(ctx, md);
    cancel();
    if (!c) {
      log::Warnln("zerotier test: dial {}: {}", md->RemoteAddress(), c.error().Message());
      conn->Close();
      co_return;
    }
    net::ConnPtr right = *c;
    co_await net::Relay(std::move(conn), std::move(right));
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override { packet->Drop(); }
  constant::NatTable& NatTable() override { std::abort(); }

 private:
  std::shared_ptr<ozt::ZeroTier> z_;
};

class ZeroTierPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_inNamespace) GTEST_SKIP() << "needs root for its own network namespace and a TUN";
    for (const char* p : {"python3", "curl", "ip"})
      if (!vt::HaveProgram(p)) GTEST_SKIP() << p << " is needed";
    vt::Run({"ip", "link", "set", "lo", "up"});
    workers_.Start();
    home_ = dir_.Path();
    oldHome_ = constant::Path().HomeDir();
    constant::SetHomeDir(home_);
  }
  void TearDown() override {
    for (auto& l : listeners_) l->Close();
    listeners_.clear();
    if (z_) z_->Close();
    z_.reset();
    peer_.reset();
    origin_.reset();
    iperf_.reset();
    tunnel::UpdateProxies({}, {});
    if (!oldHome_.empty() || g_inNamespace) constant::SetHomeDir(oldHome_);
    workers_.Stop();
    workers_.Join();
  }

  // The peer with its TUN and the origins behind it; the outbound's first
  // configuration is config.
  void StartPeer(const std::string& config) {
    const std::string portFile = dir_.File("peer.port");
    fifo_ = dir_.File("peer.cmd");
    peer_ = std::make_unique<vt::Process>(std::vector<std::string>{
        "python3", std::string(VELTRANE_SOURCE_DIR) + "/tests/zerotier/fake_peer.py", "--tun", "ztpeer0",
        "--port-file", portFile, "--commands", fifo_, "--config", config});
    for (int i = 0; i < 500 && !std::filesystem::exists(portFile); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(portFile)) << peer_->Errors();
    std::ifstream(portFile) >> peerPort_;
    vt::Run({"ip", "addr", "add", "10.147.17.1/24", "dev", "ztpeer0"});
    vt::Run({"ip", "-6", "addr", "add", "fd77::1/64", "dev", "ztpeer0", "nodad"});
    vt::Run({"ip", "link", "set", "ztpeer0", "mtu", "2800", "up"});
    dir_.Write("origin.py", kOrigin);
    origin_ = std::make_unique<vt::Process>(std::vector<std::string>{"python3", dir_.File("origin.py")});
    for (int i = 0; i < 500 && !Reachable("10.147.17.1", 8080); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(Reachable("10.147.17.1", 8080)) << origin_->Errors();
  }
  void Command(const std::string& line) {
    std::ofstream f(fifo_);
    f << line << "\n";
  }

  void MakeOutbound(yaml::Mapping extra = {}) {
    yaml::Mapping m{{"name", "zt"}, {"network", "8056c2e21c000001"}, {"tcp-fallback-mode", "disable"}};
    for (const auto& e : extra) m.Set(e.first, e.second);
    ozt::ZeroTierOption o;
    ASSERT_FALSE(adapter::outbound::RecordDecoder().Decode(m, &o));
    o.Basic.TunnelForAPI = tunnel::DefaultTunnel();  // where dialer-proxy looks its proxy up
    lib_ = std::make_shared<testing::zerotier::FakeLibrary>(
        netip::AddrPort{*netip::IPAddr::Parse("127.0.0.1"), peerPort_});
    auto z = ozt::NewZeroTierWithLibrary(o, lib_);
    ASSERT_TRUE(z) << z.error().Message();
    z_ = *z;
    through_ = std::make_shared<Through>(z_);
  }
  // A local port forwarded to target through the outbound.
  uint16_t Forward(const std::string& target) {
    const uint16_t port = vt::FreePort();
    auto l = listener::tunnel::New(workers_.At(0), "127.0.0.1:" + std::to_string(port), target, "", nullptr, through_);
    EXPECT_TRUE(l) << (l ? "" : l.error().Message());
    if (l) listeners_.push_back(*l);
    return port;
  }
  static vt::RunResult Curl(uint16_t port, const std::string& path = "/") {
    return vt::Run({"curl", "-sS", "--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + path}, 30s);
  }

  runtime::Workers workers_{2};
  vt::TempDir dir_;
  std::string home_, oldHome_, fifo_;
  uint16_t peerPort_ = 0;
  std::unique_ptr<vt::Process> peer_, origin_, iperf_;
  std::shared_ptr<testing::zerotier::FakeLibrary> lib_;
  std::shared_ptr<ozt::ZeroTier> z_;
  std::shared_ptr<Through> through_;
  std::vector<std::shared_ptr<listener::StreamListener>> listeners_;
};

TEST_F(ZeroTierPeer, CurlAndIperf3ReachTheOriginBehindThePeer) {
  StartPeer("lab 0 10.147.17.5/24,fd77::5/64");
  MakeOutbound({{"mtu", 1400}});
  // Nothing on disk before the first dial.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(home_) / "zerotier"));
  const uint16_t web = Forward("10.147.17.1:8080");
  auto r = Curl(web);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "10.147.17.5");
  EXPECT_NE(peer_->Output().find("join "), std::string::npos);
  // IPv6 frames cross the bridge too.
  auto r6 = Curl(Forward("[fd77::1]:8080"));
  EXPECT_EQ(r6.status, 0) << r6.err;
  EXPECT_EQ(r6.out, "fd77::5");

  // Everything the node keeps is below its directory, which only its owner
  // may enter.
  const auto dir = z_->Option().StateDir;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "identity.public"));
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  auto big = vt::Run({"curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{size_download}",
                      "http://127.0.0.1:" + std::to_string(web) + "/big"},
                     90s);
  EXPECT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(big.out, std::to_string(32 << 20));

  if (!vt::HaveProgram("iperf3")) GTEST_SKIP() << "iperf3 is needed for the rest";
  iperf_ = std::make_unique<vt::Process>(std::vector<std::string>{"iperf3", "-s", "-B", "10.147.17.1", "-p", "5201"});
  for (int i = 0; i < 500 && !Reachable("10.147.17.1", 5201); i++) std::this_thread::sleep_for(10ms);
  const uint16_t perf = Forward("10.147.17.1:5201");
  // The reachability probe is a test to the server, which may still be
  // ending it when the client comes.
  const vt::RunResult ip = vt::Iperf3({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(perf), "-t", "2", "-J"});
  EXPECT_EQ(ip.status, 0) << ip.out << ip.err;
  EXPECT_NE(ip.out.find("\"sum_received\""), std::string::npos) << ip.out;
  EXPECT_NE(ip.out.find("\"bytes\""), std::string::npos);
}

// The same addresses in another order keep the stack (a connection on it
// goes on); new addresses replace it.
TEST_F(ZeroTierPeer, ReorderedAddressesKeepTheStackNewOnesReplaceIt) {
  StartPeer("lab 0 10.147.17.5/24,fd77::5/64");
  MakeOutbound();
  const uint16_t echo = Forward("10.147.17.1:7000");
  const uint16_t web = Forward("10.147.17.1:8080");

  auto io = std::make_shared<asio::io_context>();
  auto conn = vt::RunCo(*io, [](uint16_t port) -> asio::awaitable<Result<net::ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(ec);
    co_return net::ConnPtr(std::make_shared<net::TcpConn>(std::move(s)));
  }(echo));
  ASSERT_TRUE(conn);
  auto roundTrip = [&](const std::string& text) -> std::string {
    return vt::RunCo(*io, [](net::ConnPtr c, std::string t) -> asio::awaitable<std::string> {
      std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(t.data()), t.size());
      auto w = co_await c->Write(out);
      if (w.ec) co_return "write: " + w.ec.message();
      std::string got;
      std::vector<uint8_t> b(64);
      c->SetReadDeadline(net::Clock::now() + 10s);
      while (got.size() < t.size()) {
        auto r = co_await c->Read(b);
        if (r.ec) co_return got + " read: " + r.ec.message();
        got.append(reinterpret_cast<const char*>(b.data()), r.n);
      }
      co_return got;
    }(*conn, text));
  };
  ASSERT_EQ(roundTrip("one"), "one");
  auto stack = z_->StackForTest();
  ASSERT_TRUE(stack);

  Command("config lab 0 fd77::5/64,10.147.17.5/24");
  ASSERT_TRUE(Eventually([&] { return peer_->Output().find("done config") != std::string::npos; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(z_->StackForTest(), stack);
  EXPECT_EQ(roundTrip("two"), "two");

  Command("config lab 0 10.147.17.6/24");
  ASSERT_TRUE(Eventually([&] { return z_->StackForTest() && z_->StackForTest() != stack; }, 10s));
  auto r = Curl(web);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "10.147.17.6");
  EXPECT_NE(roundTrip("three"), "three");
  (*conn)->Close();
}

// A login pending at the controller holds dials until the configuration
// comes; a denial fails them.
TEST_F(ZeroTierPeer, ControllerStatusesReachDials) {
  StartPeer("");
  MakeOutbound();
  const uint16_t web = Forward("10.147.17.1:8080");
  auto pending = std::async(std::launch::async, [&] { return Curl(web); });
  ASSERT_TRUE(Eventually([&] { return peer_->Output().find("join ") != std::string::npos; }, 10s));
  Command("status auth https://login.lab/zt");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  Command("config lab 2800 10.147.17.5/24");
  auto r = pending.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "10.147.17.5");

  Command("status denied");
  ASSERT_TRUE(Eventually([&] { return !z_->StackForTest(); }, 10s));
  auto denied = Curl(web);
  EXPECT_NE(denied.status, 0);
}

// dialer-proxy: the wire transport's datagrams go through a socks5
// outbound's UDP associate at dante, and the network works as without it.
TEST_F(ZeroTierPeer, DialerProxyCarriesTheWireThroughDante) {
  if (!vt::HaveProgram("danted")) GTEST_SKIP() << "dante-server is needed";
  const uint16_t port = vt::FreePort();
  dir_.Write("danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
                                "user.unprivileged: root\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect iooperation }\n");
  vt::Process dante({"danted", "-f", dir_.File("danted.conf")});
  ASSERT_TRUE(vt::WaitForPort(port, 10s)) << dante.Errors();
  auto s5 = adapter::outbound::testutil::BuildOutbound(
      "socks5", {{"name", "s5"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", int(port)}, {"udp", true}}, {});
  ASSERT_TRUE(s5) << s5.error().Message();
  tunnel::UpdateProxies({{"s5", adapter::proxy::NewProxy(*s5)}}, {});

  StartPeer("lab 0 10.147.17.5/24");
  MakeOutbound({{"dialer-proxy", "s5"}});
  EXPECT_EQ(z_->ProxyInfo().DialerProxy, "s5");
  auto r = Curl(Forward("10.147.17.1:8080"));
  EXPECT_EQ(r.status, 0) << r.err << dante.Errors();
  EXPECT_EQ(r.out, "10.147.17.5");
  // The peer saw the node's join, and dante associated the node's UDP and
  // relayed it to the peer's port.
  EXPECT_NE(peer_->Output().find("join "), std::string::npos);
  EXPECT_NE(dante.Errors().find("udpassociate"), std::string::npos) << dante.Errors();
  EXPECT_NE(dante.Errors().find("127.0.0.1." + std::to_string(peerPort_)), std::string::npos) << dante.Errors();
}

}  // namespace
}  // namespace veltrane
