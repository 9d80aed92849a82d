// The HTTP and SOCKS5 outbounds against independent servers: curl fetches
// from a local origin through the test tunnel whose outbound is HTTP
// through tinyproxy (also behind stunnel for TLS), or SOCKS5 through
// microsocks and dante (UDP ASSOCIATE too). Everything stays on 127.0.0.1.
#include "core/adapter/outbound/http/http.h"
#include "core/adapter/outbound/socks5/socks5.h"
#include "core/transport/socks5/socks5.h"
#include "tests/outbound/peer_util.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace veltrane::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using namespace peertest;
namespace vt = veltrane::testing;
using http::HTTPOutboundOption;
using http::NewHTTPOutbound;
using socks5::NewSocks5;
using socks5::Socks5;
using socks5::Socks5Option;

std::string TinyproxyConf(uint16_t port) {
  return "Port " + std::to_string(port) +
         "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\nBasicAuth alice s3cret\n"
         "DisableViaHeader Yes\n";
}

TEST(OutboundPeer, HttpThroughTinyproxyWithBasicAuth) {
  Need("tinyproxy", "tinyproxy");
  Origin origin;
  vt::TempDir dir;
  uint16_t port = vt::FreePort();
  dir.Write("tinyproxy.conf", TinyproxyConf(port));
  Peer proxy({"tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")}, port);

  HTTPOutboundOption o;
  o.Name = "http";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = "alice";
  o.Password = "s3cret";
  auto h = NewHTTPOutbound(o);
  ASSERT_TRUE(h) << h.error().Message();
  ExpectFetch(*h, origin);

  // No credentials: 407; wrong ones: tinyproxy answers 401.
  o.UserName.clear();
  o.Password.clear();
  auto anonymous = NewHTTPOutbound(o);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(DialError(*anonymous, "127.0.0.1:" + std::to_string(origin.Port())), "HTTP need auth");
  o.UserName = "alice";
  o.Password = "wrong";
  auto bad = NewHTTPOutbound(o);
  ASSERT_TRUE(bad);
  EXPECT_EQ(DialError(*bad, "127.0.0.1:" + std::to_string(origin.Port())), "can not connect remote err code: 401");
}

TEST(OutboundPeer, HttpOverTLSThroughStunnel) {
  Need("tinyproxy", "tinyproxy");
  Need("stunnel4", "stunnel4");
  Need("openssl", "openssl");
  Origin origin;
  vt::TempDir dir;
  auto gen = vt::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-days", "2", "-subj", "/CN=proxy.test", "-addext", "subjectAltName=DNS:proxy.test",
                      "-keyout", dir.File("key.pem"), "-out", dir.File("cert.pem")});
  ASSERT_EQ(gen.status, 0) << gen.err;
  auto fp = vt::Run({"openssl", "x509", "-in", dir.File("cert.pem"), "-noout", "-fingerprint", "-sha256"});
  ASSERT_EQ(fp.status, 0) << fp.err;
  std::string fingerprint = fp.out.substr(fp.out.find('=') + 1);
  while (!fingerprint.empty() && (fingerprint.back() == '\n' || fingerprint.back() == '\r')) fingerprint.pop_back();

  uint16_t tp = vt::FreePort(), tls = vt::FreePort();
  dir.Write("tinyproxy.conf", TinyproxyConf(tp));
  Peer proxy({"tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")}, tp);
  dir.Write("stunnel.conf", "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(tls) +
                                "\nconnect = 127.0.0.1:" + std::to_string(tp) + "\ncert = " + dir.File("cert.pem") +
                                "\nkey = " + dir.File("key.pem") + "\n");
  Peer front({"stunnel4", dir.File("stunnel.conf")}, tls);

  HTTPOutboundOption o;
  o.Name = "https";
  o.Server = "127.0.0.1";
  o.Port = tls;
  o.UserName = "alice";
  o.Password = "s3cret";
  o.TLS = true;
  o.SNI = "proxy.test";
  o.TLSOpts.Fingerprint = fingerprint;
  auto h = NewHTTPOutbound(o);
  ASSERT_TRUE(h) << h.error().Message();
  ExpectFetch(*h, origin);

  // Without the pin the self-signed chain does not verify.
  o.TLSOpts.Fingerprint.clear();
  auto unpinned = NewHTTPOutbound(o);
  ASSERT_TRUE(unpinned);
  std::string err = DialError(*unpinned, "127.0.0.1:" + std::to_string(origin.Port()));
  EXPECT_TRUE(err.starts_with("127.0.0.1:" + std::to_string(tls) + " connect error: ")) << err;
}

std::shared_ptr<Socks5> MakeSocks(uint16_t port, std::string user = {}, std::string pass = {}, bool udp = false) {
  Socks5Option o;
  o.Name = "socks";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = std::move(user);
  o.Password = std::move(pass);
  o.UDP = udp;
  auto s = NewSocks5(o);
  if (!s) throw std::runtime_error(s.error().Message());
  return *s;
}

TEST(OutboundPeer, Socks5ThroughMicrosocks) {
  Need("microsocks", "microsocks");
  Origin origin;
  {
    uint16_t port = vt::FreePort();
    Peer peer({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port);
    ExpectFetch(MakeSocks(port), origin);
  }
  uint16_t port = vt::FreePort();
  Peer peer({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "bob", "-P", "pw"}, port);
  ExpectFetch(MakeSocks(port, "bob", "pw"), origin);
  EXPECT_EQ(DialError(MakeSocks(port, "bob", "nope"), "127.0.0.1:" + std::to_string(origin.Port())),
            transport::socks5::ErrRejectedUserPass.Message());
}

// A UDP echo server on its own thread.
class UdpEcho {
 public:
  UdpEcho() {
    auto s = net::UdpConn::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!s) throw std::runtime_error(s.error().Message());
    sock_ = *s;
    runtime::Spawn(io_.get_executor(), Loop(sock_), "echo");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UdpEcho() {
    asio::post(io_, [this] {
      sock_->Close();
      io_.stop();
    });
    thread_.join();
  }
  uint16_t Port() const { return sock_->LocalAddr().Port(); }

 private:
  static asio::awaitable<void> Loop(std::shared_ptr<net::UdpConn> s) {
    std::array<uint8_t, 2048> b{};
    for (;;) {
      auto r = co_await s->ReadFrom(b);
      if (r.ec) co_return;
      std::string reply = "echo:" + std::string(reinterpret_cast<char*>(b.data()), r.n);
      co_await s->WriteTo(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), r.from);
    }
  }
  asio::io_context io_;
  std::shared_ptr<net::UdpConn> sock_;
  std::thread thread_;
};

std::string CurrentUser() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

std::string DanteConf(uint16_t port) {
  return "logoutput: stderr\n"
         "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
         "external: 127.0.0.1\n"
         "clientmethod: none\n"
         "socksmethod: none\n"
         "user.privileged: " + CurrentUser() + "\n"
         "user.unprivileged: " + CurrentUser() + "\n"
         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
         "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
}

struct UdpResult {
  Error err;
  std::string reply;
  std::string from;
};

asio::awaitable<UdpResult> UdpRoundTrip(std::shared_ptr<Socks5> s, uint16_t echo) {
  UdpResult out;
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::kUDP;
  md->SetRemoteAddress("127.0.0.1:" + std::to_string(echo));
  auto pc = co_await s->ListenPacketContext(Context::Background(), md);
  if (!pc) {
    out.err = pc.error();
    co_return out;
  }
  const std::string msg = "ping";
  auto to = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), echo});
  if (auto ec = co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), to)) {
    out.err = Error(ec);
    co_return out;
  }
  (*pc)->SetReadDeadline(net::Clock::now() + 20s);
  std::array<uint8_t, 2048> b{};
  auto r = co_await (*pc)->ReadFrom(b);
  if (r.ec) {
    out.err = Error(r.ec);
  } else {
    out.reply.assign(reinterpret_cast<char*>(b.data()), r.n);
    out.from = r.from.String();
  }
  (*pc)->Close();
  co_return out;
}

TEST(OutboundPeer, Socks5ThroughDanteTCPAndUDP) {
  Need("danted", "dante-server");
  Origin origin;
  vt::TempDir dir;
  uint16_t port = vt::FreePort();
  dir.Write("danted.conf", DanteConf(port));
  Peer peer({"danted", "-f", dir.File("danted.conf")}, port);
  auto s = MakeSocks(port, {}, {}, true);
  EXPECT_TRUE(s->SupportUDP());
  ExpectFetch(s, origin);

  UdpEcho echo;
  asio::io_context io;
  auto r = vt::RunCo(io, UdpRoundTrip(s, echo.Port()), 60s);
  ASSERT_FALSE(r.err) << r.err.Message() << "\n" << peer.Errors();
  EXPECT_EQ(r.reply, "echo:ping");
  EXPECT_EQ(r.from, "127.0.0.1:" + std::to_string(echo.Port()));
}

}  // namespace
}  // namespace veltrane::adapter::outbound
