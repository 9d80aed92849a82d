// The WebSocket client against python3-websockets (fragmented messages,
// early data in Sec-WebSocket-Protocol, the close handshake), and the
// "trojan" outbound over WebSocket and the HTTP upgrade to the test-only
// server, directly over TLS and through nginx.
#include "core/common/net/tcp.h"
#include "core/testing/async.h"
#include "core/transport/vmess/websocket.h"
#include "tests/trojan/peer_util.h"

#include <fstream>
#include <thread>

namespace trojanpeer {
namespace {

namespace vmess = veltrane::transport::vmess;
namespace net = veltrane::net;
using veltrane::testing::RunCo;

const char* kEngine = VELTRANE_ENGINE_BINARY;
const char* kServer = TROJAN_TEST_SERVER;

std::span<const uint8_t> Span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads until want bytes have come (or the stream fails).
std::string ReadN(asio::io_context& io, net::Conn& c, size_t want) {
  std::string got;
  std::vector<uint8_t> b(4096);
  while (got.size() < want) {
    auto r = RunCo(io, c.Read(b));
    if (r.ec) break;
    got.append(reinterpret_cast<char*>(b.data()), r.n);
  }
  return got;
}

TEST(WebsocketPeer, AgainstPythonWebsockets) {
  Need("python3", "python3");
  uint16_t port = vt::FreePort();
  // Debian's interpreter: the package installs the module for it.
  vt::Process py({"/usr/bin/python3", WS_ECHO_PY, std::to_string(port)});
  ASSERT_TRUE(vt::WaitForPort(port, 10s)) << py.Errors();
  struct Case {
    std::string path;
    std::string first;  // the first write
    std::string intro;  // what the server saw
  } cases[] = {
      {"/plain", "abc", "path=/plain;ed=;"},
      {"/p?ed=2048", "early bytes", "path=/p;ed=early bytes;"},
      {"/p?ed=4", "early bytes", "path=/p;ed=earl;"},
      {"/q?x=1&ed=abc", "z", "path=/q?x=1&ed=abc;ed=;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    asio::io_context io;
    auto raw = RunCo(io, net::DialTCP(io.get_executor(), {veltrane::netip::IPAddr::V4(127, 0, 0, 1), port}));
    ASSERT_TRUE(raw) << raw.error().Message();
    vmess::WebsocketConfig cfg{.Host = "127.0.0.1", .Port = std::to_string(port), .Path = c.path};
    auto ws = RunCo(io, vmess::StreamWebsocketConn(veltrane::Context::Background(), *raw, cfg));
    ASSERT_TRUE(ws) << ws.error().Message();
    auto w = RunCo(io, (*ws)->Write(Span(c.first)));
    ASSERT_FALSE(w.ec) << w.ec.message();
    EXPECT_EQ(w.n, c.first.size());
    // The intro came in three fragments; then the echo of what was sent
    // as frames (nothing of the early part).
    std::string intro = ReadN(io, **ws, c.intro.size());
    EXPECT_EQ(intro, c.intro);
    std::string big(70000, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
    ASSERT_FALSE(RunCo(io, (*ws)->Write(Span(big))).ec);
    // A write before the early part: the rest (if any) came back first.
    std::string rest = c.intro.find("ed=;") != std::string::npos ? c.first
                       : c.first.size() > 4 && c.path == "/p?ed=4" ? c.first.substr(4) : "";
    EXPECT_EQ(ReadN(io, **ws, rest.size() + big.size()), rest + big);
    (*ws)->Close();
    io.run();
  }
}

// Our server side under python3-websockets' client: fragments, a large
// message and early data arrive as one stream; the close is answered.
TEST(WebsocketPeer, PythonClientAgainstServerSide) {
  asio::io_context io;
  auto lis = net::TcpListener::Listen(io.get_executor(), {veltrane::netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis);
  const uint16_t port = (*lis)->Addr().Port();
  std::vector<std::string> paths;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto c = co_await (*lis)->Accept();
      if (!c) co_return;
      asio::co_spawn(io, [&paths, c = *c]() -> asio::awaitable<void> {
        auto up = co_await vmess::StreamUpgradedWebsocketConn(c);
        if (!up) co_return;
        paths.push_back(up->path);
        std::vector<uint8_t> b(3000);
        for (;;) {
          auto r = co_await up->conn->Read(b);
          if (r.ec) break;
          if (auto awaited = co_await up->conn->Write(std::span<const uint8_t>(b).first(r.n)); awaited.ec) break;
        }
        up->conn->Close();
      }, asio::detached);
    }
  }, asio::detached);
  std::thread t([&] { io.run(); });
  for (const std::vector<std::string>& args : {std::vector<std::string>{"/plain"}, {"/early", "early bytes"}}) {
    std::vector<std::string> argv{"/usr/bin/python3", WS_CLIENT_PY, std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = vt::Run(argv, 30s);
    EXPECT_EQ(r.out, "echo ok\nclose 1000\n") << r.err;
  }
  io.stop();
  t.join();
  EXPECT_EQ(paths, (std::vector<std::string>{"/plain", "/early"}));
}

TEST(WebsocketPeer, UnexpectedStatus) {
  // python's http.server answers the upgrade with a plain 200... or 501 for
  // odd methods; a GET of a missing file is a 404.
  vt::TempDir www;
  www.Write("p", "not a websocket\n");
  uint16_t port = vt::FreePort();
  vt::Process http({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", www.Path()});
  ASSERT_TRUE(vt::WaitForPort(port, 10s));
  asio::io_context io;
  auto raw = RunCo(io, net::DialTCP(io.get_executor(), {veltrane::netip::IPAddr::V4(127, 0, 0, 1), port}));
  ASSERT_TRUE(raw);
  vmess::WebsocketConfig cfg{.Host = "127.0.0.1", .Port = std::to_string(port), .Path = "/p"};
  auto ws = RunCo(io, vmess::StreamWebsocketConn(veltrane::Context::Background(), *raw, cfg));
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Message(), "unexpected status: 200 OK");
}

class TrojanWebsocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Need("trojan", "trojan");
    Need("nginx", "nginx-light");
    origins_ = new Origins;
    // The test server over TLS for direct cases, and plain behind nginx.
    for (const char* mode : {"ws", "upgrade"}) {
      uint16_t tls = vt::FreePort(), plain = vt::FreePort();
      servers_.push_back(std::make_unique<vt::Process>(std::vector<std::string>{
          kServer, std::to_string(tls), origins_->Cert(), origins_->Key(), "pw-ws", "tls", mode}));
      servers_.push_back(std::make_unique<vt::Process>(std::vector<std::string>{
          kServer, std::to_string(plain), origins_->Cert(), origins_->Key(), "pw-ws", "plain", mode}));
      if (!vt::WaitForPort(tls, 10s) || !vt::WaitForPort(plain, 10s)) throw std::runtime_error("test server did not start");
      (std::string(mode) == "ws" ? wsTLS_ : upTLS_) = tls;
      (std::string(mode) == "ws" ? wsPlain_ : upPlain_) = plain;
    }
    nginxPort_ = vt::FreePort();
    nginxDir_ = new vt::TempDir;
    std::string loc;
    for (auto [path, port] : {std::pair{"/ws", wsPlain_}, std::pair{"/up", upPlain_}})
      loc += std::string("    location ") + path + " {\n      proxy_pass http://127.0.0.1:" + std::to_string(port) +
             ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
             "      proxy_set_header Connection \"upgrade\";\n    }\n";
    const std::string d = nginxDir_->Path();
    nginxDir_->Write("nginx.conf",
                     "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n"
                     "events { worker_connections 64; }\n"
                     "http {\n  access_log off;\n  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d +
                         "/proxy;\n  fastcgi_temp_path " + d + "/fcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " +
                         d + "/scgi;\n"
                     "  server {\n    listen 127.0.0.1:" + std::to_string(nginxPort_) + " ssl;\n    ssl_certificate " +
                         origins_->Cert() + ";\n    ssl_certificate_key " + origins_->Key() + ";\n" + loc + "  }\n}\n");
    nginx_ = new vt::Process({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"});
    if (!vt::WaitForPort(nginxPort_, 10s)) throw std::runtime_error("nginx did not start: " + nginx_->Errors());
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete nginxDir_;
    servers_.clear();
    delete origins_;
  }

  static Origins* origins_;
  static std::vector<std::unique_ptr<vt::Process>> servers_;
  static uint16_t wsTLS_, upTLS_, wsPlain_, upPlain_, nginxPort_;
  static vt::TempDir* nginxDir_;
  static vt::Process* nginx_;
};
Origins* TrojanWebsocket::origins_ = nullptr;
std::vector<std::unique_ptr<vt::Process>> TrojanWebsocket::servers_;
uint16_t TrojanWebsocket::wsTLS_ = 0, TrojanWebsocket::upTLS_ = 0, TrojanWebsocket::wsPlain_ = 0,
         TrojanWebsocket::upPlain_ = 0, TrojanWebsocket::nginxPort_ = 0;
vt::TempDir* TrojanWebsocket::nginxDir_ = nullptr;
vt::Process* TrojanWebsocket::nginx_ = nullptr;

TEST_F(TrojanWebsocket, CurlAndKdigDirectAndThroughNginx) {
  struct Case {
    std::string name;
    uint16_t port;
    std::string ws;  // ws-opts
  };
  std::vector<Case> cases = {
      {"ws", wsTLS_, "{path: /ws}"},
      {"ws-early", wsTLS_, "{path: \"/ws?ed=2048\"}"},
      {"ws-early-option", wsTLS_, "{path: /ws, max-early-data: 100, early-data-header-name: Sec-WebSocket-Protocol}"},
      {"upgrade", upTLS_, "{path: /up, v2ray-http-upgrade: true}"},
      {"upgrade-fast-open", upTLS_, "{path: /up, v2ray-http-upgrade: true, v2ray-http-upgrade-fast-open: true}"},
      {"nginx-ws", nginxPort_, "{path: /ws}"},
      {"nginx-ws-early", nginxPort_, "{path: \"/ws?ed=2048\"}"},
      {"nginx-upgrade", nginxPort_, "{path: /up, v2ray-http-upgrade: true}"},
      {"nginx-upgrade-fast-open", nginxPort_, "{path: /up, v2ray-http-upgrade: true, v2ray-http-upgrade-fast-open: true}"},
  };
  std::string proxies = "proxies:\n", tunnels = "tunnels:\n";
  std::vector<std::pair<uint16_t, uint16_t>> ports;
  for (const auto& c : cases) {
    uint16_t tcp = vt::FreePort(), udp = vt::FreePort();
    ports.emplace_back(tcp, udp);
    proxies += "  - {name: " + c.name + ", type: trojan, server: 127.0.0.1, port: " + std::to_string(c.port) +
               ", password: pw-ws, sni: " + kSNI + ", skip-cert-verify: true, udp: true, network: ws, ws-opts: " + c.ws + "}\n";
    tunnels += "  - tcp,127.0.0.1:" + std::to_string(tcp) + ",127.0.0.1:" + std::to_string(origins_->http) + "," + c.name + "\n";
    tunnels += "  - udp,127.0.0.1:" + std::to_string(udp) + ",127.0.0.1:" + std::to_string(origins_->dns) + "," + c.name + "\n";
  }
  vt::TempDir home;
  home.Write("config.yaml", "log-level: warning\n" + proxies + tunnels + "rules:\n  - MATCH,DIRECT\n");
  vt::Process engine({kEngine, "-d", home.Path(), "-f", home.File("config.yaml")});
  ASSERT_TRUE(vt::WaitForPort(ports.back().first, 20s)) << engine.Output() << engine.Errors();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(CurlUntil(ports[i].first), kBody) << engine.Output() << engine.Errors();
    EXPECT_EQ(Curl(ports[i].first), kBody);
    EXPECT_EQ(Kdig(ports[i].second), "192.0.2.55\n") << engine.Errors();
  }
}

}  // namespace
}  // namespace trojanpeer
