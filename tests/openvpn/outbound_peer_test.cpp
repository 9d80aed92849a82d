// The engine's "openvpn" outbound against Debian's openvpn server, in a
// network namespace of this test (root; skipped otherwise): curl, iperf3
// and kdig through the mixed port and tunnels reach services on the
// server's tun address, which see the pushed address as the source; a name
// only the dnsmasq inside knows resolves through the tunnel; every data
// cipher; TCP with tls-auth without a direction; the server ending the
// session (client-kill HALT) and a stopped server (ping-restart), each
// followed by a new session at the next dial; renegotiation under load;
// CBC with each HMAC digest; a record whose defaults a stock server refuses
// fails naming the keys to set.
#include "core/testing/process.h"
#include "tests/support/engine_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

namespace veltrane::adapter::outbound::openvpn {
namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
namespace ep = veltrane::testing::enginepeer;

// Entered before main, while the process has a single thread.
const bool g_inNamespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Reachable(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The UDP lines of /proc/net/snmp: drops at full socket buffers count in
// RcvbufErrors and SndbufErrors.
std::string Udp() {
  std::ifstream in("/proc/net/snmp");
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Udp:", 0) == 0) out += line + "\n";
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
  return n;
}

// Answers every GET with the client's address.
constexpr const char* kWhoAmI = R"(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        b = self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), H).serve_forever()
)";

constexpr const char* kAllCiphers =
    "AES-256-GCM:AES-192-GCM:AES-128-GCM:CHACHA20-POLY1305:AES-256-CBC:AES-192-CBC:AES-128-CBC";

// One server per row, each on its own port, tun and subnet 10.8.<n>.0/24,
// with the whoami origin, iperf3 and dnsmasq on 10.8.<n>.1.
struct Server {
  const char* name;
  int n;
  uint16_t port;
  const char* lines;
  const char* auth = "SHA256";  // the HMAC digest of CBC data and tls-auth
  const char* ciphers = kAllCiphers;
};
const Server kServers[] = {
    {"udp", 0, 11940, "proto udp\ntls-crypt tc.key\nkeepalive 10 60\nmanagement 127.0.0.1 11960\n"},
    // tls-auth without a direction on either side.
    {"tcp", 1, 11941, "proto tcp-server\ntls-auth ta.key\nkeepalive 10 60\n"},
    // Stopped by the ping-restart test: a server of its own.
    {"stopped", 2, 11942, "proto udp\nkeepalive 1 10\n"},
    {"reneg", 3, 11943, "proto udp\ntls-crypt tc.key\nkeepalive 10 60\nreneg-sec 10\nrcvbuf 4194304\nsndbuf 4194304\n"},
    // A password checked by a script in place of a client certificate.
    {"password", 4, 11944,
     "proto udp\nkeepalive 10 60\nverify-client-cert none\nscript-security 2\nauth-user-pass-verify check.sh via-file\n"},
    // One server per digest, each also keying its tls-auth HMAC with it.
    {"md5", 5, 11945, "proto udp\ntls-auth ta.key 0\nkeepalive 10 60\n", "MD5"},
    {"sha1", 6, 11946, "proto udp\ntls-auth ta.key 0\nkeepalive 10 60\n", "SHA1"},
    {"sha256", 7, 11947, "proto udp\ntls-auth ta.key 0\nkeepalive 10 60\n", "SHA256"},
    {"sha384", 8, 11948, "proto udp\ntls-auth ta.key 0\nkeepalive 10 60\n", "SHA384"},
    {"sha512", 9, 11949, "proto udp\ntls-auth ta.key 0\nkeepalive 10 60\n", "SHA512"},
    // A stock server: tls-auth keyed with openvpn's default digest, one
    // data cipher.
    {"stock", 10, 11950, "proto udp\ntls-auth ta.key 0\nkeepalive 10 60\n", "SHA1", "AES-256-GCM"},
};

class OpenVPNOutbound : public ::testing::Test {
 protected:
  static inline std::string why;
  static inline std::unique_ptr<vt::TempDir> dir;
  static inline std::vector<std::unique_ptr<vt::Process>> servers, services;
  // The iperf3 server behind each openvpn server, by its n.
  static inline std::vector<vt::Process*> iperfs;

  static void SetUpTestSuite() {
    if (!g_inNamespace) {
      why = "needs root for its own network namespace and the server's TUN";
      return;
    }
    for (const char* p : {"openvpn", "openssl", "curl", "kdig", "dnsmasq", "python3", "iperf3"})
      if (!vt::HaveProgram(p)) {
        why = std::string(p) + " is needed";
        return;
      }
    vt::Run({"ip", "link", "set", "lo", "up"});
    dir = std::make_unique<vt::TempDir>();
    const std::string d = dir->Path();
    dir->Write("whoami.py", kWhoAmI);
    const std::string pki = fmt::format(
        "cd {0} && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt "
        "-days 2 -subj /CN=test-ca 2>/dev/null && "
        "printf 'extendedKeyUsage=serverAuth\\nkeyUsage=digitalSignature\\n' > server.ext && "
        "printf 'extendedKeyUsage=clientAuth\\nkeyUsage=digitalSignature\\n' > client.ext && "
        "for n in server client; do "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $n.key -out $n.csr -subj /CN=$n "
        "2>/dev/null && "
        "openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext -out $n.crt "
        "2>/dev/null || exit 1; done && "
        "openvpn --genkey secret ta.key && openvpn --genkey secret tc.key && "
        "printf '#!/bin/sh\\necho call >> calls.log\\ntest \"$(sed -n 2p $1)\" = right\\n' > check.sh && chmod 755 check.sh",
        d);
    if (auto r = vt::Run({"sh", "-c", pki}); r.status != 0) {
      why = "test PKI: " + r.err;
      return;
    }
    for (const auto& s : kServers) {
      dir->Write(fmt::format("server{}.conf", s.n),
                 fmt::format("dev tun{0}\ndev-type tun\ntopology subnet\nserver 10.8.{0}.0 255.255.255.0\n"
                             "local 127.0.0.1\nport {1}\nca {2}/ca.crt\ncert {2}/server.crt\nkey {2}/server.key\n"
                             "dh none\ndata-ciphers {3}\nauth {5}\ndisable-dco\nverb 3\ncd {2}\n{4}",
                             s.n, s.port, d, s.ciphers, s.lines, s.auth));
      servers.push_back(std::make_unique<vt::Process>(
          std::vector<std::string>{"openvpn", "--config", dir->File(fmt::format("server{}.conf", s.n))}));
    }
    for (size_t i = 0; i < servers.size(); i++) {
      bool up = false;
      for (int t = 0; t < 500 && !up && servers[i]->Running(); t++) {
        up = servers[i]->Output().find("Initialization Sequence Completed") != std::string::npos;
        if (!up) std::this_thread::sleep_for(20ms);
      }
      if (!up) {
        why = std::string("openvpn server ") + kServers[i].name + " did not start: " + servers[i]->Output() +
              servers[i]->Errors();
        return;
      }
      const std::string ip = fmt::format("10.8.{}.1", kServers[i].n);
      services.push_back(std::make_unique<vt::Process>(
          std::vector<std::string>{"python3", dir->File("whoami.py"), ip, "8080"}));
      services.push_back(
          std::make_unique<vt::Process>(std::vector<std::string>{"iperf3", "-s", "-B", ip, "-p", "5201", "--forceflush"}));
      iperfs.push_back(services.back().get());
      services.push_back(std::make_unique<vt::Process>(std::vector<std::string>{
          "dnsmasq", "--no-daemon", "--port=53", "--listen-address=" + ip, "--bind-interfaces", "--no-resolv",
          "--no-hosts", "--address=/inside.ovpn.test/" + ip}));
      for (int t = 0; t < 250 && !(Reachable(ip, 8080) && Reachable(ip, 5201)); t++) std::this_thread::sleep_for(20ms);
      if (!Reachable(ip, 8080) || !Reachable(ip, 5201)) {
        why = "the services on " + ip + " did not start";
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    iperfs.clear();
    services.clear();
    servers.clear();
    dir.reset();
  }
  void SetUp() override {
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // The record's PEM and key texts as YAML block scalars.
  static std::string Block(const std::string& key, const std::string& text) {
    std::string out = "    " + key + ": |\n";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out += "      " + line + "\n";
    return out;
  }

  // The engine with one openvpn record for server s; extra: more keys of
  // the record, one per line ("    key: value\n").
  void StartEngine(const Server& s, const std::string& extra, bool certificate = true) {
    server_ = &s;
    mixed_ = vt::FreePort();
    dnsTunnel_ = vt::FreePort();
    iperfTunnel_ = vt::FreePort();
    home_ = std::make_unique<vt::TempDir>();
    std::string rec = fmt::format("  - name: ovpn\n    type: openvpn\n    server: 127.0.0.1\n    port: {}\n", s.port);
    rec += Block("ca", ReadFile(dir->File("ca.crt")));
    if (certificate) rec += Block("cert", ReadFile(dir->File("client.crt"))) + Block("key", ReadFile(dir->File("client.key")));
    rec += extra;
    const std::string inside = fmt::format("10.8.{}.1", s.n);
    home_->Write("config.yaml", fmt::format("log-level: debug\nmixed-port: {}\nproxies:\n{}tunnels:\n"
                                            "  - udp,127.0.0.1:{},{}:53,ovpn\n  - tcp,127.0.0.1:{},{}:5201,ovpn\n"
                                            "  - udp,127.0.0.1:{},{}:5201,ovpn\nrules:\n  - DST-PORT,9,REJECT\n  - MATCH,ovpn\n",
                                            mixed_, rec, dnsTunnel_, inside, iperfTunnel_, inside, iperfTunnel_, inside));
    engine_ = std::make_unique<vt::Process>(
        std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    ASSERT_TRUE(vt::WaitForPort(mixed_, 20s)) << Logs();
  }
  std::string Whoami() { return ep::Curl(mixed_, fmt::format("http://10.8.{}.1:8080/", server_->n)); }
  // The engine may still be loading its proxies right after it listens.
  std::string WhoamiUntilUp() {
    std::string got;
    const std::string want = fmt::format("10.8.{}.", server_->n);
    for (int i = 0; i < 20 && (got = Whoami()).rfind(want, 0) != 0; i++) std::this_thread::sleep_for(200ms);
    return got;
  }
  std::string Logs() { return engine_ ? engine_->Output() + engine_->Errors() : ""; }
  // The address of the last session's pushed prefix, from its debug line.
  std::string Pushed() {
    const std::string logs = Logs();
    static const std::regex re(R"(handshake complete: prefixes=\[([0-9.]+)/)");
    std::string last;
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), re); it != std::sregex_iterator(); ++it)
      last = (*it)[1];
    return last;
  }
  size_t Sessions() { return Count(Logs(), "[OpenVPN](ovpn) handshake complete: "); }
  // Waits for what to appear in the engine's log.
  bool WaitLog(const std::string& what, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Logs().find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // Waits for the renegotiating server (3) to begin n soft resets after
  // before of them: each key's ten seconds start once its handshake ends,
  // which takes seconds on a loaded machine, so a transfer of a fixed
  // length may end first.
  bool WaitSoftResets(size_t before, size_t n) {
    for (int i = 0; i < 600 && Count(servers[3]->Output(), "TLS: soft reset") - before < n; i++)
      std::this_thread::sleep_for(100ms);
    return Count(servers[3]->Output(), "TLS: soft reset") - before >= n;
  }
  vt::RunResult Iperf(std::vector<std::string> extra) {
    std::vector<std::string> argv{"iperf3", "-c", "127.0.0.1", "-p", std::to_string(iperfTunnel_), "-J"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const vt::Process& server = *iperfs[size_t(server_->n)];
    const size_t ready = Count(server.Output(), "Server listening on");
    auto r = vt::Run(argv, 120s);
    // iperf3 3.12 can exit 0 with an error in its report.
    if (r.status == 0 && r.out.find("\"error\":") != std::string::npos) r.status = 1;
    // The client's last words may still be in the engine when it exits;
    // the server takes no other client until they arrive, so the engine
    // stays until the server listens again (a busy server shuts the next
    // client out, and iperf3 may report that as a closed control socket).
    for (int i = 0; i < 300 && Count(server.Output(), "Server listening on") <= ready; i++)
      std::this_thread::sleep_for(100ms);
    return r;
  }

  const Server* server_ = nullptr;
  uint16_t mixed_ = 0, dnsTunnel_ = 0, iperfTunnel_ = 0;
  std::unique_ptr<vt::TempDir> home_;
  std::unique_ptr<vt::Process> engine_;
};

// Two dials at once start the first session; curl, iperf3 over TCP and
// UDP, and DNS through the tunnel follow on it.
TEST_F(OpenVPNOutbound, ServicesBehindTheTunnel) {
  StartEngine(kServers[0], Block("tls-crypt", ReadFile(dir->File("tc.key"))) +
                               "    remote-dns-resolve: true\n    dns: [10.8.0.1]\n");
  // Once the engine's rules are loaded (a dial to port 9 is rejected by
  // its rule), two dials at once.
  for (int i = 0; i < 50 && Logs().find("10.8.0.1:9 match") == std::string::npos; i++) {
    ep::Curl(mixed_, "http://10.8.0.1:9/");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(Sessions(), 0u);
  std::string a, b;
  std::thread other([&] { b = Whoami(); });
  a = Whoami();
  other.join();
  const std::string ours = Pushed();
  ASSERT_EQ(ours.rfind("10.8.0.", 0), 0u) << Logs();
  EXPECT_EQ(a, ours) << Logs();
  EXPECT_EQ(b, ours) << Logs();
  EXPECT_EQ(Sessions(), 1u) << Logs();
  // Only the dnsmasq inside knows this name.
  EXPECT_EQ(ep::Curl(mixed_, "http://inside.ovpn.test:8080/"), ours) << Logs();
  EXPECT_EQ(ep::Dig(dnsTunnel_, "inside.ovpn.test", "A"), "10.8.0.1\n") << Logs();
  for (std::vector<std::string> extra : {std::vector<std::string>{"-n", "8M"}, {"-u", "-b", "20M", "-t", "2", "-l", "1200"}}) {
    auto r = Iperf(extra);
    EXPECT_EQ(r.status, 0) << r.out << r.err << Logs();
    EXPECT_NE(r.out.find("\"sum_received\""), std::string::npos) << r.out;
  }
  EXPECT_EQ(Sessions(), 1u) << Logs();
}

TEST_F(OpenVPNOutbound, EveryDataCipher) {
  for (const char* cipher : {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "AES-128-CBC", "AES-192-CBC", "AES-256-CBC",
                             "CHACHA20-POLY1305"}) {
    SCOPED_TRACE(cipher);
    StartEngine(kServers[0], Block("tls-crypt", ReadFile(dir->File("tc.key"))) +
                                 fmt::format("    cipher: {0}\n    data-ciphers: [{0}]\n", cipher));
    const std::string got = WhoamiUntilUp();
    EXPECT_EQ(got, Pushed()) << Logs();
    EXPECT_EQ(got.rfind("10.8.0.", 0), 0u) << got;
    engine_.reset();
    // The server pushed that cipher.
    EXPECT_NE(servers[0]->Output().find(std::string(",cipher ") + cipher + "'"), std::string::npos);
  }
}

// CBC with each HMAC digest (the server's `auth`), on data packets and on
// tls-auth (direction 0 on the server, "1" in the record), the record
// spelling it in lower case ("sha-1" for SHA1): curl sees our address and
// an iperf3 transfer passes the server's HMAC checks and ours.
TEST_F(OpenVPNOutbound, CBCWithEveryDigest) {
  const struct {
    const char* digest;
    const char* cipher;
  } rows[] = {{"MD5", "AES-128-CBC"},
              {"SHA1", "AES-256-CBC"},
              {"SHA256", "AES-192-CBC"},
              {"SHA384", "AES-256-CBC"},
              {"SHA512", "AES-128-CBC"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.digest);
    const Server* s = nullptr;
    for (const auto& c : kServers)
      if (c.n >= 5 && c.n <= 9 && std::string(c.auth) == row.digest) s = &c;  // the per-digest servers
    ASSERT_NE(s, nullptr);
    std::string name = row.digest;
    for (auto& ch : name) ch = char(std::tolower(ch));
    if (name == "sha1") name = "sha-1";
    const size_t before = Count(servers[size_t(s->n)]->Output(), "Peer Connection Initiated");
    StartEngine(*s, Block("tls-auth", ReadFile(dir->File("ta.key"))) +
                        fmt::format("    key-direction: \"1\"\n    auth: {0}\n    cipher: {1}\n    data-ciphers: [{1}]\n",
                                    name, row.cipher));
    const std::string got = WhoamiUntilUp();
    EXPECT_EQ(got.rfind(fmt::format("10.8.{}.", s->n), 0), 0u) << got << Logs();
    EXPECT_EQ(got, Pushed());
    auto r = Iperf({"-n", "2M"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << Logs();
    engine_.reset();
    const std::string out = servers[size_t(s->n)]->Output();
    EXPECT_GT(Count(out, "Peer Connection Initiated"), before) << out;
    EXPECT_NE(out.find(std::string(",cipher ") + row.cipher + "'"), std::string::npos) << out;
    EXPECT_EQ(out.find("authentication failed"), std::string::npos) << out;
  }
}

TEST_F(OpenVPNOutbound, TCPWithTLSAuthWithoutDirection) {
  StartEngine(kServers[1], "    proto: tcp\n" + Block("tls-auth", ReadFile(dir->File("ta.key"))));
  const std::string got = WhoamiUntilUp();
  EXPECT_EQ(got.rfind("10.8.1.", 0), 0u) << got << Logs();
  EXPECT_EQ(got, Pushed());
  auto r = Iperf({"-n", "8M"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << Logs();
}

// The record's defaults (auth SHA256, data cipher AES-128-GCM) against a
// server with openvpn's own (auth SHA1) and data-ciphers AES-256-GCM: each
// failure names the keys to set, and setting them gets the session.
TEST_F(OpenVPNOutbound, DefaultsAStockServerRefusesNameTheKeys) {
  const Server& stock = kServers[10];
  const std::string ta = Block("tls-auth", ReadFile(dir->File("ta.key"))) + "    key-direction: \"1\"\n";
  const struct {
    const char* name;
    std::string extra;
    const char* says;  // "" when the session comes up
  } rows[] = {
      {"no auth", ta + "    data-ciphers: [AES-256-GCM]\n",
       "; under tls-auth the server drops packets signed with another digest or key direction: set auth to the "
       "server's (this record uses SHA256; openvpn's own default is SHA1) and check key-direction"},
      {"no cipher", ta + "    auth: SHA1\n",
       "Data channel cipher negotiation failed (no shared cipher); this record offers only AES-128-GCM: set "
       "data-ciphers (or cipher) to ciphers the server's data-ciphers lists"},
      {"both set", ta + "    auth: SHA1\n    data-ciphers: [AES-256-GCM]\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StartEngine(stock, row.extra + "    handshake-timeout: 4\n");
    if (*row.says == '\0') {
      const std::string got = WhoamiUntilUp();
      EXPECT_EQ(got.rfind("10.8.10.", 0), 0u) << got << Logs();
    } else {
      // A dial before the proxies are loaded is answered at once.
      bool said = false;
      for (int i = 0; i < 5 && !said; i++) {
        (void)Whoami();
        said = WaitLog(row.says, 10s);
      }
      EXPECT_TRUE(said) << Logs();
    }
    engine_.reset();
  }
}

// client-kill with HALT ends the session; the next dial starts another.
TEST_F(OpenVPNOutbound, HaltThenANewSession) {
  StartEngine(kServers[0], Block("tls-crypt", ReadFile(dir->File("tc.key"))));
  ASSERT_EQ(WhoamiUntilUp().rfind("10.8.0.", 0), 0u) << Logs();
  const std::string ours = Pushed();
  int m = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(11960);
  ASSERT_EQ(::connect(m, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string listing;
  std::string status = "status 3\n";
  (void)::send(m, status.data(), status.size(), 0);
  while (listing.find("\nEND") == std::string::npos) {
    pollfd p{m, POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, 5000) != 1) break;
    ssize_t n = ::recv(m, buf, sizeof buf, 0);
    if (n <= 0) break;
    listing.append(buf, size_t(n));
  }
  // The client id is the 11th field of the CLIENT_LIST line with our
  // virtual address (the 4th); the peer id follows it.
  std::vector<std::string> fields;
  for (size_t at = 0; (at = listing.find("\nCLIENT_LIST\t", at)) != std::string::npos; at++) {
    std::istringstream words(listing.substr(at + 1, listing.find('\n', at + 1) - at - 1));
    std::vector<std::string> f;
    for (std::string w; std::getline(words, w, '\t');) f.push_back(w);
    if (f.size() >= 12 && f[3] == ours) fields = f;
  }
  ASSERT_GE(fields.size(), 12u) << listing;
  const std::string kill = "client-kill " + fields[10] + " HALT\n";
  (void)::send(m, kill.data(), kill.size(), 0);
  std::string answer;
  for (pollfd p{m, POLLIN, 0}; answer.find('\n') == std::string::npos && ::poll(&p, 1, 5000) == 1;) {
    char buf[512];
    ssize_t n = ::recv(m, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  EXPECT_NE(answer.find("SUCCESS"), std::string::npos) << answer << listing;
  // On a failure, what the server listed, answered and logged too.
  auto server = [&] {
    const std::string out = servers[0]->Output();
    return "\nmanagement: " + answer + listing + "\nserver log (end):\n" +
           out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  };
  EXPECT_TRUE(WaitLog("openvpn server terminated the control session: HALT", 15s)) << Logs() << server();
  ::close(m);
  EXPECT_TRUE(WaitLog("[OpenVPN](ovpn) OpenVPN link closed while reading packet: ", 5s)) << Logs() << server();
  std::string got;
  for (int i = 0; i < 10 && (got = Whoami()).rfind("10.8.0.", 0) != 0; i++) std::this_thread::sleep_for(300ms);
  EXPECT_EQ(got.rfind("10.8.0.", 0), 0u) << got << Logs();
  EXPECT_EQ(Sessions(), 2u) << Logs();
  EXPECT_EQ(got, Pushed());
}

// ping 1 and ping-restart 3: a stopped server is noticed after 3 to 6
// seconds of silence and the session ends; once the server runs again the
// next dial starts a new session.
TEST_F(OpenVPNOutbound, PingRestartWhenTheServerStops) {
  StartEngine(kServers[2], "    ping: 1\n    ping-restart: 3\n");
  ASSERT_EQ(WhoamiUntilUp().rfind("10.8.2.", 0), 0u) << Logs();
  // A quiet spell with the server running: its pings keep the session.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(Logs().find("ping-restart timeout"), std::string::npos) << Logs();
  EXPECT_NE(Logs().find("[OpenVPN](ovpn) sent ping packet after "), std::string::npos) << Logs();
  ::kill(servers[2]->Pid(), SIGSTOP);
  const bool noticed = WaitLog("[OpenVPN](ovpn) ping-restart timeout: no packet received for ", 15s);
  ::kill(servers[2]->Pid(), SIGCONT);
  ASSERT_TRUE(noticed) << Logs();
  static const std::regex re(R"(ping-restart timeout: no packet received for (\d+)s\b)");
  std::smatch m;
  const std::string logs = Logs();
  ASSERT_TRUE(std::regex_search(logs, m, re)) << logs;
  const int secs = std::stoi(m[1]);
  EXPECT_GE(secs, 3);
  EXPECT_LE(secs, 6);
  std::string got;
  for (int i = 0; i < 20 && (got = Whoami()).rfind("10.8.2.", 0) != 0; i++) std::this_thread::sleep_for(500ms);
  EXPECT_EQ(got.rfind("10.8.2.", 0), 0u) << got << Logs();
  EXPECT_EQ(Sessions(), 2u) << Logs();
}

// verify-client-cert none with auth-user-pass-verify: the right password
// logs in (the script runs once); a wrong one fails the dial with the
// server's AUTH_FAILED, and the password never reaches the log.
TEST_F(OpenVPNOutbound, PasswordLogin) {
  StartEngine(kServers[4], "    username: alice\n    password: right\n", false);
  EXPECT_EQ(WhoamiUntilUp().rfind("10.8.4.", 0), 0u) << Logs();
  EXPECT_EQ(ReadFile(dir->File("calls.log")), "call\n");
  StartEngine(kServers[4], "    username: alice\n    password: wrong-pw-7\n", false);
  const std::string failed = "make OpenVPN handshake: openvpn authentication failed: AUTH_FAILED";
  for (int i = 0; i < 20 && Logs().find(failed) == std::string::npos; i++) {
    EXPECT_NE(Whoami().rfind("10.8.4.", 0), 0u);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(Logs().find(failed), std::string::npos) << Logs();
  EXPECT_EQ(Logs().find("wrong-pw-7"), std::string::npos) << Logs();
}

// Seconds of an iperf3 report, the bytes of each.
std::vector<uint64_t> IntervalBytes(const std::string& report) {
  std::vector<uint64_t> bytes;
  const size_t from = report.find("\"intervals\""), to = report.find("\"end\":\t{", from);
  if (from == std::string::npos || to == std::string::npos) return bytes;
  const std::string iv = report.substr(from, to - from);
  const std::string sumKey = "\"sum\":\t{";
  for (size_t at = 0; (at = iv.find(sumKey, at)) != std::string::npos; at += sumKey.size()) {
    const size_t b = iv.find("\"bytes\":", at);
    if (b == std::string::npos) break;
    bytes.push_back(std::stoull(iv.substr(b + 8)));
  }
  return bytes;
}

// reneg-sec 10 on the server during a 40 s iperf3, then until its third
// soft reset: data in every second, one session (20 Mbit/s, within reach of
// a loaded machine running the sanitizer build). The server's socket buffers
// are widened: at the 208 KiB default a burst of the engine's user-space
// TCP overflows them, and the inner TCP then waits out a retransmission
// time-out (a quiet second).
TEST_F(OpenVPNOutbound, RenegotiationUnderLoad) {
  const size_t before = Count(servers[3]->Output(), "TLS: soft reset");
  StartEngine(kServers[3], Block("tls-crypt", ReadFile(dir->File("tc.key"))));
  ASSERT_EQ(WhoamiUntilUp().rfind("10.8.3.", 0), 0u) << Logs();
  auto r = Iperf({"-t", "40", "-b", "20M"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << Logs();
  const auto bytes = IntervalBytes(r.out);
  ASSERT_GE(bytes.size(), 39u) << r.out << Logs() << servers[3]->Output();
  for (size_t i = 0; i < bytes.size(); i++) EXPECT_GT(bytes[i], 0u) << "second " << i << " stalled";
  if (HasFailure())
    std::cerr << "UDP of this namespace:\n" << Udp() << vt::Run({"ip", "-s", "link", "show", "dev", "tun3"}).out << "\n";
  EXPECT_TRUE(WaitSoftResets(before, 3)) << servers[3]->Output();
  EXPECT_EQ(WhoamiUntilUp().rfind("10.8.3.", 0), 0u) << Logs();
  EXPECT_EQ(Sessions(), 1u) << Logs();
}

// tran-window 0: the old key retires at the server's soft reset, so data
// waits (and what arrives under the old key is refused) until the new key
// is in; the inner TCP may then sit out a retransmission time-out, but the
// session carries on across the key changes.
TEST_F(OpenVPNOutbound, RenegotiationWithoutTransitionWindow) {
  const size_t before = Count(servers[3]->Output(), "TLS: soft reset");
  StartEngine(kServers[3], Block("tls-crypt", ReadFile(dir->File("tc.key"))) + "    tran-window: 0\n");
  ASSERT_EQ(WhoamiUntilUp().rfind("10.8.3.", 0), 0u) << Logs();
  auto r = Iperf({"-t", "22", "-b", "20M"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << Logs();
  EXPECT_TRUE(WaitSoftResets(before, 2)) << servers[3]->Output();
  EXPECT_EQ(WhoamiUntilUp().rfind("10.8.3.", 0), 0u) << Logs();
  EXPECT_EQ(Sessions(), 1u) << Logs();
}

}  // namespace
}  // namespace veltrane::adapter::outbound::openvpn
