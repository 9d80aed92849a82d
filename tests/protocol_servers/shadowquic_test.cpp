// The shadowquic listener in an engine against the engine's shadowquic
// outbound with JLS; gtlsserver (ngtcp2-server) is its jls-upstream, and
// gtlsclient (ngtcp2-client), which knows no JLS, gets gtlsserver's page
// from the listener's port.
#include "tests/protocol_servers/engine_fixture.h"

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

}  // namespace
}  // namespace protocolservers
