// The engine's protocol servers against the engine's own outbounds: a
// server engine with one listeners entry (everything direct) and a client
// engine whose tunnel ports go through the outbound: curl to a python3
// http.server over TCP, kdig to dnsmasq over UDP.
#include "tests/protocol_servers/engine_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace protocolservers;

// AnyTLS over TLS: streams, and UDP over the session's UDP-over-TCP
// streams.
TEST_F(ProtocolServers, AnyTLS) {
  const uint16_t port = vt::FreePort();
  auto server = StartServer("type: anytls, listen: 127.0.0.1, port: " + std::to_string(port) +
                            ", users: {alice: pw-a}, certificate: " + Cert() + ", private-key: " + Key());
  auto client = StartClient("type: anytls, server: 127.0.0.1, port: " + std::to_string(port) +
                            ", password: pw-a, sni: " + kSNI + ", skip-cert-verify: true, udp: true");
  EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server->Output() << server->Errors();
  EXPECT_EQ(Dig(client.udp), "192.0.2.77\n") << client.proc->Errors() << server->Errors();
  // A wrong password gets nothing through.
  auto wrong = StartClient("type: anytls, server: 127.0.0.1, port: " + std::to_string(port) +
                           ", password: other, sni: " + kSNI + ", skip-cert-verify: true");
  auto r = vt::Run({"curl", "-sS", "--max-time", "5", "http://127.0.0.1:" + std::to_string(wrong.tcp) + "/hello.txt"},
                   15s);
  EXPECT_NE(r.out, kBody);
  EXPECT_EQ((server->Output() + server->Errors()).find("pw-a"), std::string::npos);
}

// Snell: every version (a version 5 server serves version 4 framing),
// plain and under simple-obfs; reuse on versions 2 and 4; UDP on 3 and 4.
TEST_F(ProtocolServers, Snell) {
  struct Case {
    int server, client;
    std::string obfs;
    bool reuse, udp;
  } cases[] = {
      {1, 1, "", false, false},   {2, 2, "", true, false},     {3, 3, "", false, true},
      {4, 4, "", true, true},     {5, 4, "", false, true},     {4, 4, "tls", false, true},
      {2, 2, "http", true, false}, {4, 4, "http", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.server) + " " + c.obfs + (c.reuse ? " reuse" : ""));
    const uint16_t port = vt::FreePort();
    std::string obfs;
    if (!c.obfs.empty()) obfs = ", obfs-opts: {mode: " + c.obfs + ", host: example.com}";
    auto server = StartServer("type: snell, listen: 127.0.0.1, port: " + std::to_string(port) +
                              ", psk: snell-psk, version: " + std::to_string(c.server) + obfs);
    auto client = StartClient("type: snell, server: 127.0.0.1, port: " + std::to_string(port) +
                              ", psk: snell-psk, version: " + std::to_string(c.client) + obfs +
                              (c.reuse ? ", reuse: true" : "") + (c.udp ? ", udp: true" : ""));
    EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server->Output() << server->Errors();
    if (c.reuse) {
      EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server->Errors();
    }
    if (c.udp) {
      EXPECT_EQ(Dig(client.udp), "192.0.2.77\n") << client.proc->Errors() << server->Errors();
    }
  }
}

// TUIC versions 5 and 4 on one listener, both UDP relay modes; the
// version-5 user reaches the tunnel by its UUID.
TEST_F(ProtocolServers, Tuic) {
  const uint16_t port = vt::FreePort();
  const std::string uuid = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  auto server = StartServer("type: tuic, listen: 127.0.0.1, port: " + std::to_string(port) + ", users: {" + uuid +
                            ": pw-t}, token: [tk-4], certificate: " + Cert() + ", private-key: " + Key());
  const std::string common = "type: tuic, server: 127.0.0.1, port: " + std::to_string(port) + ", sni: " + kSNI +
                             ", skip-cert-verify: true, alpn: [h3], udp: true";
  for (const std::string mode : {"native", "quic"}) {
    SCOPED_TRACE(mode);
    auto v5 = StartClient(common + ", uuid: " + uuid + ", password: pw-t, udp-relay-mode: " + mode);
    EXPECT_EQ(Get(v5.tcp), kBody) << v5.proc->Errors() << server->Output() << server->Errors();
    EXPECT_EQ(Dig(v5.udp), "192.0.2.77\n") << v5.proc->Errors() << server->Errors();
    auto v4 = StartClient(common + ", token: tk-4, udp-relay-mode: " + mode);
    EXPECT_EQ(Get(v4.tcp), kBody) << v4.proc->Errors() << server->Errors();
    EXPECT_EQ(Dig(v4.udp), "192.0.2.77\n") << v4.proc->Errors() << server->Errors();
  }
}

// The tuic-server section: the same server without a listeners entry.
TEST_F(ProtocolServers, TuicServerSection) {
  const uint16_t port = vt::FreePort(), mixed = vt::FreePort();
  const std::string uuid = "0e4c7e3e-1c7a-4b1a-9f43-3d2a1b0c9d8e";
  const std::string cfg = "log-level: info\nmixed-port: " + std::to_string(mixed) +
                          "\ntuic-server:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(port) +
                          "\n  users: {" + uuid + ": pw-s}\nrules:\n  - MATCH,DIRECT\n";
  auto server = Start(serverHome_, cfg, mixed);
  auto client = StartClient("type: tuic, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + uuid +
                            ", password: pw-s, skip-cert-verify: true, alpn: [h3], udp: true");
  EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server->Output() << server->Errors();
  EXPECT_EQ(Dig(client.udp), "192.0.2.77\n") << client.proc->Errors() << server->Errors();
  EXPECT_NE(server->Output().find("Tuic proxy listening at: 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << server->Output();
}

// A PATCH of /configs merges "tuic-server" into the last record: new users
// on the same listen address restart the server with them; an object
// without "enable" stops it.
TEST_F(ProtocolServers, TuicServerPatched) {
  const uint16_t port = vt::FreePort(), mixed = vt::FreePort(), api = vt::FreePort();
  const std::string first = "0e4c7e3e-1c7a-4b1a-9f43-3d2a1b0c9d8e", second = "7d1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
  const std::string cfg = "log-level: info\nmixed-port: " + std::to_string(mixed) +
                          "\nexternal-controller: 127.0.0.1:" + std::to_string(api) +
                          "\ntuic-server:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(port) +
                          "\n  users: {" + first + ": pw-1}\nrules:\n  - MATCH,DIRECT\n";
  auto server = Start(serverHome_, cfg, mixed);
  ASSERT_TRUE(vt::WaitForPort(api, 20s));
  auto patch = [&](const std::string& body) {
    return vt::Run({"curl", "-sS", "-X", "PATCH", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", body,
                    "http://127.0.0.1:" + std::to_string(api) + "/configs"},
                   20s)
        .out;
  };
  auto client = [&](const std::string& uuid, const std::string& pw) {
    return StartClient("type: tuic, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + uuid +
                       ", password: " + pw + ", skip-cert-verify: true, alpn: [h3]");
  };
  auto one = client(first, "pw-1");
  EXPECT_EQ(Get(one.tcp), kBody) << one.proc->Errors() << server->Errors();

  EXPECT_EQ(patch("{\"tuic-server\":{\"enable\":true,\"users\":{\"" + second + "\":\"pw-2\"}}}"), "204");
  auto two = client(second, "pw-2");
  EXPECT_EQ(Get(two.tcp), kBody) << two.proc->Errors() << server->Output() << server->Errors();
  auto old = client(first, "pw-1");
  auto r = vt::Run({"curl", "-sS", "--max-time", "5", "http://127.0.0.1:" + std::to_string(old.tcp) + "/hello.txt"},
                   15s);
  EXPECT_NE(r.out, kBody);
  auto configs = vt::Run({"curl", "-sS", "http://127.0.0.1:" + std::to_string(api) + "/configs"}, 20s).out;
  EXPECT_NE(configs.find("\"tuic-server\":{\"enable\":true,\"listen\":\"127.0.0.1:" + std::to_string(port) + "\""),
            std::string::npos)
      << configs;
  EXPECT_EQ(configs.find("pw-1"), std::string::npos);

  EXPECT_EQ(patch("{\"tuic-server\":{\"cwnd\":16}}"), "204");
  configs = vt::Run({"curl", "-sS", "http://127.0.0.1:" + std::to_string(api) + "/configs"}, 20s).out;
  EXPECT_NE(configs.find("\"tuic-server\":{\"enable\":false"), std::string::npos) << configs;
  r = vt::Run({"curl", "-sS", "--max-time", "5", "http://127.0.0.1:" + std::to_string(two.tcp) + "/hello.txt"}, 15s);
  EXPECT_NE(r.out, kBody);
}

// TrustTunnel over HTTP/2 and HTTP/3; curl as an HTTPS proxy client, and
// a wrong password gets 407.
TEST_F(ProtocolServers, TrustTunnel) {
  const uint16_t port = vt::FreePort();
  auto server = StartServer("type: trusttunnel, listen: 127.0.0.1, port: " + std::to_string(port) +
                            ", users: [{username: u1, password: pw-tt}], network: [tcp, udp], certificate: " + Cert() +
                            ", private-key: " + Key());
  for (const std::string quic : {"false", "true"}) {
    SCOPED_TRACE(quic);
    auto client = StartClient("type: trusttunnel, server: 127.0.0.1, port: " + std::to_string(port) +
                              ", username: u1, password: pw-tt, sni: " + kSNI +
                              ", skip-cert-verify: true, udp: true, quic: " + quic);
    EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server->Output() << server->Errors();
    if (quic == "false") {
      EXPECT_EQ(Dig(client.udp), "192.0.2.77\n") << client.proc->Errors() << server->Errors();
    }
  }
  // CONNECT through the proxy (-p): the body, or the proxy's status.
  auto curl = [&](const std::string& password, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "10", "--proxy-insecure", "-p", "--proxy",
                                  "https://u1:" + password + "@127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(origins_->Http()) + "/hello.txt");
    return vt::Run(argv, 20s);
  };
  auto right = curl("pw-tt", {});
  EXPECT_EQ(right.out, kBody) << right.err;
  auto wrong = curl("nope", {"-o", "/dev/null", "-w", "%{http_connect}"});
  EXPECT_EQ(wrong.out, "407") << wrong.err;
}

// Shadowsocks over kcp-tun: the listener's UDP socket carries kcptun (no
// TCP socket), for our outbound's kcptun plugin (UDP as UDP-over-TCP in a
// kcptun stream) and for ss-local through kcptun-client (Debian's
// shadowsocks-libev and kcptun).
TEST_F(ProtocolServers, ShadowsocksKcptun) {
  const uint16_t port = vt::FreePort();
  const std::string kcp = "key: kcp-k, crypt: aes, mode: fast2";
  auto server = StartServer("type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(port) +
                            ", cipher: aes-128-gcm, password: pw-k, kcp-tun: {enable: true, " + kcp + "}");
  auto client = StartClient("type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
                            ", cipher: aes-128-gcm, password: pw-k, udp: true, plugin: kcptun, plugin-opts: {" + kcp +
                            "}");
  EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server->Output() << server->Errors();
  EXPECT_EQ(Dig(client.udp), "192.0.2.77\n") << client.proc->Errors() << server->Errors();
  EXPECT_FALSE(vt::WaitForPort(port, 1s)) << "a TCP socket answers beside kcp-tun";
  if (!vt::HaveProgram("ss-local") || !vt::HaveProgram("kcptun-client")) {
    GTEST_SKIP() << "ss-local or kcptun-client missing";
  }
  // ss-local to kcptun-client's TCP port, kcptun-client to our listener
  // (this kcptun-client does not read the plugin environment, so it runs
  // on its own).
  const uint16_t kcpLocal = vt::FreePort(), socks = vt::FreePort();
  vt::Process kcpClient({"kcptun-client", "-l", "127.0.0.1:" + std::to_string(kcpLocal), "-r",
                         "127.0.0.1:" + std::to_string(port), "--key", "kcp-k", "--crypt", "aes", "--mode", "fast2",
                         "--quiet"});
  ASSERT_TRUE(vt::WaitForPort(kcpLocal, 20s)) << kcpClient.Errors();
  vt::Process local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(kcpLocal), "-l", std::to_string(socks), "-b",
                     "127.0.0.1", "-k", "pw-k", "-m", "aes-128-gcm"});
  ASSERT_TRUE(vt::WaitForPort(socks, 20s)) << local.Errors();
  std::string body;
  for (int i = 0; i < 12 && body != kBody; i++) {
    auto r = vt::Run({"curl", "-sS", "--max-time", "5", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks),
                      "http://127.0.0.1:" + std::to_string(origins_->Http()) + "/hello.txt"},
                     15s);
    body = r.out.empty() ? r.err : r.out;
    if (body != kBody) std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(body, kBody) << kcpClient.Errors() << local.Errors() << server->Errors();
}

// VMess over mKCP, in the clear and with TLS over the mKCP stream.
TEST_F(ProtocolServers, VmessOverMKCP) {
  const std::string uuid = "6f1c0d62-5a4b-4e3e-9b0a-3c2d1e0f9a8b";
  struct Case {
    std::string name, server, client;
  } cases[] = {
      {"plain", "", ""},
      {"tls", ", certificate: " + Cert() + ", private-key: " + Key(),
       ", tls: true, servername: " + kSNI + ", skip-cert-verify: true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = vt::FreePort();
    auto server = StartServer("type: vmess, listen: 127.0.0.1, port: " + std::to_string(port) +
                              ", users: [{username: vm, uuid: " + uuid + ", alterId: 0}]" + c.server +
                              ", mkcp-config: {enable: true, seed: kcp-seed, header: wechat-video}");
    auto client = StartClient("type: vmess, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + uuid +
                              ", alterId: 0, cipher: auto, udp: true, network: mkcp, mkcp-opts: {seed: kcp-seed, "
                              "header: wechat-video}" + c.client);
    EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server->Output() << server->Errors();
    EXPECT_EQ(Dig(client.udp), "192.0.2.77\n") << client.proc->Errors() << server->Errors();
  }
}

// VMess over mekya: in the clear (h2c with prior knowledge) and with TLS,
// where the ALPN decides between HTTP/2 and HTTP/1.1; the kcp settings of
// both records reach the conversations.
TEST_F(ProtocolServers, VmessOverMekya) {
  const std::string uuid = "9d3a6c1e-2f4b-4c8d-a7e5-1b0c3d2e4f6a";
  const std::string tlsServer = ", certificate: " + Cert() + ", private-key: " + Key();
  const std::string tls = ", tls: true, servername: " + kSNI + ", skip-cert-verify: true";
  const std::string kcp = ", kcp: {seed: mekya-seed, header: wechat-video}";
  struct Case {
    std::string name, server, client, kcp;
  } cases[] = {
      {"clear", "", "", ""},
      {"tls h2", tlsServer, tls, ""},
      {"tls http/1.1", tlsServer, tls + ", alpn: [http/1.1]", ""},
      {"tls h2 with a kcp seed", tlsServer, tls, kcp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = vt::FreePort();
    auto server = StartServer("type: vmess, listen: 127.0.0.1, port: " + std::to_string(port) +
                              ", users: [{username: vm, uuid: " + uuid + ", alterId: 0}]" + c.server +
                              ", zorev-config: {enable: true, max-write-duration-ms: 5000, packet-writing-buffer: 64" +
                              c.kcp + "}");
    auto client = StartClient("type: vmess, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + uuid +
                              ", alterId: 0, cipher: auto, udp: true, network: zorev, zorev-opts: {url: https://" +
                              kSNI + ":" + std::to_string(port) + "/, polling-interval-initial: 50" + c.kcp + "}" +
                              c.client);
    EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server->Output() << server->Errors();
    EXPECT_EQ(Dig(client.udp), "192.0.2.77\n") << client.proc->Errors() << server->Errors();
  }
}

// VLESS with XHTTP beside WebSocket and gRPC on one port: each client
// transport reaches its own route, in the clear (h2c, HTTP/1.1) and over
// TLS (by ALPN).
TEST_F(ProtocolServers, VlessXHTTPBesideWsAndGrpc) {
  const std::string uuid = "2b7e1516-28ae-42d2-a6ab-f7158809cf4f";
  const std::string routes = ", ws-path: /vl-ws, grpc-service-name: vl-grpc, xhttp-config: {path: /vl-x}";
  const std::string tlsServer = ", certificate: " + Cert() + ", private-key: " + Key();
  const std::string tlsClient = ", tls: true, servername: " + kSNI + ", skip-cert-verify: true";
  const std::string ws = ", network: ws, ws-opts: {path: /vl-ws}";
  const std::string grpc = ", network: grpc, grpc-opts: {grpc-service-name: vl-grpc}";
  struct Case {
    std::string name, server, client;
  } cases[] = {
      {"clear ws", ", allow-insecure: true", ws},
      {"clear grpc", ", allow-insecure: true", grpc},
      {"clear h2c stream-one", ", allow-insecure: true", ", network: xhttp, xhttp-opts: {path: /vl-x, mode: stream-one}"},
      {"clear http/1.1 packet-up", ", allow-insecure: true",
       ", network: xhttp, alpn: [http/1.1], xhttp-opts: {path: /vl-x, mode: packet-up}"},
      {"tls ws", tlsServer, tlsClient + ws},
      {"tls grpc", tlsServer, tlsClient + grpc},
      {"tls h2 stream-up", tlsServer, tlsClient + ", network: xhttp, xhttp-opts: {path: /vl-x, mode: stream-up}"},
      {"tls http/1.1 packet-up", tlsServer,
       tlsClient + ", network: xhttp, alpn: [http/1.1], xhttp-opts: {path: /vl-x, mode: packet-up}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = vt::FreePort();
    auto server = StartServer("type: vless, listen: 127.0.0.1, port: " + std::to_string(port) +
                              ", users: [{username: vl, uuid: " + uuid + "}]" + routes + c.server);
    auto client = StartClient("type: vless, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + uuid +
                              ", udp: true" + c.client);
    EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server->Output() << server->Errors();
    EXPECT_EQ(Dig(client.udp), "192.0.2.77\n") << client.proc->Errors() << server->Errors();
  }
  // A wrong gRPC service name gets nothing through.
  const uint16_t port = vt::FreePort();
  auto server = StartServer("type: vless, listen: 127.0.0.1, port: " + std::to_string(port) +
                            ", users: [{username: vl, uuid: " + uuid + "}]" + routes + ", allow-insecure: true");
  auto wrong = StartClient("type: vless, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + uuid +
                           ", network: grpc, grpc-opts: {grpc-service-name: other}");
  auto r = vt::Run({"curl", "-sS", "--max-time", "5", "http://127.0.0.1:" + std::to_string(wrong.tcp) + "/hello.txt"},
                   15s);
  EXPECT_NE(r.out, kBody);
}

// What gtlsclient fetches over HTTP/3 from port: the status line it
// reports and the body it downloaded.
std::string H3Get(uint16_t port, const std::string& path) {
  vt::TempDir dir;
  std::filesystem::create_directory(dir.File("dl"));
  vt::Process cli({"gtlsclient", "--exit-on-all-streams-close", "--timeout=5s", "--download=" + dir.File("dl"),
                   "127.0.0.1", std::to_string(port), "https://" + kSNI + path});
  cli.Wait(20s);
  std::string out;
  const std::string errors = cli.Output() + cli.Errors();
  if (auto p = errors.find(":status: "); p != std::string::npos) out = errors.substr(p + 9, 3);
  for (const auto& e : std::filesystem::directory_iterator(dir.File("dl"))) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out += " " + ss.str();
  }
  return out;
}

// Hysteria 2 plain, under Salamander and under Gecko; a prober sees the
// masquerade file root (404 without one) and so does a wrong password.
TEST_F(ProtocolServers, Hysteria2) {
  struct Case {
    std::string obfs;
  } cases[] = {{""}, {", obfs: salamander, obfs-password: salt-pw"}, {", obfs: gecko, obfs-password: gecko-pw"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.obfs);
    const uint16_t port = vt::FreePort();
    auto server = StartServer("type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(port) +
                              ", users: {alice: pw-h}, certificate: " + Cert() + ", private-key: " + Key() + c.obfs);
    auto client = StartClient("type: hysteria2, server: 127.0.0.1, port: " + std::to_string(port) +
                              ", password: pw-h, sni: " + kSNI + ", skip-cert-verify: true" + c.obfs);
    EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server->Output() << server->Errors();
    EXPECT_EQ(Dig(client.udp), "192.0.2.77\n") << client.proc->Errors() << server->Errors();
    if (c.obfs.empty() && vt::HaveProgram("gtlsclient")) {
      EXPECT_EQ(H3Get(port, "/index.html").substr(0, 3), "404");
    }
  }
  if (!vt::HaveProgram("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) missing";
  std::filesystem::create_directories(serverHome_.File("site"));
  serverHome_.Write("site/index.html", "the masquerade site\n");
  const uint16_t port = vt::FreePort();
  auto server = StartServer("type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(port) +
                            ", users: {alice: pw-h}, certificate: " + Cert() + ", private-key: " + Key() +
                            ", masquerade: \"file://" + serverHome_.File("site") + "\"");
  EXPECT_EQ(H3Get(port, "/index.html"), "200 the masquerade site\n") << server->Errors();
  EXPECT_EQ(H3Get(port, "/../config.yaml").substr(0, 3), "404");
  auto wrong = StartClient("type: hysteria2, server: 127.0.0.1, port: " + std::to_string(port) +
                           ", password: other, sni: " + kSNI + ", skip-cert-verify: true");
  auto r = vt::Run({"curl", "-sS", "--max-time", "5", "http://127.0.0.1:" + std::to_string(wrong.tcp) + "/hello.txt"},
                   15s);
  EXPECT_NE(r.out, kBody);
}

// The realm rendezvous server and its clients: the Hysteria 2 listener
// registers (STUN on coturn) and answers punches, and the Hysteria 2
// outbound finds it by realm and carries curl and kdig.
TEST_F(ProtocolServers, Hysteria2ThroughRealm) {
  if (!vt::HaveProgram("turnserver")) GTEST_SKIP() << "turnserver (coturn) missing";
  vt::TempDir turnDir;
  const uint16_t stun = vt::FreePort();
  vt::Process turn({"turnserver", "-n", "--stun-only", "-L", "127.0.0.1", "-p", std::to_string(stun), "--no-cli",
                    "--no-tls", "--no-dtls", "--db", turnDir.File("turndb"), "--pidfile", turnDir.File("turn.pid"),
                    "--log-file", turnDir.File("turn.log")});
  const uint16_t realm = vt::FreePort(), hy = vt::FreePort(), mixed = vt::FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(realm);
  const std::string realmOpts = "{enable: true, server-url: \"" + url +
                                "\", token: realm-tk, realm-id: room-1, stun-servers: [\"127.0.0.1:" +
                                std::to_string(stun) + "\"]}";
  const std::string cfg = "log-level: info\nmixed-port: " + std::to_string(mixed) +
                          "\nlisteners:\n  - {name: rz, type: hysteria2-realm, listen: 127.0.0.1, port: " +
                          std::to_string(realm) + ", token: realm-tk}\n  - {name: hy, type: hysteria2, listen: "
                          "127.0.0.1, port: " + std::to_string(hy) + ", users: {alice: pw-h}, certificate: " + Cert() +
                          ", private-key: " + Key() + ", realm-opts: " + realmOpts + "}\nrules:\n  - MATCH,DIRECT\n";
  auto server = Start(serverHome_, cfg, mixed);
  ASSERT_TRUE(vt::WaitForPort(realm, 20s));
  // Registered once a connect finds the realm (404 before).
  std::string found;
  for (int i = 0; i < 100; i++) {
    auto r = vt::Run({"curl", "-s", "-X", "POST", "-H", "Authorization: Bearer realm-tk", "--data-binary",
                      "{\"addresses\":[\"127.0.0.1:1\"],\"nonce\":\"" + std::string(32, '0') +
                          "\",\"obfs\":\"" + std::string(64, '0') + "\"}",
                      url + "/v1/room-1/connect"},
                     20s);
    found = r.out;
    if (found.find("\"addresses\"") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(found.find("\"addresses\""), std::string::npos) << found << server->Output() << server->Errors();
  auto client = StartClient("type: hysteria2, server: 127.0.0.1, port: 1, password: pw-h, sni: " + kSNI +
                            ", skip-cert-verify: true, realm-opts: " + realmOpts);
  EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server->Output() << server->Errors();
  EXPECT_EQ(Dig(client.udp), "192.0.2.77\n") << client.proc->Errors() << server->Errors();
}

}  // namespace
