// The engine's TUN inbound against real peers in two network namespaces of
// the test's own, joined by a veth pair:
//
//   client  c0 10.77.0.1/24  <->  c1 10.77.0.2/24  origin
//
// The origin runs python3's http.server, iperf3 and dnsmasq; the client runs
// the engine with a TUN and MATCH,DIRECT, and curl, iperf3, kdig and ping go
// through it. Nothing outside the two namespaces is touched; both are
// removed on every way out.
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using veltrane::testing::HaveProgram;
using veltrane::testing::Process;
using veltrane::testing::RunResult;
using veltrane::testing::TempDir;

constexpr const char* kEngine = VELTRANE_ENGINE_BINARY;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

class TunPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN) for ip netns";
    for (const char* p : {"ip", "curl", "python3", "iperf3", "dnsmasq", "kdig", "ping"}) {
      if (!HaveProgram(p)) GTEST_SKIP() << "needs " << p;
    }
    client_ = "vtc" + std::to_string(::getpid());
    origin_ = "vto" + std::to_string(::getpid());
    RunResult add = Sh({"ip", "netns", "add", client_});
    if (add.status != 0) GTEST_SKIP() << "needs CAP_NET_ADMIN to add a network namespace: " << add.err;
    made_ = true;
    ASSERT_EQ(Sh({"ip", "netns", "add", origin_}).status, 0);
    ASSERT_EQ(Sh({"ip", "link", "add", "c0", "netns", client_, "type", "veth", "peer", "name", "c1", "netns", origin_})
                  .status,
              0);
    for (auto [ns, dev, addr] : {std::tuple{client_, "c0", "10.77.0.1/24"}, std::tuple{origin_, "c1", "10.77.0.2/24"}}) {
      ASSERT_EQ(In(ns, {"ip", "addr", "add", addr, "dev", dev}).status, 0);
      ASSERT_EQ(In(ns, {"ip", "link", "set", dev, "up"}).status, 0);
      ASSERT_EQ(In(ns, {"ip", "link", "set", "lo", "up"}).status, 0);
    }
    ASSERT_EQ(In(client_, {"ip", "route", "add", "default", "via", "10.77.0.2"}).status, 0);

    www_.Write("hello.txt", "hello through the tun\n");
    http_ = Start(origin_, {"python3", "-m", "http.server", "8000", "--bind", "10.77.0.2", "--directory", www_.Path()});
    iperf_ = Start(origin_, {"iperf3", "-s", "-B", "10.77.0.2", "-p", "5201"});
    // big.origin.test has twelve TXT records of 200 bytes: an answer above 2048 bytes.
    std::vector<std::string> dnsmasq = {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--listen-address=10.77.0.2",
                                        "--bind-interfaces", "--address=/origin.test/10.77.0.2", "--pid-file="};
    for (int i = 0; i < 12; ++i) {
      dnsmasq.push_back("--txt-record=big.origin.test," + std::string(1, static_cast<char>('a' + i)) +
                        std::string(199, 'x'));
    }
    dnsmasq_ = Start(origin_, dnsmasq);
    ASSERT_TRUE(WaitFor([&] { return In(origin_, {"ss", "-ltn"}).out.find("10.77.0.2:8000") != std::string::npos; }))
        << http_->Errors();
  }

  void TearDown() override {
    engine_.reset();
    http_.reset();
    iperf_.reset();
    dnsmasq_.reset();
    if (made_) {
      Sh({"ip", "netns", "del", client_});
      Sh({"ip", "netns", "del", origin_});
    }
  }

  static RunResult Sh(std::vector<std::string> argv, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return veltrane::testing::Run(std::move(argv), limit);
  }
  static std::vector<std::string> Within(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
  }
  static RunResult In(const std::string& ns, std::vector<std::string> argv,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    return Sh(Within(ns, std::move(argv)), limit);
  }
  // iperf3 refuses a test while its server is still ending the one before
  // ("the server is busy running a test"): that end comes over the last
  // test's relayed control connection, which may reach the server after
  // the next test's connect does. A refusal is tried again.
  static RunResult Iperf(const std::string& ns, const std::vector<std::string>& argv) {
    RunResult r;
    for (int i = 0; i < 5; ++i) {
      r = In(ns, argv, std::chrono::seconds(30));
      if (r.out.find("the server is busy running a test") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return r;
  }
  static std::unique_ptr<Process> Start(const std::string& ns, std::vector<std::string> argv) {
    return std::make_unique<Process>(Within(ns, std::move(argv)));
  }

  // Starts the engine in the client namespace and waits for its TUN.
  void StartEngine(const std::string& tun) {
    std::string config =
        "log-level: debug\n"
        "ipv6: false\n"
        "hosts:\n  only.engine.test: 203.0.113.77\n"
        "dns:\n  enable: true\n  listen: 127.0.0.1:1053\n  enhanced-mode: fake-ip\n"
        "  nameserver: [10.77.0.2]\n" +
        tun + "rules:\n  - MATCH,DIRECT\n";
    home_ = std::make_unique<TempDir>();
    home_->Write("config.yaml", config);
    engine_ = Start(client_, {kEngine, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    ASSERT_TRUE(WaitFor([&] { return Has(engine_->Output(), "[TUN] Tun adapter listening at:"); }))
        << engine_->Output() << engine_->Errors();
  }

  // Five pings, each answered once: the engine's echo request must not
  // carry the caller's identifier, or its socket sees the target's reply too.
  void ExpectOneReplyEach(const std::string& target) {
    RunResult r = In(client_, {"ping", "-c", "5", "-i", "0.2", "-W", "5", target});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "5 packets transmitted, 5 received")) << r.out;
    EXPECT_FALSE(Has(r.out, "duplicates")) << r.out;
  }

  std::string Ours() {
    return In(client_, {"ip", "rule", "show"}).out + In(client_, {"ip", "-6", "rule", "show"}).out +
           In(client_, {"ip", "route", "show", "table", "all"}).out;
  }

  std::string client_, origin_;
  bool made_ = false;
  TempDir www_;
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<Process> http_, iperf_, dnsmasq_, engine_;
};

constexpr const char* kTun =
    "tun: {enable: true, stack: system, auto-route: true, auto-detect-interface: true, dns-hijack: [any:53]}\n";

TEST_F(TunPeers, CurlIperfAndDnsThroughTheTun) {
  StartEngine(kTun);
  EXPECT_TRUE(Has(engine_->Output(),
                  "[TUN] Tun adapter listening at: Orbis([198.18.0.1/30],[]), mtu: 9000, auto route: true, "
                  "auto redir: false, ip stack: System"))
      << engine_->Output();

  // The engine's own connection leaves on the veth once: one SYN, no loop through the TUN.
  std::unique_ptr<Process> dump;
  if (HaveProgram("tcpdump")) {
    dump = Start(origin_, {"tcpdump", "-i", "c1", "-n", "-l", "-U",
                           "tcp dst port 8000 and tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn"});
    ASSERT_TRUE(WaitFor([&] { return Has(dump->Errors(), "listening on"); })) << dump->Errors();
  }
  RunResult curl = In(client_, {"curl", "-sS", "-m", "10", "http://10.77.0.2:8000/hello.txt"});
  EXPECT_EQ(curl.out, "hello through the tun\n") << curl.err << engine_->Output();
  EXPECT_TRUE(Has(engine_->Output(), "10.77.0.2:8000")) << engine_->Output();  // the tunnel saw it
  if (dump) {
    EXPECT_TRUE(WaitFor([&] { return Has(dump->Output(), "10.77.0.2.8000"); })) << dump->Output();
    dump->Kill(SIGTERM);
    dump->Wait();
    std::string lines = dump->Output();
    size_t syns = 0;
    for (size_t at = lines.find("Flags [S]"); at != std::string::npos; at = lines.find("Flags [S]", at + 1)) ++syns;
    EXPECT_EQ(syns, 1u) << lines;
    EXPECT_TRUE(Has(lines, "10.77.0.1.")) << lines;  // from the uplink's address, not the TUN's
  }

  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"-R"}, {"-u", "-b", "20M"}}) {
    std::vector<std::string> argv = {"iperf3", "-c", "10.77.0.2", "-p", "5201", "-t", "1", "-J"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunResult r = Iperf(client_, argv);
    EXPECT_EQ(r.status, 0) << (extra.empty() ? "tcp" : extra[0]) << ": " << r.out.substr(0, 2000);
  }

  // The engine answers DNS itself: a hosts entry dnsmasq lacks, over UDP and TCP, at both hijacked addresses.
  for (const char* server : {"@192.0.2.53", "@198.18.0.2"}) {
    for (const char* proto : {"+notcp", "+tcp"}) {
      RunResult q = In(client_, {"kdig", server, proto, "+short", "+time=5", "only.engine.test", "A"});
      EXPECT_EQ(q.out, "203.0.113.77\n") << server << " " << proto << ": " << q.out << q.err;
    }
  }
  RunResult fake = In(client_, {"kdig", "@192.0.2.53", "+short", "+time=5", "origin.test", "A"});
  ASSERT_TRUE(Has(fake.out, "198.18.")) << fake.out << fake.err;
  std::string fakeIP = fake.out.substr(0, fake.out.find('\n'));

  // UDP answers are cut at 512 without EDNS0, at the EDNS0 size, at 2048 at most; TCP ones are whole.
  struct Trunc {
    std::vector<std::string> opts;
    size_t max;
    bool tc;
  };
  for (const Trunc& t : {Trunc{{"+noedns", "+notcp"}, 512, true}, Trunc{{"+bufsize=1232", "+notcp"}, 1232, true},
                         Trunc{{"+bufsize=4096", "+notcp"}, 2048, true}, Trunc{{"+tcp"}, 65535, false}}) {
    std::vector<std::string> argv = {"kdig", "@192.0.2.53", "+ignore", "+time=5", "big.origin.test", "TXT"};
    argv.insert(argv.end(), t.opts.begin(), t.opts.end());
    RunResult q = In(client_, argv);
    auto at = q.out.find(";; Received ");
    ASSERT_NE(at, std::string::npos) << t.opts[0] << ": " << q.out << q.err;
    size_t got = std::stoul(q.out.substr(at + 12));
    EXPECT_LE(got, t.max) << t.opts[0];
    EXPECT_GT(got, t.tc ? t.max - 250 : 2048u) << t.opts[0];  // cut near the limit, not far below it
    EXPECT_EQ(Has(q.out, " tc"), t.tc) << t.opts[0] << ": " << q.out;
  }

  // Pings to the TUN's prefix and to a fake IP are answered inside: the veth sees only the forwarded one.
  std::unique_ptr<Process> icmp;
  if (HaveProgram("tcpdump")) {
    icmp = Start(origin_, {"tcpdump", "-i", "c1", "-n", "-l", "-U", "icmp[icmptype] == icmp-echo"});
    ASSERT_TRUE(WaitFor([&] { return Has(icmp->Errors(), "listening on"); })) << icmp->Errors();
  }
  EXPECT_EQ(In(client_, {"ping", "-c", "1", "-W", "5", "198.18.0.2"}).status, 0);
  EXPECT_EQ(In(client_, {"ping", "-c", "1", "-W", "5", fakeIP}).status, 0) << fakeIP;
  // The origin itself is pinged from a socket of the engine's, bound to the uplink.
  RunResult direct = In(client_, {"ping", "-c", "1", "-W", "5", "10.77.0.2"});
  EXPECT_EQ(direct.status, 0) << direct.out << engine_->Output();
  ExpectOneReplyEach("10.77.0.2");
  ExpectOneReplyEach("198.18.0.2");
  if (icmp) {
    EXPECT_TRUE(WaitFor([&] { return Has(icmp->Output(), "> 10.77.0.2: ICMP echo request"); })) << icmp->Output();
    icmp->Kill(SIGTERM);
    icmp->Wait();
    EXPECT_FALSE(Has(icmp->Output(), "198.18.")) << icmp->Output();
  }
  EXPECT_TRUE(Has(engine_->Output(), "using DIRECT")) << engine_->Output();
  EXPECT_TRUE(Has(engine_->Output(), "Auto detect interface for 10.77.0.2 --> c0")) << engine_->Output();
  EXPECT_NE(In(client_, {"ping", "-c", "1", "-W", "1", "10.99.0.1"}).status, 0);  // nobody there
}

// Every stack carries TCP (both ways), UDP, the hijacked DNS and pings: the
// user-space ones in lwIP, "mixed" with TCP in the kernel; with gso too.
class TunStacks : public TunPeers, public ::testing::WithParamInterface<const char*> {};

TEST_P(TunStacks, CurlIperfDnsAndPing) {
  const std::string stack = GetParam();
  StartEngine("tun: {enable: true, stack: " + stack +
              ", auto-route: true, auto-detect-interface: true, dns-hijack: [any:53]}\n");
  // The engine's own connection leaves on the veth once, from the uplink's address.
  std::unique_ptr<Process> dump;
  if (HaveProgram("tcpdump")) {
    dump = Start(origin_, {"tcpdump", "-i", "c1", "-n", "-l", "-U",
                           "tcp dst port 8000 and tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn"});
    ASSERT_TRUE(WaitFor([&] { return Has(dump->Errors(), "listening on"); })) << dump->Errors();
  }
  RunResult curl = In(client_, {"curl", "-sS", "-m", "10", "http://10.77.0.2:8000/hello.txt"});
  EXPECT_EQ(curl.out, "hello through the tun\n") << curl.err << engine_->Output();
  EXPECT_TRUE(Has(engine_->Output(), "10.77.0.2:8000")) << engine_->Output();
  if (dump) {
    EXPECT_TRUE(WaitFor([&] { return Has(dump->Output(), "10.77.0.2.8000"); })) << dump->Output();
    dump->Kill(SIGTERM);
    dump->Wait();
    std::string lines = dump->Output();
    size_t syns = 0;
    for (size_t at = lines.find("Flags [S]"); at != std::string::npos; at = lines.find("Flags [S]", at + 1)) ++syns;
    EXPECT_EQ(syns, 1u) << lines;
    EXPECT_TRUE(Has(lines, "10.77.0.1.")) << lines;
  }
  // A body far above the windows and buffers, whole and unchanged.
  std::string big(8 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  www_.Write("big.bin", big);
  RunResult got = In(client_, {"curl", "-sS", "-m", "30", "http://10.77.0.2:8000/big.bin"});
  EXPECT_TRUE(got.out == big) << got.out.size() << " bytes: " << got.err;
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"-R"}, {"-u", "-b", "20M"}}) {
    std::vector<std::string> argv = {"iperf3", "-c", "10.77.0.2", "-p", "5201", "-t", "1", "-J"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunResult r = Iperf(client_, argv);
    EXPECT_EQ(r.status, 0) << stack << " " << (extra.empty() ? "tcp" : extra[0]) << ": " << r.out.substr(0, 2000);
    // The server counted what came through: most of it, not a trickle.
    auto at = r.out.find("\"sum_received\"");
    ASSERT_NE(at, std::string::npos) << r.out.substr(0, 2000);
    auto bytes = r.out.find("\"bytes\":", at);
    ASSERT_NE(bytes, std::string::npos);
    EXPECT_GT(std::stoull(r.out.substr(bytes + 8)), 1000000u) << stack << " " << (extra.empty() ? "tcp" : extra[0]);
  }
  for (const char* proto : {"+notcp", "+tcp"}) {
    RunResult q = In(client_, {"kdig", "@192.0.2.53", proto, "+short", "+time=5", "only.engine.test", "A"});
    EXPECT_EQ(q.out, "203.0.113.77\n") << proto << ": " << q.out << q.err;
  }
  // A UDP answer above the MTU of the veth leaves the stack whole.
  RunResult txt = In(client_, {"kdig", "@192.0.2.53", "+bufsize=4096", "+notcp", "+time=5", "big.origin.test", "TXT"});
  EXPECT_TRUE(Has(txt.out, ";; Received ")) << txt.out << txt.err;
  EXPECT_EQ(In(client_, {"ping", "-c", "1", "-W", "5", "198.18.0.2"}).status, 0);
  RunResult direct = In(client_, {"ping", "-c", "1", "-W", "5", "10.77.0.2"});
  EXPECT_EQ(direct.status, 0) << direct.out << engine_->Output();
  ExpectOneReplyEach("10.77.0.2");
  EXPECT_TRUE(Has(engine_->Output(), "using DIRECT")) << engine_->Output();
  EXPECT_NE(In(client_, {"ping", "-c", "1", "-W", "1", "10.99.0.1"}).status, 0);
}

// ", gso: true": the device with offloads, TCP in segments of up to 64 KiB.
INSTANTIATE_TEST_SUITE_P(Stacks, TunStacks,
                         ::testing::Values("gvisor", "mixed", "mips", "system, gso: true", "mixed, gso: true"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string n = i.param;
                           return n.substr(0, n.find(',')) + (n.find("gso") != std::string::npos ? "_gso" : "");
                         });

TEST_F(TunPeers, DisabledIcmpForwardingAnswersEveryPing) {
  StartEngine(
      "tun: {enable: true, stack: system, auto-route: true, auto-detect-interface: true, "
      "disable-icmp-forwarding: true}\n");
  EXPECT_EQ(In(client_, {"ping", "-c", "1", "-W", "5", "10.99.0.1"}).status, 0);
  EXPECT_TRUE(Has(engine_->Output(), "--> 10.99.0.1 using fake ping echo")) << engine_->Output();
}

TEST_F(TunPeers, RulesAndRoutesAreGoneAfterStopOrKill) {
  for (int sig : {SIGTERM, SIGKILL}) {
    StartEngine(kTun);
    std::string rules = In(client_, {"ip", "rule", "show"}).out;
    EXPECT_TRUE(Has(rules, "9001:\tfrom all lookup 2022 proto 176")) << rules;
    EXPECT_TRUE(Has(In(client_, {"ip", "route", "show", "table", "2022"}).out, "default dev Orbis proto 176"));
    engine_->Kill(sig);
    ASSERT_TRUE(engine_->Wait(std::chrono::seconds(10)));
    EXPECT_TRUE(WaitFor([&] { return !Has(Ours(), "proto 176"); })) << "signal " << sig << ":\n" << Ours();
    EXPECT_FALSE(Has(In(client_, {"ip", "link", "show"}).out, "Orbis"));
    engine_.reset();
  }
}

// listeners entries of type tun: each its own device, whose connections
// carry the entry's name; an unchanged reload keeps a device, a changed
// entry (only the order of route-address) rebuilds it. The global TUN
// follows reloads and PATCH /configs alike.
TEST_F(TunPeers, ListenerEntriesAndReloads) {
  ASSERT_EQ(In(origin_, {"ip", "addr", "add", "10.78.0.2/24", "dev", "c1"}).status, 0);
  auto second = Start(origin_, {"python3", "-m", "http.server", "8000", "--bind", "10.78.0.2", "--directory", www_.Path()});
  www_.Write("slow.bin", std::string(4 << 20, 's'));
  auto config = [](const std::string& routes, const std::string& tun) {
    return "log-level: debug\nipv6: false\ninterface-name: c0\nexternal-controller: 127.0.0.1:9090\n"
           "hosts:\n  only.engine.test: 203.0.113.77\ndns: {enable: true, listen: 127.0.0.1:1053, nameserver: [10.77.0.2]}\n" +
           tun +
           "listeners:\n"
           "  - {name: tun-a, type: tun, device: tuna, stack: system, inet4-address: [198.19.0.1/30], route-address: " +
           routes +
           "}\n"
           "  - {name: tun-b, type: tun, device: tunb, inet4-address: [198.20.0.1/30]}\n"
           "rules:\n  - MATCH,DIRECT\n";
  };
  home_ = std::make_unique<TempDir>();
  home_->Write("config.yaml", config("[10.1.0.0/16, 10.2.0.0/16]", ""));
  engine_ = Start(client_, {kEngine, "-d", home_->Path(), "-f", home_->File("config.yaml")});
  ASSERT_TRUE(WaitFor([&] { return Has(engine_->Output(), "Tun[tun-b] proxy listening at:"); }))
      << engine_->Output() << engine_->Errors();
  EXPECT_TRUE(Has(engine_->Output(),
                  "Tun[tun-a] proxy listening at: tuna([198.19.0.1/30],[]), mtu: 9000, auto route: false, "
                  "auto redir: false, ip stack: System"))
      << engine_->Output();
  // The entry's defaults: the mips stack and DNS hijack of 0.0.0.0:53.
  EXPECT_TRUE(Has(engine_->Output(), "Tun[tun-b] proxy listening at: tunb([198.20.0.1/30],[]), mtu: 9000, "
                                     "auto route: false, auto redir: false, ip stack: Mips"))
      << engine_->Output();
  RunResult dns = In(client_, {"kdig", "@198.20.0.2", "+short", "+time=5", "only.engine.test", "A"});
  EXPECT_EQ(dns.out, "203.0.113.77\n") << dns.err << engine_->Output();
  ASSERT_EQ(In(client_, {"ip", "route", "add", "10.77.0.2/32", "dev", "tuna"}).status, 0);
  ASSERT_EQ(In(client_, {"ip", "route", "add", "10.78.0.2/32", "dev", "tunb"}).status, 0);
  ASSERT_TRUE(WaitFor([&] { return In(origin_, {"ss", "-ltn"}).out.find("10.78.0.2:8000") != std::string::npos; }));

  auto slowA = Start(client_, {"curl", "-sS", "--limit-rate", "100k", "-o", "/dev/null", "http://10.77.0.2:8000/slow.bin"});
  auto slowB = Start(client_, {"curl", "-sS", "--limit-rate", "100k", "-o", "/dev/null", "http://10.78.0.2:8000/slow.bin"});
  std::string conns;
  EXPECT_TRUE(WaitFor([&] {
    conns = In(client_, {"curl", "-sS", "-m", "5", "http://127.0.0.1:9090/connections"}).out;
    return Has(conns, R"("inboundName":"tun-a")") && Has(conns, R"("inboundName":"tun-b")");
  })) << conns;
  slowA->Kill(SIGTERM);
  slowB->Kill(SIGTERM);

  auto ifindex = [&](const char* dev) {
    RunResult r = In(client_, {"cat", std::string("/sys/class/net/") + dev + "/ifindex"});
    return r.status == 0 ? r.out : std::string("gone");
  };
  auto reload = [&](const std::string& text) {
    home_->Write("config.yaml", text);
    RunResult r = In(client_, {"curl", "-sS", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-d",
                               "{\"path\":\"" + home_->File("config.yaml") + "\"}", "http://127.0.0.1:9090/configs"});
    EXPECT_EQ(r.out, "204") << r.err << engine_->Output();
  };
  const std::string a = ifindex("tuna"), b = ifindex("tunb");
  ASSERT_NE(a, "gone");
  reload(config("[10.1.0.0/16, 10.2.0.0/16]", ""));
  EXPECT_EQ(ifindex("tuna"), a);
  EXPECT_EQ(ifindex("tunb"), b);
  reload(config("[10.2.0.0/16, 10.1.0.0/16]", ""));
  EXPECT_TRUE(WaitFor([&] { return ifindex("tuna") != a && ifindex("tuna") != "gone"; })) << engine_->Output();
  EXPECT_EQ(ifindex("tunb"), b);

  // The global TUN: on by a reload, off by PATCH, on again by PATCH; the entries stay.
  reload(config("[10.2.0.0/16, 10.1.0.0/16]", "tun: {enable: true, stack: gvisor, device: glob}\n"));
  EXPECT_NE(ifindex("glob"), "gone") << engine_->Output();
  auto patch = [&](const std::string& body) {
    RunResult r = In(client_, {"curl", "-sS", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PATCH", "-d",
                               body, "http://127.0.0.1:9090/configs"});
    EXPECT_EQ(r.out, "204") << body << r.err;
  };
  patch(R"({"tun":{"enable":false}})");
  EXPECT_EQ(ifindex("glob"), "gone");
  patch(R"({"tun":{"enable":true}})");
  EXPECT_NE(ifindex("glob"), "gone") << engine_->Output();
  EXPECT_EQ(ifindex("tunb"), b);
  reload(config("[10.2.0.0/16, 10.1.0.0/16]", ""));
  EXPECT_EQ(ifindex("glob"), "gone");
}

// An excluded prefix bypasses the TUN; a loopback address outside the routed
// prefixes gets a route into it and comes back to this machine: curl reaches
// a server of the client's own namespace through it.
TEST_F(TunPeers, ExcludedPrefixBypassesAndLoopbackComesBack) {
  StartEngine(
      "tun: {enable: true, stack: system, auto-route: true, auto-detect-interface: true, "
      "route-address: [10.77.0.0/16, 203.0.113.0/24], route-exclude-address: [10.77.0.0/24], "
      "loopback-address: [10.7.0.1]}\n");
  EXPECT_TRUE(Has(In(client_, {"ip", "route", "get", "10.77.0.2"}).out, "dev c0"));
  EXPECT_TRUE(Has(In(client_, {"ip", "route", "get", "203.0.113.1"}).out, "dev Orbis"));
  EXPECT_TRUE(Has(In(client_, {"ip", "route", "show", "table", "2022"}).out, "10.7.0.1 dev Orbis proto 176"));
  RunResult curl = In(client_, {"curl", "-sS", "-m", "10", "http://10.77.0.2:8000/hello.txt"});
  EXPECT_EQ(curl.out, "hello through the tun\n") << curl.err;
  EXPECT_FALSE(Has(engine_->Output(), "10.77.0.2:8000")) << engine_->Output();  // never reached the tunnel

  auto local = Start(client_, {"python3", "-m", "http.server", "8001", "--directory", www_.Path()});
  ASSERT_TRUE(WaitFor([&] { return Has(In(client_, {"ss", "-ltn"}).out, ":8001"); })) << local->Errors();
  RunResult back = In(client_, {"curl", "-sS", "-m", "10", "http://10.7.0.1:8001/hello.txt"});
  EXPECT_EQ(back.out, "hello through the tun\n") << back.err << engine_->Output();
  EXPECT_TRUE(WaitFor([&] { return Has(local->Errors(), "10.7.0.1 - -"); })) << local->Errors();  // from the loopback address
  EXPECT_FALSE(Has(engine_->Output(), "10.7.0.1:8001")) << engine_->Output();
}

// A second engine naming the device the first one holds is refused, on
// every stack and whichever queue mode the first one opened: it takes none
// of the first one's traffic, which still goes through while it runs.
TEST_F(TunPeers, SecondEngineOnAHeldDeviceIsRefused) {
  struct Case {
    const char* first;
    const char* second;
  };
  for (const Case& c : {Case{"system", "system"}, Case{"system", "mixed"}, Case{"system", "gvisor"},
                        Case{"gvisor", "system"}}) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    StartEngine(std::string("tun: {enable: true, stack: ") + c.first +
                ", device: tunA, auto-route: true, auto-detect-interface: true}\n");
    TempDir home;
    home.Write("config.yaml", std::string("log-level: debug\nipv6: false\ntun: {enable: true, stack: ") + c.second +
                                  ", device: tunA, auto-route: false}\nrules:\n  - MATCH,REJECT\n");
    auto second = Start(client_, {kEngine, "-d", home.Path(), "-f", home.File("config.yaml")});
    ASSERT_TRUE(WaitFor([&] {
      return Has(second->Output(), "Start TUN listening error") || Has(second->Output(), "Tun adapter listening at");
    })) << second->Output() << second->Errors();
    EXPECT_TRUE(Has(second->Output(), "tun device tunA is already in use: stop what holds it")) << second->Output();
    EXPECT_FALSE(Has(second->Output(), "Tun adapter listening at")) << second->Output();
    for (int i = 0; i < 5; ++i) {
      RunResult curl = In(client_, {"curl", "-sS", "-m", "10", "http://10.77.0.2:8000/hello.txt"});
      EXPECT_EQ(curl.out, "hello through the tun\n") << i << ": " << curl.err;
    }
    EXPECT_FALSE(second->Wait(std::chrono::milliseconds(1))) << second->Output();  // it runs on without its TUN
    second.reset();
    engine_.reset();
    ASSERT_TRUE(WaitFor([&] { return In(client_, {"ip", "link", "show", "tunA"}).status != 0; }));
  }
}

// A device name that no TUN can take (the loopback, the veth uplink): the
// error names the device and why, at error level, the engine runs on, and
// the control API shows the TUN off.
TEST_F(TunPeers, DeviceThatIsNoTunIsReportedAndShownOff) {
  struct Case {
    const char* device;
    const char* why;
  };
  for (const Case& c : {Case{"lo", "interface lo exists and is not a TUN device"},
                        Case{"c0", "interface c0 exists but is a veth interface and is not a TUN device"}}) {
    SCOPED_TRACE(c.device);
    home_ = std::make_unique<TempDir>();
    home_->Write("config.yaml", std::string("log-level: info\nipv6: false\nexternal-controller: 127.0.0.1:9090\n"
                                            "tun: {enable: true, stack: system, auto-route: true, device: ") +
                                    c.device + "}\nrules:\n  - MATCH,REJECT\n");
    engine_ = Start(client_, {kEngine, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    ASSERT_TRUE(WaitFor([&] { return Has(engine_->Output(), "Start TUN listening error"); }))
        << engine_->Output() << engine_->Errors();
    std::string out = engine_->Output();
    std::string line = out.substr(out.find("Start TUN listening error"));
    line = line.substr(0, line.find('\n'));
    EXPECT_TRUE(Has(line, c.why)) << line;
    std::string start = out.substr(0, out.find("Start TUN listening error"));
    start = start.substr(start.rfind('\n') + 1);
    EXPECT_TRUE(Has(start, "error")) << start << line;  // the line's level
    std::string configs;
    ASSERT_TRUE(WaitFor([&] {
      configs = In(client_, {"curl", "-sS", "-m", "5", "http://127.0.0.1:9090/configs"}).out;
      return Has(configs, "\"tun\":");
    })) << engine_->Output();
    std::string tun = configs.substr(configs.find("\"tun\":"));
    EXPECT_TRUE(Has(tun.substr(0, tun.find('}')), "\"enable\":false")) << tun;
    EXPECT_FALSE(Has(In(client_, {"ip", "rule", "show"}).out, "proto 176"));  // no route left for a TUN that is not there
    engine_.reset();
  }
}

}  // namespace
