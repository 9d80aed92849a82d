// The engine's Trojan server (a `trojan` entry of the listeners section)
// against Debian's trojan in client mode (curl through its SOCKS5 port; a
// wrong password gets no byte back) and against the engine's own Trojan
// outbound in a second engine (curl over TCP, kdig over UDP associations).
#include "tests/trojan/peer_util.h"

#include <fstream>
#include <sstream>

namespace trojanpeer {
namespace {

const char* kEngine = VELTRANE_ENGINE_BINARY;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class TrojanServerPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Need("trojan", "trojan");
    origins_ = new Origins;
  }
  static void TearDownTestSuite() {
    delete origins_;
    origins_ = nullptr;
  }

  // An engine with the given configuration in a home of its own, holding
  // the test certificate; waits for port.
  std::unique_ptr<vt::Process> StartEngine(vt::TempDir& home, const std::string& cfg, uint16_t port) {
    home.Write("cert.pem", Slurp(origins_->Cert()));
    home.Write("key.pem", Slurp(origins_->Key()));
    home.Write("config.yaml", cfg);
    auto p = std::make_unique<vt::Process>(
        std::vector<std::string>{kEngine, "-d", home.Path(), "-f", home.File("config.yaml")});
    if (!vt::WaitForPort(port, 20s)) throw std::runtime_error("engine did not start: " + p->Output() + p->Errors());
    return p;
  }

  // The server engine: one trojan entry over TLS, everything direct.
  std::unique_ptr<vt::Process> StartServer(uint16_t port, const std::string& extra = "") {
    std::string cfg = "log-level: info\nlisteners:\n  - {name: tj-in, type: trojan, listen: 127.0.0.1, port: " +
                      std::to_string(port) + ", users: [{username: alice, password: pw-in}], certificate: " +
                      serverHome_.File("cert.pem") + ", private-key: " + serverHome_.File("key.pem") + extra +
                      "}\nrules:\n  - MATCH,DIRECT\n";
    return StartEngine(serverHome_, cfg, port);
  }

  std::unique_ptr<vt::Process> StartTrojanClient(uint16_t socks, uint16_t server, const std::string& password) {
    return trojanpeer::StartTrojanClient(origins_->dir.File("client-" + std::to_string(socks) + ".json"), socks, server,
                                         password, kSNI);
  }

  static Origins* origins_;
  vt::TempDir serverHome_;
};
Origins* TrojanServerPeer::origins_ = nullptr;

TEST_F(TrojanServerPeer, TrojanClient) {
  uint16_t port = vt::FreePort();
  auto server = StartServer(port);
  uint16_t socks = vt::FreePort();
  auto client = StartTrojanClient(socks, port, "pw-in");
  EXPECT_EQ(CurlUntil(socks, origins_->http), kBody) << client->Errors() << server->Output() << server->Errors();
  // UDP through trojan's SOCKS5 port: a python3 SOCKS5 client asks dnsmasq.
  const std::string udp = R"(
import socket, struct, sys
t = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
t.sendall(b"\x05\x01\x00"); assert t.recv(2) == b"\x05\x00"
t.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
r = t.recv(10); assert r[1] == 0, r
relay = (socket.inet_ntoa(r[4:8]), struct.unpack(">H", r[8:10])[0])
if relay[0] == "0.0.0.0": relay = ("127.0.0.1", relay[1])
q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + b"\x06trojan\x04test\x00" + struct.pack(">HH", 1, 1)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(3)
head = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", int(sys.argv[2]))
for _ in range(5):
    u.sendto(head + q, relay)
    try:
        d, _ = u.recvfrom(4096)
        print(socket.inet_ntoa(d[-4:])); break
    except socket.timeout:
        pass
)";
  auto r = vt::Run({"python3", "-c", udp, std::to_string(socks), std::to_string(origins_->dns)}, 40s);
  EXPECT_EQ(r.out, "192.0.2.55\n") << r.err << client->Errors() << server->Errors();
  uint16_t bad = vt::FreePort();
  auto wrong = StartTrojanClient(bad, port, "not-the-password");
  EXPECT_NE(Curl(bad, origins_->http), kBody);
  // The password never reaches the server's log.
  EXPECT_EQ((server->Output() + server->Errors()).find("pw-in"), std::string::npos);
}

// A wrong key over TLS: the server closes without writing a byte, even
// when a whole request follows.
TEST_F(TrojanServerPeer, WrongKeyGetsNoByte) {
  uint16_t port = vt::FreePort();
  auto server = StartServer(port);
  const std::string script = R"(
import socket, ssl, sys, hashlib
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))), server_hostname="x")
s.settimeout(10)
key = hashlib.sha224(sys.argv[2].encode()).hexdigest().encode()
port = int(sys.argv[3])
s.sendall(key + b"\r\n\x01\x01\x7f\x00\x00\x01" + port.to_bytes(2, "big") + b"\r\nGET /hello.txt HTTP/1.0\r\n\r\n")
got = b""
try:
    while True:
        b = s.recv(4096)
        if not b: break
        got += b
except (ssl.SSLError, OSError):
    pass
print(len(got), got[:12])
)";
  auto run = [&](const std::string& password) {
    return vt::Run({"python3", "-c", script, std::to_string(port), password, std::to_string(origins_->http)}, 30s);
  };
  auto right = run("pw-in");
  EXPECT_NE(right.out.find("HTTP/1.0 200"), std::string::npos) << right.out << right.err;
  auto wrong = run("pw-other");
  EXPECT_EQ(wrong.out, "0 b''\n") << wrong.err;
}

// The engine's own Trojan outbound in a second engine: TCP through a
// tunnel port and DNS over UDP associations.
TEST_F(TrojanServerPeer, OwnOutboundInAnotherEngine) {
  uint16_t port = vt::FreePort();
  auto server = StartServer(port);
  uint16_t tcp = vt::FreePort(), udp = vt::FreePort();
  vt::TempDir home;
  std::string cfg = "log-level: warning\nproxies:\n  - {name: tj, type: trojan, server: 127.0.0.1, port: " +
                    std::to_string(port) + ", password: pw-in, sni: " + kSNI +
                    ", skip-cert-verify: true, udp: true}\ntunnels:\n  - tcp,127.0.0.1:" + std::to_string(tcp) +
                    ",127.0.0.1:" + std::to_string(origins_->http) + ",tj\n  - udp,127.0.0.1:" + std::to_string(udp) +
                    ",127.0.0.1:" + std::to_string(origins_->dns) + ",tj\nrules:\n  - MATCH,tj\n";
  auto client = StartEngine(home, cfg, tcp);
  EXPECT_EQ(CurlUntil(tcp), kBody) << client->Errors() << server->Errors();
  EXPECT_EQ(Kdig(udp), "192.0.2.55\n") << client->Errors() << server->Errors();
  EXPECT_EQ(Kdig(udp), "192.0.2.55\n");
}

// Multiplexed sessions of the engine's own outbound (the listener handler's
// multiplex destination): TCP and datagram streams over one connection.
TEST_F(TrojanServerPeer, OwnOutboundMultiplexed) {
  uint16_t port = vt::FreePort();
  auto server = StartServer(port);
  for (const std::string protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    uint16_t tcp = vt::FreePort(), udp = vt::FreePort();
    vt::TempDir home;
    std::string cfg = "log-level: warning\nproxies:\n  - {name: tj, type: trojan, server: 127.0.0.1, port: " +
                      std::to_string(port) + ", password: pw-in, sni: " + kSNI +
                      ", skip-cert-verify: true, udp: true, smux: {enabled: true, protocol: " + protocol +
                      "}}\ntunnels:\n  - tcp,127.0.0.1:" + std::to_string(tcp) + ",127.0.0.1:" +
                      std::to_string(origins_->http) + ",tj\n  - udp,127.0.0.1:" + std::to_string(udp) + ",127.0.0.1:" +
                      std::to_string(origins_->dns) + ",tj\nrules:\n  - MATCH,tj\n";
    auto client = StartEngine(home, cfg, tcp);
    EXPECT_EQ(CurlUntil(tcp), kBody) << client->Errors() << server->Errors();
    EXPECT_EQ(Kdig(udp), "192.0.2.55\n") << client->Errors() << server->Errors();
  }
}

// A Trojan mux request (0x7F): an smux v1 session on the connection, each
// stream a Trojan request without CRLF; 0x7F inside a stream ends that
// stream. The client is a python3 fixture written from the framing: a
// version byte, a command (0 SYN, 1 FIN, 2 PSH), a little-endian length
// and stream id.
TEST_F(TrojanServerPeer, MuxRequestRunsSmuxSession) {
  uint16_t port = vt::FreePort();
  auto server = StartServer(port);
  const std::string script = R"(
import socket, ssl, sys, hashlib, struct
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))), server_hostname="x")
s.settimeout(10)
key = hashlib.sha224(b"pw-in").hexdigest().encode()
origin = int(sys.argv[2])
def frame(cmd, sid, data=b""):
    return struct.pack("<BBHI", 1, cmd, len(data), sid) + data
target = b"\x01\x7f\x00\x00\x01" + origin.to_bytes(2, "big")
s.sendall(key + b"\r\n\x7f" + target + b"\r\n")
s.sendall(frame(0, 3) + frame(2, 3, b"\x7f" + target))
s.sendall(frame(0, 5) + frame(2, 5, b"\x01" + target + b"GET /hello.txt HTTP/1.0\r\n\r\n"))
buf, body, fins = b"", {3: b"", 5: b""}, set()
while fins != {3, 5}:
    b = s.recv(65536)
    if not b: break
    buf += b
    while len(buf) >= 8:
        ver, cmd, n, sid = struct.unpack("<BBHI", buf[:8])
        if len(buf) < 8 + n: break
        if cmd == 2: body[sid] = body.get(sid, b"") + buf[8:8 + n]
        if cmd == 1: fins.add(sid)
        buf = buf[8 + n:]
print(len(body[3]), sorted(fins), body[5].split(b"\r\n\r\n", 1)[-1].decode(), end="")
)";
  auto r = vt::Run({"python3", "-c", script, std::to_string(port), std::to_string(origins_->http)}, 30s);
  EXPECT_EQ(r.out, "0 [3, 5] " + kBody) << r.err << server->Errors();
}

// ss-option: a Shadowsocks stream inside the TLS carries the Trojan
// request; the default method on both sides, and a named one.
TEST_F(TrojanServerPeer, OwnOutboundWithShadowsocksLayer) {
  for (const std::string method : {"", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    uint16_t port = vt::FreePort();
    const std::string m = method.empty() ? "" : ", method: " + method;
    auto server = StartServer(port, ", ss-option: {enabled: true, password: ss-secret" + m + "}");
    uint16_t tcp = vt::FreePort();
    vt::TempDir home;
    std::string cfg = "log-level: warning\nproxies:\n  - {name: tj, type: trojan, server: 127.0.0.1, port: " +
                      std::to_string(port) + ", password: pw-in, sni: " + kSNI +
                      ", skip-cert-verify: true, ss-opts: {enabled: true, password: ss-secret" + m +
                      "}}\ntunnels:\n  - tcp,127.0.0.1:" + std::to_string(tcp) + ",127.0.0.1:" +
                      std::to_string(origins_->http) + ",tj\nrules:\n  - MATCH,tj\n";
    auto client = StartEngine(home, cfg, tcp);
    EXPECT_EQ(CurlUntil(tcp), kBody) << client->Errors() << server->Errors();
  }
}

// The HTTP fronts on one port: the engine's Trojan outbound over WebSocket
// and over gRPC (ALPN h2 and http/1.1 on one TLS listener).
TEST_F(TrojanServerPeer, OwnOutboundOverWebSocketAndGrpc) {
  uint16_t port = vt::FreePort();
  auto server = StartServer(port, ", ws-path: /tj-ws, grpc-service-name: tj-grpc");
  for (const std::string transport : {"network: ws, ws-opts: {path: /tj-ws}",
                                      "network: grpc, grpc-opts: {grpc-service-name: tj-grpc}"}) {
    SCOPED_TRACE(transport);
    uint16_t tcp = vt::FreePort(), udp = vt::FreePort();
    vt::TempDir home;
    std::string cfg = "log-level: warning\nproxies:\n  - {name: tj, type: trojan, server: 127.0.0.1, port: " +
                      std::to_string(port) + ", password: pw-in, sni: " + kSNI + ", skip-cert-verify: true, udp: true, " +
                      transport + "}\ntunnels:\n  - tcp,127.0.0.1:" + std::to_string(tcp) + ",127.0.0.1:" +
                      std::to_string(origins_->http) + ",tj\n  - udp,127.0.0.1:" + std::to_string(udp) + ",127.0.0.1:" +
                      std::to_string(origins_->dns) + ",tj\nrules:\n  - MATCH,tj\n";
    auto client = StartEngine(home, cfg, tcp);
    EXPECT_EQ(CurlUntil(tcp), kBody) << client->Errors() << server->Errors();
    EXPECT_EQ(Kdig(udp), "192.0.2.55\n") << client->Errors() << server->Errors();
  }
  // A raw Trojan client on the same port gets no service.
  uint16_t socks = vt::FreePort();
  auto raw = StartTrojanClient(socks, port, "pw-in");
  EXPECT_NE(Curl(socks, origins_->http), kBody);
}

}  // namespace
}  // namespace trojanpeer
