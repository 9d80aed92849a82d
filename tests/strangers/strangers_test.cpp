// How the engine's protocol servers answer strangers: the WebSocket front
// switches only for an upgrade on its path, a Shadowsocks port holds a
// client that fails to authenticate until the handshake deadline, every
// refused login leaves one info line, and a client that says nothing is
// dropped at the handshake deadline on every TCP inbound.
#include "tests/protocol_servers/engine_fixture.h"
#include "tests/trojan/peer_util.h"

#include <fstream>
#include <future>
#include <sstream>

namespace {

using namespace protocolservers;

const std::string kUUID = "2b7e1516-28ae-42d2-a6ab-f7158809cf4f";
const std::string kOtherUUID = "9d4a1c3e-5f60-4b7a-8c9d-0e1f2a3b4c5d";

// What probe.py saw: the first line back, and the seconds until the server
// closed (negative: still open when the probe stopped holding).
struct Probed {
  std::string first;
  double closed = -1;
};

Probed Probe(uint16_t port, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"python3", VELTRANE_PROBE, std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = vt::Run(argv, 60s);
  std::istringstream in(r.out);
  Probed p;
  std::string when;
  std::getline(in, p.first);
  std::getline(in, when);
  if (when.empty()) throw std::runtime_error("probe failed: " + r.err);
  if (when != "open") p.closed = std::stod(when);
  return p;
}

std::string Port(uint16_t p) { return std::to_string(p); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class Strangers : public ProtocolServers {
 protected:
  // A server engine with several listeners entries (each "name: ..., type:
  // ...") and a short handshake deadline, once every TCP port accepts.
  std::unique_ptr<vt::Process> StartServers(const std::vector<std::string>& entries,
                                            const std::vector<uint16_t>& tcpPorts, int handshakeSeconds = 2) {
    const uint16_t mixed = vt::FreePort();
    std::string cfg = "log-level: info\ninbound-handshake-timeout: " + std::to_string(handshakeSeconds) +
                      "\nmixed-port: " + Port(mixed) + "\nlisteners:\n";
    for (const auto& e : entries) cfg += "  - {" + e + "}\n";
    cfg += "rules:\n  - MATCH,DIRECT\n";
    auto p = Start(serverHome_, cfg, mixed);
    for (uint16_t port : tcpPorts) {
      if (!vt::WaitForPort(port, 20s)) throw std::runtime_error("listener did not open: " + p->Output() + p->Errors());
    }
    return p;
  }
  std::string TLS() { return ", certificate: " + Cert() + ", private-key: " + Key(); }
  // Waits until the server's log has text.
  static bool LogHas(vt::Process& server, const std::string& text, int tenths = 50) {
    for (int i = 0; i < tenths; i++) {
      if ((server.Output() + server.Errors()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Waits until the server's log has text more than before times.
  static bool LogGrows(vt::Process& server, const std::string& text, size_t before, int tenths = 50) {
    for (int i = 0; i < tenths; i++) {
      if (Count(server.Output() + server.Errors(), text) > before) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Debian's trojan as a client: a SOCKS port towards the server.
  std::unique_ptr<vt::Process> TrojanClient(uint16_t socks, uint16_t server, const std::string& password) {
    return trojanpeer::StartTrojanClient(serverHome_.File("trojan-" + Port(socks) + ".json"), socks, server, password,
                                         kSNI);
  }
  // Debian's ss-local: a SOCKS port towards the server.
  static std::unique_ptr<vt::Process> SSLocal(uint16_t socks, uint16_t server, const std::string& password) {
    auto p = std::make_unique<vt::Process>(std::vector<std::string>{
        "ss-local", "-s", "127.0.0.1", "-p", Port(server), "-l", Port(socks), "-k", password, "-m", "aes-128-gcm"});
    if (!vt::WaitForPort(socks, 10s)) throw std::runtime_error("ss-local did not start: " + p->Errors());
    return p;
  }
  // The origin's body through a SOCKS port.
  std::string ThroughSocks(uint16_t socks) {
    auto r = vt::Run({"curl", "-sS", "--max-time", "5", "--socks5-hostname", "127.0.0.1:" + Port(socks),
                      "http://127.0.0.1:" + Port(origins_->Http()) + "/hello.txt"},
                     15s);
    return r.out.empty() ? r.err : r.out;
  }
};

// VMess in the clear, Trojan and VLESS over TLS, each with ws-path /ws: a
// request that is no WebSocket upgrade on /ws gets an HTTP error, never
// 101; our outbounds still get through the upgrade.
TEST_F(Strangers, WebSocketFrontSwitchesOnlyForAnUpgradeOnItsPath) {
  const uint16_t vm = vt::FreePort(), tj = vt::FreePort(), vl = vt::FreePort();
  auto server = StartServers(
      {"name: vm, type: vmess, listen: 127.0.0.1, port: " + Port(vm) + ", users: [{username: u, uuid: " + kUUID +
           ", alterId: 0}], ws-path: /ws",
       "name: tj, type: trojan, listen: 127.0.0.1, port: " + Port(tj) +
           ", users: [{username: u, password: tj-pw}], ws-path: /ws" + TLS(),
       "name: vl, type: vless, listen: 127.0.0.1, port: " + Port(vl) + ", users: [{username: u, uuid: " + kUUID +
           "}], ws-path: /ws" + TLS()},
      {vm, tj, vl}, 10);
  const struct {
    std::string name;
    uint16_t port;
    std::string sni, client;
  } servers[] = {
      {"vmess", vm, "", "type: vmess, server: 127.0.0.1, port: " + Port(vm) + ", uuid: " + kUUID +
                            ", alterId: 0, cipher: auto, network: ws, ws-opts: {path: /ws}"},
      {"trojan", tj, kSNI, "type: trojan, server: 127.0.0.1, port: " + Port(tj) + ", password: tj-pw, sni: " + kSNI +
                               ", skip-cert-verify: true, network: ws, ws-opts: {path: /ws}"},
      {"vless", vl, kSNI, "type: vless, server: 127.0.0.1, port: " + Port(vl) + ", uuid: " + kUUID +
                              ", tls: true, servername: " + kSNI +
                              ", skip-cert-verify: true, network: ws, ws-opts: {path: /ws}"},
  };
  const std::string upgrade =
      "Host: x\\r\\nConnection: Upgrade\\r\\nUpgrade: websocket\\r\\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n";
  const struct {
    std::string name, request, want;
  } requests[] = {
      {"another path", "GET /index.html HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n", "HTTP/1.1 404 Not Found"},
      {"a path below", "GET /ws/more HTTP/1.1\\r\\n" + upgrade + "\\r\\n", "HTTP/1.1 404 Not Found"},
      {"no upgrade", "GET /ws HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n", "HTTP/1.1 400 Bad Request"},
      {"upgrade without Connection", "GET /ws HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: websocket\\r\\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n\\r\\n",
       "HTTP/1.1 400 Bad Request"},
      {"another upgrade", "GET /ws HTTP/1.1\\r\\nHost: x\\r\\nConnection: Upgrade\\r\\nUpgrade: h2c\\r\\n\\r\\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST", "POST /ws HTTP/1.1\\r\\n" + upgrade + "Content-Length: 0\\r\\n\\r\\n", "HTTP/1.1 400 Bad Request"},
      {"not HTTP", "hello there\\r\\n\\r\\n", "HTTP/1.1 400 Bad Request"},
      {"websocket", "GET /ws HTTP/1.1\\r\\n" + upgrade + "\\r\\n", "HTTP/1.1 101 Switching Protocols"},
      {"websocket with a query", "GET /ws?ed=2048 HTTP/1.1\\r\\n" + upgrade + "\\r\\n",
       "HTTP/1.1 101 Switching Protocols"},
      {"bare HTTP upgrade", "GET /ws HTTP/1.1\\r\\nHost: x\\r\\nConnection: upgrade\\r\\nUpgrade: websocket\\r\\n\\r\\n",
       "HTTP/1.1 101 Switching Protocols"},
  };
  for (const auto& s : servers) {
    SCOPED_TRACE(s.name);
    for (const auto& r : requests) {
      SCOPED_TRACE(r.name);
      std::vector<std::string> args{"--send", r.request, "--hold", "3"};
      if (!s.sni.empty()) args.insert(args.end(), {"--tls", s.sni});
      auto p = Probe(s.port, args);
      EXPECT_EQ(p.first, r.want);
      // An error response ends the connection.
      if (r.want.find("101") == std::string::npos) {
        EXPECT_GE(p.closed, 0);
      }
    }
    // curl, as a browser would ask.
    const std::string scheme = s.sni.empty() ? "http" : "https";
    auto curl = vt::Run({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                         scheme + "://127.0.0.1:" + Port(s.port) + "/index.html"},
                        15s);
    EXPECT_EQ(curl.out, "404") << curl.err;
    auto client = StartClient(s.client);
    EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server->Output() << server->Errors();
  }
}

// A first flight that does not authenticate (random bytes, an HTTP GET, a
// wrong password from ss-local) is read and dropped until the handshake
// deadline, then closed, with one line naming the inbound and the client.
TEST_F(Strangers, ShadowsocksHoldsAClientThatFailsToAuthenticate) {
  const uint16_t gcm = vt::FreePort(), s2022 = vt::FreePort();
  const std::string key2022 = "AAECAwQFBgcICQoLDA0ODw==";
  auto server = StartServers({"name: ss-gcm, type: shadowsocks, listen: 127.0.0.1, port: " + Port(gcm) +
                                  ", cipher: aes-128-gcm, password: ss-secret",
                              "name: ss-2022, type: shadowsocks, listen: 127.0.0.1, port: " + Port(s2022) +
                                  ", cipher: 2022-blake3-aes-128-gcm, password: \"" + key2022 + "\""},
                             {gcm, s2022}, 3);
  const struct {
    std::string name;
    std::vector<std::string> args;
  } probes[] = {
      {"random bytes", {"--random", "200"}},
      {"an HTTP GET", {"--send", "GET / HTTP/1.1\\r\\nHost: www.example.com\\r\\nAccept: */*\\r\\n\\r\\n"}},
  };
  for (const auto& [name, port] : {std::pair<std::string, uint16_t>{"ss-gcm", gcm}, {"ss-2022", s2022}}) {
    SCOPED_TRACE(name);
    for (const auto& p : probes) {
      SCOPED_TRACE(p.name);
      auto args = p.args;
      args.insert(args.end(), {"--hold", "20"});
      auto got = Probe(port, args);
      EXPECT_EQ(got.first, "");
      // Held well past an instant close, and closed by the deadline's end.
      EXPECT_GE(got.closed, 2.0);
      EXPECT_LT(got.closed, 10.0);
    }
    EXPECT_TRUE(LogHas(*server, "[Shadowsocks] inbound " + name + " refused a login from 127.0.0.1:"))
        << server->Output();
  }
  // Debian's ss-local: the right password gets through, a wrong one is
  // refused and logged without either password.
  const uint16_t right = vt::FreePort(), wrong = vt::FreePort();
  auto good = SSLocal(right, gcm, "ss-secret");
  EXPECT_EQ(ThroughSocks(right), kBody) << good->Errors() << server->Output();
  auto bad = SSLocal(wrong, gcm, "not-the-secret");
  const size_t before = Count(server->Output(), "[Shadowsocks] inbound ss-gcm refused a login from 127.0.0.1:");
  EXPECT_NE(ThroughSocks(wrong), kBody);
  for (int i = 0; i < 50 && Count(server->Output(), "inbound ss-gcm refused a login") == before; i++)
    std::this_thread::sleep_for(100ms);
  EXPECT_GT(Count(server->Output(), "[Shadowsocks] inbound ss-gcm refused a login from 127.0.0.1:"), before)
      << server->Output();
  const std::string log = server->Output() + server->Errors();
  EXPECT_EQ(log.find("ss-secret"), std::string::npos);
  EXPECT_EQ(log.find("not-the-secret"), std::string::npos);
  EXPECT_EQ(log.find(key2022), std::string::npos);
}

// A wrong credential on every inbound that has one leaves one info line
// with the inbound's name and the client's address, never the credential
// sent or the one configured. Our outbounds are the clients, curl for the
// HTTP and SOCKS ports.
TEST_F(Strangers, RefusedLoginsAreLoggedWithoutTheCredential) {
  const uint16_t ss = vt::FreePort(), tj = vt::FreePort(), vm = vt::FreePort(), vl = vt::FreePort(),
                 at = vt::FreePort(), sn = vt::FreePort(), tu = vt::FreePort(), hy = vt::FreePort(),
                 tt = vt::FreePort(), sd = vt::FreePort(), hp = vt::FreePort(), sk = vt::FreePort(),
                 mi = vt::FreePort();
  const std::string tuicUUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  auto server = StartServers(
      {"name: in-ss, type: shadowsocks, listen: 127.0.0.1, port: " + Port(ss) + ", cipher: aes-128-gcm, password: pw-ss",
       "name: in-trojan, type: trojan, listen: 127.0.0.1, port: " + Port(tj) +
           ", users: [{username: u, password: pw-tj}]" + TLS(),
       "name: in-vmess, type: vmess, listen: 127.0.0.1, port: " + Port(vm) + ", users: [{username: u, uuid: " + kUUID +
           ", alterId: 0}]",
       "name: in-vless, type: vless, listen: 127.0.0.1, port: " + Port(vl) + ", users: [{username: u, uuid: " + kUUID +
           "}]" + TLS(),
       "name: in-anytls, type: anytls, listen: 127.0.0.1, port: " + Port(at) + ", users: {u: pw-at}" + TLS(),
       "name: in-snell, type: snell, listen: 127.0.0.1, port: " + Port(sn) + ", psk: pw-snell, version: 4",
       "name: in-tuic, type: tuic, listen: 127.0.0.1, port: " + Port(tu) + ", users: {" + tuicUUID + ": pw-tuic}" +
           TLS(),
       "name: in-hy2, type: hysteria2, listen: 127.0.0.1, port: " + Port(hy) + ", users: {u: pw-hy}" + TLS(),
       "name: in-tt, type: trusttunnel, listen: 127.0.0.1, port: " + Port(tt) +
           ", users: [{username: u, password: pw-tt}]" + TLS(),
       "name: in-sudoku, type: sudoku, listen: 127.0.0.1, port: " + Port(sd) + ", key: pw-sudoku",
       "name: in-http, type: http, listen: 127.0.0.1, port: " + Port(hp) +
           ", users: [{username: u, password: pw-http}]",
       "name: in-socks, type: socks, listen: 127.0.0.1, port: " + Port(sk) +
           ", users: [{username: u, password: pw-socks}]",
       "name: in-mieru, type: mieru, listen: 127.0.0.1, port: " + Port(mi) +
           ", transport: TCP, users: {u: pw-mieru}"},
      {ss, tj, vm, vl, at, sn, tt, sd, hp, sk, mi}, 10);
  const std::string tls = ", sni: " + kSNI + ", skip-cert-verify: true";
  const std::string origin = "http://127.0.0.1:" + Port(origins_->Http()) + "/hello.txt";
  const struct {
    std::string name, client, sent;
    std::vector<std::string> curl;  // a client of its own in place of our outbound
  } cases[] = {
      {"in-ss", "type: ss, server: 127.0.0.1, port: " + Port(ss) + ", cipher: aes-128-gcm, password: wrong-ss",
       "wrong-ss", {}},
      {"in-trojan", "type: trojan, server: 127.0.0.1, port: " + Port(tj) + ", password: wrong-tj" + tls, "wrong-tj",
       {}},
      {"in-vmess", "type: vmess, server: 127.0.0.1, port: " + Port(vm) + ", uuid: " + kOtherUUID +
                       ", alterId: 0, cipher: auto",
       kOtherUUID, {}},
      {"in-vless", "type: vless, server: 127.0.0.1, port: " + Port(vl) + ", uuid: " + kOtherUUID +
                       ", tls: true, servername: " + kSNI + ", skip-cert-verify: true",
       kOtherUUID, {}},
      {"in-anytls", "type: anytls, server: 127.0.0.1, port: " + Port(at) + ", password: wrong-at" + tls, "wrong-at",
       {}},
      {"in-snell", "type: snell, server: 127.0.0.1, port: " + Port(sn) + ", psk: wrong-snell, version: 4",
       "wrong-snell", {}},
      {"in-tuic", "type: tuic, server: 127.0.0.1, port: " + Port(tu) + ", uuid: " + tuicUUID +
                      ", password: wrong-tuic, alpn: [h3]" + tls,
       "wrong-tuic", {}},
      {"in-hy2", "type: hysteria2, server: 127.0.0.1, port: " + Port(hy) + ", password: wrong-hy" + tls, "wrong-hy",
       {}},
      {"in-tt", "type: trusttunnel, server: 127.0.0.1, port: " + Port(tt) + ", username: u, password: wrong-tt" + tls,
       "wrong-tt", {}},
      {"in-sudoku", "type: sudoku, server: 127.0.0.1, port: " + Port(sd) + ", key: wrong-sudoku, http-mask: false",
       "wrong-sudoku", {}},
      {"in-mieru", "type: mieru, server: 127.0.0.1, port: " + Port(mi) +
                       ", transport: TCP, username: u, password: wrong-mieru",
       "wrong-mieru", {}},
      {"in-http", "", "wrong-http",
       {"--proxy-user", "u:wrong-http", "-x", "http://127.0.0.1:" + Port(hp), origin}},
      {"in-socks", "", "wrong-socks",
       {"--proxy-user", "u:wrong-socks", "--socks5-hostname", "127.0.0.1:" + Port(sk), origin}},
      {"in-socks", "", "wrong4", {"-x", "socks4://wrong4@127.0.0.1:" + Port(sk), origin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.sent);
    std::vector<std::string> curl{"curl", "-sS", "--max-time", "3"};
    Client client;
    if (c.curl.empty()) {
      client = StartClient(c.client);
      curl.push_back("http://127.0.0.1:" + Port(client.tcp) + "/hello.txt");
    } else {
      curl.insert(curl.end(), c.curl.begin(), c.curl.end());
    }
    // Tried again while the client's tunnel port comes up.
    const std::string line = "inbound " + c.name + " refused a login from 127.0.0.1:";
    const size_t before = Count(server->Output(), line);
    for (int i = 0; i < 10 && !LogGrows(*server, line, before, 5); i++) {
      auto r = vt::Run(curl, 15s);
      EXPECT_NE(r.out, kBody);
    }
    EXPECT_TRUE(LogGrows(*server, line, before)) << server->Output();
    const std::string log = server->Output() + server->Errors();
    EXPECT_EQ(log.find(c.sent), std::string::npos);
  }
  // Debian's trojan with a wrong password, beside one with the right one.
  const uint16_t right = vt::FreePort(), wrong = vt::FreePort();
  auto good = TrojanClient(right, tj, "pw-tj");
  EXPECT_EQ(ThroughSocks(right), kBody) << good->Errors() << server->Output();
  auto bad = TrojanClient(wrong, tj, "trojan-wrong");
  EXPECT_NE(ThroughSocks(wrong), kBody);
  const std::string log = server->Output() + server->Errors();
  EXPECT_EQ(log.find("trojan-wrong"), std::string::npos);
  for (const std::string& configured :
       std::vector<std::string>{"pw-ss", "pw-tj", "pw-at", "pw-snell", "pw-tuic", "pw-hy", "pw-tt", "pw-sudoku",
                                "pw-http", "pw-socks", "pw-mieru", kUUID}) {
    EXPECT_EQ(log.find(configured), std::string::npos) << configured;
  }
  // The old lines, which named no inbound, are gone.
  EXPECT_EQ(log.find("authorization failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("Auth failed from"), std::string::npos) << log;
}

// On a Shadowsocks port only a first flight that fails the key is a
// refused login: a client that leaves at once, one that says nothing until
// the deadline and one that sends less than a header are not.
TEST_F(Strangers, ShadowsocksClientsThatSayNothingAreNoRefusedLogins) {
  const uint16_t gcm = vt::FreePort(), s2022 = vt::FreePort();
  auto server = StartServers({"name: ss-gcm, type: shadowsocks, listen: 127.0.0.1, port: " + Port(gcm) +
                                  ", cipher: aes-128-gcm, password: ss-secret",
                              "name: ss-2022, type: shadowsocks, listen: 127.0.0.1, port: " + Port(s2022) +
                                  ", cipher: 2022-blake3-aes-128-gcm, password: \"AAECAwQFBgcICQoLDA0ODw==\""},
                             {gcm, s2022}, 2);
  const struct {
    std::string name;
    std::vector<std::string> args;
  } probes[] = {
      {"leaves at once", {"--hold", "0"}},
      {"less than a header, then leaves", {"--random", "20", "--hold", "0"}},
      {"silent", {"--hold", "20"}},
      {"less than a header, then silent", {"--random", "20", "--hold", "20"}},
  };
  for (const auto& [name, port] : {std::pair<std::string, uint16_t>{"ss-gcm", gcm}, {"ss-2022", s2022}}) {
    SCOPED_TRACE(name);
    std::vector<std::future<Probed>> running;
    for (const auto& p : probes) {
      running.push_back(std::async(std::launch::async, [to = port, args = p.args] { return Probe(to, args); }));
    }
    for (size_t i = 0; i < running.size(); i++) {
      SCOPED_TRACE(probes[i].name);
      auto got = running[i].get();
      EXPECT_EQ(got.first, "");
    }
  }
  // Past every probe's end: none left a line.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count(server->Output(), "refused a login"), 0u) << server->Output();
  // The same port does log a first flight that fails the key.
  Probe(gcm, {"--random", "200", "--hold", "0.5"});
  EXPECT_TRUE(LogHas(*server, "[Shadowsocks] inbound ss-gcm refused a login from 127.0.0.1:")) << server->Output();
}

// A client that connects and sends nothing is closed at the handshake
// deadline on every TCP inbound, camouflage layers and REALITY included;
// one that finishes TLS and then says nothing, too. A tunnel port dials
// its target at once and waits for no handshake: it is not here.
TEST_F(Strangers, SilentClientsAreClosedAtTheHandshakeDeadline) {
  const std::string origin = "127.0.0.1:" + Port(origins_->Http());
  const std::string realityKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
  const std::string mirrorKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const struct {
    std::string name, entry;
    std::vector<std::string> probe{};  // beyond connecting
  } inbounds[] = {
      {"shadowsocks", "type: shadowsocks, cipher: aes-128-gcm, password: pw-ss"},
      {"vmess", "type: vmess, users: [{username: u, uuid: " + kUUID + ", alterId: 0}]"},
      {"vmess ws", "type: vmess, users: [{username: u, uuid: " + kUUID + ", alterId: 0}], ws-path: /ws"},
      {"trojan", "type: trojan, users: [{username: u, password: pw-tj}]" + TLS()},
      {"vless", "type: vless, users: [{username: u, uuid: " + kUUID + "}]" + TLS()},
      {"vless reality", "type: vless, users: [{username: u, uuid: " + kUUID + "}], reality-config: {dest: " + origin +
                            ", private-key: " + realityKey + ", short-id: [a1b2], server-names: [reality.test]}"},
      {"anytls", "type: anytls, users: {u: pw-at}" + TLS()},
      {"snell", "type: snell, psk: pw-snell, version: 4"},
      {"trusttunnel", "type: trusttunnel, users: [{username: u, password: pw-tt}]" + TLS()},
      {"shadow-tls v3",
       "type: shadowsocks, cipher: aes-128-gcm, password: pw-ss, shadow-tls: {enable: true, "
       "version: 3, users: [{name: u, password: st-pw}], handshake: {dest: " +
           origin + "}}"},
      {"jls",
       "type: shadowsocks, cipher: aes-128-gcm, password: pw-ss, jls-config: {enable: true, users: "
       "[{username: u, password: jls-pw}], sni: www.decoy.test, dest: " +
           origin + "}"},
      {"socks", "type: socks"},
      {"http", "type: http"},
      {"mixed", "type: mixed"},
      {"res-tls", "type: shadowsocks, cipher: aes-128-gcm, password: pw-ss, res-tls: {enable: true, dest: " + origin +
                      ", password: rt-pw}"},
      {"tlsmirror", "type: vmess, users: [{username: u, uuid: " + kUUID +
                        ", alterId: 0}], tlsmirror-config: "
                        "{primary-key: \"" +
                        mirrorKey + "\", dest: " + origin + "}"},
      {"sudoku", "type: sudoku, key: sd-key"},
      {"sudoku http tunnel", "type: sudoku, key: sd-key, http-mask-mode: stream"},
      {"mieru", "type: mieru, transport: TCP, users: {u: mi-pw}"},
      {"vless xhttp",
       "type: vless, users: [{username: u, uuid: " + kUUID + "}], allow-insecure: true, xhttp-config: {path: /x}"},
      {"vless grpc",
       "type: vless, users: [{username: u, uuid: " + kUUID + "}], allow-insecure: true, grpc-service-name: gs"},
      {"vless xhttp after TLS",
       "type: vless, users: [{username: u, uuid: " + kUUID + "}], xhttp-config: {path: /x}" + TLS(),
       {"--tls", kSNI}},
      {"trusttunnel after TLS", "type: trusttunnel, users: [{username: u, password: pw-tt}]" + TLS(), {"--tls", kSNI}},
  };
  std::vector<std::string> entries;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < std::size(inbounds); i++) {
    ports.push_back(vt::FreePort());
    entries.push_back("name: in-" + std::to_string(i) + ", listen: 127.0.0.1, port: " + Port(ports.back()) + ", " +
                      inbounds[i].entry);
  }
  auto server = StartServers(entries, ports, 2);
  std::vector<std::future<Probed>> probes;
  for (size_t i = 0; i < ports.size(); i++) {
    auto args = inbounds[i].probe;
    args.insert(args.end(), {"--hold", "20"});
    probes.push_back(std::async(std::launch::async, [port = ports[i], args] { return Probe(port, args); }));
  }
  for (size_t i = 0; i < probes.size(); i++) {
    SCOPED_TRACE(inbounds[i].name);
    auto got = probes[i].get();
    EXPECT_GE(got.closed, 1.0);
    // Short of the fixed timers some servers kept (10 s and more).
    EXPECT_LT(got.closed, 8.0) << server->Output();
  }
}

}  // namespace
