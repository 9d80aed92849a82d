// MASQUE end to end. The engine with `type: masque` through the test-side
// CONNECT-IP server, whose tunnel ends in a TUN device of a private network
// namespace (root only) where nginx, dnsmasq and iperf3 listen (its MTU
// what the test server's datagrams carry): curl, kdig
// and iperf3 pass, over HTTP/3 and HTTP/2; `h3-l4proxy` reaches nginx as
// well. And python3-h2 as an independent HTTP/2 peer that echoes DATAGRAM
// capsules.
#include "core/common/base64/base64.h"
#include "core/component/tls/conn.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/masque/connectip.h"
#include "core/transport/masque/test_server.h"
#include "tests/support/engine_peer.h"
#include "tests/support/iperf.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace veltrane::transport::masque {
namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
namespace ep = veltrane::testing::enginepeer;

const std::string kBody = "hello through masque\n";

std::string B64(const std::vector<uint8_t>& b) { return base64::Encode(std::string(b.begin(), b.end())); }

bool RunOK(std::vector<std::string> argv, std::string* err = nullptr) {
  auto r = vt::Run(std::move(argv), 20s);
  if (r.status != 0 && err) *err = r.out + r.err;
  return r.status == 0;
}

// A private network namespace for the whole binary, with a TUN device
// "mq0" (10.77.0.1/24, the tunnel's 172.16.0.0/24 routed to it) whose far
// end is the test server, and the peers listening on 10.77.0.1.
class MasqueEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root for a network namespace and a TUN device";
      return;
    }
    for (const char* p : {"curl", "kdig", "dnsmasq", "iperf3", "ip"})
      if (!vt::HaveProgram(p)) {
        skip_ = std::string(p) + " is needed";
        return;
      }
    if (::unshare(CLONE_NEWNET) != 0) {
      skip_ = "unshare(CLONE_NEWNET) failed";
      return;
    }
    tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun_ < 0) throw std::runtime_error("open /dev/net/tun failed");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "mq0", IFNAMSIZ - 1);
    if (::ioctl(tun_, TUNSETIFF, &ifr) != 0) throw std::runtime_error("TUNSETIFF failed");
    std::string err;
    for (std::vector<std::string> cmd : {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
                                         {"ip", "addr", "add", "10.77.0.1/24", "dev", "mq0"},
                                         {"ip", "link", "set", "mq0", "mtu", "1180", "up"},
                                         {"ip", "route", "add", "172.16.0.0/24", "dev", "mq0"}})
      if (!RunOK(cmd, &err)) throw std::runtime_error("ip: " + err);

    dir_ = new vt::TempDir;
    const std::string d = dir_->Path();
    ::mkdir(dir_->File("www").c_str(), 0755);
    ::mkdir(dir_->File("tmp").c_str(), 0700);
    dir_->Write("www/hello.txt", kBody);
    std::string temps;
    for (const char* k : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      temps += std::string("  ") + k + "_temp_path " + d + "/tmp/" + k + ";\n";
    dir_->Write("nginx.conf", "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                                  "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 64; }\n"
                                  "http {\n  access_log off;\n" + temps + "  server {\n    listen 10.77.0.1:80;\n    root " +
                                  d + "/www;\n  }\n}\n");
    peers_.push_back(new vt::Process({vt::HaveProgram("nginx") ? "nginx" : "/usr/sbin/nginx", "-p", d, "-c",
                                      dir_->File("nginx.conf")}));
    peers_.push_back(new vt::Process({"dnsmasq", "--no-daemon", "--port=53", "--listen-address=10.77.0.1",
                                      "--bind-interfaces", "--no-resolv", "--no-hosts",
                                      "--address=/a.masque.test/10.1.2.3"}));
    for (int i = 0; i < 200 && !Reachable(80); i++) std::this_thread::sleep_for(50ms);

    // The service: packets of the tunnel into the device, the device's
    // packets back into the latest tunnel.
    io_ = new asio::io_context;
    keys_ = new std::pair<testing::ECKey, testing::ECKey>{testing::ECKey::Make(), testing::ECKey::Make()};
    testing::TestServerOptions o;
    o.serverKey = keys_->second;
    o.enrolled = keys_->first.publicDER;
    o.onPacket = [](std::vector<uint8_t> p, std::function<void(std::vector<uint8_t>)> reply) {
      {
        std::lock_guard lk(replyMu_);
        reply_ = std::move(reply);
      }
      (void)!::write(tun_, p.data(), p.size());
    };
    server_ = new std::shared_ptr<testing::TestServer>(testing::TestServer::Start(io_->get_executor(), o));
    ioThread_ = new std::thread([] {
      auto work = asio::make_work_guard(*io_);
      io_->run();
    });
    tunThread_ = new std::thread([] {
      std::vector<uint8_t> b(65536);
      // A read blocked on the device is not woken by closing it: the
      // thread looks at the stop flag between short polls.
      while (!stop_.load()) {
        pollfd pfd{tun_, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        const ssize_t n = ::read(tun_, b.data(), b.size());
        if (n <= 0) return;
        std::function<void(std::vector<uint8_t>)> r;
        {
          std::lock_guard lk(replyMu_);
          r = reply_;
        }
        if (r) asio::post(*io_, [r, p = std::vector<uint8_t>(b.begin(), b.begin() + n)]() mutable { r(std::move(p)); });
      }
    });
  }
  static void TearDownTestSuite() {
    if (!io_) return;
    asio::post(*io_, [] { (*server_)->Close(); });
    std::this_thread::sleep_for(100ms);
    io_->stop();
    ioThread_->join();
    for (auto* p : peers_) delete p;
    peers_.clear();
    stop_.store(true);
    tunThread_->join();
    ::close(tun_);
    {
      std::lock_guard lk(replyMu_);
      reply_ = nullptr;
    }
    delete server_;
    delete keys_;
    delete ioThread_;
    delete tunThread_;
    delete io_;
    delete dir_;
    server_ = nullptr;
    keys_ = nullptr;
    ioThread_ = tunThread_ = nullptr;
    io_ = nullptr;
    dir_ = nullptr;
    tun_ = -1;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static bool Reachable(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(0x0A4D0001);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  // iperf3 takes one test at a time and would still see the connections
  // of an engine that is gone: each test has a server of its own.
  void StartIperf() {
    iperfPort_ = uint16_t(5201 + iperfCount_++);
    iperf_ = std::make_unique<vt::Process>(
        std::vector<std::string>{"iperf3", "-s", "-B", "10.77.0.1", "-p", std::to_string(iperfPort_)});
    for (int i = 0; i < 200 && !Reachable(iperfPort_); i++) std::this_thread::sleep_for(20ms);
  }

  void StartEngine(const std::string& extra) {
    mixed_ = vt::FreePort();
    udpTunnel_ = vt::FreePort();
    tcpTunnel_ = vt::FreePort();
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml",
                 "log-level: warning\nmixed-port: " + std::to_string(mixed_) +
                     "\nproxies:\n  - {name: mq, type: masque, server: 127.0.0.1, private-key: " +
                     B64(keys_->first.privateDER) + ", public-key: " + B64(keys_->second.publicDER) +
                     ", ip: 172.16.0.2, udp: true, uri: \"https://masque.test/\", sni: masque.test" + extra +
                     "}\ntunnels:\n  - udp,127.0.0.1:" + std::to_string(udpTunnel_) + ",10.77.0.1:53,mq\n  - tcp,127.0.0.1:" +
                     std::to_string(tcpTunnel_) + ",10.77.0.1:" + std::to_string(iperfPort_) + ",mq\nrules:\n  - MATCH,mq\n");
    engine_ = std::make_unique<vt::Process>(
        std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    ASSERT_TRUE(vt::WaitForPort(mixed_, 20s)) << engine_->Output() << engine_->Errors();
  }
  std::string CurlUntil() {
    std::string got;
    for (int i = 0; i < 30 && (got = ep::Curl(mixed_, "http://10.77.0.1/hello.txt")) != kBody; i++)
      std::this_thread::sleep_for(100ms);
    return got;
  }

  static inline std::string skip_;
  static inline int tun_ = -1;
  static inline std::atomic<bool> stop_{false};
  static inline vt::TempDir* dir_ = nullptr;
  static inline std::vector<vt::Process*> peers_;
  static inline asio::io_context* io_ = nullptr;
  static inline std::thread *ioThread_ = nullptr, *tunThread_ = nullptr;
  static inline std::pair<testing::ECKey, testing::ECKey>* keys_ = nullptr;
  static inline std::shared_ptr<testing::TestServer>* server_ = nullptr;
  static inline std::mutex replyMu_;
  static inline std::function<void(std::vector<uint8_t>)> reply_;
  static inline int iperfCount_ = 0;
  uint16_t mixed_ = 0, udpTunnel_ = 0, tcpTunnel_ = 0, iperfPort_ = 5200;
  std::unique_ptr<vt::Process> iperf_;
  std::unique_ptr<vt::Process> engine_;
  std::unique_ptr<vt::TempDir> home_;
};

TEST_F(MasqueEngine, CurlKdigAndIperf3OverHTTP3) {
  StartIperf();
  StartEngine(", port: " + std::to_string((*server_)->QUICAddr().Port()));
  ASSERT_EQ(CurlUntil(), kBody) << engine_->Output() << engine_->Errors();
  EXPECT_EQ(ep::Dig(udpTunnel_, "a.masque.test", "A"), "10.1.2.3\n") << engine_->Output() << engine_->Errors();
  auto r = vt::Iperf3({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(tcpTunnel_), "-n", "4M", "-J"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << engine_->Errors();
  EXPECT_NE(r.out.find("\"sum_received\""), std::string::npos) << r.out;
  EXPECT_TRUE((*server_)->settingsOK.load());
  EXPECT_TRUE((*server_)->routesOK.load());
}

TEST_F(MasqueEngine, CurlKdigAndIperf3OverHTTP2) {
  StartIperf();
  StartEngine(", network: h2, port: " + std::to_string((*server_)->TCPAddr().Port()));
  ASSERT_EQ(CurlUntil(), kBody) << engine_->Output() << engine_->Errors();
  EXPECT_EQ(ep::Dig(udpTunnel_, "a.masque.test", "A"), "10.1.2.3\n") << engine_->Output() << engine_->Errors();
  auto r = vt::Iperf3({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(tcpTunnel_), "-n", "4M", "-J"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << engine_->Errors();
  EXPECT_NE(r.out.find("\"sum_received\""), std::string::npos) << r.out;
}

TEST_F(MasqueEngine, L4ProxyReachesNginx) {
  StartEngine(", network: h3-l4proxy, port: " + std::to_string((*server_)->QUICAddr().Port()));
  ASSERT_EQ(CurlUntil(), kBody) << engine_->Output() << engine_->Errors();
}

// python3-h2 echoes our DATAGRAM capsules: a packet goes out prepared
// (TTL 64 -> 63) and comes back as the same bytes.
TEST(MasqueH2Peer, CapsuleEcho) {
  const uint16_t port = vt::FreePort();
  vt::Process py({"/usr/bin/python3", std::string(VELTRANE_SOURCE_DIR) + "/tests/masque/h2_capsule_echo.py",
                  std::to_string(port)});
  const std::string pub = ep::FirstLine(py);
  ASSERT_FALSE(pub.empty()) << py.Errors();
  auto pubDER = base64::Decode(pub);
  ASSERT_TRUE(pubDER);
  asio::io_context io;
  auto client = testing::ECKey::Make();
  auto tls = PrepareTlsConfig({client.privateDER, std::vector<uint8_t>(pubDER->begin(), pubDER->end())}, "masque.test",
                              false);
  ASSERT_TRUE(tls);
  TLSDial dial = [&](Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
    const netip::AddrPort to{*netip::IPAddr::Parse("127.0.0.1"), port};
    auto raw = co_await net::DialTCP(io.get_executor(), to);
    if (!raw) co_return raw.error();
    auto c = co_await tls::DialContext(ctx, *raw, tls->tcp);
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  };
  auto task = [&]() -> asio::awaitable<void> {
    auto t = co_await ConnectTunnelH2(Context::Background(), dial, "https://masque.test/");
    EXPECT_TRUE(t) << t.error().Message();
    if (!t) co_return;
    for (size_t size : {size_t{60}, size_t{1200}}) {
      std::vector<uint8_t> p(size, 0);
      p[0] = 0x45;
      p[2] = uint8_t(size >> 8);
      p[3] = uint8_t(size);
      p[8] = 64;
      p[9] = 17;
      for (size_t i = 20; i < size; i++) p[i] = uint8_t(i);
      auto sent = p;
      auto w = co_await t->ip->WritePacket(sent);
      EXPECT_FALSE(w.err) << w.err.Message();
      std::vector<uint8_t> in(2048);
      auto n = co_await t->ip->ReadPacket(in);
      EXPECT_TRUE(n) << n.error().Message();
      if (!n) co_return;
      in.resize(*n);
      EXPECT_EQ(in, sent);  // what went out, prepared
      EXPECT_EQ(in[8], 63);
      EXPECT_EQ(IPv4HeaderChecksum(std::span(in).first(20)), 0);
    }
    t->session->Close();
  };
  try {
    vt::RunCo(io, task());
  } catch (const std::exception& e) {
    FAIL() << e.what() << ": " << py.Errors();
  }
}

}  // namespace
}  // namespace veltrane::transport::masque
