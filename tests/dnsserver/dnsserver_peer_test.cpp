// The engine's DNS server against real clients: kdig and dnspython ask it
// over UDP and TCP on loopback, and dnsmasq on loopback is its upstream
// (local answers only: no query leaves the machine).
#include "core/adapter/inbound/listen.h"
#include "core/component/fakeip/fakeip.h"
#include "core/component/resolver/hosts/hosts.h"
#include "core/dns/resolver.h"
#include "core/dns/server/server.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace ds = veltrane::dns::server;
namespace fi = veltrane::fakeip;
namespace rs = veltrane::resolver;
namespace vt = veltrane::testing;
using veltrane::constant::DNSMode;
using veltrane::netip::IPAddr;
using veltrane::netip::Prefix;

namespace {

::testing::AssertionResult Have(const std::string& program, const std::string& package) {
  if (vt::HaveProgram(program)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << program << " is missing: install the Debian package " << package;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The size kdig reports for the reply ("Received 123 B"), -1 without one.
int ReceivedSize(const std::string& out) {
  const std::string tag = "Received ";
  const size_t at = out.find(tag);
  if (at == std::string::npos) return -1;
  return std::atoi(out.c_str() + at + tag.size());
}

class DnsServerPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vt::HaveProgram("dnsmasq")) return;
    refusePort_ = vt::FreePort();
    upstreamPort_ = vt::FreePort();
    refuser_ = new vt::Process({"dnsmasq", "--no-daemon", "--port=" + std::to_string(refusePort_),
                                "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                "--pid-file=", "--log-facility=-"});
    std::vector<std::string> argv = {"dnsmasq", "--no-daemon", "--port=" + std::to_string(upstreamPort_),
                                     "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                                     "--no-hosts", "--pid-file=", "--log-facility=-", "--local-ttl=300",
                                     "--address=/a.test/192.0.2.10", "--address=/b.test/192.0.2.11",
                                     "--server=/refused.test/127.0.0.1#" + std::to_string(refusePort_)};
    // Four TXT records of about 350 bytes: more than 512 and than 1232.
    for (char c : std::string("wxyz")) {
      argv.push_back("--txt-record=big.test," + std::string(200, c) + "," + std::string(150, c));
    }
    upstream_ = new vt::Process(argv);
    up_ = vt::WaitForPort(upstreamPort_) && vt::WaitForPort(refusePort_);
  }
  static void TearDownTestSuite() {
    delete upstream_;
    delete refuser_;
    upstream_ = refuser_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(Have("dnsmasq", "dnsmasq-base"));
    ASSERT_TRUE(Have("kdig", "knot-dnsutils"));
    ASSERT_TRUE(up_) << "dnsmasq did not start: " << (upstream_ ? upstream_->Errors() : "");
    auto hosts = rs::hosts::ParseHosts({{"host.test", {"10.9.8.7"}}},
                                       [] { return veltrane::Result<std::vector<IPAddr>>(std::vector<IPAddr>{}); });
    ASSERT_TRUE(hosts.ok());
    rs::GlobalHosts.Store(*hosts);
    workers_.Start();
    // The UDP socket is read on both workers, as in the engine.
    ds::UseWorkers(&workers_);
    port_ = vt::FreePort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    ds::ReCreateServer(workers_.At(0), "", nullptr, nullptr);
    ds::UseWorkers(nullptr);
    workers_.Stop();
    workers_.Join();
    rs::GlobalHosts.Store(nullptr);
  }

  rs::ResolverPtr Upstream() {
    veltrane::dns::Config c;
    c.Main = {veltrane::dns::NameServer{"udp", "127.0.0.1:" + std::to_string(upstreamPort_), nullptr, "", {}, false}};
    c.IPv6 = true;
    return veltrane::dns::NewResolver(c);
  }

  ds::ResolverEnhancerPtr Enhancer(DNSMode mode) {
    fi::PoolPtr pool;
    if (mode == DNSMode::kFakeIP) pool = fi::Pool::New(Prefix::Parse("198.18.0.0/16").value(), 1000, false).value();
    return ds::ResolverEnhancer::NewEnhancer(true, mode, pool, nullptr, std::make_shared<fi::Skipper>(), 1, true);
  }

  void Start(ds::ResolverEnhancerPtr e) {
    auto svc = std::make_shared<ds::Service>(ds::newHandler(Upstream(), std::move(e)));
    ds::ReCreateServer(workers_.At(0), addr_, listen_, svc);
    ASSERT_TRUE(vt::WaitForPort(port_)) << "the TCP server did not start";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ds::CurrentServer() && ds::CurrentServer()->UDPAddr().empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the UDP server did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  vt::RunResult Kdig(std::vector<std::string> args) {
    std::vector<std::string> argv = {"kdig", "@127.0.0.1", "-p", std::to_string(port_), "+retry=0", "+timeout=20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::Run(argv, std::chrono::seconds(60));
  }
  std::string Short(const std::string& name, const std::string& type = "A") {
    auto r = Kdig({"+short", name, type});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  static inline vt::Process* upstream_ = nullptr;
  static inline vt::Process* refuser_ = nullptr;
  static inline uint16_t upstreamPort_ = 0;
  static inline uint16_t refusePort_ = 0;
  static inline bool up_ = false;

  veltrane::runtime::Workers workers_{2};
  std::shared_ptr<veltrane::adapter::inbound::ListenConfig> listen_ =
      std::make_shared<veltrane::adapter::inbound::ListenConfig>();
  uint16_t port_ = 0;
  std::string addr_;
};

TEST_F(DnsServerPeer, HostsAndUpstreamAnswersInRedirHostMode) {
  auto e = Enhancer(DNSMode::kRedirHost);
  Start(e);
  EXPECT_EQ(Short("host.test"), "10.9.8.7\n");
  auto full = Kdig({"host.test", "A"});
  EXPECT_NE(full.out.find(" aa"), std::string::npos) << full.out;
  EXPECT_EQ(Short("a.test"), "192.0.2.10\n");
  EXPECT_EQ(Short("b.test", "A"), "192.0.2.11\n");
  auto tcp = Kdig({"+tcp", "+short", "a.test", "A"});
  EXPECT_EQ(tcp.out, "192.0.2.10\n");
  // The mapping learnt the upstream's address for the asked name.
  EXPECT_EQ(e->FindHostByIP(IPAddr::Parse("192.0.2.10").value()).first, "a.test");
}

TEST_F(DnsServerPeer, FakeIPAnswersAndReapplyKeepsTheSocket) {
  Start(Enhancer(DNSMode::kRedirHost));
  auto first = ds::CurrentServer();
  const std::string udpAddr = first->UDPAddr();
  EXPECT_EQ(Short("a.test"), "192.0.2.10\n");

  // The same listen address with another chain: same sockets, new answers.
  auto fake = Enhancer(DNSMode::kFakeIP);
  auto svc = std::make_shared<ds::Service>(ds::newHandler(Upstream(), fake));
  ds::ReCreateServer(workers_.At(0), addr_, listen_, svc);
  EXPECT_EQ(ds::CurrentServer(), first);
  EXPECT_EQ(first->UDPAddr(), udpAddr);
  const std::string a1 = Short("a.test");
  const std::string a2 = Short("A.TEST");
  const std::string b = Kdig({"+tcp", "+short", "b.test", "A"}).out;
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b);
  auto ipA = IPAddr::Parse(a1.substr(0, a1.size() - 1));
  ASSERT_TRUE(ipA.has_value()) << a1;
  EXPECT_TRUE(fake->IsFakeIP(*ipA));
  EXPECT_EQ(fake->FindHostByIP(*ipA).first, "a.test");
  EXPECT_EQ(Kdig({"+short", "a.test", "HTTPS"}).out, "");
  // Hosts still come first.
  EXPECT_EQ(Short("host.test"), "10.9.8.7\n");

  // Another address starts a new server; the old sockets go.

  port_ = vt::FreePort();
  addr_ = "127.0.0.1:" + std::to_string(port_);
  Start(fake);
  EXPECT_NE(ds::CurrentServer(), first);
  EXPECT_EQ(first->UDPAddr(), "");
  EXPECT_EQ(first->TCPAddr(), "");
  EXPECT_EQ(Short("a.test"), a1);  // same pool, same address
}

TEST_F(DnsServerPeer, UdpTruncationVersusFullTcp) {
  Start(Enhancer(DNSMode::kRedirHost));
  // Without EDNS0: at most 512 bytes, TC set.
  auto plain = Kdig({"+ignore", "+noedns", "big.test", "TXT"});
  EXPECT_NE(plain.out.find(" tc"), std::string::npos) << plain.out;
  ASSERT_GT(ReceivedSize(plain.out), 0) << plain.out;
  EXPECT_LE(ReceivedSize(plain.out), 512);
  const size_t udpRecords = Count(plain.out, "\tTXT\t");
  EXPECT_LT(udpRecords, 4u);

  auto edns = Kdig({"+ignore", "+bufsize=1232", "big.test", "TXT"});
  EXPECT_NE(edns.out.find(" tc"), std::string::npos) << edns.out;
  ASSERT_GT(ReceivedSize(edns.out), 0) << edns.out;
  EXPECT_LE(ReceivedSize(edns.out), 1232);
  EXPECT_GT(Count(edns.out, "\tTXT\t"), udpRecords);
  // The OPT record of the answer offers 1232.
  EXPECT_NE(edns.out.find("UDP size: 1232 B"), std::string::npos) << edns.out;

  auto tcp = Kdig({"+tcp", "big.test", "TXT"});
  EXPECT_EQ(tcp.out.find(" tc"), std::string::npos) << tcp.out;
  EXPECT_EQ(Count(tcp.out, "\tTXT\t"), 4u) << tcp.out;
}

TEST_F(DnsServerPeer, ServfailKeepsTheQueryId) {
  // The distribution's interpreter, which has the package's module.
  ASSERT_EQ(::access("/usr/lib/python3/dist-packages/dns/__init__.py", R_OK), 0)
      << "dnspython is missing: install the Debian package python3-dnspython";
  Start(Enhancer(DNSMode::kRedirHost));
  // The upstream refuses this name, so the chain fails.
  const std::string script =
      "import dns.message,dns.rcode,socket,sys\n"
      "q=dns.message.make_query('x.refused.test','A')\n"
      "q.id=4242\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.settimeout(30)\n"
      "s.sendto(q.to_wire(),('127.0.0.1',int(sys.argv[1])))\n"
      "r=dns.message.from_wire(s.recv(4096))\n"
      "print(r.id, dns.rcode.to_text(r.rcode()), r.question[0].name, r.flags & dns.flags.RD != 0)\n";
  auto r = vt::Run({"/usr/bin/python3", "-c", script, std::to_string(port_)}, std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "4242 SERVFAIL x.refused.test. True\n");
  auto tcp = Kdig({"+tcp", "x.refused.test", "A"});
  EXPECT_NE(tcp.out.find("status: SERVFAIL"), std::string::npos) << tcp.out;
}

TEST_F(DnsServerPeer, BadListenAddressesLeaveTheServerStopped) {
  auto svc = std::make_shared<ds::Service>(ds::newHandler(Upstream(), Enhancer(DNSMode::kRedirHost)));
  for (const char* a : {"127.0.0.1:0", "127.0.0.1:", "127.0.0.1"}) {
    ds::ReCreateServer(workers_.At(0), a, listen_, svc);
    EXPECT_EQ(ds::CurrentServer(), nullptr) << a;
    EXPECT_EQ(ds::CurrentAddress(), "") << a;
  }
  // The TCP port taken: UDP still serves.
  auto taken = veltrane::net::TcpListener::Listen(workers_.At(1), {IPAddr::V4(127, 0, 0, 1), port_});
  ASSERT_TRUE(taken.ok());
  ds::ReCreateServer(workers_.At(0), addr_, listen_, svc);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ds::CurrentServer()->UDPAddr().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Short("a.test"), "192.0.2.10\n");
  EXPECT_EQ(ds::CurrentServer()->TCPAddr(), "");
  (*taken)->Close();
}

}  // namespace
