// The engine's "wireguard" outbound against wireguard-go on a TUN, in a
// network namespace of this test (root; skipped otherwise): curl through
// the mixed port reaches an HTTP origin on the peer's tunnel address over
// IPv4 and IPv6 and sees our tunnel address; a name only the dnsmasq
// inside knows resolves through the tunnel; kdig's queries cross it as
// UDP; wg confirms the handshake and the transfer.
#include "core/common/base64/base64.h"
#include "core/testing/process.h"
#include "core/transport/wireguard/noise.h"
#include "tests/support/engine_peer.h"
#include "tests/support/iperf.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

namespace veltrane::transport::wireguard {
namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
namespace ep = veltrane::testing::enginepeer;

// Entered before main, while the process has a single thread.
const bool g_inNamespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;

Key Fixed(uint8_t seed) {
  Key k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = uint8_t(seed + i * 5);
  return k;
}
std::string B64(const Key& k) { return base64::Encode(std::span<const uint8_t>(k)); }
Key Pub(const Key& priv) {
  StaticIdentity s;
  s.SetPrivate(priv);
  return s.pub;
}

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

// Answers every GET with the client's address, after the optional tag of
// its second argument.
constexpr const char* kWhoAmI = R"(
import http.server, socket, sys
tag = sys.argv[2] if len(sys.argv) > 2 else ""
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        a = self.client_address[0]
        b = (tag + (a[7:] if a.startswith("::ffff:") else a)).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)
    def log_message(self, *a):
        pass
class S(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()
S(("::", int(sys.argv[1])), H).serve_forever()
)";


// The UDP payloads of the next count datagrams to port 51820 on lo, as
// tcpdump prints them; empty when tcpdump is missing.
class Capture {
 public:
  explicit Capture(int count) {
    if (!vt::HaveProgram("tcpdump")) return;
    p_ = std::make_unique<vt::Process>(std::vector<std::string>{
        "tcpdump", "-l", "-i", "lo", "-nn", "-x", "-c", std::to_string(count), "udp", "dst", "port", "51820"});
    for (int i = 0; i < 250 && p_->Errors().find("listening on") == std::string::npos; i++)
      std::this_thread::sleep_for(20ms);
  }
  bool Available() const { return p_ != nullptr; }
  std::string Text() const { return p_ ? p_->Output() + p_->Errors() : ""; }
  bool Done() { return !p_ || !p_->Running(); }
  std::vector<std::vector<uint8_t>> Payloads(std::chrono::seconds limit) {
    std::vector<std::vector<uint8_t>> out;
    if (!p_) return out;
    if (!p_->Wait(limit)) {
      p_->Kill(2);
      p_->Wait(5s);
    }
    std::vector<uint8_t>* cur = nullptr;
    std::istringstream in(p_->Output());
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      const auto at = line.find("0x");
      if (at == std::string::npos || line.find(':', at) == std::string::npos || at > 8) {
        out.emplace_back();
        cur = &out.back();
        continue;
      }
      std::istringstream words(line.substr(line.find(':', at) + 1));
      for (std::string w; words >> w;)
        for (size_t i = 0; i + 1 < w.size(); i += 2) cur->push_back(uint8_t(std::stoi(w.substr(i, 2), nullptr, 16)));
    }
    // IPv4 and UDP headers off.
    for (auto& d : out) d.erase(d.begin(), d.begin() + std::min<size_t>(d.size(), 28));
    return out;
  }

 private:
  std::unique_ptr<vt::Process> p_;
};

class WireGuardOutbound : public ::testing::Test {
 protected:
  static inline std::string why, ifname;
  static inline std::vector<vt::Process*> peers;
  static inline vt::TempDir* dir = nullptr;
  static inline Key peerPriv = Fixed(11), ourPriv = Fixed(77);
  static constexpr uint16_t kWgPort = 51820, kHttp = 8080;

  static void SetUpTestSuite() {
    if (!g_inNamespace) {
      why = "needs root for its own network namespace and a TUN";
      return;
    }
    for (const char* p : {"wireguard-go", "wg", "curl", "kdig", "dnsmasq", "python3"})
      if (!vt::HaveProgram(p)) {
        why = std::string(p) + " is needed";
        return;
      }
    vt::Run({"ip", "link", "set", "lo", "up"});
    ifname = fmt::format("wgo{}", ::getpid() % 100000);
    const std::string sock = "/var/run/wireguard/" + ifname + ".sock";
    std::filesystem::remove(sock);
    peers.push_back(new vt::Process(std::vector<std::string>{
        "env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "-f", ifname}));
    for (int i = 0; i < 500 && !std::filesystem::exists(sock); i++) std::this_thread::sleep_for(20ms);
    if (!std::filesystem::exists(sock)) {
      why = "wireguard-go did not start: " + peers.back()->Errors();
      return;
    }
    dir = new vt::TempDir;
    dir->Write("key", B64(peerPriv) + "\n");
    dir->Write("whoami.py", kWhoAmI);
    auto r = vt::Run({"wg", "set", ifname, "listen-port", std::to_string(kWgPort), "private-key", dir->File("key"), "peer",
                      B64(Pub(ourPriv)), "allowed-ips", "10.0.0.2/32,fd00::2/128"});
    if (r.status != 0) {
      why = "wg set failed: " + r.err;
      return;
    }
    vt::Run({"ip", "addr", "add", "10.0.0.1/24", "dev", ifname});
    vt::Run({"ip", "-6", "addr", "add", "fd00::1/64", "dev", ifname, "nodad"});
    vt::Run({"ip", "link", "set", ifname, "up"});
    peers.push_back(new vt::Process({"python3", dir->File("whoami.py"), std::to_string(kHttp)}));
    if (vt::HaveProgram("iperf3"))
      peers.push_back(new vt::Process({"iperf3", "-s", "-B", "10.0.0.1", "-p", "5201"}));
    peers.push_back(new vt::Process({"dnsmasq", "--no-daemon", "--port=53", "--listen-address=10.0.0.1",
                                     "--bind-interfaces", "--no-resolv", "--no-hosts",
                                     "--address=/inside.wg.test/10.0.0.1"}));
    for (int i = 0; i < 250 && !Reachable("10.0.0.1", kHttp); i++) std::this_thread::sleep_for(20ms);
    if (!Reachable("10.0.0.1", kHttp)) why = "the origin did not start";
    for (int i = 0; i < 250 && vt::HaveProgram("iperf3") && !Reachable("10.0.0.1", 5201); i++)
      std::this_thread::sleep_for(20ms);
  }
  static void TearDownTestSuite() {
    for (auto* p : peers) delete p;
    peers.clear();
    delete dir;
    dir = nullptr;
    std::error_code ec;
    if (!ifname.empty()) std::filesystem::remove("/var/run/wireguard/" + ifname + ".sock", ec);
  }
  void SetUp() override {
    if (!why.empty()) GTEST_SKIP() << why;
  }

  void StartEngine(const std::string& extra, const std::string& moreProxies = "", const Key* serverPub = nullptr) {
    mixed_ = vt::FreePort();
    dnsTunnel_ = vt::FreePort();
    iperfTunnel_ = vt::FreePort();
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml",
                 "log-level: debug\nipv6: true\nmixed-port: " + std::to_string(mixed_) +
                     "\nproxies:\n  - {name: wg, type: wireguard, server: 127.0.0.1, port: " + std::to_string(kWgPort) +
                     ", private-key: " + B64(ourPriv) + ", public-key: " + B64(serverPub ? *serverPub : Pub(peerPriv)) +
                     ", ip: 10.0.0.2, ipv6: fd00::2, udp: true" + extra + "}\n" + moreProxies + "tunnels:\n  - udp,127.0.0.1:" +
                     std::to_string(dnsTunnel_) + ",10.0.0.1:53,wg\n  - tcp,127.0.0.1:" + std::to_string(iperfTunnel_) +
                     ",10.0.0.1:5201,wg\n  - udp,127.0.0.1:" + std::to_string(iperfTunnel_) +
                     ",10.0.0.1:5201,wg\nrules:\n  - MATCH,wg\n");
    engine_ = std::make_unique<vt::Process>(
        std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    ASSERT_TRUE(vt::WaitForPort(mixed_, 20s)) << engine_->Output() << engine_->Errors();
  }
  std::string CurlUntil(const std::string& url, const std::string& want) {
    std::string got;
    for (int i = 0; i < 20 && (got = ep::Curl(mixed_, url)) != want; i++) std::this_thread::sleep_for(200ms);
    return got;
  }
  std::string Logs() { return engine_->Output() + engine_->Errors(); }
  // True once the iperf3 server holds no connection: it keeps a test until
  // its client's last message and close came through the engine. A client
  // that exited has sent them, yet the engine may still carry them, and an
  // engine stopped then leaves the server busy for good.
  static bool IperfIdle() {
    for (int i = 0; i < 200; i++) {
      auto r = vt::Run({"ss", "-Htn", "state", "established", "state", "close-wait", "( sport = :5201 )"});
      if (r.status == 0 && r.out.find_first_not_of(" \n") == std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  static std::string Show(const char* what) { return vt::Run({"wg", "show", ifname, what}).out; }

  uint16_t mixed_ = 0, dnsTunnel_ = 0, iperfTunnel_ = 0;
  std::unique_ptr<vt::TempDir> home_;
  std::unique_ptr<vt::Process> engine_;
};

TEST_F(WireGuardOutbound, CurlAndDnsThroughTheTunnel) {
  for (const char* stack : {"mips", "gvisor"}) {
    SCOPED_TRACE(stack);
    StartEngine(std::string(", remote-dns-resolve: true, dns: [10.0.0.1], ip-stack: {mode: ") + stack + "}");
    EXPECT_EQ(CurlUntil("http://10.0.0.1:8080/", "10.0.0.2"), "10.0.0.2") << Logs();
    EXPECT_EQ(CurlUntil("http://[fd00::1]:8080/", "fd00::2"), "fd00::2") << Logs();
    // Only the dnsmasq inside knows this name.
    EXPECT_EQ(CurlUntil("http://inside.wg.test:8080/", "10.0.0.2"), "10.0.0.2") << Logs();
    EXPECT_EQ(ep::Dig(dnsTunnel_, "inside.wg.test", "A"), "10.0.0.1\n") << Logs();
    if (vt::HaveProgram("iperf3")) {
      // TCP, then UDP datagrams (its control connection over TCP beside them).
      for (std::vector<std::string> extra : {std::vector<std::string>{"-n", "4M"}, {"-u", "-b", "20M", "-t", "1", "-l", "1200"}}) {
        ASSERT_TRUE(IperfIdle()) << vt::Run({"ss", "-tn"}).out << Logs();
        std::vector<std::string> argv{"iperf3", "-c", "127.0.0.1", "-p", std::to_string(iperfTunnel_), "-J"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto r = vt::Run(argv, 60s);
        EXPECT_EQ(r.status, 0) << r.out << r.err << Logs();
        EXPECT_NE(r.out.find("\"sum_received\""), std::string::npos) << r.out << Logs();
      }
      EXPECT_TRUE(IperfIdle()) << vt::Run({"ss", "-tn"}).out << Logs();
    }
    engine_.reset();
  }
  const std::string hs = Show("latest-handshakes");
  const auto at = hs.find(B64(Pub(ourPriv)));
  ASSERT_NE(at, std::string::npos) << hs;
  EXPECT_GT(std::stoll(hs.substr(at + 45)), 0) << hs;
  const std::string tr = Show("transfer");
  EXPECT_NE(tr.find(B64(Pub(ourPriv))), std::string::npos) << tr;
}

// A handshake the peer never answers (a server key or pre-shared key that
// is not the peer's) is named with the server and the hint, once for the
// one dial attempt, where the dial used to end as a bare time-out.
TEST_F(WireGuardOutbound, AHandshakeThatNeverCompletesSaysSo) {
  const Key otherPub = Pub(Fixed(200));
  struct Case {
    const char* name;
    std::string extra;
    const Key* pub;
  } cases[] = {
      {"another server key", "", &otherPub},
      {"a pre-shared key the peer does not have", ", pre-shared-key: " + B64(Fixed(99)), nullptr},
  };
  const std::string line =
      "WireGuard handshake with 127.0.0.1:51820 did not complete in 5s: check public-key and pre-shared-key";
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartEngine(c.extra, "", c.pub);
    // Asked again while the engine's route is not ready (a request then
    // ends before any dial).
    std::string logs;
    for (int i = 0; i < 5 && (logs = Logs()).find(line) == std::string::npos; i++) {
      auto r = vt::Run({"curl", "-sS", "--max-time", "9", "-x", "socks5h://127.0.0.1:" + std::to_string(mixed_),
                        "http://10.0.0.1:8080/"},
                       20s);
      EXPECT_NE(r.status, 0);
      for (int j = 0; j < 20 && (logs = Logs()).find(line) == std::string::npos; j++) std::this_thread::sleep_for(100ms);
    }
    // Every dial attempt that failed says so, once.
    const size_t n = count(logs, line);
    EXPECT_GE(n, 1u) << logs;
    EXPECT_EQ(n, count(logs, "] dial wg ")) << logs;
    if (n) {
      const auto at = logs.find(line);
      const auto from = logs.rfind('\n', at) + 1;
      std::cout << logs.substr(from, logs.find('\n', at) - from) << "\n";
    }
    EXPECT_EQ(logs.find("context deadline exceeded"), std::string::npos) << logs;
    engine_.reset();
  }
}

// Non-zero reserved bytes ride in bytes 1 to 3 of our handshake, which
// wireguard-go then drops.
TEST_F(WireGuardOutbound, ReservedBytesOnTheWire) {
  Capture cap(1);
  if (!cap.Available()) GTEST_SKIP() << "tcpdump is needed";
  StartEngine(", reserved: [1, 2, 3]");
  // Until the engine has dialed once (its proxies may still be loading).
  for (int i = 0; i < 10 && !cap.Done(); i++) {
    auto r = vt::Run({"curl", "-sS", "--max-time", "1", "-x", "socks5h://127.0.0.1:" + std::to_string(mixed_),
                      "http://10.0.0.1:8080/"},
                     20s);
    EXPECT_NE(r.out, "10.0.0.2") << "wireguard-go took a handshake with reserved bytes";
  }
  auto got = cap.Payloads(10s);
  ASSERT_EQ(got.size(), 1u) << Logs();
  ASSERT_EQ(got[0].size(), 148u) << cap.Text();
  const std::vector<uint8_t> head(got[0].begin(), got[0].begin() + 4);
  EXPECT_EQ(head, (std::vector<uint8_t>{1, 1, 2, 3})) << "type 1, then the reserved bytes";
}

// AmneziaWG junk on the wire: jc datagrams of jmin to jmax bytes go out
// right before each initiation. Junk alone leaves the messages plain, so
// wireguard-go drops the junk and answers the handshake; padded and
// retyped messages it cannot read, but the capture shows their size and
// type word.
TEST_F(WireGuardOutbound, AmneziaJunkPrecedesTheInitiation) {
  if (!vt::HaveProgram("tcpdump")) GTEST_SKIP() << "tcpdump is needed";
  struct Case {
    const char* name;
    std::string option;
    size_t jc, jmin, jmax;
    size_t initSize;                 // the initiation datagram, padding included
    size_t typeAt;                   // where its type word starts (s1)
    uint32_t typeLow, typeHigh;      // the range the word is drawn from (h1)
    bool tunnelUp;                   // wireguard-go takes the handshake
  };
  const Case cases[] = {
      {"earlier generation, junk only", "{jc: 4, jmin: 40, jmax: 70}", 4, 40, 70, 148, 0, 1, 1, true},
      {"current generation, padded and retyped", "{version: 3, jc: 3, jmin: 10, jmax: 20, s1: 15, h1: \"1000-2000\"}", 3,
       10, 20, 148 + 15, 15, 1000, 2000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap(int(c.jc + 1));
    StartEngine(", amnezia-wg-option: " + c.option);
    std::string got;
    if (c.tunnelUp) {
      got = CurlUntil("http://10.0.0.1:8080/", "10.0.0.2");
      EXPECT_EQ(got, "10.0.0.2") << Logs();
    } else {
      // Until the engine has sent one round (its proxies may still be loading).
      for (int i = 0; i < 10 && !cap.Done(); i++)
        vt::Run({"curl", "-sS", "--max-time", "1", "-x", "socks5h://127.0.0.1:" + std::to_string(mixed_),
                 "http://10.0.0.1:8080/"},
                20s);
    }
    auto d = cap.Payloads(10s);
    ASSERT_EQ(d.size(), c.jc + 1) << cap.Text() << Logs();
    for (size_t i = 0; i < c.jc; i++) {
      EXPECT_GE(d[i].size(), c.jmin) << "junk " << i;
      EXPECT_LE(d[i].size(), c.jmax) << "junk " << i;
    }
    const auto& init = d[c.jc];
    ASSERT_EQ(init.size(), c.initSize) << cap.Text();
    const uint32_t type = uint32_t(init[c.typeAt]) | uint32_t(init[c.typeAt + 1]) << 8 |
                          uint32_t(init[c.typeAt + 2]) << 16 | uint32_t(init[c.typeAt + 3]) << 24;
    EXPECT_GE(type, c.typeLow);
    EXPECT_LE(type, c.typeHigh);
    engine_.reset();
  }
}

// A persistent keep-alive of 1 s: the handshake comes up by itself and
// 32-byte keep-alives follow.
TEST_F(WireGuardOutbound, PersistentKeepalive) {
  Capture cap(14);
  if (!cap.Available()) GTEST_SKIP() << "tcpdump is needed";
  StartEngine(", persistent-keepalive: 1");
  // The first dial brings the tunnel up.
  EXPECT_EQ(CurlUntil("http://10.0.0.1:8080/", "10.0.0.2"), "10.0.0.2") << Logs();
  auto got = cap.Payloads(20s);
  size_t keepalives = 0;
  for (const auto& d : got)
    if (d.size() == 32 && d[0] == 4) keepalives++;
  EXPECT_GE(keepalives, 1u) << got.size() << " datagrams; " << Logs();
}

// The tunnel's datagrams through a socks5 outbound (UDP associate) to
// dante.
TEST_F(WireGuardOutbound, DialerProxyThroughDante) {
  if (!vt::HaveProgram("danted")) GTEST_SKIP() << "dante-server is needed";
  const uint16_t port = vt::FreePort();
  vt::TempDir d;
  d.Write("danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                             "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
                             "user.unprivileged: root\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                             "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n");
  vt::Process dante({"danted", "-f", d.File("danted.conf")});
  ASSERT_TRUE(vt::WaitForPort(port, 10s)) << dante.Errors();
  StartEngine(", dialer-proxy: s5",
              "  - {name: s5, type: socks5, server: 127.0.0.1, port: " + std::to_string(port) + ", udp: true}\n");
  EXPECT_EQ(CurlUntil("http://10.0.0.1:8080/", "10.0.0.2"), "10.0.0.2") << Logs() << dante.Errors();
  EXPECT_NE(dante.Errors().find("udpassociate"), std::string::npos) << dante.Errors();
}

// A peer that starts after the first dial: the handshake is retried until
// it answers, and the next dial goes through.
TEST_F(WireGuardOutbound, APeerThatStartsLate) {
  const std::string late = fmt::format("wgl{}", ::getpid() % 100000);
  const std::string sock = "/var/run/wireguard/" + late + ".sock";
  const Key latePriv = Fixed(33);
  mixed_ = vt::FreePort();
  home_ = std::make_unique<vt::TempDir>();
  home_->Write("config.yaml", "log-level: debug\nmixed-port: " + std::to_string(mixed_) +
                                  "\nproxies:\n  - {name: wg, type: wireguard, server: 127.0.0.1, port: 51830, private-key: " +
                                  B64(ourPriv) + ", public-key: " + B64(Pub(latePriv)) +
                                  ", ip: 10.0.1.2}\nrules:\n  - MATCH,wg\n");
  engine_ = std::make_unique<vt::Process>(
      std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_->Path(), "-f", home_->File("config.yaml")});
  ASSERT_TRUE(vt::WaitForPort(mixed_, 20s)) << Logs();
  // Nothing listens yet: the handshake goes unanswered.
  for (int i = 0; i < 10 && Logs().find("Sending handshake initiation") == std::string::npos; i++) {
    auto r = vt::Run({"curl", "-sS", "--max-time", "1", "-x", "socks5h://127.0.0.1:" + std::to_string(mixed_),
                      "http://10.0.1.1:8080/"},
                     20s);
    EXPECT_NE(r.out, "10.0.1.2");
  }
  ASSERT_NE(Logs().find("Sending handshake initiation"), std::string::npos) << Logs();

  std::filesystem::remove(sock);
  vt::Process wg(std::vector<std::string>{"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "-f", late});
  for (int i = 0; i < 500 && !std::filesystem::exists(sock); i++) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(sock)) << wg.Errors();
  vt::TempDir d;
  d.Write("key", B64(latePriv) + "\n");
  ASSERT_EQ(vt::Run({"wg", "set", late, "listen-port", "51830", "private-key", d.File("key"), "peer", B64(Pub(ourPriv)),
                     "allowed-ips", "10.0.1.2/32"})
                .status,
            0);
  vt::Run({"ip", "addr", "add", "10.0.1.1/24", "dev", late});
  vt::Run({"ip", "link", "set", late, "up"});
  std::string got;
  for (int i = 0; i < 15 && (got = ep::Curl(mixed_, "http://10.0.1.1:8080/")) != "10.0.1.2"; i++)
    std::this_thread::sleep_for(500ms);
  EXPECT_EQ(got, "10.0.1.2") << Logs();
  engine_.reset();
  std::error_code ec;
  std::filesystem::remove(sock, ec);
}

// Two peers in peers, routed by their allowed IPs: IPv4 to the first
// wireguard-go, IPv6 to a second one.
TEST_F(WireGuardOutbound, TwoPeersByAllowedIPs) {
  const std::string second = fmt::format("wgp{}", ::getpid() % 100000);
  const std::string sock = "/var/run/wireguard/" + second + ".sock";
  const Key priv2 = Fixed(55);
  std::filesystem::remove(sock);
  vt::Process wg(std::vector<std::string>{"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "-f", second});
  for (int i = 0; i < 500 && !std::filesystem::exists(sock); i++) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(sock)) << wg.Errors();
  vt::TempDir d;
  d.Write("key", B64(priv2) + "\n");
  ASSERT_EQ(vt::Run({"wg", "set", second, "listen-port", "51840", "private-key", d.File("key"), "peer", B64(Pub(ourPriv)),
                     "allowed-ips", "fd00::2/128"})
                .status,
            0);
  vt::Run({"ip", "-6", "addr", "add", "fd02::1/64", "dev", second, "nodad"});
  vt::Run({"ip", "link", "set", second, "up"});
  // Answers to our IPv6 address go back through the second peer.
  vt::Run({"ip", "-6", "route", "add", "fd00::2/128", "dev", second});
  StartEngine(", peers: [{server: 127.0.0.1, port: 51820, public-key: " + B64(Pub(peerPriv)) +
              ", allowed-ips: [10.0.0.0/24]}, {server: 127.0.0.1, port: 51840, public-key: " + B64(Pub(priv2)) +
              ", allowed-ips: ['fd02::/64']}]");
  EXPECT_EQ(CurlUntil("http://10.0.0.1:8080/", "10.0.0.2"), "10.0.0.2") << Logs();
  EXPECT_EQ(CurlUntil("http://[fd02::1]:8080/", "fd00::2"), "fd00::2") << Logs();
  const std::string tr = vt::Run({"wg", "show", second, "transfer"}).out;
  EXPECT_NE(tr.find(B64(Pub(ourPriv))), std::string::npos) << tr;
  engine_.reset();
  vt::Run({"ip", "-6", "route", "del", "fd00::2/128", "dev", second});
  std::error_code ec;
  std::filesystem::remove(sock, ec);
}

// Rekeying every 2 s (a timer override that leaves the messages plain, so
// wireguard-go still speaks with us) under an iperf3 run: no stall, and
// several handshakes.
TEST_F(WireGuardOutbound, RekeyUnderLoad) {
  if (!vt::HaveProgram("iperf3")) GTEST_SKIP() << "iperf3 is needed";
  // One initiation per rekey-timeout at most: that one is shortened too.
  StartEngine(", amnezia-wg-option: {version: 3, rekey-after-time: \"2\", rekey-timeout: \"1\"}");
  ASSERT_EQ(CurlUntil("http://10.0.0.1:8080/", "10.0.0.2"), "10.0.0.2") << Logs();
  const vt::RunResult r =
      vt::Iperf3({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(iperfTunnel_), "-t", "7", "-J"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << Logs();
  // The transfer goes on across the rekeys: data still arrives in the
  // last two seconds. (A short stall can follow a rekey: this
  // wireguard-go keeps its socket's 208 KiB receive buffer, which drops
  // part of a window lwIP sends at once, and the inner TCP then waits for
  // a retransmission time-out.)
  const size_t from = r.out.find("\"intervals\""), to = r.out.find("\"end\":\t{", from);
  ASSERT_NE(to, std::string::npos) << r.out;
  std::vector<uint64_t> bytes;
  const std::string iv = r.out.substr(from, to - from);
  const std::string sumKey = "\"sum\":\t{";
  for (size_t at = 0; (at = iv.find(sumKey, at)) != std::string::npos; at += sumKey.size()) {
    const size_t b = iv.find("\"bytes\":", at);
    ASSERT_NE(b, std::string::npos);
    bytes.push_back(std::stoull(iv.substr(b + 8)));
  }
  ASSERT_GE(bytes.size(), 5u) << r.out;
  EXPECT_GT(bytes[bytes.size() - 1] + bytes[bytes.size() - 2], 0u) << r.out;
  size_t handshakes = 0;
  const std::string logs = Logs();
  for (size_t at = 0; (at = logs.find("Received handshake response", at)) != std::string::npos; at++) handshakes++;
  EXPECT_GE(handshakes, 3u) << logs;
}

// refresh-server-ip-interval 1: the peer's name, which the engine's DNS
// (a dnsmasq of the test) moves from 127.0.0.1 to ::1, is resolved again
// at the next dial; the device gets the new endpoint and the tunnel
// follows it (wireguard-go sees us come from [::1]).
TEST_F(WireGuardOutbound, RefreshFollowsAMovedName) {
  vt::TempDir d;
  d.Write("hosts", "127.0.0.1 peer.wg.test\n");
  const uint16_t dnsPort = vt::FreePort();
  vt::Process dns({"dnsmasq", "--no-daemon", "--port=" + std::to_string(dnsPort), "--listen-address=127.0.0.1",
                   "--bind-interfaces", "--no-resolv", "--no-hosts", "--addn-hosts=" + d.File("hosts")});
  mixed_ = vt::FreePort();
  home_ = std::make_unique<vt::TempDir>();
  const std::string ns = "[udp://127.0.0.1:" + std::to_string(dnsPort) + "]";
  home_->Write("config.yaml", "log-level: debug\nipv6: true\nmixed-port: " + std::to_string(mixed_) +
                                  "\ndns: {enable: true, ipv6: true, nameserver: " + ns +
                                  ", proxy-server-nameserver: " + ns +
                                  "}\nproxies:\n  - {name: wg, type: wireguard, server: peer.wg.test, port: " +
                                  std::to_string(kWgPort) + ", private-key: " + B64(ourPriv) + ", public-key: " +
                                  B64(Pub(peerPriv)) + ", ip: 10.0.0.2, refresh-server-ip-interval: 1}\n"
                                  "rules:\n  - MATCH,wg\n");
  engine_ = std::make_unique<vt::Process>(
      std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_->Path(), "-f", home_->File("config.yaml")});
  ASSERT_TRUE(vt::WaitForPort(mixed_, 20s)) << Logs();
  ASSERT_EQ(CurlUntil("http://10.0.0.1:8080/", "10.0.0.2"), "10.0.0.2") << Logs();
  EXPECT_NE(Show("endpoints").find("127.0.0.1:"), std::string::npos) << Show("endpoints");

  d.Write("hosts", "::1 peer.wg.test\n");
  ::kill(dns.Pid(), SIGHUP);
  std::string endpoints;
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ep::Curl(mixed_, "http://10.0.0.1:8080/"), "10.0.0.2") << Logs();
    endpoints = Show("endpoints");
    if (endpoints.find("[::1]:") != std::string::npos) break;
  }
  EXPECT_NE(endpoints.find("[::1]:"), std::string::npos) << endpoints << Logs();
  engine_.reset();
}

// A second wireguard-go with the same key in a namespace of its own
// behind a veth pair, and an origin behind it that tags its answers.
class SecondPeer {
 public:
  SecondPeer(const Key& priv, const Key& clientPub, const std::string& whoami) {
    const int id = ::getpid() % 100000;
    ns_ = fmt::format("wgperf{}", id);
    ifname_ = fmt::format("wgs{}", id);
    const std::string near = fmt::format("wgra{}", id);
    vt::Run({"ip", "netns", "del", ns_});  // left by a killed run with our pid
    if (vt::Run({"ip", "netns", "add", ns_}).status != 0) {
      why_ = "ip netns add failed";
      return;
    }
    added_ = true;
    vt::Run({"ip", "link", "add", near, "type", "veth", "peer", "name", "wgrb", "netns", ns_});
    vt::Run({"ip", "addr", "add", "10.77.0.1/24", "dev", near});
    vt::Run({"ip", "link", "set", near, "up"});
    In({"ip", "link", "set", "lo", "up"});
    In({"ip", "addr", "add", "10.77.0.2/24", "dev", "wgrb"});
    In({"ip", "link", "set", "wgrb", "up"});
    std::filesystem::remove(Socket());
    procs_.push_back(std::make_unique<vt::Process>(std::vector<std::string>{
        "ip", "netns", "exec", ns_, "env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "-f",
        ifname_}));
    for (int i = 0; i < 500 && !std::filesystem::exists(Socket()); i++) std::this_thread::sleep_for(20ms);
    if (!std::filesystem::exists(Socket())) {
      why_ = "the second wireguard-go did not start: " + procs_.back()->Errors();
      return;
    }
    dir_.Write("key", B64(priv) + "\n");
    if (auto r = vt::Run({"wg", "set", ifname_, "listen-port", "51820", "private-key", dir_.File("key"), "peer",
                          B64(clientPub), "allowed-ips", "10.0.0.2/32"});
        r.status != 0) {
      why_ = "wg set failed: " + r.err;
      return;
    }
    In({"ip", "addr", "add", "10.0.0.1/24", "dev", ifname_});
    In({"ip", "link", "set", ifname_, "up"});
    procs_.push_back(std::make_unique<vt::Process>(
        std::vector<std::string>{"ip", "netns", "exec", ns_, "python3", whoami, "8080", "second "}));
  }
  ~SecondPeer() {
    procs_.clear();
    if (added_) vt::Run({"ip", "netns", "del", ns_});
    std::error_code ec;
    std::filesystem::remove(Socket(), ec);
  }
  const std::string& Why() const { return why_; }
  std::string Show(const char* what) const { return vt::Run({"wg", "show", ifname_, what}).out; }

 private:
  std::string Socket() const { return "/var/run/wireguard/" + ifname_ + ".sock"; }
  void In(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
    vt::Run(argv);
  }
  std::string ns_, ifname_, why_;
  bool added_ = false;
  vt::TempDir dir_;
  std::vector<std::unique_ptr<vt::Process>> procs_;
};

// The peer's name moves to a second wireguard-go (another host with the
// same key): the refresh hands the device the new endpoint, the bind
// sends there, the unanswered data brings a handshake with the new peer
// and the traffic follows. The timers are shortened (plain messages
// still) so that handshake comes within seconds.
TEST_F(WireGuardOutbound, RefreshMovesTheTunnelToASecondPeer) {
  SecondPeer second(peerPriv, Pub(ourPriv), dir->File("whoami.py"));
  if (!second.Why().empty()) GTEST_SKIP() << second.Why();
  vt::TempDir d;
  d.Write("hosts", "127.0.0.1 peer.wg.test\n");
  const uint16_t dnsPort = vt::FreePort();
  vt::Process dns({"dnsmasq", "--no-daemon", "--port=" + std::to_string(dnsPort), "--listen-address=127.0.0.1",
                   "--bind-interfaces", "--no-resolv", "--no-hosts", "--addn-hosts=" + d.File("hosts")});
  mixed_ = vt::FreePort();
  home_ = std::make_unique<vt::TempDir>();
  const std::string ns = "[udp://127.0.0.1:" + std::to_string(dnsPort) + "]";
  home_->Write("config.yaml", "log-level: debug\nmixed-port: " + std::to_string(mixed_) +
                                  "\ndns: {enable: true, nameserver: " + ns + ", proxy-server-nameserver: " + ns +
                                  "}\nproxies:\n  - {name: wg, type: wireguard, server: peer.wg.test, port: " +
                                  std::to_string(kWgPort) + ", private-key: " + B64(ourPriv) + ", public-key: " +
                                  B64(Pub(peerPriv)) +
                                  ", ip: 10.0.0.2, refresh-server-ip-interval: 1, amnezia-wg-option: {version: 3, "
                                  "rekey-timeout: \"1\", keepalive-timeout: \"1\"}}\nrules:\n  - MATCH,wg\n");
  engine_ = std::make_unique<vt::Process>(
      std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_->Path(), "-f", home_->File("config.yaml")});
  ASSERT_TRUE(vt::WaitForPort(mixed_, 20s)) << Logs();
  ASSERT_EQ(CurlUntil("http://10.0.0.1:8080/", "10.0.0.2"), "10.0.0.2") << Logs();

  d.Write("hosts", "10.77.0.2 peer.wg.test\n");
  ::kill(dns.Pid(), SIGHUP);
  std::string got;
  for (int i = 0; i < 40 && got != "second 10.0.0.2"; i++) {
    std::this_thread::sleep_for(300ms);
    got = ep::Curl(mixed_, "http://10.0.0.1:8080/");
  }
  EXPECT_EQ(got, "second 10.0.0.2") << Logs();
  const std::string hs = second.Show("latest-handshakes");
  const auto at = hs.find(B64(Pub(ourPriv)));
  ASSERT_NE(at, std::string::npos) << hs;
  EXPECT_GT(std::stoll(hs.substr(at + 45)), 0) << hs;
  EXPECT_NE(second.Show("endpoints").find("10.77.0.1:"), std::string::npos) << second.Show("endpoints");
  engine_.reset();
}

}  // namespace
}  // namespace veltrane::transport::wireguard
