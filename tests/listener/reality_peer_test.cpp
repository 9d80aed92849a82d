// A mixed port with a REALITY key in front of nginx on loopback: openssl
// s_client and curl get nginx's certificate and page; our REALITY client
// with a wrong short ID, an unlisted name or a stale time is taken to
// nginx too (and, nginx being trusted here, sends the browser's fall-back
// request, which nginx logs); with the right ones it reaches the proxy and
// fetches a page through it.
#include "core/common/base64/base64.h"
#include "core/common/crypto/x25519.h"
#include "core/common/netip/netip.h"
#include "core/component/ca/clock.h"
#include "core/component/tls/reality.h"
#include "core/component/tls/testcerts.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace veltrane::listener {
namespace {

namespace vt = veltrane::testing;
using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The test root is this process's "system" trust store (and that of the
// programs it starts), so nginx passes for a real site.
struct Trust {
  vt::TempDir dir;
  tls::testcerts::Issued ca = tls::testcerts::MakeCA("Reality Peer Root");
  Trust() {
    dir.Write("ca.pem", ca.CertPEM);
    setenv("SSL_CERT_FILE", dir.File("ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", dir.Path().c_str(), 1);
  }
};
const Trust& T() {
  static const Trust t;
  return t;
}

const std::string kPage = "the real site's page\n";
const std::string kOrigin = "behind the proxy\n";

// The client's clock runs ahead until its hello is written, so the
// listener (same process, same clock) judges it with the true time.
class SkewedUntilWritten final : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConnT;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    ca::SetOffset(std::chrono::nanoseconds(0));
    co_return co_await conn_->Write(b);
  }
};

// nginx: TLS for www.real.test on one port, a plain origin on another;
// both log requests with their User-Agent.
class Nginx {
 public:
  Nginx() : tls_port_(vt::FreePort()), plain_port_(vt::FreePort()) {
    auto leaf = tls::testcerts::MakeLeaf("www.real.test", {"www.real.test"}, &T().ca);
    dir_.Write("c.pem", leaf.CertPEM);
    dir_.Write("k.pem", leaf.KeyPEM);
    for (const char* d : {"www", "origin", "tmp"}) ::mkdir(dir_.File(d).c_str(), 0755);
    dir_.Write("www/index.html", kPage);
    dir_.Write("origin/hello.txt", kOrigin);
    const std::string d = dir_.Path();
    std::string temps;
    for (const char* k : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      temps += std::string("  ") + k + "_temp_path " + d + "/tmp/" + k + ";\n";
    dir_.Write("nginx.conf",
               "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                   "/error.log;\nevents { worker_connections 64; }\nhttp {\n  log_format ua '$request $http_user_agent "
                   "$http_cookie';\n  access_log " + d + "/access.log ua;\n" + temps +
                   "  server {\n    listen 127.0.0.1:" + std::to_string(tls_port_) +
                   " ssl http2;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " + d + "/c.pem;\n    ssl_certificate_key " + d +
                   "/k.pem;\n    root " + d + "/www;\n  }\n  server {\n    listen 127.0.0.1:" +
                   std::to_string(plain_port_) + ";\n    root " + d + "/origin;\n  }\n}\n");
    const std::string prog = vt::HaveProgram("nginx") ? "nginx" : "/usr/sbin/nginx";
    proc_ = std::make_unique<vt::Process>(std::vector<std::string>{prog, "-p", d, "-c", dir_.File("nginx.conf")});
    if (!vt::WaitForPort(tls_port_, 20s) || !vt::WaitForPort(plain_port_, 20s))
      throw std::runtime_error("nginx did not start: " + proc_->Errors() + ReadAll(dir_.File("error.log")));
  }
  uint16_t TLSPort() const { return tls_port_; }
  uint16_t PlainPort() const { return plain_port_; }
  std::string AccessLog() const { return ReadAll(dir_.File("access.log")); }
  std::string CertPEM() const { return ReadAll(dir_.File("c.pem")); }

 private:
  vt::TempDir dir_;
  uint16_t tls_port_, plain_port_;
  std::unique_ptr<vt::Process> proc_;
};

class RealityPeer : public ::testing::Test {
 protected:
  RealityPeer() : workers_(2) {
    (void)T();
    workers_.Start();
  }
  ~RealityPeer() override {
    workers_.Stop();
    workers_.Join();
  }
  runtime::Workers workers_;
  std::shared_ptr<testutil::DirectTunnel> tunnel_ = std::make_shared<testutil::DirectTunnel>();
  asio::io_context io_;
};

TEST_F(RealityPeer, MixedPortBeforeNginx) {
  if (!vt::HaveProgram("nginx") && ::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx-light missing";
  Nginx nginx;
  auto priv = crypto::x25519::GeneratePrivate();
  AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = EmptyAuthStore();
  cfg.RealityConfig.Dest = "127.0.0.1:" + std::to_string(nginx.TLSPort());
  cfg.RealityConfig.PrivateKey = base64::Encode(priv, base64::Alphabet::kURL, base64::Padding::kUnpadded);
  cfg.RealityConfig.ShortID = {"a1b2"};
  cfg.RealityConfig.ServerNames = {"www.real.test"};
  cfg.RealityConfig.MaxTimeDifference = 60'000'000;  // microseconds: a minute
  auto m = mixed::Listener::NewWithConfig(workers_.At(0), nullptr, cfg, tunnel_, {adapter::inbound::WithInName("r")});
  ASSERT_TRUE(m) << m.error().Message();
  const uint16_t port = net::Address::ParseSocks((*m)->Address()).Port();
  const std::string at = "127.0.0.1:" + std::to_string(port);

  // openssl sees nginx's certificate through the port.
  auto s = vt::Run({"openssl", "s_client", "-connect", at, "-servername", "www.real.test", "-showcerts"}, 20s, "Q\n");
  EXPECT_NE(s.out.find("CN = www.real.test"), std::string::npos) << s.out << s.err;
  EXPECT_NE(s.out.find("Verify return code: 0 (ok)"), std::string::npos) << s.out;
  // curl gets nginx's page, with its certificate verified.
  auto c = vt::Run({"curl", "-sS", "--max-time", "20", "--cacert", T().dir.File("ca.pem"), "--resolve",
                    "www.real.test:" + std::to_string(port) + ":127.0.0.1",
                    "https://www.real.test:" + std::to_string(port) + "/index.html"},
                   30s);
  EXPECT_EQ(c.out, kPage) << c.err;
  auto other = vt::Run({"curl", "-sS", "--max-time", "20", "-k", "--resolve",
                        "other.test:" + std::to_string(port) + ":127.0.0.1",
                        "https://other.test:" + std::to_string(port) + "/index.html"},
                       30s);
  EXPECT_EQ(other.out, kPage) << "an unlisted name is relayed too: " << other.err;

  auto dial = [&](std::string sni, std::array<uint8_t, 8> sid, std::chrono::seconds skew)
      -> Result<net::ConnPtr> {
    tls::RealityConfig rc;
    rc.PublicKey = crypto::x25519::PublicFromPrivate(priv);
    rc.ShortID = sid;
    auto go = [&]() -> asio::awaitable<Result<net::ConnPtr>> {
      auto ex = co_await asio::this_coro::executor;
      auto raw = co_await net::DialTCP(ex, netip::AddrPort{netip::IPAddr::V4(127, 0, 0, 1), port});
      if (!raw) co_return raw.error();
      net::ConnPtr c = *raw;
      if (skew.count()) {
        ca::SetOffset(skew);
        c = std::make_shared<SkewedUntilWritten>(c);
      }
      auto t = co_await tls::GetRealityConn(Context::Background(), c, sni, rc, tls::GetFingerprint("chrome").first);
      ca::SetOffset(0ns);
      if (!t) co_return t.error();
      co_return net::ConnPtr(*t);
    };
    return vt::RunCo(io_, go());
  };
  struct Case {
    const char* name;
    std::string sni;
    std::array<uint8_t, 8> sid;
    std::chrono::seconds skew;
  };
  const Case refused[] = {
      {"wrong short id", "www.real.test", {0xa1, 0xb3}, 0s},
      {"unlisted name", "www.other.test", {0xa1, 0xb2}, 0s},
      {"time outside max-time-difference", "www.real.test", {0xa1, 0xb2}, 300s},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto got = dial(r.sni, r.sid, r.skew);
    ASSERT_FALSE(got.ok());
    // nginx's certificate came back: for its own name the fall-back
    // request goes out; for another name the chain does not hold.
    if (r.sni == "www.real.test") {
      EXPECT_EQ(got.error().Message(), "REALITY authentication failed");
    } else {
      EXPECT_NE(got.error().Message(), "REALITY authentication failed");
    }
  }
  bool logged = false;
  for (int i = 0; i < 100 && !logged; ++i) {
    io_.run_for(50ms);
    logged = nginx.AccessLog().find("GET / HTTP/2.0 Chrome padding=0") != std::string::npos;
  }
  EXPECT_TRUE(logged) << nginx.AccessLog();

  // The right client reaches the proxy: an HTTP request through it.
  auto ok = dial("www.real.test", {0xa1, 0xb2}, 0s);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  auto fetch = [&](net::ConnPtr conn) -> asio::awaitable<std::string> {
    const std::string host = "127.0.0.1:" + std::to_string(nginx.PlainPort());
    std::string req = "GET http://" + host + "/hello.txt HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    std::string out;
    std::array<uint8_t, 4096> b{};
    for (;;) {
      auto r = co_await conn->Read(b);
      out.append(reinterpret_cast<const char*>(b.data()), r.n);
      if (r.ec) break;
    }
    conn->Close();
    co_return out;
  };
  std::string resp = vt::RunCo(io_, fetch(*ok));
  EXPECT_NE(resp.find("200 OK"), std::string::npos) << resp;
  EXPECT_NE(resp.find(kOrigin), std::string::npos) << resp;
  (*m)->Close();
}

}  // namespace
}  // namespace veltrane::listener
