// The shadowquic listener in an engine against the engine's shadowquic
// outbound with JLS; gtlsserver (ngtcp2-server) is its jls-upstream, and
// gtlsclient (ngtcp2-client), which knows no JLS, gets gtlsserver's page
// from the listener's port.
#include "tests/protocol_servers/engine_fixture.h"
#include "tests/support/iperf.h"

#include <fstream>
#include <sstream>

namespace protocolservers {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ShadowQuicServer : public ProtocolServers {
 protected:
  void SetUp() override {
    for (const char* p : {"gtlsserver", "gtlsclient"})
      if (!vt::HaveProgram(p)) GTEST_SKIP() << p << " is needed";
    // gtlsserver serves its htdocs with the test pair.
    upstreamPort_ = vt::FreePort();
    upstreamDir_.Write("page.html", "gtlsserver's own page\n");
    upstreamDir_.Write("key.pem", *keyPEM_);
    upstreamDir_.Write("cert.pem", *certPEM_);
    upstream_ = std::make_unique<vt::Process>(std::vector<std::string>{
        "gtlsserver", "--quiet", "-d", upstreamDir_.Path(), "127.0.0.1", std::to_string(upstreamPort_),
        upstreamDir_.File("key.pem"), upstreamDir_.File("cert.pem")});
    port_ = vt::FreePort();
    // Only the JLS users' traffic and the path to the upstream are let
    // through: the rule sees the user.
    const uint16_t mixed = vt::FreePort();
    server_ = Start(serverHome_,
                    "log-level: info\nmixed-port: " + std::to_string(mixed) +
                        "\nlisteners:\n  - {name: in, type: shadowquic, listen: 127.0.0.1, port: " +
                        std::to_string(port_) +
                        ", users: [{username: bob, password: pw-b}, {username: alice, password: pw-a}]" +
                        ", jls-upstream: {addr: '127.0.0.1:" + std::to_string(upstreamPort_) + "', sni: " + kSNI +
                        "}, down: 30}\nrules:\n  - IN-USER,alice/bob,DIRECT\n  - DST-PORT," + std::to_string(upstreamPort_) +
                        ",DIRECT\n  - MATCH,REJECT\n",
                    mixed);
  }
  std::string Client(const std::string& extra) {
    return "type: shadowquic, server: 127.0.0.1, port: " + std::to_string(port_) + ", sni: " + kSNI +
           ", udp: true" + extra;
  }
  // gtlsclient's download of page.html from the listener's port.
  std::string Probe() {
    vt::TempDir dl;
    for (int i = 0; i < 10; i++) {
      vt::Run({"gtlsclient", "--quiet", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
               "--timeout=3s", "--download=" + dl.Path(), "127.0.0.1", std::to_string(port_),
               "https://" + kSNI + "/page.html"},
              20s);
      if (auto got = Slurp(dl.File("page.html")); !got.empty()) return got;
      std::this_thread::sleep_for(250ms);
    }
    return {};
  }

  vt::TempDir upstreamDir_;
  uint16_t upstreamPort_ = 0, port_ = 0;
  std::unique_ptr<vt::Process> upstream_, server_;
};

// JLS users carry TCP and UDP (datagrams, and streams), also with Brutal
// asked for; the user is the connection's inbound user.
TEST_F(ShadowQuicServer, UsersCarryTcpAndUdp) {
  struct Case {
    const char* what;
    std::string extra;
  };
  const std::vector<Case> cases{
      {"datagrams", ", username: alice, password: pw-a"},
      {"udp over streams, 0-RTT asked", ", username: bob, password: pw-b, udp-over-stream: true, zero-rtt: true"},
      {"brutal", ", username: alice, password: pw-a, up: 10, down: 20, congestion-controller: cubic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = StartClient(Client(c.extra));
    EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server_->Output() << server_->Errors();
    EXPECT_EQ(Dig(client.udp), "192.0.2.77\n") << client.proc->Errors() << server_->Errors();
  }
  EXPECT_EQ(server_->Output().find("using REJECT"), std::string::npos) << server_->Output();
}

// A prober gets the upstream's page through the listener; a client with a
// wrong password reaches the upstream too, and fails JLS authentication.
TEST_F(ShadowQuicServer, StrangersReachTheUpstream) {
  EXPECT_EQ(Probe(), "gtlsserver's own page\n") << server_->Output() << server_->Errors();
  auto client = StartClient(Client(", username: alice, password: wrong"));
  // The engine logs the failed dial once it has happened. Its port opens
  // before its start-up ends, and a connection before that is closed with
  // no dial: try again until one is logged.
  auto logs = [&] { return client.proc->Output() + client.proc->Errors(); };
  vt::RunResult r;
  for (int attempt = 0; attempt < 10 && logs().find("jls authentication failed") == std::string::npos; attempt++) {
    r = vt::Run({"curl", "-sS", "--max-time", "8", "http://127.0.0.1:" + std::to_string(client.tcp) + "/hello.txt"},
                15s);
    EXPECT_NE(r.out, kBody);
    for (int i = 0; i < 20 && logs().find("jls authentication failed") == std::string::npos; i++)
      std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(logs().find("jls authentication failed"), std::string::npos)
      << r.out << r.err << "\n" << client.proc->Output() << client.proc->Errors();
}

// QUIC version 2 alone on both sides: curl and iperf3 (TCP, and UDP over
// datagrams) through the tunnel; a client that offers only version 1 gets
// nowhere, so the traffic above was version 2's.
TEST_F(ShadowQuicServer, VersionTwoAloneCarriesCurlAndIperf3) {
  if (!vt::HaveProgram("iperf3")) GTEST_SKIP() << "iperf3 is needed";
  const uint16_t port = vt::FreePort(), mixed = vt::FreePort(), iperfPort = vt::FreePort();
  vt::TempDir home;
  auto server = Start(home,
                      "log-level: info\nmixed-port: " + std::to_string(mixed) +
                          "\nlisteners:\n  - {name: in2, type: shadowquic, listen: 127.0.0.1, port: " +
                          std::to_string(port) + ", users: [{username: alice, password: pw-a}], quic-versions: [v2]" +
                          ", jls-upstream: {addr: '127.0.0.1:" + std::to_string(upstreamPort_) + "', sni: " + kSNI +
                          "}}\nrules:\n  - MATCH,DIRECT\n",
                      mixed);
  vt::Process iperf({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperfPort)});
  ASSERT_TRUE(vt::WaitForPort(iperfPort, 10s)) << iperf.Errors();

  struct Ports {
    std::unique_ptr<vt::Process> proc;
    uint16_t http = 0, iperf = 0;
  };
  auto client = [&](const std::string& versions) {
    Ports c;
    c.http = vt::FreePort();
    c.iperf = vt::FreePort();
    const uint16_t m = vt::FreePort();
    const std::string to = ",127.0.0.1:" + std::to_string(iperfPort) + ",out\n";
    const std::string at = "127.0.0.1:" + std::to_string(c.iperf);
    clientHomes_.push_back(std::make_unique<vt::TempDir>());
    c.proc = Start(*clientHomes_.back(),
                   "log-level: warning\nmixed-port: " + std::to_string(m) +
                       "\nproxies:\n  - {name: out, type: shadowquic, server: 127.0.0.1, port: " +
                       std::to_string(port) + ", sni: " + kSNI +
                       ", udp: true, username: alice, password: pw-a, quic-versions: [" + versions +
                       "]}\ntunnels:\n  - tcp,127.0.0.1:" + std::to_string(c.http) + ",127.0.0.1:" +
                       std::to_string(origins_->Http()) + ",out\n  - tcp," + at + to + "  - udp," + at + to +
                       "rules:\n  - MATCH,out\n",
                   m);
    return c;
  };

  auto v2 = client("v2");
  ASSERT_EQ(Get(v2.http), kBody) << v2.proc->Errors() << server->Errors();
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "iperf3 UDP" : "iperf3 TCP");
    std::vector<std::string> args{"iperf3", "-c", "127.0.0.1", "-p", std::to_string(v2.iperf), "-t", "2", "-J"};
    if (udp) args.insert(args.end(), {"-u", "-l", "1000", "-b", "4M"});
    auto r = vt::Iperf3(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err << v2.proc->Errors() << server->Errors();
    // The receiver's summary: bytes (and for UDP its packets) arrived.
    const auto end = r.out.find("\"end\"");
    ASSERT_NE(end, std::string::npos) << r.out;
    const auto recv = r.out.find(udp ? "\"sum\"" : "\"sum_received\"", end);
    ASSERT_NE(recv, std::string::npos) << r.out;
    const auto bytes = r.out.find("\"bytes\":", recv);
    ASSERT_NE(bytes, std::string::npos) << r.out;
    EXPECT_GT(std::stoll(r.out.substr(bytes + 8)), 100000) << r.out;
  }

  // Logged once the dial has happened; the first connections may come
  // before the engine's start-up ends.
  auto v1 = client("v1");
  auto logs = [&] { return v1.proc->Output() + v1.proc->Errors(); };
  const std::string want = "no compatible QUIC version found";
  for (int attempt = 0; attempt < 10 && logs().find(want) == std::string::npos; attempt++) {
    auto r = vt::Run({"curl", "-sS", "--max-time", "5", "http://127.0.0.1:" + std::to_string(v1.http) + "/hello.txt"},
                     15s);
    EXPECT_NE(r.out, kBody);
    for (int i = 0; i < 20 && logs().find(want) == std::string::npos; i++) std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(logs().find(want), std::string::npos) << logs();
}

}  // namespace
}  // namespace protocolservers
