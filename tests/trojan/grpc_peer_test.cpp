// The HTTP carriers against independent peers: gun through nginx's
// grpc_pass to a python3-grpcio echo and a grpcio client against our
// handler (the three paths), the ALPN check against openssl s_server, h2
// against a python3-h2 echo over TLS, the HTTP obfuscation against a plain
// socket peer, curl against our HTTP/2 server, and Trojan's network grpc
// through the engine to the test server, directly and behind nginx.
#include "core/common/http2/http2.h"
#include "core/common/net/tcp.h"
#include "core/testing/async.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vmess/h2.h"
#include "core/transport/vmess/http.h"
#include "core/transport/vmess/tls.h"
#include "tests/trojan/peer_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <set>
#include <sstream>

namespace trojanpeer {
namespace {

namespace net = veltrane::net;
namespace gun = veltrane::transport::gun;
namespace vmess = veltrane::transport::vmess;
namespace http2 = veltrane::http2;
using veltrane::Context;
using veltrane::Result;
using veltrane::testing::RunCo;

const char* kEngine = VELTRANE_ENGINE_BINARY;
const char* kServer = TROJAN_TEST_SERVER;
const std::string kPy = "/usr/bin/python3";  // Debian's, with its python3-* packages
const std::string kScripts = SCRIPTS_DIR;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

gun::DialFunc DialPort(uint16_t port) {
  return [port](Context::Ptr, std::string, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
    // Built apart: g++ 12 miscompiles a co_await whose arguments build
    // temporaries around another co_await.
    auto ex = co_await asio::this_coro::executor;
    const veltrane::netip::AddrPort to{veltrane::netip::IPAddr::V4(127, 0, 0, 1), port};
    auto c = co_await net::DialTCP(ex, to);
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  };
}

// Writes msg, then reads until at least want bytes (msg's size by default),
// by plain reads or, with lend, taking the payload where it lies.
asio::awaitable<std::string> Echo(net::ConnPtr c, std::string msg, size_t want = 0, bool lend = false) {
  if (want == 0) want = msg.size();
  auto w = co_await c->Write(Bytes(msg));
  if (w.ec) co_return "write: " + w.ec.message();
  std::string got;
  std::vector<uint8_t> b(16384);
  while (got.size() < want) {
    if (lend) {
      veltrane::buf::Buffer lent;
      auto ec = co_await c->ReadBuffer(lent);
      if (ec) co_return got.substr(0, 64) + " read: " + ec.message();
      got.append(lent.Bytes().begin(), lent.Bytes().end());
      continue;
    }
    auto r = co_await c->Read(b);
    if (r.ec) co_return got.substr(0, 64) + " read: " + r.ec.message();
    got.append(b.begin(), b.begin() + static_cast<long>(r.n));
  }
  co_return got;
}

std::string NginxConf(const vt::TempDir& dir, const std::string& servers) {
  const std::string d = dir.Path();
  return "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n"
         "events { worker_connections 64; }\n"
         "http {\n  access_log off;\n  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d +
         "/proxy;\n  fastcgi_temp_path " + d + "/fcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d +
         "/scgi;\n" + servers + "}\n";
}

// gun through nginx grpc_pass (prior knowledge on both sides) to grpcio
// (nginx adds the "te: trailers" that grpcio wants and our client omits),
// whose replies carry an empty message and an extra field each: the reader
// follows the gRPC length and sees only the payloads.
TEST(GunPeer, ThroughNginxGrpcPassToGrpcio) {
  Need("nginx", "nginx-light");
  uint16_t up = vt::FreePort(), front = vt::FreePort();
  vt::Process echo({kPy, kScripts + "/grpc_echo.py", std::to_string(up)});
  ASSERT_TRUE(vt::WaitForPort(up, 15s)) << echo.Errors();
  vt::TempDir dir;
  dir.Write("nginx.conf", NginxConf(dir, "  server {\n    listen 127.0.0.1:" + std::to_string(front) +
                                             " http2;\n    location / {\n      grpc_pass grpc://127.0.0.1:" +
                                             std::to_string(up) +
                                             // grpcio refuses requests without it; our client
                                             // does not send it.
                                             ";\n      grpc_set_header TE trailers;\n    }\n  }\n"));
  vt::Process nginx({"nginx", "-p", dir.Path(), "-c", dir.File("nginx.conf"), "-g", "daemon off;"});
  ASSERT_TRUE(vt::WaitForPort(front, 10s)) << nginx.Errors();
  asio::io_context io;
  for (std::string name : {"", "a/b", "//Tun"}) {
    SCOPED_TRACE(name);
    // One name's replies are taken where they lie in the stream's buffers.
    const bool lend = name == "a/b";
    auto t = gun::Transport::New(DialPort(front), std::nullopt, gun::Config{.ServiceName = name, .Host = "127.0.0.1"});
    auto c = t->Dial(io.get_executor());
    EXPECT_EQ(RunCo(io, Echo(c, "hello", 0, lend)), "hello") << vt::Run({"cat", dir.File("error.log")}).out << echo.Errors();
    std::string big(200000, 'b');
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 23);
    EXPECT_TRUE(RunCo(io, Echo(c, big, 0, lend)) == big);
    c->Close();
    t->Close();
    io.poll();
  }
}

// grpcio's client against our handler for each server-side name.
TEST(GunPeer, GrpcioClientAgainstOurHandler) {
  struct Case {
    std::string name, path;
  } cases[] = {{"GunService", "/GunService/Tun"}, {"a/b", "/a/b/Tun"}, {"", "//Tun"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    asio::io_context io;
    auto l = net::TcpListener::Listen(io.get_executor(), {veltrane::netip::IPAddr::V4(127, 0, 0, 1), 0});
    ASSERT_TRUE(l);
    uint16_t port = (*l)->Addr().Port();
    // One name's handler echoes what it is lent, where it lies.
    const bool lend = c.name == "a/b";
    auto handler = gun::NewServerHandler(c.name, nullptr, [lend](net::ConnPtr conn) -> asio::awaitable<void> {
      std::vector<uint8_t> b(65536);
      for (;;) {
        if (lend) {
          veltrane::buf::Buffer lent;
          auto ec = co_await conn->ReadBuffer(lent);
          if (ec) break;
          if (auto awaited = co_await conn->Write(lent.Bytes()); awaited.ec) break;
          continue;
        }
        auto r = co_await conn->Read(b);
        if (r.ec) break;
        if (auto awaited = co_await conn->Write(std::span(b).first(r.n)); awaited.ec) break;
      }
    });
    std::vector<http2::SessionPtr> sessions;
    asio::co_spawn(
        io,
        [&, l = *l]() -> asio::awaitable<void> {
          for (;;) {
            auto s = co_await l->Accept();
            if (!s) co_return;
            sessions.push_back(http2::Session::Server(*s, {}, handler));
          }
        },
        asio::detached);
    auto guard = asio::make_work_guard(io);
    std::thread th([&] { io.run(); });
    auto r = vt::Run({kPy, kScripts + "/grpc_client.py", std::to_string(port), c.path}, 30s);
    EXPECT_EQ(r.out, "True 100006\n") << r.err;
    asio::post(io, [&] {
      for (auto& s : sessions) s->Close();
      (*l)->Close();
    });
    guard.reset();
    th.join();
  }
}

TEST(GunPeer, AlpnOtherThanH2Fails) {
  Origins o;
  uint16_t port = vt::FreePort();
  vt::Process srv({"openssl", "s_server", "-accept", std::to_string(port), "-cert", o.Cert(), "-key", o.Key(), "-alpn",
                   "http/1.1", "-quiet"});
  ASSERT_TRUE(vt::WaitForPort(port, 10s)) << srv.Errors();
  vmess::TLSConfig tc;
  tc.Host = kSNI;
  tc.SkipCertVerify = true;
  tc.NextProtos = std::vector<std::string>{"h2", "http/1.1"};
  asio::io_context io;
  auto t = gun::Transport::New(DialPort(port), tc, gun::Config{.Host = kSNI});
  for (int i = 0; i < 2; i++) {
    auto c = t->Dial(io.get_executor());
    std::vector<uint8_t> b(8);
    auto r = RunCo(io, c->Read(b));
    EXPECT_EQ(r.ec.message(), "http2: unexpected ALPN protocol http/1.1, want h2");
    EXPECT_EQ(c->InitErr().Message(), "http2: unexpected ALPN protocol http/1.1, want h2");
    c->Close();
  }
  t->Close();
  io.poll();
}

// h2 over TLS against python3-h2: the echo, the request's shape, every
// host used, and a 404 body read as data.
TEST(H2Peer, AgainstPythonH2OverTLS) {
  Origins o;
  uint16_t port = vt::FreePort();
  vt::Process py({kPy, kScripts + "/h2_echo.py", std::to_string(port), o.Cert(), o.Key()});
  ASSERT_TRUE(vt::WaitForPort(port, 15s)) << py.Errors();
  asio::io_context io;
  auto open = [&](vmess::H2Config cfg) {
    return RunCo(io, [&]() -> asio::awaitable<Result<net::ConnPtr>> {
      const veltrane::netip::AddrPort to{veltrane::netip::IPAddr::V4(127, 0, 0, 1), port};
      auto raw = co_await net::DialTCP(io.get_executor(), to);
      if (!raw) co_return raw.error();
      vmess::TLSConfig tc;
      tc.Host = kSNI;
      tc.SkipCertVerify = true;
      tc.NextProtos = std::vector<std::string>{"h2"};
      auto t = co_await vmess::StreamTLSConn(Context::Background(), *raw, tc);
      if (!t) co_return t.error();
      co_return co_await vmess::StreamH2Conn(Context::Background(), *t, cfg);
    }());
  };
  for (int i = 0; i < 24; i++) {
    auto c = open({{"a.example", "b.example", "c.example"}, "/tun"});
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(RunCo(io, Echo(*c, "ping " + std::to_string(i))), "ping " + std::to_string(i));
    (*c)->Close();
  }
  auto c = open({{"d.example"}, "/missing"});
  ASSERT_TRUE(c);
  EXPECT_EQ(RunCo(io, Echo(*c, "abc", 11)), "missing:abc");
  (*c)->Close();
  auto none = open({{}, "/tun"});
  ASSERT_TRUE(none);
  std::vector<uint8_t> b(4);
  EXPECT_EQ(RunCo(io, (*none)->Write(b)).ec.message(), "hosts is empty");
  (*none)->Close();
  io.poll();
  std::this_thread::sleep_for(200ms);
  std::istringstream lines(py.Output());
  std::set<std::string> hosts;
  int n = 0;
  for (std::string m, a, p, enc; lines >> m >> a >> p >> enc; n++) {
    EXPECT_EQ(m, "PUT");
    EXPECT_EQ(enc, "identity");
    hosts.insert(a);
  }
  EXPECT_EQ(n, 25);
  EXPECT_EQ(hosts, (std::set<std::string>{"a.example", "b.example", "c.example", "d.example"}));
}

TEST(HTTPObfsPeer, AgainstPlainSocketPeer) {
  uint16_t port = vt::FreePort();
  vt::Process py({kPy, kScripts + "/http_peer.py", std::to_string(port)});
  ASSERT_TRUE(vt::WaitForPort(port, 15s)) << py.Errors();
  asio::io_context io;
  auto raw = RunCo(io, net::DialTCP(io.get_executor(), {veltrane::netip::IPAddr::V4(127, 0, 0, 1), port}));
  ASSERT_TRUE(raw);
  auto c = std::make_shared<vmess::HTTPConn>(*raw, vmess::HTTPConfig{.Host = "127.0.0.1"});
  // The bytes behind the head come with the first read.
  EXPECT_EQ(RunCo(io, Echo(c, "payload")), "hello:payload");
  EXPECT_EQ(RunCo(io, Echo(c, "more")), "more");
  EXPECT_EQ(RunCo(io, Echo(c, "tail")), "tail");
  c->Close();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(py.Output(), "GET / HTTP/1.1 | Host,User-Agent,Content-Length\n");
}

// curl speaks HTTP/2 with prior knowledge to our server and gets its body
// echoed.
TEST(Http2Peer, CurlPriorKnowledgeAgainstOurServer) {
  Need("curl", "curl");
  asio::io_context io;
  auto l = net::TcpListener::Listen(io.get_executor(), {veltrane::netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(l);
  uint16_t port = (*l)->Addr().Port();
  std::vector<http2::SessionPtr> sessions;
  http2::Handler echo = [](http2::StreamPtr s) -> asio::awaitable<void> {
    s->Respond(200, {{"content-type", "application/octet-stream"}});
    std::vector<uint8_t> b(40000);
    for (;;) {
      auto r = co_await s->Read(b);
      if (r.n) {
        if (auto awaited = co_await s->Write(std::span(b).first(r.n)); awaited.ec) break;
      }
      if (r.ec) break;
    }
    s->CloseWrite();
  };
  asio::co_spawn(
      io,
      [&, l = *l]() -> asio::awaitable<void> {
        auto c = co_await l->Accept();
        if (c) sessions.push_back(http2::Session::Server(*c, {}, echo));
      },
      asio::detached);
  auto guard = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  vt::TempDir dir;
  std::string body(300000, 'q');
  dir.Write("body", body);
  auto r = vt::Run({"curl", "-sS", "--http2-prior-knowledge", "--max-time", "10", "--data-binary",
                    "@" + dir.File("body"), "http://127.0.0.1:" + std::to_string(port) + "/curl"},
                   20s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == body) << r.out.size();
  asio::post(io, [&] {
    for (auto& s : sessions) s->Close();
    (*l)->Close();
  });
  guard.reset();
  t.join();
}

// Trojan network grpc through the engine: to the test server over TLS, and
// behind nginx (TLS there, grpc_pass to the test server in the clear).
TEST(TrojanGrpc, CurlAndKdigDirectAndThroughNginx) {
  Need("nginx", "nginx-light");
  Origins origins;
  uint16_t tls = vt::FreePort(), plain = vt::FreePort(), front = vt::FreePort();
  vt::Process s1({kServer, std::to_string(tls), origins.Cert(), origins.Key(), "pw-grpc", "tls", "grpc"});
  vt::Process s2({kServer, std::to_string(plain), origins.Cert(), origins.Key(), "pw-grpc", "plain", "grpc"});
  ASSERT_TRUE(vt::WaitForPort(tls, 10s) && vt::WaitForPort(plain, 10s)) << s1.Errors() << s2.Errors();
  vt::TempDir dir;
  dir.Write("nginx.conf", NginxConf(dir, "  server {\n    listen 127.0.0.1:" + std::to_string(front) +
                                             " ssl http2;\n    ssl_certificate " + origins.Cert() +
                                             ";\n    ssl_certificate_key " + origins.Key() +
                                             ";\n    location /GunService/Tun {\n      grpc_pass grpc://127.0.0.1:" +
                                             std::to_string(plain) + ";\n    }\n  }\n"));
  vt::Process nginx({"nginx", "-p", dir.Path(), "-c", dir.File("nginx.conf"), "-g", "daemon off;"});
  ASSERT_TRUE(vt::WaitForPort(front, 10s)) << nginx.Errors();
  struct Case {
    std::string name;
    uint16_t port;
    std::string opts;
  } cases[] = {
      {"grpc", tls, "{}"},
      {"grpc-pool", tls, "{max-connections: 2, min-streams: 1}"},
      {"nginx-grpc", front, "{grpc-service-name: GunService}"},
  };
  std::string proxies = "proxies:\n", tunnels = "tunnels:\n";
  std::vector<std::pair<uint16_t, uint16_t>> ports;
  for (const auto& c : cases) {
    uint16_t tcp = vt::FreePort(), udp = vt::FreePort();
    ports.emplace_back(tcp, udp);
    proxies += "  - {name: " + c.name + ", type: trojan, server: 127.0.0.1, port: " + std::to_string(c.port) +
               ", password: pw-grpc, sni: " + kSNI + ", skip-cert-verify: true, udp: true, network: grpc, grpc-opts: " +
               c.opts + "}\n";
    tunnels += "  - tcp,127.0.0.1:" + std::to_string(tcp) + ",127.0.0.1:" + std::to_string(origins.http) + "," + c.name + "\n";
    tunnels += "  - udp,127.0.0.1:" + std::to_string(udp) + ",127.0.0.1:" + std::to_string(origins.dns) + "," + c.name + "\n";
  }
  vt::TempDir home;
  home.Write("config.yaml", "log-level: warning\n" + proxies + tunnels + "rules:\n  - MATCH,DIRECT\n");
  vt::Process engine({kEngine, "-d", home.Path(), "-f", home.File("config.yaml")});
  ASSERT_TRUE(vt::WaitForPort(ports.back().first, 20s)) << engine.Output() << engine.Errors();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(CurlUntil(ports[i].first), kBody) << vt::Run({"tail", "-5", dir.File("error.log")}).out;
    EXPECT_EQ(Curl(ports[i].first), kBody);
    EXPECT_EQ(Kdig(ports[i].second), "192.0.2.55\n") << engine.Errors();
  }
}

}  // namespace
}  // namespace trojanpeer
