// The engine's VLESS server (a `vless` entry of the listeners section)
// under the engine's own VLESS outbound in a second engine: curl over a
// TCP tunnel to a python3 http.server and kdig over a UDP tunnel to
// dnsmasq, over TCP, TLS, WebSocket, gRPC (also behind nginx grpc_pass),
// Vision over TLS, the encryption layer without TLS, and XHTTP in every
// mode (HTTP/1.1, h2c, TLS, and behind nginx); a wrong user gets no byte
// back.
#include "core/common/keytext/vless.h"
#include "tests/trojan/peer_util.h"

#include <fstream>
#include <sstream>

namespace vlessserverpeer {
namespace {

using namespace trojanpeer;

const char* kEngine = VELTRANE_ENGINE_BINARY;
const std::string kUUID = "5a8f6c1e-7d2b-4e3a-9c4d-1b2a3c4d5e6f";

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class VlessServerPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { origins_ = new Origins; }
  static void TearDownTestSuite() {
    delete origins_;
    origins_ = nullptr;
  }

  std::unique_ptr<vt::Process> StartEngine(vt::TempDir& home, const std::string& cfg, uint16_t port) {
    home.Write("cert.pem", Slurp(origins_->Cert()));
    home.Write("key.pem", Slurp(origins_->Key()));
    home.Write("config.yaml", cfg);
    auto p = std::make_unique<vt::Process>(
        std::vector<std::string>{kEngine, "-d", home.Path(), "-f", home.File("config.yaml")});
    if (!vt::WaitForPort(port, 20s)) throw std::runtime_error("engine did not start: " + p->Output() + p->Errors());
    return p;
  }

  // The server engine: one vless entry, everything direct. extra holds the
  // entry's keys after the users.
  std::unique_ptr<vt::Process> StartServer(vt::TempDir& home, uint16_t port, const std::string& flow,
                                           const std::string& extra) {
    std::string rest = extra;
    for (size_t at; (at = rest.find("@HOME@")) != std::string::npos;) rest.replace(at, 6, home.Path());
    std::string cfg = "log-level: info\nlisteners:\n  - {name: vl-in, type: vless, listen: 127.0.0.1, port: " +
                      std::to_string(port) + ", users: [{username: alice, uuid: " + kUUID +
                      (flow.empty() ? "" : ", flow: " + flow) + "}]" + rest + "}\nrules:\n  - MATCH,DIRECT\n";
    return StartEngine(home, cfg, port);
  }

  // The client engine: the vless record with keys, a TCP tunnel to the HTTP
  // origin and a UDP tunnel to dnsmasq.
  std::unique_ptr<vt::Process> StartClient(vt::TempDir& home, uint16_t server, const std::string& keys) {
    tcp_ = vt::FreePort();
    udp_ = vt::FreePort();
    std::string cfg = "log-level: warning\nproxies:\n  - {name: vl, type: vless, server: 127.0.0.1, port: " +
                      std::to_string(server) + ", uuid: " + kUUID + ", udp: true" + keys + "}\ntunnels:\n" +
                      "  - tcp,127.0.0.1:" + std::to_string(tcp_) + ",127.0.0.1:" + std::to_string(origins_->http) +
                      ",vl\n  - udp,127.0.0.1:" + std::to_string(udp_) + ",127.0.0.1:" +
                      std::to_string(origins_->dns) + ",vl\nrules:\n  - MATCH,vl\n";
    return StartEngine(home, cfg, tcp_);
  }

  static Origins* origins_;
  uint16_t tcp_ = 0, udp_ = 0;
};
Origins* VlessServerPeer::origins_ = nullptr;

TEST_F(VlessServerPeer, OwnOutboundThroughEveryCarrier) {
  namespace enc = veltrane::vless::encryption;
  auto x = enc::GenX25519(""), r = enc::GenX25519("");
  ASSERT_TRUE(x);
  ASSERT_TRUE(r);
  const std::string tlsServer = ", certificate: @HOME@/cert.pem, private-key: @HOME@/key.pem";
  const std::string tlsClient = ", tls: true, servername: " + kSNI + ", skip-cert-verify: true";
  struct Case {
    std::string name, flow, server, client;
    bool udp = true;
  } cases[] = {
      {"tcp", "", ", allow-insecure: true", ""},
      {"tls", "", tlsServer, tlsClient},
      {"tls packet-addr", "", tlsServer, tlsClient + ", packet-encoding: packetaddr"},
      {"tls xudp", "", tlsServer, tlsClient + ", packet-encoding: xudp"},
      {"smux over tls", "", tlsServer, tlsClient + ", smux: {enabled: true, protocol: smux}"},
      {"ws over tls", "", tlsServer + ", ws-path: /vl-ws", tlsClient + ", network: ws, ws-opts: {path: /vl-ws}"},
      {"grpc over tls", "", tlsServer + ", grpc-service-name: vl-grpc",
       tlsClient + ", network: grpc, grpc-opts: {grpc-service-name: vl-grpc}"},
      {"ws and grpc in the clear", "", ", allow-insecure: true, ws-path: /vl-ws, grpc-service-name: vl-grpc",
       ", network: grpc, grpc-opts: {grpc-service-name: vl-grpc}"},
      {"vision over tls", "xtls-rprx-vision", tlsServer, tlsClient + ", flow: xtls-rprx-vision"},
      {"encryption", "", ", decryption: mlkem768x25519plus.native.600s." + x->First,
       ", encryption: mlkem768x25519plus.native.1rtt." + x->Second},
      // REALITY dials its dest for every client: the HTTP origin listens.
      {"vision over reality", "xtls-rprx-vision",
       ", reality-config: {dest: 127.0.0.1:" + std::to_string(origins_->http) + ", private-key: " + r->First +
           ", short-id: [a1b2], server-names: [reality.test]}",
       ", tls: true, servername: reality.test, client-fingerprint: chrome, flow: xtls-rprx-vision, "
       "reality-opts: {public-key: " + r->Second + ", short-id: a1b2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::TempDir serverHome, clientHome;
    const uint16_t port = vt::FreePort();
    auto server = StartServer(serverHome, port, c.flow, c.server);
    auto client = StartClient(clientHome, port, c.client);
    EXPECT_EQ(CurlUntil(tcp_), kBody) << client->Errors() << server->Output() << server->Errors();
    if (c.udp) {
      EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << client->Errors() << server->Errors();
    }
    // The user's id never reaches the server's log.
    EXPECT_EQ((server->Output() + server->Errors()).find(kUUID), std::string::npos);
  }
}

// XHTTP on the listener: every client mode, HTTP/2 (h2c in the clear, h2
// by ALPN over TLS) and HTTP/1.1 (in the clear and by ALPN over TLS).
TEST_F(VlessServerPeer, OwnOutboundOverXHTTP) {
  const std::string tlsServer = ", certificate: @HOME@/cert.pem, private-key: @HOME@/key.pem";
  const std::string tlsClient = ", tls: true, servername: " + kSNI + ", skip-cert-verify: true";
  struct Case {
    std::string name, server, client;
  } cases[] = {
      {"h2c stream-one", ", allow-insecure: true, xhttp-config: {path: /vl-x}",
       ", network: xhttp, xhttp-opts: {path: /vl-x, mode: stream-one}"},
      {"h2c stream-up", ", allow-insecure: true, xhttp-config: {path: /vl-x}",
       ", network: xhttp, xhttp-opts: {path: /vl-x, mode: stream-up}"},
      {"h2c packet-up", ", allow-insecure: true, xhttp-config: {path: /vl-x, mode: packet-up}",
       ", network: xhttp, xhttp-opts: {path: /vl-x, mode: packet-up}"},
      {"http/1.1 packet-up", ", allow-insecure: true, xhttp-config: {path: /vl-x}",
       ", network: xhttp, alpn: [http/1.1], xhttp-opts: {path: /vl-x, mode: packet-up}"},
      {"http/1.1 stream-up", ", allow-insecure: true, xhttp-config: {path: /vl-x, mode: stream-up}",
       ", network: xhttp, alpn: [http/1.1], xhttp-opts: {path: /vl-x, mode: stream-up}"},
      {"tls h2 stream-one", tlsServer + ", xhttp-config: {path: /vl-x, mode: stream-one}",
       tlsClient + ", network: xhttp, xhttp-opts: {path: /vl-x, mode: stream-one}"},
      {"tls h2 auto", tlsServer + ", xhttp-config: {path: /vl-x, mode: auto}",
       tlsClient + ", network: xhttp, xhttp-opts: {path: /vl-x, mode: auto}"},
      {"tls http/1.1 packet-up", tlsServer + ", xhttp-config: {path: /vl-x}",
       tlsClient + ", network: xhttp, alpn: [http/1.1], xhttp-opts: {path: /vl-x, mode: packet-up}"},
      {"tls h2 host", tlsServer + ", xhttp-config: {path: /vl-x, host: xh.test}",
       tlsClient + ", network: xhttp, xhttp-opts: {path: /vl-x, host: xh.test, mode: stream-up}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::TempDir serverHome, clientHome;
    const uint16_t port = vt::FreePort();
    auto server = StartServer(serverHome, port, "", c.server);
    auto client = StartClient(clientHome, port, c.client);
    EXPECT_EQ(CurlUntil(tcp_), kBody) << client->Errors() << server->Output() << server->Errors();
    EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << client->Errors() << server->Errors();
  }
}

// A client on another XHTTP path, or for another host, gets nothing
// through; the right one, on the same server afterwards, does.
TEST_F(VlessServerPeer, XHTTPWrongPathOrHostGetsNothing) {
  vt::TempDir serverHome;
  const uint16_t port = vt::FreePort();
  auto server =
      StartServer(serverHome, port, "", ", allow-insecure: true, xhttp-config: {path: /vl-x, host: xh.test}");
  for (const std::string keys : {"xhttp-opts: {path: /other, host: xh.test, mode: stream-one}",
                                 "xhttp-opts: {path: /vl-x, host: other.test, mode: stream-one}",
                                 "xhttp-opts: {path: /vl-x, host: xh.test, mode: stream-one}"}) {
    SCOPED_TRACE(keys);
    const bool right = keys.find("/vl-x, host: xh.test") != std::string::npos;
    vt::TempDir clientHome;
    auto client = StartClient(clientHome, port, ", network: xhttp, " + keys);
    if (right) {
      EXPECT_EQ(CurlUntil(tcp_), kBody) << client->Errors() << server->Errors();
    } else {
      EXPECT_EQ(Curl(tcp_).find(kBody), std::string::npos) << client->Errors();
    }
  }
}

// gRPC behind nginx grpc_pass (h2c to the server).
TEST_F(VlessServerPeer, GrpcBehindNginx) {
  Need("nginx", "nginx-light");
  vt::TempDir serverHome, clientHome, ng;
  const uint16_t port = vt::FreePort(), front = vt::FreePort();
  auto server = StartServer(serverHome, port, "", ", allow-insecure: true, grpc-service-name: vl-grpc");
  const std::string d = ng.Path();
  ng.Write("nginx.conf", "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                             "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                             "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d +
                             "/proxy;\n  fastcgi_temp_path " + d + "/fcgi;\n  uwsgi_temp_path " + d +
                             "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n  server {\n    listen 127.0.0.1:" +
                             std::to_string(front) + " http2;\n    location /vl-grpc/ {\n      grpc_pass grpc://127.0.0.1:" +
                             std::to_string(port) + ";\n      grpc_read_timeout 60s;\n    }\n  }\n}\n");
  vt::Process nginx({"nginx", "-p", d, "-c", ng.File("nginx.conf"), "-g", "daemon off;"});
  ASSERT_TRUE(vt::WaitForPort(front, 10s)) << nginx.Errors();
  auto client = StartClient(clientHome, front, ", network: grpc, grpc-opts: {grpc-service-name: vl-grpc}");
  EXPECT_EQ(CurlUntil(tcp_), kBody) << client->Errors() << server->Errors() << nginx.Errors();
  EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << client->Errors() << server->Errors();
}

// XHTTP behind nginx proxy_pass: TLS (h2 or HTTP/1.1 by ALPN) at nginx,
// HTTP/1.1 in the clear to the listener. With request buffering off every
// mode passes; with it on, packet-up still does.
TEST_F(VlessServerPeer, XHTTPBehindNginx) {
  Need("nginx", "nginx-light");
  vt::TempDir serverHome, ng;
  const uint16_t port = vt::FreePort(), streamed = vt::FreePort(), buffered = vt::FreePort();
  auto server = StartServer(serverHome, port, "", ", allow-insecure: true, xhttp-config: {path: /vl-x}");
  const std::string d = ng.Path();
  auto front = [&](uint16_t listen, bool buffering) {
    return "  server {\n    listen 127.0.0.1:" + std::to_string(listen) + " ssl http2;\n    ssl_certificate " +
           origins_->Cert() + ";\n    ssl_certificate_key " + origins_->Key() +
           ";\n    client_max_body_size 0;\n    location /vl-x/ {\n      proxy_pass http://127.0.0.1:" +
           std::to_string(port) +
           ";\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n      proxy_set_header Host "
           "$host;\n      proxy_read_timeout 300s;\n      proxy_buffering " + (buffering ? "on" : "off") +
           ";\n      proxy_request_buffering " + (buffering ? "on" : "off") + ";\n    }\n  }\n";
  };
  ng.Write("nginx.conf", "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                             "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                             "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d +
                             "/proxy;\n  fastcgi_temp_path " + d + "/fcgi;\n  uwsgi_temp_path " + d +
                             "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n" + front(streamed, false) +
                             front(buffered, true) + "}\n");
  vt::Process nginx({"nginx", "-p", d, "-c", ng.File("nginx.conf"), "-g", "daemon off;"});
  ASSERT_TRUE(vt::WaitForPort(streamed, 10s)) << nginx.Errors();
  ASSERT_TRUE(vt::WaitForPort(buffered, 10s)) << nginx.Errors();
  const std::string tlsClient = ", tls: true, servername: " + kSNI + ", skip-cert-verify: true, network: xhttp";
  struct Case {
    std::string name;
    uint16_t front;
    std::string keys;
  } cases[] = {
      {"h2 stream-one", streamed, ", xhttp-opts: {path: /vl-x, mode: stream-one}"},
      {"h2 stream-up", streamed, ", xhttp-opts: {path: /vl-x, mode: stream-up}"},
      {"h2 packet-up", streamed, ", xhttp-opts: {path: /vl-x, mode: packet-up}"},
      {"http/1.1 stream-up", streamed, ", alpn: [http/1.1], xhttp-opts: {path: /vl-x, mode: stream-up}"},
      {"http/1.1 packet-up, buffering on", buffered, ", alpn: [http/1.1], xhttp-opts: {path: /vl-x, mode: packet-up}"},
      {"h2 packet-up, buffering on", buffered, ", xhttp-opts: {path: /vl-x, mode: packet-up}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::TempDir clientHome;
    auto client = StartClient(clientHome, c.front, tlsClient + c.keys);
    EXPECT_EQ(CurlUntil(tcp_), kBody) << client->Errors() << server->Errors() << nginx.Errors();
    EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << client->Errors() << server->Errors();
  }
}

// The python3 fixture's request bytes: 5 bytes from the origin are 7 on the
// wire (the response header rides on the first write), and the first
// datagram back is 00 00, its length 00 03 and its 3 bytes.
TEST_F(VlessServerPeer, FixtureRequests) {
  vt::TempDir home;
  const uint16_t port = vt::FreePort();
  std::string cfg = "log-level: info\nlisteners:\n  - {name: vl-in, type: vless, listen: 127.0.0.1, port: " +
                    std::to_string(port) +
                    ", users: [{username: fixture, uuid: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}], allow-insecure: true}"
                    "\nrules:\n  - MATCH,DIRECT\n";
  auto server = StartEngine(home, cfg, port);
  auto r = vt::Run({"python3", VLESS_FIXTURE_CLIENT, std::to_string(port)}, 60s);
  EXPECT_EQ(r.out, "tcp 000068656c6c6f\nudp 00000003616263\n") << r.err << server->Errors();
}

// A request for an unknown user, or with a flow its user has not, gets no
// byte back even with a whole request and payload behind it.
TEST_F(VlessServerPeer, RefusedRequestsGetNoByte) {
  vt::TempDir home;
  const uint16_t port = vt::FreePort();
  auto server = StartServer(home, port, "", ", allow-insecure: true");
  const std::string script = R"(
import socket, sys, uuid
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
flow = b"\x0a\x10xtls-rprx-vision" if sys.argv[3] == "vision" else b""
port = int(sys.argv[4])
req = b"\x00" + uuid.UUID(sys.argv[2]).bytes + bytes([len(flow)]) + flow + b"\x01" + port.to_bytes(2, "big")
s.sendall(req + b"\x01\x7f\x00\x00\x01GET /hello.txt HTTP/1.0\r\n\r\n")
got = b""
try:
    while True:
        b = s.recv(4096)
        if not b: break
        got += b
except OSError:
    pass
print(len(got), got[2:14])
)";
  auto run = [&](const std::string& id, const std::string& flow) {
    return vt::Run({"python3", "-c", script, std::to_string(port), id, flow, std::to_string(origins_->http)}, 30s);
  };
  auto right = run(kUUID, "");
  EXPECT_NE(right.out.find("HTTP/1.0 200"), std::string::npos) << right.out << right.err;
  EXPECT_EQ(run("00000000-0000-0000-0000-000000000009", "").out, "0 b''\n");
  EXPECT_EQ(run(kUUID, "vision").out, "0 b''\n");
}

}  // namespace
}  // namespace vlessserverpeer
