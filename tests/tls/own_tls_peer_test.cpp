// The own TLS 1.3 client against `openssl s_server` and `gnutls-serv`: each
// suite, RSA-PSS, ECDSA and Ed25519 certificates, a retry request forced by
// the server's groups, ALPN and a client certificate.
#include "core/common/base64/base64.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/alert.h"
#include "core/component/tls/certcompress.h"
#include "core/component/tls/own_conn.h"
#include "core/component/tls/tls12.h"
#include "core/component/tls/tls13.h"
#include "core/component/tls/x509.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/common/net/tcp.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace veltrane {
namespace {

using testing::RunCo;

std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto r = testing::Run(args);
  if (r.status != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + r.err);
}

// root -> leaf-<kind> for test.example, one per key type; root -> client.
struct Pki {
  testing::TempDir dir;
  std::string F(const std::string& n) const { return dir.File(n); }
  void Key(const std::string& name, const std::vector<std::string>& alg) {
    std::vector<std::string> args = {"genpkey"};
    args.insert(args.end(), alg.begin(), alg.end());
    args.insert(args.end(), {"-out", F(name)});
    Openssl(args);
  }
  void Issue(const std::string& name, const std::vector<std::string>& alg, const std::string& ext) {
    Key(name + ".key", alg);
    Openssl({"req", "-new", "-key", F(name + ".key"), "-out", F(name + ".csr"), "-subj", "/CN=" + name});
    std::ofstream(F(name + ".ext")) << ext;
    static int serial = 100;
    Openssl({"x509", "-req", "-in", F(name + ".csr"), "-CA", F("root.pem"), "-CAkey", F("root.key"), "-set_serial",
             std::to_string(++serial), "-days", "30", "-extfile", F(name + ".ext"), "-out", F(name + ".pem")});
  }
  Pki() {
    Key("root.key", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    Openssl({"req", "-x509", "-new", "-key", F("root.key"), "-out", F("root.pem"), "-days", "30", "-subj",
             "/CN=Own Peer Root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    const std::string server = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:test.example\n";
    Issue("leaf-rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, server);
    Issue("leaf-p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, server);
    Issue("leaf-p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, server);
    Issue("leaf-ed25519", {"-algorithm", "ED25519"}, server);
    Issue("leaf-ech", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"},
          "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
          "subjectAltName=DNS:inner.test,DNS:public.test,IP:127.0.0.1\n");
    Issue("client", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"},
          "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
  }
  std::shared_ptr<tls::CertPool> Roots() const {
    auto p = std::make_shared<tls::CertPool>();
    p->AppendCertsFromPEM(ReadText(F("root.pem")));
    return p;
  }
};

const Pki& P() {
  static const Pki pki;
  return pki;
}

struct Server {
  uint16_t port = testing::FreePort();
  std::unique_ptr<testing::Process> proc;
  explicit Server(std::vector<std::string> argv) {
    for (auto& a : argv)
      if (auto at = a.find("PORT"); at != std::string::npos) a.replace(at, 4, std::to_string(port));
    proc = std::make_unique<testing::Process>(argv);
    if (!testing::WaitForPort(port)) throw std::runtime_error(argv[0] + " did not start: " + proc->Errors());
  }
};

Server OpensslServer(const std::string& leaf, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:PORT", "-cert", P().F(leaf + ".pem"),
                                   "-key", P().F(leaf + ".key"), "-rev", "-tls1_3"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Server(argv);
}

Server GnutlsServer(const std::string& leaf, const std::string& priority) {
  return Server({"gnutls-serv", "--echo", "--port", "PORT", "--x509certfile", P().F(leaf + ".pem"), "--x509keyfile",
                 P().F(leaf + ".key"), "--priority", priority});
}

struct Outcome {
  Error err;
  tls::ConnectionState state;
  std::string reply;
};

// Sends a line and reads as many bytes back (reversed by s_server, echoed by gnutls-serv).
asio::awaitable<Outcome> Talk(uint16_t port, std::shared_ptr<tls::Config> cfg, std::string line) {
  Outcome out;
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto raw = co_await net::DialTCP(ex, to);
  if (!raw.ok()) {
    out.err = raw.error();
    co_return out;
  }
  auto c = co_await tls::own::DialContext(Context::Background(), *raw, cfg);
  if (!c.ok()) {
    out.err = c.error();
    co_return out;
  }
  out.state = (*c)->State();
  const std::string msg = line + "\n";
  auto w = co_await (*c)->Write(AsBytes(msg));
  std::error_code ec = w.ec;
  while (!ec && out.reply.size() < msg.size()) {
    uint8_t b[8192];
    auto r = co_await (*c)->Read(b);
    out.reply.append(reinterpret_cast<char*>(b), r.n);
    ec = r.ec;
  }
  if (ec) out.err = Error(ec);
  (*c)->Close();
  co_return out;
}

std::shared_ptr<tls::Config> ClientConfig() {
  auto c = std::make_shared<tls::Config>();
  c->ServerName = "test.example";
  c->RootCAs = P().Roots();
  return c;
}

std::string Reversed(const std::string& s) { return std::string(s.rbegin(), s.rend()); }

class OwnTlsPeer : public ::testing::Test {
 protected:
  Outcome Against(const Server& s, std::shared_ptr<tls::Config> cfg, std::string line = "hello peer") {
    return RunCo(io_, Talk(s.port, std::move(cfg), std::move(line)));
  }
  asio::io_context io_;
};

TEST_F(OwnTlsPeer, OpensslEverySuiteAndCertificateKind) {
  struct Case {
    const char* leaf;
    const char* suite_name;
    uint16_t suite;
  };
  const Case cases[] = {
      {"leaf-rsa", "TLS_AES_128_GCM_SHA256", tls::own::TLS_AES_128_GCM_SHA256},
      {"leaf-p256", "TLS_AES_256_GCM_SHA384", tls::own::TLS_AES_256_GCM_SHA384},
      {"leaf-p384", "TLS_CHACHA20_POLY1305_SHA256", tls::own::TLS_CHACHA20_POLY1305_SHA256},
      {"leaf-ed25519", "TLS_AES_128_GCM_SHA256", tls::own::TLS_AES_128_GCM_SHA256},
  };
  for (const auto& c : cases) {
    Server s = OpensslServer(c.leaf, {"-ciphersuites", c.suite_name});
    auto out = Against(s, ClientConfig());
    ASSERT_FALSE(out.err) << c.leaf << ": " << out.err.Message() << "\n" << s.proc->Errors();
    EXPECT_EQ(out.state.CipherSuite, c.suite) << c.leaf;
    EXPECT_EQ(out.reply, Reversed("hello peer") + "\n") << c.leaf;
  }
}

TEST_F(OwnTlsPeer, OpensslRetryRequestAlpnAndClientCertificate) {
  // The server takes P-256 only; the client's one share is X25519.
  Server s = OpensslServer("leaf-p256", {"-groups", "P-256", "-alpn", "h2", "-Verify", "1", "-CAfile", P().F("root.pem")});
  auto cfg = ClientConfig();
  cfg->CurvePreferences = {tls::X25519, tls::CurveP256};
  cfg->NextProtos = {"http/1.1", "h2"};
  auto pair = tls::X509KeyPair(ReadText(P().F("client.pem")), ReadText(P().F("client.key")));
  ASSERT_TRUE(pair.ok());
  cfg->Certificates = {*pair};
  auto out = Against(s, cfg);
  ASSERT_FALSE(out.err) << out.err.Message() << "\n" << s.proc->Errors();
  EXPECT_EQ(out.state.NegotiatedProtocol, "h2");
  EXPECT_EQ(out.reply, Reversed("hello peer") + "\n");
}

TEST_F(OwnTlsPeer, GnutlsEverySuite) {
  struct Case {
    const char* cipher;
    uint16_t suite;
  };
  const Case cases[] = {
      {"AES-128-GCM", tls::own::TLS_AES_128_GCM_SHA256},
      {"AES-256-GCM", tls::own::TLS_AES_256_GCM_SHA384},
      {"CHACHA20-POLY1305", tls::own::TLS_CHACHA20_POLY1305_SHA256},
  };
  for (const auto& c : cases) {
    Server s = GnutlsServer("leaf-rsa", std::string("NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+") + c.cipher);
    auto out = Against(s, ClientConfig(), std::string(40000, 'x'));
    ASSERT_FALSE(out.err) << c.cipher << ": " << out.err.Message() << "\n" << s.proc->Errors();
    EXPECT_EQ(out.state.CipherSuite, c.suite) << c.cipher;
    EXPECT_EQ(out.reply, std::string(40000, 'x') + "\n") << c.cipher;
  }
  // A retry request from gnutls: it takes SECP256R1 only.
  Server s = GnutlsServer("leaf-ed25519", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP256R1");
  auto cfg = ClientConfig();
  cfg->CurvePreferences = {tls::X25519, tls::CurveP256};
  auto out = Against(s, cfg);
  ASSERT_FALSE(out.err) << out.err.Message() << "\n" << s.proc->Errors();
  EXPECT_EQ(out.reply, "hello peer\n");
}

asio::awaitable<std::string> KeyUpdateExchange(uint16_t port, std::shared_ptr<tls::Config> cfg, std::string go) {
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto raw = co_await net::DialTCP(ex, to);
  if (!raw.ok()) co_return "dial: " + raw.error().Message();
  auto c = co_await tls::own::DialContext(Context::Background(), *raw, cfg);
  if (!c.ok()) co_return "handshake: " + c.error().Message();
  std::ofstream{go};
  // The server's KeyUpdate (asking for ours), then a line under its new key.
  std::string got;
  while (got.find('\n') == std::string::npos) {
    uint8_t b[256];
    auto r = co_await (*c)->Read(b);
    if (r.ec) co_return "read: " + r.ec.message();
    got.append(reinterpret_cast<char*>(b), r.n);
  }
  // Our KeyUpdate goes first, then the line under our new key.
  auto w = co_await (*c)->Write(AsBytes("ping-after-update\n"));
  if (w.ec) co_return "write: " + w.ec.message();
  co_return got;
}

// `openssl s_server` takes "K" on its standard input as a KeyUpdate that
// asks for ours; the shell feeds it once the test says the handshake is
// done, and the next line once the server has sent the update.
TEST_F(OwnTlsPeer, OpensslKeyUpdateBothWays) {
  testing::TempDir d;
  const std::string go = d.File("go"), out = d.File("out");
  const uint16_t port = testing::FreePort();
  // Each wait is bounded, and the feeder ends once the server has our line,
  // so s_server (one connection only) sees the end of its input and exits.
  auto wait_for = [](const std::string& cond) {
    return "for i in $(seq 600); do " + cond + " && break; sleep 0.05; done; ";
  };
  const std::string script = "{ " + wait_for("[ -e " + go + " ]") + "printf 'K\\n'; " +
                             wait_for("grep -q 'SSL_do_handshake -> 1' " + out) + "printf 'after\\n'; " +
                             wait_for("grep -q ping-after-update " + out) +
                             "} | stdbuf -oL openssl s_server -naccept 1 -accept 127.0.0.1:" + std::to_string(port) +
                             " -cert " + P().F("leaf-p256.pem") + " -key " + P().F("leaf-p256.key") + " -tls1_3 > " +
                             out + " 2>&1";
  testing::Process server({"sh", "-c", script});
  // A probe connection would be its one connection: wait for its banner.
  for (int i = 0; i < 400 && ReadText(out).find("ACCEPT") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_NE(ReadText(out).find("ACCEPT"), std::string::npos) << ReadText(out);
  EXPECT_EQ(RunCo(io_, KeyUpdateExchange(port, ClientConfig(), go)), "after\n");
  // The server read our line under the key we moved to.
  for (int i = 0; i < 400 && ReadText(out).find("ping-after-update") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_NE(ReadText(out).find("ping-after-update"), std::string::npos) << ReadText(out);
  EXPECT_EQ(server.Wait(std::chrono::seconds(30)), 0);
}

// ---- the own server against openssl s_client and gnutls-cli ----

// Accepts one connection, greets the client after the handshake, echoes
// the client's line when one comes, and closes.
asio::awaitable<Outcome> ServeOnce(std::shared_ptr<net::TcpListener> lis, std::shared_ptr<tls::Config> cfg,
                                   bool echo) {
  Outcome out;
  auto raw = co_await lis->Accept();
  if (!raw.ok()) {
    out.err = raw.error();
    co_return out;
  }
  auto c = co_await tls::own::AcceptContext(Context::Background(), *raw, cfg);
  if (!c.ok()) {
    out.err = c.error();
    co_return out;
  }
  out.state = (*c)->State();
  auto w = co_await (*c)->Write(AsBytes("greeting from the own server\n"));
  if (w.ec) out.err = Error(w.ec);
  while (echo && !out.err && out.reply.find('\n') == std::string::npos) {
    uint8_t b[4096];
    auto r = co_await (*c)->Read(b);
    out.reply.append(reinterpret_cast<char*>(b), r.n);
    if (r.ec) out.err = Error(r.ec);
  }
  if (echo && !out.err) {
    auto w2 = co_await (*c)->Write(AsBytes("echo: " + out.reply));
    if (w2.ec) out.err = Error(w2.ec);
  }
  (*c)->CloseWrite();
  // The client ends once it has read everything.
  uint8_t b[4096];
  for (;;) {
    auto r = co_await (*c)->Read(b);
    if (r.ec) break;
  }
  (*c)->Close();
  co_return out;
}

std::shared_ptr<tls::Config> ServerConfig(const std::string& leaf) {
  auto pair = tls::X509KeyPair(ReadText(P().F(leaf + ".pem")), ReadText(P().F(leaf + ".key")));
  if (!pair.ok()) throw std::runtime_error(pair.error().Message());
  auto c = std::make_shared<tls::Config>();
  c->Certificates = {*pair};
  return c;
}

TEST_F(OwnTlsPeer, OwnServerAgainstOpensslClient) {
  for (const std::string leaf : {"leaf-rsa", "leaf-p256", "leaf-ed25519"}) {
    auto lis = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    ASSERT_TRUE(lis.ok());
    const std::string port = std::to_string((*lis)->Addr().Port());
    testing::Process client({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "test.example",
                             "-CAfile", P().F("root.pem"), "-verify_return_error", "-verify_hostname", "test.example",
                             "-alpn", "h2", "-tls1_3", "-quiet"},
                            "line from s_client\n");
    auto cfg = ServerConfig(leaf);
    cfg->NextProtos = {"h2"};
    auto out = RunCo(io_, ServeOnce(*lis, cfg, true));
    ASSERT_FALSE(out.err) << leaf << ": " << out.err.Message() << "\n" << client.Errors();
    EXPECT_EQ(out.state.ServerName, "test.example");
    EXPECT_EQ(out.state.NegotiatedProtocol, "h2");
    EXPECT_EQ(out.reply, "line from s_client\n");
    client.Wait();
    EXPECT_NE(client.Output().find("greeting from the own server"), std::string::npos) << client.Errors();
    EXPECT_NE(client.Output().find("echo: line from s_client"), std::string::npos) << client.Errors();
  }
}

TEST_F(OwnTlsPeer, OwnServerAgainstGnutlsClient) {
  struct Case {
    const char* priority;
    uint16_t suite;
  };
  const Case cases[] = {
      {"NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM", tls::own::TLS_AES_128_GCM_SHA256},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM", tls::own::TLS_AES_256_GCM_SHA384},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305", tls::own::TLS_CHACHA20_POLY1305_SHA256},
      // The server takes P-256 only: gnutls's second group (by a retry request
      // when gnutls shared X25519 alone).
      {"NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1", tls::own::TLS_AES_128_GCM_SHA256},
  };
  for (const auto& c : cases) {
    auto lis = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    ASSERT_TRUE(lis.ok());
    const std::string port = std::to_string((*lis)->Addr().Port());
    testing::Process client({"gnutls-cli", "--x509cafile", P().F("root.pem"), "--port", port, "--sni-hostname",
                             "test.example", "--verify-hostname", "test.example", "--priority", c.priority,
                             "127.0.0.1"});
    auto cfg = ServerConfig("leaf-p256");
    if (std::string_view(c.priority).find("GROUP") != std::string_view::npos) cfg->CurvePreferences = {tls::CurveP256};
    auto out = RunCo(io_, ServeOnce(*lis, cfg, false));
    ASSERT_FALSE(out.err) << c.priority << ": " << out.err.Message() << "\n" << client.Errors();
    EXPECT_EQ(out.state.CipherSuite, c.suite) << c.priority;
    client.Wait();
    EXPECT_NE(client.Output().find("greeting from the own server"), std::string::npos)
        << c.priority << client.Output() << client.Errors();
  }
}

// ---- certificate compression ----

// No peer here compresses certificates with zstd (Debian's gnutls and
// OpenSSL 3.0 have no certificate compression): the zstd tool reads the
// frames we write, and we read the ones it writes.
TEST_F(OwnTlsPeer, ZstdToolReadsAndWritesCompressedCertificates) {
  testing::TempDir d;
  const std::string cert = ReadText(P().F("leaf-rsa.pem"));  // any few kilobytes
  const std::vector<uint8_t> plain(cert.begin(), cert.end());
  auto body = tls::own::CompressCertificate(tls::own::kCertCompressionZstd, plain);
  ASSERT_TRUE(body);
  // algorithm (2), length (3), compressed length (3), then the frame.
  std::ofstream(d.File("ours.zst"), std::ios::binary)
      .write(reinterpret_cast<const char*>(body->data() + 8), std::streamsize(body->size() - 8));
  auto r = testing::Run({"zstd", "-d", "-q", "-c", d.File("ours.zst")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, cert);

  std::ofstream(d.File("plain"), std::ios::binary) << cert;
  ASSERT_EQ(testing::Run({"zstd", "-q", "-19", "-f", d.File("plain"), "-o", d.File("theirs.zst")}).status, 0);
  const std::string frame = ReadText(d.File("theirs.zst"));
  std::vector<uint8_t> msg = {0, uint8_t(tls::own::kCertCompressionZstd), uint8_t(plain.size() >> 16),
                              uint8_t(plain.size() >> 8), uint8_t(plain.size()), uint8_t(frame.size() >> 16),
                              uint8_t(frame.size() >> 8), uint8_t(frame.size())};
  msg.insert(msg.end(), frame.begin(), frame.end());
  uint16_t alg = 0;
  auto back = tls::own::DecompressCertificate(msg, tls::own::kCertCompressionAlgorithms, alg);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, plain);
  EXPECT_EQ(alg, tls::own::kCertCompressionZstd);
}

// ---- resumption ----

// The own client resumes with a ticket of each peer server: the first
// connection is full and leaves a ticket in the cache, the second resumes.
TEST_F(OwnTlsPeer, OwnClientResumesWithPeerTickets) {
  struct Case {
    const char* name;
    std::function<Server()> start;
  };
  const Case cases[] = {
      {"openssl", [] { return OpensslServer("leaf-p256"); }},
      {"gnutls", [] { return GnutlsServer("leaf-rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.3"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s = c.start();
    auto cfg = ClientConfig();
    cfg->ClientSessionCache = std::make_shared<tls::ClientSessionCache>();
    auto first = Against(s, cfg);
    ASSERT_FALSE(first.err) << first.err.Message() << "\n" << s.proc->Errors();
    EXPECT_FALSE(first.state.DidResume);
    ASSERT_EQ(cfg->ClientSessionCache->Size(), 1u);
    auto second = Against(s, cfg);
    ASSERT_FALSE(second.err) << second.err.Message() << "\n" << s.proc->Errors();
    EXPECT_TRUE(second.state.DidResume);
    EXPECT_EQ(second.state.PeerCertificates.size(), 1u);
    EXPECT_FALSE(second.reply.empty());
  }
}

// Serves n connections in turn; the outcome of each.
asio::awaitable<std::vector<Outcome>> ServeMany(std::shared_ptr<net::TcpListener> lis, std::shared_ptr<tls::Config> cfg,
                                                int n);

TEST_F(OwnTlsPeer, OwnServerResumesPeerClients) {
  auto cfg = ServerConfig("leaf-p256");
  // openssl s_client: the session of the first run is the second's.
  {
    testing::TempDir d;
    const std::string sess = d.File("sess");
    for (int run = 0; run < 2; run++) {
      auto lis = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
      ASSERT_TRUE(lis.ok());
      const std::string port = std::to_string((*lis)->Addr().Port());
      testing::Process client({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "test.example",
                               "-CAfile", P().F("root.pem"), "-verify_return_error", "-tls1_3", "-ign_eof",
                               run == 0 ? "-sess_out" : "-sess_in", sess});
      auto out = RunCo(io_, ServeOnce(*lis, cfg, false));
      ASSERT_FALSE(out.err) << run << ": " << out.err.Message() << "\n" << client.Errors();
      EXPECT_EQ(out.state.DidResume, run == 1);
      client.Wait();
      EXPECT_NE(client.Output().find(run == 0 ? "New, TLSv1.3" : "Reused, TLSv1.3"), std::string::npos)
          << client.Output();
    }
  }
  // gnutls-cli --resume: a second connection of its own once it has the ticket.
  {
    auto lis = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    ASSERT_TRUE(lis.ok());
    const std::string port = std::to_string((*lis)->Addr().Port());
    testing::Process client({"gnutls-cli", "--x509cafile", P().F("root.pem"), "--port", port, "--sni-hostname",
                             "test.example", "--verify-hostname", "test.example", "--priority",
                             "NORMAL:-VERS-ALL:+VERS-TLS1.3", "--resume", "--waitresumption", "127.0.0.1"});
    auto outs = RunCo(io_, ServeMany(*lis, cfg, 2));
    ASSERT_EQ(outs.size(), 2u);
    ASSERT_FALSE(outs[0].err) << outs[0].err.Message() << "\n" << client.Errors();
    ASSERT_FALSE(outs[1].err) << outs[1].err.Message() << "\n" << client.Errors();
    EXPECT_FALSE(outs[0].state.DidResume);
    EXPECT_TRUE(outs[1].state.DidResume);
    client.Wait();
    EXPECT_NE(client.Output().find("This is a resumed session"), std::string::npos) << client.Output();
  }
}

asio::awaitable<std::vector<Outcome>> ServeMany(std::shared_ptr<net::TcpListener> lis, std::shared_ptr<tls::Config> cfg,
                                                int n) {
  std::vector<Outcome> outs;
  for (int i = 0; i < n; i++) outs.push_back(co_await ServeOnce(lis, cfg, false));
  co_return outs;
}

// ---- TLS 1.2 ----

namespace own = tls::own;

// A TLS 1.2 suite, the certificate it needs, and the names the peers give it.
struct Suite12Case {
  uint16_t suite;
  const char* leaf;
  const char* openssl;
  const char* gnutls;  // cipher, MAC and key exchange
};
const Suite12Case kSuites12[] = {
    {own::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, "leaf-p256", "ECDHE-ECDSA-AES128-GCM-SHA256",
     "+AES-128-GCM:+AEAD:+ECDHE-ECDSA"},
    {own::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, "leaf-p384", "ECDHE-ECDSA-AES256-GCM-SHA384",
     "+AES-256-GCM:+AEAD:+ECDHE-ECDSA"},
    {own::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, "leaf-ed25519", "ECDHE-ECDSA-CHACHA20-POLY1305",
     "+CHACHA20-POLY1305:+AEAD:+ECDHE-ECDSA"},
    {own::TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA, "leaf-p256", "ECDHE-ECDSA-AES128-SHA", "+AES-128-CBC:+SHA1:+ECDHE-ECDSA"},
    {own::TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA, "leaf-ed25519", "ECDHE-ECDSA-AES256-SHA", "+AES-256-CBC:+SHA1:+ECDHE-ECDSA"},
    {own::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, "leaf-rsa", "ECDHE-RSA-AES128-GCM-SHA256", "+AES-128-GCM:+AEAD:+ECDHE-RSA"},
    {own::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, "leaf-rsa", "ECDHE-RSA-AES256-GCM-SHA384", "+AES-256-GCM:+AEAD:+ECDHE-RSA"},
    {own::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, "leaf-rsa", "ECDHE-RSA-CHACHA20-POLY1305",
     "+CHACHA20-POLY1305:+AEAD:+ECDHE-RSA"},
    {own::TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, "leaf-rsa", "ECDHE-RSA-AES128-SHA", "+AES-128-CBC:+SHA1:+ECDHE-RSA"},
    {own::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA, "leaf-rsa", "ECDHE-RSA-AES256-SHA", "+AES-256-CBC:+SHA1:+ECDHE-RSA"},
};
std::string Gnutls12(const char* parts) {
  return std::string("NONE:+VERS-TLS1.2:+GROUP-ALL:+SIGN-ALL:+COMP-NULL:+CTYPE-X509:") + parts;
}

Server Openssl12Server(const std::string& leaf, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:PORT", "-cert", P().F(leaf + ".pem"),
                                   "-key", P().F(leaf + ".key"), "-rev", "-tls1_2"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Server(argv);
}

TEST_F(OwnTlsPeer, Tls12OwnClientEverySuite) {
  for (const auto& c : kSuites12) {
    SCOPED_TRACE(c.openssl);
    {
      Server s = Openssl12Server(c.leaf, {"-cipher", c.openssl});
      auto out = Against(s, ClientConfig());
      ASSERT_FALSE(out.err) << "openssl: " << out.err.Message() << "\n" << s.proc->Errors();
      EXPECT_EQ(out.state.Version, tls::VersionTLS12);
      EXPECT_EQ(out.state.CipherSuite, c.suite);
      EXPECT_EQ(out.reply, Reversed("hello peer") + "\n");
    }
    {
      Server s = GnutlsServer(c.leaf, Gnutls12(c.gnutls));
      auto out = Against(s, ClientConfig(), std::string(30000, 'g'));
      ASSERT_FALSE(out.err) << "gnutls: " << out.err.Message() << "\n" << s.proc->Errors();
      EXPECT_EQ(out.state.CipherSuite, c.suite);
      EXPECT_TRUE(out.reply == std::string(30000, 'g') + "\n") << out.reply.size();
    }
  }
}

TEST_F(OwnTlsPeer, Tls12OwnClientSignaturesGroupsAndClientCertificate) {
  struct Case {
    const char* name;
    const char* leaf;
    std::vector<std::string> extra;
    tls::CurveID group;
  };
  const Case cases[] = {
      {"rsa pkcs1", "leaf-rsa", {"-sigalgs", "RSA+SHA256"}, tls::X25519},
      {"rsa pss", "leaf-rsa", {"-sigalgs", "rsa_pss_rsae_sha384"}, tls::X25519},
      {"p-384 group", "leaf-p256", {"-groups", "P-384"}, tls::CurveP384},
      {"client certificate", "leaf-p256", {"-Verify", "1", "-CAfile", P().F("root.pem")}, tls::CurveP256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto extra = c.extra;
    extra.insert(extra.end(), {"-groups", c.group == tls::CurveP384 ? "P-384" : (c.group == tls::X25519 ? "X25519" : "P-256")});
    if (std::string_view(c.name) == "p-384 group") extra.erase(extra.begin(), extra.begin() + 2);
    Server s = Openssl12Server(c.leaf, extra);
    auto cfg = ClientConfig();
    auto pair = tls::X509KeyPair(ReadText(P().F("client.pem")), ReadText(P().F("client.key")));
    ASSERT_TRUE(pair.ok());
    cfg->Certificates = {*pair};
    auto out = Against(s, cfg);
    ASSERT_FALSE(out.err) << out.err.Message() << "\n" << s.proc->Errors();
    EXPECT_EQ(out.state.Version, tls::VersionTLS12);
    EXPECT_EQ(out.reply, Reversed("hello peer") + "\n");
  }
  // gnutls asks for the certificate too.
  Server s({"gnutls-serv", "--echo", "--port", "PORT", "--x509certfile", P().F("leaf-rsa.pem"), "--x509keyfile",
            P().F("leaf-rsa.key"), "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2", "--require-client-cert",
            "--x509cafile", P().F("root.pem")});
  auto cfg = ClientConfig();
  auto pair = tls::X509KeyPair(ReadText(P().F("client.pem")), ReadText(P().F("client.key")));
  cfg->Certificates = {*pair};
  auto out = Against(s, cfg);
  ASSERT_FALSE(out.err) << out.err.Message() << "\n" << s.proc->Errors();
  EXPECT_EQ(out.reply, "hello peer\n");
}

TEST_F(OwnTlsPeer, Tls12OwnClientResumesAndHalfCloses) {
  struct Case {
    const char* name;
    std::function<Server()> start;
  };
  const Case cases[] = {
      {"openssl", [] { return Openssl12Server("leaf-p256", {}); }},
      {"gnutls", [] { return GnutlsServer("leaf-rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.2"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s = c.start();
    auto cfg = ClientConfig();
    cfg->ClientSessionCache = std::make_shared<tls::ClientSessionCache>();
    auto first = Against(s, cfg);
    ASSERT_FALSE(first.err) << first.err.Message() << "\n" << s.proc->Errors();
    EXPECT_FALSE(first.state.DidResume);
    ASSERT_EQ(cfg->ClientSessionCache->Size(), 1u);
    auto second = Against(s, cfg);
    ASSERT_FALSE(second.err) << second.err.Message() << "\n" << s.proc->Errors();
    EXPECT_TRUE(second.state.DidResume);
    EXPECT_EQ(second.state.Version, tls::VersionTLS12);
  }
  // Our close_notify ends our side only: gnutls's echo still arrives.
  Server s = GnutlsServer("leaf-p256", "NORMAL:-VERS-ALL:+VERS-TLS1.2");
  auto half = [](uint16_t port, std::shared_ptr<tls::Config> cfg) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto raw = co_await net::DialTCP(ex, netip::AddrPort{netip::IPAddr::V4(127, 0, 0, 1), port});
    if (!raw.ok()) co_return "dial: " + raw.error().Message();
    auto c = co_await tls::own::DialContext(Context::Background(), *raw, cfg);
    if (!c.ok()) co_return "handshake: " + c.error().Message();
    if (auto awaited = co_await (*c)->Write(AsBytes("half-closed\n")); awaited.ec) co_return "write";
    (*c)->CloseWrite();
    std::string got;
    for (;;) {
      uint8_t b[256];
      auto r = co_await (*c)->Read(b);
      got.append(reinterpret_cast<char*>(b), r.n);
      if (r.ec) {
        if (!IsEOFCode(r.ec)) got += " read: " + r.ec.message();
        break;
      }
    }
    (*c)->Close();
    co_return got;
  };
  EXPECT_EQ(RunCo(io_, half(s.port, ClientConfig())), "half-closed\n");
}

TEST_F(OwnTlsPeer, Tls12OwnServerEverySuite) {
  for (const auto& c : kSuites12) {
    SCOPED_TRACE(c.openssl);
    auto cfg = ServerConfig(c.leaf);
    {
      auto lis = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
      ASSERT_TRUE(lis.ok());
      testing::Process client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string((*lis)->Addr().Port()),
                               "-servername", "test.example", "-CAfile", P().F("root.pem"), "-verify_return_error",
                               "-tls1_2", "-cipher", c.openssl, "-quiet"},
                              "line from s_client\n");
      auto out = RunCo(io_, ServeOnce(*lis, cfg, true));
      ASSERT_FALSE(out.err) << "openssl: " << out.err.Message() << "\n" << client.Errors();
      EXPECT_EQ(out.state.Version, tls::VersionTLS12);
      EXPECT_EQ(out.state.CipherSuite, c.suite);
      EXPECT_EQ(out.reply, "line from s_client\n");
      client.Wait();
      EXPECT_NE(client.Output().find("echo: line from s_client"), std::string::npos) << client.Errors();
    }
    {
      auto lis = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
      ASSERT_TRUE(lis.ok());
      testing::Process client({"gnutls-cli", "--x509cafile", P().F("root.pem"), "--port",
                               std::to_string((*lis)->Addr().Port()), "--sni-hostname", "test.example",
                               "--verify-hostname", "test.example", "--priority", Gnutls12(c.gnutls), "127.0.0.1"});
      auto out = RunCo(io_, ServeOnce(*lis, cfg, false));
      ASSERT_FALSE(out.err) << "gnutls: " << out.err.Message() << "\n" << client.Errors();
      EXPECT_EQ(out.state.CipherSuite, c.suite);
      client.Wait();
      EXPECT_NE(client.Output().find("greeting from the own server"), std::string::npos) << client.Errors();
    }
  }
}

TEST_F(OwnTlsPeer, Tls12OwnServerClientCertificateAndResumption) {
  auto cfg = ServerConfig("leaf-rsa");
  cfg->ClientAuth = tls::ClientAuthType::RequireAndVerifyClientCert;
  cfg->ClientCAs = P().Roots();
  // openssl s_client with a certificate; its session resumed in a second run.
  testing::TempDir d;
  const std::string sess = d.File("sess");
  for (int run = 0; run < 2; run++) {
    auto lis = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    ASSERT_TRUE(lis.ok());
    testing::Process client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string((*lis)->Addr().Port()),
                             "-servername", "test.example", "-CAfile", P().F("root.pem"), "-verify_return_error",
                             "-tls1_2", "-ign_eof", "-cert", P().F("client.pem"), "-key", P().F("client.key"),
                             run == 0 ? "-sess_out" : "-sess_in", sess});
    auto out = RunCo(io_, ServeOnce(*lis, cfg, false));
    ASSERT_FALSE(out.err) << run << ": " << out.err.Message() << "\n" << client.Errors();
    EXPECT_EQ(out.state.DidResume, run == 1);
    // s_client sends the root after its certificate; the resumption keeps both.
    EXPECT_EQ(out.state.PeerCertificates.size(), 2u);
    client.Wait();
    EXPECT_NE(client.Output().find(run == 0 ? "New, TLSv1.2" : "Reused, TLSv1.2"), std::string::npos)
        << client.Output();
  }
  // gnutls-cli --resume, with its certificate.
  auto lis = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis.ok());
  testing::Process client({"gnutls-cli", "--x509cafile", P().F("root.pem"), "--port",
                           std::to_string((*lis)->Addr().Port()), "--sni-hostname", "test.example", "--verify-hostname",
                           "test.example", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2", "--x509certfile",
                           P().F("client.pem"), "--x509keyfile", P().F("client.key"), "--resume", "127.0.0.1"});
  auto outs = RunCo(io_, ServeMany(*lis, cfg, 2));
  ASSERT_EQ(outs.size(), 2u);
  ASSERT_FALSE(outs[0].err) << outs[0].err.Message() << "\n" << client.Errors();
  ASSERT_FALSE(outs[1].err) << outs[1].err.Message() << "\n" << client.Errors();
  EXPECT_TRUE(outs[1].state.DidResume);
  EXPECT_EQ(outs[0].state.PeerCertificates.size(), 1u);
  EXPECT_EQ(outs[1].state.PeerCertificates.size(), 1u);
  client.Wait();
  EXPECT_NE(client.Output().find("This is a resumed session"), std::string::npos) << client.Output();
}

// Peers that leave out extended master secret get the RFC 5246 master
// secret, both ways.
TEST_F(OwnTlsPeer, Tls12WithoutExtendedMasterSecret) {
  const std::string priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2:%NO_SESSION_HASH";
  {
    Server s = GnutlsServer("leaf-p256", priority);
    auto out = Against(s, ClientConfig());
    ASSERT_FALSE(out.err) << out.err.Message() << "\n" << s.proc->Errors();
    EXPECT_EQ(out.state.Version, tls::VersionTLS12);
    EXPECT_EQ(out.reply, "hello peer\n");
  }
  auto lis = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis.ok());
  testing::Process client({"gnutls-cli", "--x509cafile", P().F("root.pem"), "--port",
                           std::to_string((*lis)->Addr().Port()), "--sni-hostname", "test.example", "--verify-hostname",
                           "test.example", "--priority", priority, "127.0.0.1"});
  auto out = RunCo(io_, ServeOnce(*lis, ServerConfig("leaf-rsa"), false));
  ASSERT_FALSE(out.err) << out.err.Message() << "\n" << client.Errors();
  client.Wait();
  EXPECT_NE(client.Output().find("greeting from the own server"), std::string::npos) << client.Errors();
  EXPECT_EQ(client.Output().find("extended master secret"), std::string::npos) << client.Output();
}

// A client that falls back to TLS 1.2 from a version our server speaks
// (TLS_FALLBACK_SCSV) is refused with inappropriate_fallback.
TEST_F(OwnTlsPeer, Tls12OwnServerRefusesAFallback) {
  auto lis = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis.ok());
  testing::Process client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string((*lis)->Addr().Port()),
                           "-servername", "test.example", "-tls1_2", "-fallback_scsv"});
  auto out = RunCo(io_, ServeOnce(*lis, ServerConfig("leaf-p256"), false));
  EXPECT_EQ(out.err.Message(), "tls: client using inappropriate protocol fallback");
  client.Wait();
  EXPECT_NE(client.Errors().find("inappropriate fallback"), std::string::npos) << client.Errors();
}

// `openssl s_server` takes "r" on its standard input as a renegotiation,
// which on TLS 1.2 it starts with a HelloRequest: our client lets it pass
// and reads on.
TEST_F(OwnTlsPeer, Tls12OwnClientIgnoresHelloRequest) {
  testing::TempDir d;
  const std::string go = d.File("go"), out = d.File("out");
  const uint16_t port = testing::FreePort();
  auto wait_for = [](const std::string& cond) {
    return "for i in $(seq 600); do " + cond + " && break; sleep 0.05; done; ";
  };
  const std::string script = "{ " + wait_for("[ -e " + go + " ]") + "printf 'r\\n'; sleep 0.5; printf 'after\\n'; " +
                             wait_for("grep -q ping-after-request " + out) +
                             "} | stdbuf -oL openssl s_server -naccept 1 -accept 127.0.0.1:" + std::to_string(port) +
                             " -cert " + P().F("leaf-p256.pem") + " -key " + P().F("leaf-p256.key") + " -tls1_2 > " +
                             out + " 2>&1";
  testing::Process server({"sh", "-c", script});
  for (int i = 0; i < 400 && ReadText(out).find("ACCEPT") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_NE(ReadText(out).find("ACCEPT"), std::string::npos) << ReadText(out);
  auto talk = [](uint16_t port, std::shared_ptr<tls::Config> cfg, std::string go) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto raw = co_await net::DialTCP(ex, netip::AddrPort{netip::IPAddr::V4(127, 0, 0, 1), port});
    if (!raw.ok()) co_return "dial: " + raw.error().Message();
    auto c = co_await tls::own::DialContext(Context::Background(), *raw, cfg);
    if (!c.ok()) co_return "handshake: " + c.error().Message();
    std::ofstream{go};
    std::string got;
    while (got.find('\n') == std::string::npos) {
      uint8_t b[256];
      auto r = co_await (*c)->Read(b);
      if (r.ec) co_return "read: " + r.ec.message();
      got.append(reinterpret_cast<char*>(b), r.n);
    }
    if (auto awaited = co_await (*c)->Write(AsBytes("ping-after-request\n")); awaited.ec) co_return "write";
    co_return got;
  };
  EXPECT_EQ(RunCo(io_, talk(port, ClientConfig(), go)), "after\n") << ReadText(out);
  for (int i = 0; i < 400 && ReadText(out).find("ping-after-request") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_NE(ReadText(out).find("ping-after-request"), std::string::npos) << ReadText(out);
  // The request went out (s_server reports its renegotiation started).
  EXPECT_NE(ReadText(out).find("SSL_do_handshake -> 1"), std::string::npos) << ReadText(out);
  server.Wait(std::chrono::seconds(30));
}

// Renegotiation is refused with a no_renegotiation warning: gnutls-cli asks
// for it once its first handshake is done.
TEST_F(OwnTlsPeer, Tls12OwnServerRefusesRenegotiation) {
  auto lis = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis.ok());
  testing::Process client({"gnutls-cli", "--x509cafile", P().F("root.pem"), "--port",
                           std::to_string((*lis)->Addr().Port()), "--sni-hostname", "test.example", "--verify-hostname",
                           "test.example", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2", "--rehandshake",
                           "127.0.0.1"});
  // The server speaks only once it has the client's line, so that nothing
  // of ours crosses the client's second hello.
  auto serve = [](std::shared_ptr<net::TcpListener> lis, std::shared_ptr<tls::Config> cfg) -> asio::awaitable<Outcome> {
    Outcome out;
    auto raw = co_await lis->Accept();
    if (!raw.ok()) co_return Outcome{raw.error(), {}, {}};
    auto c = co_await tls::own::AcceptContext(Context::Background(), *raw, cfg);
    if (!c.ok()) co_return Outcome{c.error(), {}, {}};
    out.state = (*c)->State();
    while (!out.err && out.reply.find('\n') == std::string::npos) {
      uint8_t b[4096];
      auto r = co_await (*c)->Read(b);
      out.reply.append(reinterpret_cast<char*>(b), r.n);
      if (r.ec) out.err = Error(r.ec);
    }
    if (!out.err) {
      auto w = co_await (*c)->Write(AsBytes("echo: " + out.reply));
      if (w.ec) out.err = Error(w.ec);
    }
    (*c)->CloseWrite();
    for (uint8_t b[4096];;)
      if (auto awaited = co_await (*c)->Read(b); awaited.ec) break;
    (*c)->Close();
    co_return out;
  };
  auto out = RunCo(io_, serve(*lis, ServerConfig("leaf-p256")));
  client.Wait();
  // gnutls-cli takes each refusal as a warning, asks again, and at last gives
  // up with an alert of its own: the server never runs a second handshake,
  // nor fails the connection itself.
  EXPECT_NE(client.Output().find("Handshake was completed"), std::string::npos) << client.Output();
  EXPECT_NE(client.Errors().find("A TLS warning alert has been received"), std::string::npos) << client.Errors();
  EXPECT_EQ(out.err.Code().category(), tls::own::ReceivedAlertCategory()) << out.err.Message();
}

// The first flight of an ECH client, opened by a fixture of our own on
// python3-cryptography with the server's key: the inner hello names the
// real server.
TEST_F(OwnTlsPeer, EchPayloadOpensWithTheServerKey) {
  auto gen = ech::GenECHConfig("public.example");
  ASSERT_TRUE(gen.ok());
  tls::Config server;
  ASSERT_FALSE(ech::LoadECHKey(gen->KeysPEM, server));
  auto keys = server.GetEncryptedClientHelloKeys(tls::ClientHelloInfo{});
  ASSERT_TRUE(keys.ok() && keys->size() == 1);
  auto list = base64::Decode(gen->ConfigList);
  ASSERT_TRUE(list.ok());

  auto cfg = ClientConfig();
  cfg->ServerName = "inner.example";
  cfg->EncryptedClientHelloConfigList.assign(list->begin(), list->end());
  tls::own::ClientHandshake hs(*cfg);
  auto flight = hs.Start();
  ASSERT_TRUE(flight.ok()) << flight.error().Message();

  testing::TempDir d;
  auto write = [&d](const std::string& name, const std::vector<uint8_t>& b) {
    std::ofstream(d.File(name), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return d.File(name);
  };
  auto r = testing::Run({"/usr/bin/python3", std::string(VELTRANE_SOURCE_DIR) + "/tests/vectors/crypto/ech_open.py",
                         write("flight", *flight), write("sk", (*keys)[0].PrivateKey), write("config", (*keys)[0].Config)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "inner.example\n") << r.err;
}

// Pages the own server answers on l until it is closed, each with the state
// of its handshake: the server's side of a browser test.
struct Served {
  tls::ConnectionState state;
  uint16_t certCompression = 0;
};
asio::awaitable<std::vector<Served>> ServePages(std::shared_ptr<net::TcpListener> l, std::shared_ptr<tls::Config> cfg,
                                                std::string page) {
  std::vector<Served> served;
  // A browser may open spare connections; every one that asks gets the page.
  for (;;) {
    auto raw = co_await l->Accept();
    if (!raw.ok()) co_return served;
    auto c = co_await tls::own::AcceptContext(Context::Background(), *raw, cfg);
    if (!c.ok()) continue;
    std::string head;
    uint8_t b[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto r = co_await (*c)->Read(b);
      head.append(reinterpret_cast<char*>(b), r.n);
      if (r.ec) break;
    }
    if (head.find("\r\n\r\n") == std::string::npos) continue;
    co_await (*c)->Write(AsBytes("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(page.size()) + "\r\n\r\n" + page));
    (*c)->Close();
    served.push_back({(*c)->State(), (*c)->CertCompression()});
  }
}

// Headless chromium loads a page from the own server, which takes the
// hybrid post-quantum group chromium offers: the ServerHello on the wire
// (decoded by tshark) names X25519MLKEM768.
TEST_F(OwnTlsPeer, OwnServerTakesHybridGroupFromChromium) {
  if (!testing::HaveProgram("chromium") || !testing::HaveProgram("tshark")) GTEST_SKIP() << "chromium or tshark missing";
  auto lis = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis.ok());
  const uint16_t port = (*lis)->Addr().Port();
  testing::TempDir d;
  const std::string pcap = d.File("hello.pcap");
  testing::Process capture({"tshark", "-i", "lo", "-f", "tcp port " + std::to_string(port), "-w", pcap});
  bool capturing = false;
  for (int i = 0; i < 200 && capture.Running() && !capturing; ++i) {
    capturing = capture.Errors().find("Capturing on") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!capturing) GTEST_SKIP() << "tshark cannot capture on lo here: " << capture.Errors();
  // The filter is in place a moment after the banner.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  testing::Process browser({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--user-data-dir=" + d.File("profile"), "--ignore-certificate-errors",
                            "--dump-dom", "https://127.0.0.1:" + std::to_string(port) + "/"});
  // Stops accepting once chromium is gone, however the page went.
  std::thread watcher([&] {
    browser.Wait(std::chrono::seconds(60));
    asio::post(io_, [l = *lis] { l->Close(); });
  });
  auto cfg = ServerConfig("leaf-p256");
  cfg->NextProtos = {"http/1.1"};
  auto served = RunCo(io_, ServePages(*lis, cfg, "<html><body><p>served by the own engine</p></body></html>"));
  watcher.join();
  ASSERT_FALSE(served.empty()) << browser.Errors();
  EXPECT_NE(browser.Output().find("served by the own engine"), std::string::npos) << browser.Errors();
  // chromium offers brotli and reads the certificate we compressed with it.
  EXPECT_EQ(served.front().certCompression, tls::own::kCertCompressionBrotli);

  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  capture.Kill(SIGINT);
  capture.Wait(std::chrono::seconds(10));
  auto r = testing::Run({"tshark", "-r", pcap, "-Y", "tls.handshake.type==2", "-T", "fields", "-e",
                         "tls.handshake.extensions_key_share_group"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One line per ServerHello, the group in decimal: 4588 is 0x11EC.
  ASSERT_FALSE(r.out.empty()) << "no ServerHello captured";
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "4588") << r.out;
}

// firefox-esr, resolving over DNS-over-HTTPS (a fixture serving our ECH
// configuration in the name's HTTPS record) and trusting the test root,
// loads a page from the own server with ECH: the server reads the inner
// name, while only the public name travels in the clear.
TEST_F(OwnTlsPeer, FirefoxLoadsAPageWithEch) {
  for (const char* p : {"firefox-esr", "certutil", "tshark"}) {
    if (!testing::HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  auto gen = ech::GenECHConfig("public.test");
  ASSERT_TRUE(gen.ok()) << gen.error().Message();
  auto cfg = ServerConfig("leaf-ech");
  cfg->NextProtos = {"http/1.1"};
  ASSERT_FALSE(ech::LoadECHKey(gen->KeysPEM, *cfg));

  testing::TempDir d;
  const uint16_t dohPort = testing::FreePort();
  testing::Process doh({"/usr/bin/python3", std::string(VELTRANE_SOURCE_DIR) + "/tests/tls/doh_server.py",
                        std::to_string(dohPort), P().F("leaf-ech.pem"), P().F("leaf-ech.key"), "inner.test",
                        gen->ConfigList});
  ASSERT_TRUE(testing::WaitForPort(dohPort)) << doh.Errors();

  const std::string profile = d.File("profile");
  ASSERT_EQ(testing::Run({"mkdir", "-p", profile}).status, 0);
  auto nss = testing::Run({"certutil", "-N", "-d", "sql:" + profile, "--empty-password"});
  ASSERT_EQ(nss.status, 0) << nss.err;
  nss = testing::Run({"certutil", "-A", "-d", "sql:" + profile, "-n", "own-peer-root", "-t", "C,,", "-i",
                      P().F("root.pem")});
  ASSERT_EQ(nss.status, 0) << nss.err;
  const std::string trr = "https://127.0.0.1:" + std::to_string(dohPort) + "/dns-query";
  std::ofstream(profile + "/user.js") << "user_pref(\"network.trr.mode\", 3);\n"
                                      << "user_pref(\"network.trr.uri\", \"" << trr << "\");\n"
                                      << "user_pref(\"network.trr.custom_uri\", \"" << trr << "\");\n"
                                      << "user_pref(\"network.trr.confirmationNS\", \"skip\");\n"
                                      << "user_pref(\"network.trr.allow-rfc1918\", true);\n"
                                      << "user_pref(\"network.dns.echconfig.enabled\", true);\n"
                                      << "user_pref(\"network.dns.use_https_rr_as_altsvc\", true);\n"
                                      << "user_pref(\"network.dns.disableIPv6\", true);\n"
                                      << "user_pref(\"network.http.http3.enable\", false);\n"
                                      << "user_pref(\"network.proxy.type\", 0);\n"
                                      << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                      << "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                                      << "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n";

  auto lis = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis.ok());
  const uint16_t port = (*lis)->Addr().Port();
  const std::string pcap = d.File("ech.pcap");
  testing::Process capture({"tshark", "-i", "lo", "-f", "tcp port " + std::to_string(port), "-w", pcap});
  bool capturing = false;
  for (int i = 0; i < 200 && capture.Running() && !capturing; ++i) {
    capturing = capture.Errors().find("Capturing on") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!capturing) GTEST_SKIP() << "tshark cannot capture on lo here: " << capture.Errors();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  testing::Process browser({"firefox-esr", "--headless", "--no-remote", "--profile", profile, "--screenshot",
                            d.File("page.png"), "https://inner.test:" + std::to_string(port) + "/"});
  std::thread watcher([&] {
    browser.Wait(std::chrono::seconds(90));
    asio::post(io_, [l = *lis] { l->Close(); });
  });
  auto served = RunCo(io_, ServePages(*lis, cfg, "<html><body>inner page</body></html>"));
  watcher.join();
  ASSERT_FALSE(served.empty()) << browser.Output() << browser.Errors() << doh.Errors();
  EXPECT_TRUE(served.front().state.ECHAccepted) << doh.Errors();
  EXPECT_EQ(served.front().state.ServerName, "inner.test");
  // firefox offers zlib, brotli and zstd; we compress with the first of ours.
  EXPECT_EQ(served.front().certCompression, tls::own::kCertCompressionBrotli);
  // Off port 443 the record is asked under the port-prefixed name.
  EXPECT_NE(doh.Errors().find("._https.inner.test. HTTPS"), std::string::npos) << doh.Errors();

  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  capture.Kill(SIGINT);
  capture.Wait(std::chrono::seconds(10));
  auto r = testing::Run({"tshark", "-r", pcap, "-Y", "tls.handshake.type==1", "-T", "fields", "-e",
                         "tls.handshake.extensions_server_name", "-e", "tls.handshake.extension.type"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string first = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(first.substr(0, first.find('\t')), "public.test") << r.out;
  EXPECT_NE(first.find("65037"), std::string::npos) << "no encrypted_client_hello extension: " << r.out;
  EXPECT_EQ(r.out.find("inner.test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace veltrane
