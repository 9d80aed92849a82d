// TLSMirror with nginx as the decoy: our client through our server on TLS
// 1.3 and on TLS 1.2 with nginx's GCM suites listed as explicit-nonce (also
// an RSA site with ECDHE-RSA-AES128-GCM-SHA256 as the only one; 1 MB
// echoed, 40000 bytes as three hidden records, the first hidden record of
// each direction opened by an independent python3 fixture from the
// session's randoms, the carrier handshake dissected by tshark as ordinary
// TLS); probers (curl, openssl s_client) sent to our server get nginx's
// certificate and page while nginx receives their ClientHello as sent; the
// carrier traffic generator's script played against nginx over HTTP/1.1
// and HTTP/2, in nginx's log.
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/log/log.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/tlsmirror/session.h"
#include "tests/camouflage/peer_util.h"

#include <gtest/gtest.h>

namespace veltrane::camotest {
namespace {

namespace tm = transport::tlsmirror;

const std::string kFixture = std::string(VELTRANE_SOURCE_DIR) + "/tests/vectors/tlsmirror/tlsmirror_vectors.py";
const std::string kPcap = std::string(VELTRANE_SOURCE_DIR) + "/tests/camouflage/tlsmirror_pcap.py";
const std::string kKey = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
// nginx's TLS 1.2 GCM suites, ECDSA and RSA.
const std::vector<uint16_t> kGCM = {0xC02B, 0xC02C, 0xC02F, 0xC030};

Nginx& N() {
  static Nginx n;
  return n;
}

// nginx on TLS 1.2 alone with an RSA certificate of the test root and the
// one suite ECDHE-RSA-AES128-GCM-SHA256.
class RSANginx {
 public:
  RSANginx() : port_(vt::FreePort()) {
    ::mkdir(dir_.File("www").c_str(), 0755);
    ::mkdir(dir_.File("tmp").c_str(), 0755);
    dir_.Write("www/index.html", kPage);
    dir_.Write("ca.key", T().ca.KeyPEM);
    dir_.Write("ext.cnf", "subjectAltName=DNS:www.decoy.test\n");
    const std::string d = dir_.Path();
    auto req = vt::Run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/rsa.key", "-subj",
                        "/CN=www.decoy.test", "-out", d + "/rsa.csr"});
    auto sign = vt::Run({"openssl", "x509", "-req", "-in", d + "/rsa.csr", "-CA", T().dir.File("ca.pem"), "-CAkey",
                         d + "/ca.key", "-set_serial", "7", "-days", "2", "-extfile", d + "/ext.cnf", "-out",
                         d + "/rsa.pem"});
    if (req.status != 0 || sign.status != 0) throw std::runtime_error("rsa certificate: " + req.err + sign.err);
    std::string temps;
    for (const char* k : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      temps += std::string("  ") + k + "_temp_path " + d + "/tmp/" + k + ";\n";
    dir_.Write("nginx.conf", "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                                 "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 64; }\nhttp {\n" +
                                 "  access_log off;\n" + temps + "  server {\n    listen 127.0.0.1:" +
                                 std::to_string(port_) + " ssl;\n    ssl_protocols TLSv1.2;\n" +
                                 "    ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256;\n    ssl_certificate " + d +
                                 "/rsa.pem;\n    ssl_certificate_key " + d + "/rsa.key;\n    root " + d +
                                 "/www;\n  }\n}\n");
    const std::string prog = vt::HaveProgram("nginx") ? "nginx" : "/usr/sbin/nginx";
    proc_ = std::make_unique<vt::Process>(std::vector<std::string>{prog, "-p", d, "-c", dir_.File("nginx.conf")});
    if (!vt::WaitForPort(port_, 20s)) throw std::runtime_error("nginx did not start: " + ReadAll(dir_.File("error.log")));
  }
  uint16_t Port() const { return port_; }

 private:
  vt::TempDir dir_;
  uint16_t port_;
  std::unique_ptr<vt::Process> proc_;
};

class MirrorServer : public LayerServer {
 public:
  MirrorServer(runtime::Workers& w, uint16_t target, tm::Config cfg) : LayerServer(w) {
    auto dial = Dialer();
    const std::string dest = "127.0.0.1:" + std::to_string(target);
    Start({[dial, dest, cfg](net::ConnPtr c) { return Serve(dial, dest, cfg, std::move(c)); },
           [](const net::ConnPtr&) { return std::pair<std::string, bool>{"", true}; }});
  }

 private:
  using DialFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, std::string)>;
  static asio::awaitable<Result<net::ConnPtr>> Serve(DialFn dial, std::string dest, tm::Config cfg, net::ConnPtr c) {
    auto d = co_await dial(Context::Background(), dest);
    if (!d) co_return d.error();
    co_return co_await tm::ServeConnReady(Context::Background(), std::move(c), *d, std::move(cfg));
  }
};

tm::Config Settings(std::vector<uint16_t> explicitSuites = {}) {
  tm::Config c;
  c.PrimaryKey = kKey;
  c.ExplicitNonceCipherSuites = std::move(explicitSuites);
  return c;
}

asio::awaitable<Dialed> DialMirror(uint16_t port, tm::ClientConfig cfg) {
  Dialed d;
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto raw = co_await net::DialTCP(ex, to);
  if (!raw) {
    d.conn = raw.error();
    co_return d;
  }
  d.tap = std::make_shared<Tap>(*raw);
  net::ConnPtr tap = d.tap;
  d.conn = co_await tm::DialMirror(Context::Background(), tap, std::move(cfg));
  d.hsOut = d.tap->Out().size();
  d.hsIn = d.tap->In().size();
  co_return d;
}

tm::ClientConfig Client(tm::Config c, std::vector<std::string> alpn = {}) {
  tm::ClientConfig cc;
  cc.Settings = std::move(c);
  cc.ServerName = "www.decoy.test";
  cc.ALPN = std::move(alpn);
  return cc;
}

// Writes data and reads as much back.
asio::awaitable<Result<std::string>> RoundTrip(net::ConnPtr c, std::string data) {
  auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (w.ec) co_return Error(w.ec);
  std::string got(data.size(), '\0');
  if (auto ec = co_await net::ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())))
    co_return Error(ec);
  co_return got;
}

std::vector<size_t> AppData(const std::string& s) {
  std::vector<size_t> out;
  for (size_t at = 0; at + 5 <= s.size();) {
    const size_t n = size_t(uint8_t(s[at + 3])) << 8 | uint8_t(s[at + 4]);
    if (s[at] == char(23)) out.push_back(n);
    at += 5 + n;
  }
  return out;
}

class TLSMirrorPeer : public NginxPeer {};

TEST_F(TLSMirrorPeer, EchoThroughOurServer) {
  struct Case {
    const char* name;
    bool tls12;
    size_t lastFragment;  // of 40000 bytes, after two of 16384
    bool marked = false;  // watermark and padding
  };
  RSANginx rsa;
  for (const Case& tc : {Case{"tls13", false, 7280}, Case{"tls13_marked", false, 7292, true}, Case{"tls12", true, 7304},
                         Case{"tls12_rsa", true, 7304}, Case{"tls12_marked", true, 7316, true}}) {
    SCOPED_TRACE(tc.name);
    std::vector<uint16_t> suites;
    uint16_t target = N().TLSPort();
    if (tc.tls12) {
      suites = kGCM;
      target = N().TLS12Port();
    }
    if (std::string(tc.name) == "tls12_rsa") {
      suites = {0xC02F};  // ECDHE-RSA-AES128-GCM-SHA256 alone
      target = rsa.Port();
    }
    tm::Config settings = Settings(suites);
    settings.SequenceWatermarkingEnabled = tc.marked;
    settings.TransportLayerPadding.Enabled = tc.marked;
    MirrorServer server(workers_, target, settings);
    auto d = testing::RunCo(io_, DialMirror(server.Port(), Client(settings)));
    ASSERT_TRUE(d.conn.ok()) << d.conn.error().Message();
    std::string first(40000, '\0');
    for (size_t i = 0; i < first.size(); ++i) first[i] = char('a' + i % 26);
    const size_t out = d.tap->Out().size();
    auto back = testing::RunCo(io_, RoundTrip(*d.conn, first));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, first);
    auto lengths = AppData(d.tap->Out().substr(out));
    ASSERT_GE(lengths.size(), 3u);
    lengths.erase(lengths.begin(), lengths.end() - 3);
    EXPECT_EQ(lengths, (std::vector<size_t>{16384, 16384, tc.lastFragment}));

    auto echoed = testing::RunCo(io_, Echo(*d.conn, 1 << 20));
    ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
    EXPECT_GT(d.tap->Out().size(), out + (1 << 20));

    // An independent reading of the wire: the first hidden record each way
    // opens under the keys of this session's randoms.
    vt::TempDir dir;
    dir.Write("w.json", "{\"primary\": \"" + kKey + "\", \"client_out\": \"" + Hex(d.tap->Out()) +
                            "\", \"client_in\": \"" + Hex(d.tap->In()) + "\", \"c2s\": \"" + Hex(first.substr(0, 64)) +
                            "\", \"s2c\": \"" + Hex(first.substr(0, 64)) +
                            "\", \"explicit\": " + (tc.tls12 ? "8" : "0") +
                            ", \"watermark\": " + (tc.marked ? "true" : "false") + "}");
    auto r = vt::Run({"/usr/bin/python3", kFixture, "--wire", dir.File("w.json")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ok hidden c2s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ok hidden s2c"), std::string::npos) << r.out;
    if (tc.marked) {
      EXPECT_NE(r.out.find("ok watermark c2s"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("ok watermark s2c"), std::string::npos) << r.out;
    }

    // tshark reads the carrier's handshake as ordinary TLS.
    dir.Write("h.json", "{\"client_out\": \"" + Hex(d.tap->Out().substr(0, d.hsOut)) + "\", \"client_in\": \"" +
                            Hex(d.tap->In().substr(0, d.hsIn)) + "\"}");
    auto p = vt::Run({"/usr/bin/python3", kPcap, dir.File("h.json"), dir.File("h.pcap")});
    ASSERT_EQ(p.status, 0) << p.err;
    auto ts = vt::Run({"tshark", "-r", dir.File("h.pcap"), "-Y", "tls.handshake.type", "-T", "fields", "-e",
                       "tls.handshake.type", "-e", "_ws.malformed"},
                      60s);
    EXPECT_EQ(ts.status, 0) << ts.err;
    // ClientHello, then ServerHello (with the TLS 1.2 flight: certificate,
    // key exchange, hello done, ticket).
    if (tc.tls12) {
      EXPECT_EQ(ts.out, "1,16\t\n2,11,12,14,4\t\n");
    } else {
      EXPECT_EQ(ts.out, "1\t\n2\t\n");
    }
    auto malformed = vt::Run({"tshark", "-r", dir.File("h.pcap"), "-Y", "_ws.malformed || _ws.expert.severity >= error"},
                             60s);
    EXPECT_TRUE(malformed.out.empty()) << malformed.out;
    (*d.conn)->Close();
  }
}

TEST_F(TLSMirrorPeer, ProbersSeeOnlyNginx) {
  MirrorServer server(workers_, N().TLSPort(), Settings());
  const std::string port = std::to_string(server.Port());
  auto curl = vt::Run({"curl", "-sS", "--resolve", "www.decoy.test:" + port + ":127.0.0.1", "--cacert",
                       T().dir.File("ca.pem"), "https://www.decoy.test:" + port + "/"});
  EXPECT_EQ(curl.status, 0) << curl.err;
  EXPECT_EQ(curl.out, kPage);
  auto sc = vt::Run({"openssl", "s_client", "-connect", server.At(), "-servername", "www.decoy.test", "-showcerts"},
                    30s, "");
  EXPECT_NE(sc.out.find(T().leaf.CertPEM.substr(0, 200)), std::string::npos) << sc.out;
  ASSERT_TRUE(WaitUntil([&] { return server.targets->Count() == 2; }));
  // nginx got each prober's ClientHello as the prober sent it.
  std::lock_guard lock(server.seen->mu);
  ASSERT_EQ(server.seen->accepted.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string sent = FirstRecord(server.seen->accepted[i]->In());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(FirstRecord(server.targets->taps[i]->Out()), sent);
  }
}

// The generator's script against nginx: two steps without next-step, the
// second ready; nginx logs both requests with their cookie headers, and
// the carrier ends after the last step.
TEST_F(TLSMirrorPeer, TrafficGeneratorPlaysItsScript) {
  for (const char* alpn : {"http/1.1", "h2"}) {
    SCOPED_TRACE(alpn);
    MirrorServer server(workers_, N().TLSPort(), Settings());
    tm::Config c = Settings();
    tm::TrafficStep one;
    one.Host = "www.decoy.test";
    one.Path = "/index.html";
    one.Method = "GET";
    one.Headers = {{"cookie", std::string("step=one-") + alpn, {}}};
    tm::TrafficStep two = one;
    two.Path = "/";
    two.Headers = {{"COOKIE", "", {std::string("step=two-") + alpn}}};
    two.ConnectionReady = true;
    c.EmbeddedTrafficGenerator = tm::TrafficGenerator{{one, two}};
    auto d = testing::RunCo(io_, DialMirror(server.Port(), Client(c, {alpn})));
    ASSERT_TRUE(d.conn.ok()) << d.conn.error().Message();
    const std::string version = alpn[0] == 'h' && alpn[1] == '2' ? "2.0" : "1.1";
    const std::string first = "GET /index.html HTTP/" + version + " step=one-" + alpn;
    const std::string second = "GET / HTTP/" + version + " step=two-" + alpn;
    // nginx logs a request after it has sent the response: the generator
    // may have read the last one before its line is written.
    std::string log;
    WaitUntil([&] {
      log = N().AccessLog();
      return log.find(first) != std::string::npos && log.find(second) != std::string::npos;
    });
    EXPECT_NE(log.find(first), std::string::npos) << log;
    EXPECT_NE(log.find(second), std::string::npos) << log;
    // Running past the last step closes the carrier, and with it the
    // hidden connection.
    auto r = testing::RunCo(io_, [](net::ConnPtr h) -> asio::awaitable<net::IoResult> {
      std::vector<uint8_t> b(16);
      co_return co_await h->Read(b);
    }(*d.conn));
    EXPECT_TRUE(r.ec);
  }
}

}  // namespace
}  // namespace veltrane::camotest
