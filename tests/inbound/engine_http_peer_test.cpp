#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/component/ca/ca.h"
#include "core/component/http/http.h"
#include "core/component/tls/testcerts.h"
#include "core/component/nat/nat.h"
#include "core/listener/inner/inner.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace veltrane::http {
namespace {

using testing::FreePort;
using testing::HaveProgram;
using testing::Process;
using testing::RunCo;
using testing::TempDir;
using testing::WaitForPort;

// Answers /echo with the request line, its headers and body; /redirect
// and /redirect-away with a 302 to /echo (the second on another host, which
// only the test tunnel reaches); everything else as files from the directory.
constexpr const char* kServer = R"PY(
import http.server, sys, functools
class H(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode() if n else ""
        lines = [self.command + " " + self.path] + [k + ": " + v for k, v in self.headers.items()] + ["", body]
        out = "\n".join(lines).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.send_header("X-Multi", "a")
        self.send_header("X-Multi", "b")
        self.end_headers()
        self.wfile.write(out)
    def route(self):
        if self.path.startswith("/echo"):
            return self.answer()
        if self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/echo?from=redirect")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/redirect-away":
            self.send_response(302)
            self.send_header("Location", "http://elsewhere.test/echo")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        return None
    def do_GET(self):
        if self.route() is None and not self.path.startswith("/echo"):
            super().do_GET()
    def do_POST(self):
        self.route()
    def do_PUT(self):
        self.route()
port, root = int(sys.argv[1]), sys.argv[2]
http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(H, directory=root)).serve_forever()
)PY";

// Sends every inner connection to one origin and keeps its records.
class OriginTunnel : public constant::Tunnel {
 public:
  explicit OriginTunnel(uint16_t port) : port_(port) {}
  asio::awaitable<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu);
      seen.push_back(*m);
    }
    auto ex = co_await asio::this_coro::executor;
    const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port_};
    auto origin = co_await net::DialTCP(ex, to);
    if (!origin) {
      conn->Close();
      co_return;
    }
    co_await net::Relay(conn, *origin);
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { return table_; }

  std::mutex mu;
  std::vector<constant::Metadata> seen;

 private:
  uint16_t port_;
  nat::Table table_;
};

struct Got {
  Result<Response> res = Error();
  std::string body;
};

asio::awaitable<Got> Fetch(std::string url, std::string method, Header header, std::optional<std::string> body,
                           std::vector<Option> options) {
  Got g;
  g.res = co_await HttpRequest(Context::Background(), std::move(url), std::move(method), std::move(header),
                               std::move(body), std::move(options));
  if (!g.res) co_return g;
  auto all = co_await ReadAll(g.res->Body);
  if (!all) {
    g.res = all.error();
    co_return g;
  }
  g.body = std::move(*all);
  co_return g;
}

class EngineHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveProgram("python3")) << "python3 is missing: install the python3 package";
    dir_.Write("server.py", kServer);
    port_ = FreePort();
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"python3", dir_.File("server.py"), std::to_string(port_), dir_.Path()});
    ASSERT_TRUE(WaitForPort(port_)) << server_->Errors();
    listener::inner::New(nullptr);
    // As the engine wires it at start-up.
    SetTunnelDial([](const asio::any_io_executor& ex, std::string_view address, std::string_view proxy) {
      return listener::inner::HandleTcp(ex, listener::inner::GetTunnel(), address, proxy);
    });
    SetUA("");
  }
  void TearDown() override {
    listener::inner::New(nullptr);
    SetTunnelDial({});
    SetUA("");
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
  asio::io_context io_;
};

// Without a tunnel the request goes straight out; the method is sent in
// upper case and a file arrives whole.
TEST_F(EngineHttp, DirectWithoutTunnel) {
  std::string content;
  for (int i = 0; i < 40000; ++i) content += std::to_string(i) + ",";
  dir_.Write("data.bin", content);
  auto g = RunCo(io_, Fetch(Url("/data.bin"), "get", {}, std::nullopt, {}));
  ASSERT_TRUE(g.res.ok()) << g.res.error().Message();
  EXPECT_EQ(g.res->StatusCode, 200);
  EXPECT_EQ(g.res->Status, "200 OK");
  EXPECT_EQ(g.res->ContentLength, static_cast<int64_t>(content.size()));
  EXPECT_EQ(g.body, content);

  auto missing = RunCo(io_, Fetch(Url("/missing"), "GET", {}, std::nullopt, {}));
  ASSERT_TRUE(missing.res.ok()) << missing.res.error().Message();
  EXPECT_EQ(missing.res->StatusCode, 404);  // a status, not an error
}

TEST_F(EngineHttp, HeadersUserAgentAndBasicAuthorization) {
  SetUA("veltrane/test");
  struct Case {
    std::string url;
    std::string method;
    Header header;
    std::vector<std::string> want;  // lines the echo must hold
    std::vector<std::string> absent;
  };
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  const Case cases[] = {
      {Url("/echo"), "get", {{"x-custom-thing", {"one", "two"}}},
       {"GET /echo", "User-Agent: veltrane/test", "X-Custom-Thing: one", "X-Custom-Thing: two", "Host: " + authority},
       {"Authorization:"}},
      {Url("/echo"), "GET", {{"uSeR-aGeNt", {"mine/1"}}}, {"User-Agent: mine/1"}, {"veltrane/test"}},
      {"http://alice:s3cr%40t@" + authority + "/echo?q=1", "GET", {}, {"GET /echo?q=1", "Authorization: Basic YWxpY2U6czNjckB0"},
       {}},
      {Url("/echo"), "post", {}, {"POST /echo", "Content-Length: 0"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.method);
    auto g = RunCo(io_, Fetch(c.url, c.method, c.header, std::nullopt, {}));
    ASSERT_TRUE(g.res.ok()) << g.res.error().Message();
    for (const auto& w : c.want) EXPECT_NE(g.body.find(w + "\n"), std::string::npos) << w << "\n" << g.body;
    for (const auto& a : c.absent) EXPECT_EQ(g.body.find(a), std::string::npos) << a << "\n" << g.body;
  }
  auto g = RunCo(io_, Fetch(Url("/echo"), "PUT", {}, std::string("payload"), {}));
  ASSERT_TRUE(g.res.ok()) << g.res.error().Message();
  EXPECT_NE(g.body.find("Content-Length: 7\n"), std::string::npos) << g.body;
  EXPECT_NE(g.body.find("\npayload"), std::string::npos) << g.body;
  EXPECT_EQ(g.res->Headers["X-Multi"], (std::vector<std::string>{"a", "b"}));
}

TEST_F(EngineHttp, RedirectsAreFollowed) {
  auto g = RunCo(io_, Fetch(Url("/redirect"), "POST", {}, std::string("dropped"), {}));
  ASSERT_TRUE(g.res.ok()) << g.res.error().Message();
  EXPECT_EQ(g.res->StatusCode, 200);
  EXPECT_EQ(g.body.rfind("GET /echo?from=redirect\n", 0), 0u) << g.body;
  EXPECT_EQ(g.body.find("dropped"), std::string::npos);

  // Credentials stay with their host.
  listener::inner::New(std::make_shared<OriginTunnel>(port_));
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  auto away = RunCo(io_, Fetch("http://bob:pw@" + authority + "/redirect-away", "GET",
                               {{"Authorization", {"Bearer secret"}}}, std::nullopt, {}));
  ASSERT_TRUE(away.res.ok()) << away.res.error().Message();
  EXPECT_EQ(away.body.rfind("GET /echo\n", 0), 0u) << away.body;
  EXPECT_EQ(away.body.find("Authorization"), std::string::npos) << away.body;
}

// With a tunnel, connections go through it as inner connections, with the
// special proxy; the name is the tunnel's to resolve.
TEST_F(EngineHttp, ThroughTheTunnel) {
  auto tunnel = std::make_shared<OriginTunnel>(port_);
  listener::inner::New(tunnel);
  auto g = RunCo(io_, Fetch("http://origin.test:8080/echo", "GET", {}, std::nullopt, {WithSpecialProxy("proxy-a")}));
  ASSERT_TRUE(g.res.ok()) << g.res.error().Message();
  EXPECT_EQ(g.body.rfind("GET /echo\n", 0), 0u) << g.body;
  EXPECT_NE(g.body.find("Host: origin.test:8080\n"), std::string::npos) << g.body;
  std::lock_guard lk(tunnel->mu);
  ASSERT_EQ(tunnel->seen.size(), 1u);
  EXPECT_EQ(tunnel->seen[0].Type, constant::Type::kInner);
  EXPECT_EQ(tunnel->seen[0].SpecialProxy, "proxy-a");
  EXPECT_EQ(tunnel->seen[0].Host, "origin.test");
  EXPECT_EQ(tunnel->seen[0].DstPort, 8080);
}

TEST_F(EngineHttp, ContextEndsTheRequest) {
  // The server takes the connection and never answers.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  net::ListenerPtr silent;
  {
    auto l = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    ASSERT_TRUE(l.ok());
    silent = *l;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(silent->Addr().Port()) + "/";
  auto r = RunCo(io_, HttpRequest(ctx, url, "GET", {}, std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsTimeout()) << r.error().Message();
  cancel();
  silent->Close();
}

// HTTPS against openssl s_server -www, whose answer is an HTTP/1.0 page
// ending with the connection: the roots of the engine's store, or a pin.
TEST(EngineHttps, TrustStoreAndPin) {
  ASSERT_TRUE(HaveProgram("openssl")) << "openssl is missing: install the openssl package";
  listener::inner::New(nullptr);
  TempDir dir;
  auto ca = tls::testcerts::MakeCA("engine-http test CA");
  auto leaf = tls::testcerts::MakeLeaf("127.0.0.1", {"127.0.0.1"}, &ca);
  dir.Write("cert.pem", leaf.CertPEM);
  dir.Write("key.pem", leaf.KeyPEM);
  const uint16_t port = FreePort();
  Process server({"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port), "-cert",
                  dir.File("cert.pem"), "-key", dir.File("key.pem")});
  ASSERT_TRUE(WaitForPort(port)) << server.Errors();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  asio::io_context io;

  // Not trusted yet.
  auto refused = RunCo(io, Fetch(url, "GET", {}, std::nullopt, {}));
  ASSERT_FALSE(refused.res.ok());

  ASSERT_FALSE(ca::AddCertificate(ca.CertPEM));
  auto trusted = RunCo(io, Fetch(url, "GET", {}, std::nullopt, {}));
  ca::ResetCertificate();
  ASSERT_TRUE(trusted.res.ok()) << trusted.res.error().Message();
  EXPECT_EQ(trusted.res->StatusCode, 200);
  EXPECT_EQ(trusted.res->ContentLength, -1);
  EXPECT_NE(trusted.body.find("</HTML>"), std::string::npos) << trusted.body;  // read to the end

  ca::Option pinned;
  pinned.Fingerprint = ca::CalculateFingerprint(leaf.Cert.Raw());
  auto pin = RunCo(io, Fetch(url, "GET", {}, std::nullopt, {WithCAOption(pinned)}));
  ASSERT_TRUE(pin.res.ok()) << pin.res.error().Message();
  EXPECT_EQ(pin.res->StatusCode, 200);
}

}  // namespace
}  // namespace veltrane::http
