// The process enters a network namespace of its own before main, so the
// servers below listen on a loopback nobody else sees and no query can
// leave the machine. The DHCP test adds a second namespace joined by a veth
// pair, with dnsmasq's DHCP server on the far side.
#include "core/common/textfmt/textfmt.h"
#include "core/component/ca/ca.h"
#include "core/component/dhcp/dhcp.h"
#include "core/component/iface/iface.h"
#include "core/component/resolver/resolver.h"
#include "core/component/tls/testcerts.h"
#include "core/dns/dhcp.h"
#include "core/dns/doh.h"
#include "core/dns/dot.h"
#include "core/dns/resolver.h"
#include "core/testing/async.h"
#include "core/testing/ns_thread.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace veltrane::dns {
namespace {

using namespace std::chrono_literals;
using testing::RunCo;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Entered before main, while the process has a single thread.
const testing::NamespaceState g_ns = testing::EnterOwnNetworkNamespace();

bool Must(std::vector<std::string> argv) {
  auto r = testing::Run(argv);
  if (r.status == 0) return true;
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  ADD_FAILURE() << cmd << "\n" << r.out << r.err;
  return false;
}

// Fails (not skips) without a peer: CI installs every package.
::testing::AssertionResult Have(const std::string& program, const std::string& package) {
  if (testing::HaveProgram(program)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << program << " is missing: install the Debian package " << package;
}

// Lets io run until cond holds.
template <typename F>
bool RunUntil(asio::io_context& io, F cond, std::chrono::milliseconds limit = 10000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!cond() && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
  io.restart();
  return cond();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

dnsmsg::Msg Query(std::string name, uint16_t type) {
  dnsmsg::Msg m;
  m.SetQuestion(std::move(name), type);
  return m;
}

std::string FirstIP(const dnsmsg::Msg& m) {
  auto ips = msgToIP(m);
  return ips.empty() ? std::string("<none>") : ips[0].String();
}

// Established TCP connections of this namespace towards 127.0.0.1:port.
int EstablishedTo(uint16_t port) {
  std::istringstream in(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (remote == want && state == "01") ++n;
  }
  return n;
}

class Peers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_ns.ok) return;
    if (!Must({"ip", "link", "set", "lo", "up"})) return;
    dir_ = new testing::TempDir();
    StartDnsmasq();
    StartUnbound();
  }
  static void TearDownTestSuite() {
    delete refuser_;
    delete dnsmasq_;
    delete unbound_;
    delete dir_;
    refuser_ = dnsmasq_ = unbound_ = nullptr;
    dir_ = nullptr;
  }

  static void StartDnsmasq() {
    if (!testing::HaveProgram("dnsmasq")) return;
    refusePort_ = testing::FreePort();
    dnsmasqPort_ = testing::FreePort();
    // A server with no upstream refuses what it does not know.
    refuser_ = new testing::Process({"dnsmasq", "--no-daemon", "--port=" + std::to_string(refusePort_),
                                     "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                     "--pid-file=", "--log-facility=-"});
    std::string big = "--txt-record=big.test";
    for (char c : std::string("abc")) big += "," + std::string(200, c);
    dnsmasq_ = new testing::Process({"dnsmasq", "--no-daemon", "--port=" + std::to_string(dnsmasqPort_),
                                     "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                     "--pid-file=", "--log-queries", "--log-facility=" + dir_->File("dnsmasq.log"),
                                     "--local-ttl=300", "--address=/a.test/192.0.2.10",
                                     "--address=/sf.test/192.0.2.11", "--address=/marker.test/192.0.2.12", big,
                                     "--server=/refused.test/127.0.0.1#" + std::to_string(refusePort_)});
    dnsmasqUp_ = testing::WaitForPort(dnsmasqPort_) && testing::WaitForPort(refusePort_);
  }

  static std::string UnboundConf() {
    return "server:\n"
           "  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n"
           "  directory: \"" + dir_->Path() + "\"\n"
           "  verbosity: 1\n  log-queries: yes\n"
           "  interface: 127.0.0.1@" + std::to_string(plainPort_) + "\n"
           "  interface: 127.0.0.1@" + std::to_string(tlsPort_) + "\n"
           "  interface: 127.0.0.1@" + std::to_string(httpsPort_) + "\n"
           "  tls-port: " + std::to_string(tlsPort_) + "\n"
           "  https-port: " + std::to_string(httpsPort_) + "\n"
           "  tls-service-key: \"" + dir_->File("key.pem") + "\"\n"
           "  tls-service-pem: \"" + dir_->File("cert.pem") + "\"\n"
           "  module-config: \"iterator\"\n"
           "  do-not-query-localhost: no\n"
           "  tcp-idle-timeout: 120000\n  incoming-num-tcp: 64\n"
           "  local-zone: \"example.test.\" static\n"
           "  local-data: \"a.example.test. 300 IN A 192.0.2.20\"\n"
           "  local-data: \"b.example.test. 300 IN A 192.0.2.21\"\n"
           "remote-control:\n  control-enable: no\n";
  }

  static void StartUnbound() {
    if (!testing::HaveProgram("unbound")) return;
    auto ca = tls::testcerts::MakeCA("dns test ca");
    auto leaf = tls::testcerts::MakeLeaf("unbound", {"dns.test", "127.0.0.1"}, &ca);
    dir_->Write("cert.pem", leaf.CertPEM);
    dir_->Write("key.pem", leaf.KeyPEM);
    if (Error e = ca::AddCertificate(ca.CertPEM)) ADD_FAILURE() << e.Message();
    plainPort_ = testing::FreePort();
    tlsPort_ = testing::FreePort();
    httpsPort_ = testing::FreePort();
    dir_->Write("unbound.conf", UnboundConf());
    RestartUnbound();
  }

  static bool RestartUnbound() {
    delete unbound_;
    unbound_ = new testing::Process({"unbound", "-d", "-c", dir_->File("unbound.conf")});
    unboundUp_ = testing::WaitForPort(tlsPort_) && testing::WaitForPort(httpsPort_) && testing::WaitForPort(plainPort_);
    return unboundUp_;
  }

  void SetUp() override {
    ASSERT_TRUE(g_ns.ok) << g_ns.why;
    ASSERT_NE(dir_, nullptr);
  }

  void NeedDnsmasq() {
    ASSERT_TRUE(Have("dnsmasq", "dnsmasq-base"));
    ASSERT_TRUE(dnsmasqUp_) << "dnsmasq did not start:\n" << (dnsmasq_ ? dnsmasq_->Errors() : "");
  }
  void NeedUnbound() {
    ASSERT_TRUE(Have("unbound", "unbound"));
    ASSERT_TRUE(unboundUp_) << "unbound did not start:\n" << (unbound_ ? unbound_->Errors() : "");
  }
  std::string DnsmasqLog() { return ReadFile(dir_->File("dnsmasq.log")); }
  std::string Dnsmasq() { return "127.0.0.1:" + std::to_string(dnsmasqPort_); }

  // Waits until dnsmasq has logged everything asked before this call.
  void SyncDnsmasqLog() {
    auto c = newClient(Dnsmasq(), nullptr, "udp", {}, nullptr, "");
    std::string marker = "m" + std::to_string(++markers_) + ".marker.test.";
    auto r = RunCo(io, c->ExchangeContext(nullptr, Query(marker, dnsmsg::TypeA)));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(RunUntil(io, [&] { return DnsmasqLog().find(marker.substr(0, marker.size() - 1)) != std::string::npos; }));
  }

  asio::io_context io;
  int markers_ = 0;

  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::Process* dnsmasq_ = nullptr;
  static inline testing::Process* refuser_ = nullptr;
  static inline testing::Process* unbound_ = nullptr;
  static inline uint16_t dnsmasqPort_ = 0, refusePort_ = 0, plainPort_ = 0, tlsPort_ = 0, httpsPort_ = 0;
  static inline bool dnsmasqUp_ = false, unboundUp_ = false;
};

TEST_F(Peers, PlainAnswersOverUDPAndTCP) {
  NeedDnsmasq();
  for (const char* net : {"udp", "tcp"}) {
    auto c = newClient(Dnsmasq(), nullptr, net, {}, nullptr, "");
    auto q = Query("a.test.", dnsmsg::TypeA);
    auto r = RunCo(io, c->ExchangeContext(nullptr, q));
    ASSERT_TRUE(r) << net << ": " << r.error().Message();
    EXPECT_EQ(FirstIP(*r), "192.0.2.10") << net;
    EXPECT_EQ(r->Id, q.Id);
  }
}

TEST_F(Peers, TruncatedUDPAnswerTakesOneTCPExchange) {
  NeedDnsmasq();
  SyncDnsmasqLog();
  size_t before = Count(DnsmasqLog(), "query[TXT] big.test");
  auto c = newClient(Dnsmasq(), nullptr, "udp", {}, nullptr, "");
  auto r = RunCo(io, c->ExchangeContext(nullptr, Query("big.test.", dnsmsg::TypeTXT)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Truncated);
  ASSERT_EQ(r->Answer.size(), 1u);
  SyncDnsmasqLog();
  EXPECT_EQ(Count(DnsmasqLog(), "query[TXT] big.test") - before, 2u) << "the UDP query and one TCP retry";
}

TEST_F(Peers, BatchWhereEveryServerFails) {
  NeedDnsmasq();
  NeedUnbound();
  Config cfg;
  // unbound cannot reach the root from here: SERVFAIL. dnsmasq's refuser: REFUSED.
  cfg.Main = {NameServer{"udp", "127.0.0.1:" + std::to_string(plainPort_), nullptr, "", {}, false}};
  auto rs = NewResolver(cfg);
  auto r = RunCo(io, rs->ExchangeContext(nullptr, Query("x.fail.example.", dnsmsg::TypeA)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "all DNS requests failed, first error: server failure: SERVFAIL");
  EXPECT_TRUE(r.error().Is(ErrAllDNSRequestsFailed));

  cfg.Main = {NameServer{"udp", Dnsmasq(), nullptr, "", {}, false}};
  auto viaDnsmasq = NewResolver(cfg);
  auto refused = RunCo(io, viaDnsmasq->ExchangeContext(nullptr, Query("x.refused.test.", dnsmsg::TypeA)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "all DNS requests failed, first error: server failure: REFUSED");

  // One good server among failing ones is enough.
  cfg.Main.push_back(NameServer{"udp", "127.0.0.1:" + std::to_string(plainPort_), nullptr, "", {}, false});
  auto mixed = NewResolver(cfg);
  auto ok = RunCo(io, mixed->ExchangeContext(nullptr, Query("a.example.test.", dnsmsg::TypeA)));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(FirstIP(*ok), "192.0.2.20");
}

TEST_F(Peers, ConcurrentIdenticalQuestionsMakeOneExchange) {
  NeedDnsmasq();
  Config cfg;
  cfg.Main = {NameServer{"udp", Dnsmasq(), nullptr, "", {}, false}};
  auto rs = NewResolver(cfg);
  SyncDnsmasqLog();
  size_t before = Count(DnsmasqLog(), "query[A] sf.test");
  constexpr int kN = 200;
  int ok = 0;
  auto one = [](ResolversPtr rs, int* ok) -> asio::awaitable<void> {
    auto got = co_await rs->LookupIPv4(nullptr, "sf.test");
    if (got && !got->empty() && got->front().String() == "192.0.2.11") ++*ok;
  };
  for (int i = 0; i < kN; ++i) runtime::Spawn(io.get_executor(), one(rs, &ok));
  ASSERT_TRUE(RunUntil(io, [&] { return ok == kN; }));
  SyncDnsmasqLog();
  EXPECT_EQ(Count(DnsmasqLog(), "query[A] sf.test") - before, 1u);
  // And then the cache answers.
  auto again = RunCo(io, rs->LookupIPv4(nullptr, "sf.test"));
  ASSERT_TRUE(again);
  SyncDnsmasqLog();
  EXPECT_EQ(Count(DnsmasqLog(), "query[A] sf.test") - before, 1u);
}

TEST_F(Peers, SystemResolverFallsBackToItsDefaults) {
  NeedDnsmasq();
  auto rs = NewSystemResolver({Dnsmasq()}, []() -> Result<std::vector<std::string>> { return std::vector<std::string>{}; });
  auto r = RunCo(io, rs->LookupIPv4(nullptr, "a.test"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->front().String(), "192.0.2.10");
  EXPECT_EQ(rs->Main->mainClients()[0]->Address(), "system[defaultNS](udp://" + Dnsmasq() + ")");
}

TEST_F(Peers, DoTAnswersAndKeepsAtMostEightIdle) {
  NeedUnbound();
  auto c = newDoTClient("127.0.0.1:" + std::to_string(tlsPort_), nullptr, {}, nullptr, "");
  EXPECT_EQ(c->Address(), "tls://127.0.0.1:" + std::to_string(tlsPort_));
  auto q = Query("a.example.test.", dnsmsg::TypeA);
  auto first = RunCo(io, c->ExchangeContext(nullptr, q));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(FirstIP(*first), "192.0.2.20");
  EXPECT_EQ(first->Id, q.Id);
  EXPECT_EQ(c->idleCount(), 1);

  // Twelve queries at once: each beyond the idle one needs a new connection.
  // unbound is held still until every connection is open, so none of them
  // can finish and hand its connection to another.
  constexpr int kN = 12;
  int ok = 0;
  unbound_->Kill(SIGSTOP);
  auto one = [](std::shared_ptr<dnsOverTLS> c, int* ok) -> asio::awaitable<void> {
    auto q = Query("b.example.test.", dnsmsg::TypeA);
    auto r = co_await c->ExchangeContext(nullptr, q);
    if (r && FirstIP(*r) == "192.0.2.21" && r->Id == q.Id) ++*ok;
  };
  for (int i = 0; i < kN; ++i) runtime::Spawn(io.get_executor(), one(c, &ok));
  bool allOpen = RunUntil(io, [&] { return EstablishedTo(tlsPort_) == kN; });
  unbound_->Kill(SIGCONT);
  ASSERT_TRUE(allOpen) << EstablishedTo(tlsPort_) << " connections open";
  ASSERT_TRUE(RunUntil(io, [&] { return ok == kN; }));
  EXPECT_EQ(c->idleCount(), kMaxIdleTLSConns);
  ASSERT_TRUE(RunUntil(io, [&] { return EstablishedTo(tlsPort_) == kMaxIdleTLSConns; }))
      << EstablishedTo(tlsPort_) << " connections open";

  // The server goes away and comes back: every pooled connection is dead,
  // and the query still gets its answer on a new one.
  ASSERT_TRUE(RestartUnbound()) << unbound_->Errors();
  auto after = RunCo(io, c->ExchangeContext(nullptr, q));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(FirstIP(*after), "192.0.2.20");
  EXPECT_EQ(c->idleCount(), 1);
  c->ResetConnection();
  EXPECT_EQ(c->idleCount(), 0);
}

TEST_F(Peers, DoTWithoutReuse) {
  NeedUnbound();
  auto c = newDoTClient("127.0.0.1:" + std::to_string(tlsPort_), nullptr, {{"disable-reuse", "true"}}, nullptr, "");
  for (int i = 0; i < 3; ++i) {
    auto r = RunCo(io, c->ExchangeContext(nullptr, Query("a.example.test.", dnsmsg::TypeA)));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(c->idleCount(), 0);
  }
}

TEST_F(Peers, DoHOverHTTP2RestoresTheCallersId) {
  NeedUnbound();
  auto c = newDoHClient("https://user:pw@127.0.0.1:" + std::to_string(httpsPort_) + "/dns-query", nullptr, false, {},
                        nullptr, "");
  EXPECT_EQ(c->Address().find("pw@"), std::string::npos);
  for (uint16_t id : {uint16_t(4660), uint16_t(7)}) {
    auto q = Query("a.example.test.", dnsmsg::TypeA);
    q.Id = id;
    auto r = RunCo(io, c->ExchangeContext(nullptr, q));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Id, id);
    EXPECT_EQ(FirstIP(*r), "192.0.2.20");
  }
  auto t = c->currentTransport();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->lastProtocol(), "h2");
  EXPECT_TRUE(t->hasHTTP2()) << "one HTTP/2 connection serves every query";
  EXPECT_EQ(EstablishedTo(httpsPort_), 1);

  // Concurrent queries share the connection as streams.
  int ok = 0;
  auto one = [](std::shared_ptr<dnsOverHTTPS> c, int* ok) -> asio::awaitable<void> {
    auto q = Query("b.example.test.", dnsmsg::TypeA);
    auto r = co_await c->ExchangeContext(nullptr, q);
    if (r && r->Id == q.Id && FirstIP(*r) == "192.0.2.21") ++*ok;
  };
  for (int i = 0; i < 20; ++i) runtime::Spawn(io.get_executor(), one(c, &ok));
  ASSERT_TRUE(RunUntil(io, [&] { return ok == 20; }));
  EXPECT_EQ(EstablishedTo(httpsPort_), 1);
}

// ---- DHCP on a veth pair

using testing::NsThread;

TEST_F(Peers, DHCPAnnouncedServers) {
  ASSERT_TRUE(Have("dnsmasq", "dnsmasq-base"));
  ASSERT_TRUE(Have("ip", "iproute2"));
  NsThread far;
  ASSERT_EQ(far.Error(), "");
  auto there = [&](std::vector<std::string> argv) { return far.Do([&] { return Must(argv); }); };
  ASSERT_TRUE(Must({"ip", "link", "add", "dh0", "type", "veth", "peer", "name", "dh1", "netns",
                    std::to_string(far.Tid())}));
  ASSERT_TRUE(Must({"ip", "addr", "add", "10.9.0.50/24", "dev", "dh0"}) && Must({"ip", "link", "set", "dh0", "up"}) &&
              there({"ip", "link", "set", "lo", "up"}) && there({"ip", "addr", "add", "10.9.0.1/24", "dev", "dh1"}) &&
              there({"ip", "link", "set", "dh1", "up"}));
  iface::FlushInterfaceTable();
  // DHCP on dh1 announcing two servers; the first also answers DNS.
  auto server = far.Do([&] {
    return std::make_unique<testing::Process>(std::vector<std::string>{
        "dnsmasq", "--no-daemon", "--port=53", "--listen-address=10.9.0.1", "--bind-interfaces", "--interface=dh1",
        "--no-resolv", "--no-hosts", "--pid-file=", "--log-facility=-", "--log-dhcp",
        "--dhcp-range=10.9.0.100,10.9.0.150,255.255.255.0,1h", "--dhcp-option=6,10.9.0.1,10.9.0.3",
        "--dhcp-leasefile=" + dir_->File("leases"), "--address=/dhcp.test/192.0.2.77"});
  });
  // Nothing to wait on across namespaces but the first answer: the
  // discovery itself is retried until dnsmasq is up or the time runs out.
  Result<std::vector<netip::IPAddr>> got = Error::New("not asked");
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
    got = RunCo(io, dhcp::ResolveDNSFromDHCP(ctx, "dh0"));
    cancel();
    if (got || !got.error().Is(dhcp::ErrNotResponding)) break;
  }
  ASSERT_TRUE(got) << got.error().Message() << "\n" << server->Output() << server->Errors();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].String(), "10.9.0.1");
  EXPECT_EQ((*got)[1].String(), "10.9.0.3");
  EXPECT_EQ(Count(server->Output() + server->Errors(), "DHCPREQUEST"), 0u) << "no lease is ever requested";

  // The upstream kind: servers learned from DHCP, asked on that interface.
  auto c = newDHCPClient("dh0");
  auto r = RunCo(io, c->ExchangeContext(nullptr, Query("dhcp.test.", dnsmsg::TypeA)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(FirstIP(*r), "192.0.2.77");
  EXPECT_EQ(c->Address(), "udp://10.9.0.1:53,udp://10.9.0.3:53");

  // No DHCP server: the wait ends with the context.
  server.reset();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  auto none = RunCo(io, dhcp::ResolveDNSFromDHCP(ctx, "dh0"));
  cancel();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "DHCP not responding");
  Must({"ip", "link", "del", "dh0"});
}

}  // namespace
}  // namespace veltrane::dns
