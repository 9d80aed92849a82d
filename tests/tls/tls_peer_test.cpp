// The certificate store and the TLS connection against OpenSSL's own
// programs: our client against `openssl s_server`, our server against
// `openssl s_client`, with a PKI the test makes with `openssl req/x509`.
#include "core/component/ca/ca.h"
#include "core/component/ca/clock.h"
#include "core/component/tls/conn.h"
#include "core/constant/path.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::RunCo;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

void Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto r = testing::Run(args);
  if (r.status != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + r.err);
}

// The PKI, made once in the home directory of the engine:
//   root -> intermediate -> leaf (test.example, 127.0.0.1, valid 30 days, RSA)
//   root -> client (clientAuth)      other (an unrelated root)
//   second.pem/second.key: another leaf under the intermediate
struct Pki {
  testing::TempDir home;
  std::string F(const std::string& n) const { return home.File(n); }

  void Key(const std::string& name, bool rsa = false) {
    if (rsa) {
      Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", F(name)});
    } else {
      Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", F(name)});
    }
  }
  void Root(const std::string& name, const std::string& cn) {
    Key(name + ".key");
    Openssl({"req", "-x509", "-new", "-key", F(name + ".key"), "-out", F(name + ".pem"), "-days", "365", "-subj",
             "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
  }
  void Issue(const std::string& name, const std::string& cn, const std::string& ca, const std::string& ext,
             const std::string& days, bool rsa = false) {
    Key(name + ".key", rsa);
    Openssl({"req", "-new", "-key", F(name + ".key"), "-out", F(name + ".csr"), "-subj", "/CN=" + cn});
    WriteText(F(name + ".ext"), ext);
    static int serial = 10;
    Openssl({"x509", "-req", "-in", F(name + ".csr"), "-CA", F(ca + ".pem"), "-CAkey", F(ca + ".key"), "-set_serial",
             std::to_string(++serial), "-days", days, "-extfile", F(name + ".ext"), "-out", F(name + ".pem")});
  }

  Pki() {
    Root("root", "Peer Test Root");
    Root("other", "Unrelated Root");
    Issue("inter", "Peer Test Intermediate", "root",
          "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n", "365");
    const std::string server_ext =
        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:test.example,IP:127.0.0.1\n";
    Issue("leaf", "test.example", "inter", server_ext, "30", true);
    Issue("second", "test.example", "inter", server_ext, "30");
    Issue("client", "peer client", "root", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n", "30");
    WriteText(F("chain.pem"), ReadText(F("leaf.pem")) + ReadText(F("inter.pem")));
    WriteText(F("second-chain.pem"), ReadText(F("second.pem")) + ReadText(F("inter.pem")));
  }
  std::string Text(const std::string& n) const { return ReadText(F(n)); }
  tls::X509Certificate Cert(const std::string& n) const { return tls::ParseCertificatesPEM(Text(n)).at(0); }
  std::string Fingerprint(const std::string& n) const { return ca::CalculateFingerprint(Cert(n).Raw()); }
};

Pki* g_pki = nullptr;
const Pki& P() { return *g_pki; }

class PkiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_pki = new Pki();
    // Relative certificate paths resolve here and pass the safe-path rule.
    constant::SetHomeDir(g_pki->home.Path());
  }
  void TearDown() override {
    delete g_pki;
    g_pki = nullptr;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

// `openssl s_server -rev`: answers every line reversed.
struct SServer {
  uint16_t port = testing::FreePort();
  std::unique_ptr<testing::Process> proc;
  explicit SServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"openssl",     "s_server",         "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert",       P().F("leaf.pem"),  "-key",    P().F("leaf.key"),
                                     "-cert_chain", P().F("inter.pem"), "-rev"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<testing::Process>(argv);
    if (!testing::WaitForPort(port)) throw std::runtime_error("s_server did not start: " + proc->Errors());
  }
};

struct Outcome {
  Error err;  // the handshake's
  std::string negotiated;
  std::string reply;
  std::error_code read_err;
};

asio::awaitable<Outcome> Talk(uint16_t port, std::shared_ptr<tls::Config> cfg, std::string line) {
  Outcome out;
  auto ex = co_await asio::this_coro::executor;
  // Named, not a temporary inside the co_await (g++ 12 destroys those twice).
  const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto raw = co_await net::DialTCP(ex, to);
  if (!raw.ok()) {
    out.err = raw.error();
    co_return out;
  }
  auto c = co_await tls::DialContext(Context::Background(), *raw, cfg);
  if (!c.ok()) {
    out.err = c.error();
    co_return out;
  }
  out.negotiated = (*c)->State().NegotiatedProtocol;
  auto w = co_await (*c)->Write(Bytes(line + "\n"));
  out.read_err = w.ec;
  while (!out.read_err && out.reply.size() < line.size() + 1) {
    uint8_t b[8192];
    auto r = co_await (*c)->Read(b);
    out.reply.append(reinterpret_cast<char*>(b), r.n);
    out.read_err = r.ec;
  }
  (*c)->Close();
  co_return out;
}

std::string Reversed(std::string s) { return std::string(s.rbegin(), s.rend()); }

std::shared_ptr<tls::Config> ClientConfig(ca::Option opt, std::string server_name = "test.example") {
  auto cfg = ca::GetTLSConfig(std::move(opt));
  if (!cfg.ok()) throw std::runtime_error(cfg.error().Message());
  (*cfg)->ServerName = std::move(server_name);
  return *cfg;
}

class TlsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ca::ResetCertificate();
    ca::SetOffset(std::chrono::nanoseconds(0));
  }
  void TearDown() override {
    ca::SetOffset(std::chrono::nanoseconds(0));
    ca::ResetCertificate();
  }
  Outcome Against(const SServer& s, std::shared_ptr<tls::Config> cfg, std::string line = "hello peer") {
    return RunCo(io_, Talk(s.port, std::move(cfg), std::move(line)));
  }
  asio::io_context io_;
};

std::string UpperWithColons(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (i && i % 2 == 0) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
  }
  return out;
}

ca::Option Pin(std::string fp, std::string name = "") {
  ca::Option o;
  o.Fingerprint = std::move(fp);
  o.NameCertVerify = std::move(name);
  return o;
}

TEST_F(TlsPeer, VerificationAgainstTheStore) {
  SServer s;
  // Without the test root the chain has no anchor.
  auto unknown = Against(s, ClientConfig({}));
  EXPECT_TRUE(unknown.err.Is(tls::ErrUnknownAuthority)) << unknown.err.Message();
  EXPECT_EQ(unknown.err.Message(), "x509: certificate signed by unknown authority");

  ASSERT_FALSE(ca::AddCertificate(P().Text("root.pem")));
  auto ok = Against(s, ClientConfig({}));
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.reply, Reversed("hello peer") + "\n");

  auto by_ip = Against(s, ClientConfig({}, "127.0.0.1"));
  EXPECT_FALSE(by_ip.err) << by_ip.err.Message();

  auto wrong = Against(s, ClientConfig({}, "wrong.example"));
  EXPECT_EQ(wrong.err.Message(), "x509: certificate is not valid for wrong.example");

  // The leaf is valid for 30 days; the engine clock runs 60 days ahead.
  ca::SetOffset(std::chrono::hours(24 * 60));
  auto expired = Against(s, ClientConfig({}));
  EXPECT_TRUE(expired.err.Is(tls::ErrCertificateExpired)) << expired.err.Message();
  ca::SetOffset(std::chrono::nanoseconds(0));

  ca::ResetCertificate();
  auto after_reset = Against(s, ClientConfig({}));
  EXPECT_TRUE(after_reset.err.Is(tls::ErrUnknownAuthority)) << after_reset.err.Message();
}

TEST_F(TlsPeer, FingerprintPins) {
  SServer s;
  // No root in the store: the pin alone decides.
  struct Case {
    const char* name;
    ca::Option opt;
    std::string sni;
    int64_t offset_days;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"leaf, any name, any time", Pin(P().Fingerprint("leaf.pem")), "wrong.example", 60, ""},
      {"intermediate", Pin(P().Fingerprint("inter.pem")), "test.example", 0, ""},
      {"intermediate, upper case with colons", Pin(UpperWithColons(P().Fingerprint("inter.pem"))), "test.example", 0,
       ""},
      {"intermediate, wrong name", Pin(P().Fingerprint("inter.pem")), "wrong.example", 0,
       "x509: certificate is not valid for wrong.example"},
      {"intermediate, name from NameCertVerify", Pin(P().Fingerprint("inter.pem"), "test.example"), "sni.example", 0,
       ""},
      {"intermediate, clock past the leaf", Pin(P().Fingerprint("inter.pem")), "test.example", 60, "expired"},
      {"unrelated certificate", Pin(P().Fingerprint("other.pem")), "test.example", 0,
       "certificate fingerprints do not match"},
      {"root, which the server does not send", Pin(P().Fingerprint("root.pem")), "test.example", 0,
       "certificate fingerprints do not match"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ca::SetOffset(std::chrono::hours(24 * tc.offset_days));
    auto got = Against(s, ClientConfig(tc.opt, tc.sni));
    ca::SetOffset(std::chrono::nanoseconds(0));
    if (tc.want.empty()) {
      ASSERT_FALSE(got.err) << got.err.Message();
      EXPECT_EQ(got.reply, Reversed("hello peer") + "\n");
    } else if (tc.want == "expired") {
      EXPECT_TRUE(got.err.Is(tls::ErrCertificateExpired)) << got.err.Message();
    } else {
      EXPECT_EQ(got.err.Message(), tc.want);
    }
  }
}

TEST_F(TlsPeer, ClientCertificateRequiredByTheServer) {
  SServer s({"-Verify", "1", "-CAfile", P().F("root.pem"), "-verify_return_error"});
  ASSERT_FALSE(ca::AddCertificate(P().Text("root.pem")));
  // Without one, the server refuses: TLS 1.3 tells it after our handshake.
  auto without = Against(s, ClientConfig({}));
  EXPECT_TRUE(without.err || without.read_err);
  EXPECT_TRUE(without.reply.empty());

  ca::Option opt;
  opt.Certificate = "client.pem";  // relative to the home directory
  opt.PrivateKey = "client.key";
  auto with = Against(s, ClientConfig(opt));
  ASSERT_FALSE(with.err) << with.err.Message();
  EXPECT_EQ(with.reply, Reversed("hello peer") + "\n");

  opt.Certificate = P().Text("client.pem");
  opt.PrivateKey = P().Text("client.key");
  auto inline_pem = Against(s, ClientConfig(opt));
  ASSERT_FALSE(inline_pem.err) << inline_pem.err.Message();
  EXPECT_EQ(inline_pem.reply, Reversed("hello peer") + "\n");
}

TEST_F(TlsPeer, Alpn) {
  SServer s({"-alpn", "h2,http/1.1"});
  ASSERT_FALSE(ca::AddCertificate(P().Text("root.pem")));
  struct Case {
    std::vector<std::string> offer;
    std::string want;
  };
  for (const auto& tc : {Case{{"h2"}, "h2"}, Case{{"x-unknown", "http/1.1"}, "http/1.1"}, Case{{}, ""}}) {
    auto cfg = ClientConfig({});
    cfg->NextProtos = tc.offer;
    auto got = Against(s, cfg);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.negotiated, tc.want);
  }
}

// Our server, driven by `openssl s_client`.
struct OurServer {
  runtime::Workers workers{1};
  std::shared_ptr<net::TcpListener> lis;
  std::shared_ptr<const tls::Config> cfg;
  std::mutex mu;
  std::vector<std::string> errors;

  explicit OurServer(std::shared_ptr<const tls::Config> c) : cfg(std::move(c)) {
    auto l = net::TcpListener::Listen(workers.At(0), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!l.ok()) throw std::runtime_error(l.error().Message());
    lis = *l;
    workers.Start();
    runtime::Spawn(workers.At(0), Serve(this), "tls test server");
  }
  ~OurServer() {
    lis->Close();
    workers.Stop();
    workers.Join();
  }
  uint16_t Port() const { return lis->Addr().Port(); }

  static asio::awaitable<void> Handle(OurServer* self, net::ConnPtr raw) {
    auto c = co_await tls::AcceptContext(Context::Background(), raw, self->cfg);
    if (!c.ok()) {
      std::lock_guard lk(self->mu);
      self->errors.push_back(c.error().Message());
      co_return;
    }
    std::string line;
    uint8_t b[1024];
    while (line.find('\n') == std::string::npos) {
      auto r = co_await (*c)->Read(b);
      line.append(reinterpret_cast<char*>(b), r.n);
      if (r.ec) break;
    }
    std::string reply = "got " + line.substr(0, line.find('\n')) + " over " + (*c)->State().NegotiatedProtocol + "\n";
    co_await (*c)->Write(Bytes(reply));
    (*c)->CloseWrite();
    for (;;) {
      auto r = co_await (*c)->Read(b);
      if (r.ec) break;
    }
    (*c)->Close();
  }
  static asio::awaitable<void> Serve(OurServer* self) {
    for (;;) {
      auto c = co_await self->lis->Accept();
      if (!c.ok()) co_return;
      runtime::Spawn(self->workers.At(0), Handle(self, *c), "tls test conn");
    }
  }
};

testing::RunResult SClient(uint16_t port, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"openssl",     "s_client",     "-connect", "127.0.0.1:" + std::to_string(port),
                                   "-servername", "test.example", "-ign_eof"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return testing::Run(argv, 20s, "hello\n");
}

// The first certificate s_client printed.
tls::X509Certificate ServerCertOf(const std::string& out) {
  auto certs = tls::ParseCertificatesPEM(out);
  return certs.empty() ? tls::X509Certificate() : certs.front();
}

TEST_F(TlsPeer, OurServerVerifiedByOpensslClient) {
  auto loader = ca::NewTLSKeyPairLoader("chain.pem", "leaf.key");
  ASSERT_TRUE(loader.ok()) << loader.error().Message();
  auto cfg = std::make_shared<tls::Config>();
  cfg->GetCertificate = [l = *loader](const tls::ClientHelloInfo&) { return l(); };
  cfg->NextProtos = {"h2", "http/1.1"};
  OurServer server(cfg);

  auto r = SClient(server.Port(), {"-CAfile", P().F("root.pem"), "-verify_return_error", "-verify_hostname",
                                   "test.example", "-alpn", "h2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ALPN protocol: h2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("got hello over h2"), std::string::npos) << r.out;
  EXPECT_EQ(ServerCertOf(r.out), P().Cert("leaf.pem"));

  // A client that does not trust our root refuses us.
  auto refused = SClient(server.Port(), {"-CAfile", P().F("other.pem"), "-verify_return_error"});
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.out.find("got hello"), std::string::npos);
}

TEST_F(TlsPeer, OurServerRequiresAClientCertificate) {
  auto loader = ca::NewTLSKeyPairLoader(P().Text("chain.pem"), P().Text("leaf.key"));
  ASSERT_TRUE(loader.ok()) << loader.error().Message();
  auto cfg = std::make_shared<tls::Config>();
  cfg->GetCertificate = [l = *loader](const tls::ClientHelloInfo&) { return l(); };
  cfg->ClientAuth = tls::ClientAuthType::RequireAndVerifyClientCert;
  auto cas = ca::LoadCertificates("root.pem");
  ASSERT_TRUE(cas.ok()) << cas.error().Message();
  cfg->ClientCAs = *cas;
  OurServer server(cfg);

  auto with =
      SClient(server.Port(), {"-CAfile", P().F("root.pem"), "-cert", P().F("client.pem"), "-key", P().F("client.key")});
  EXPECT_NE(with.out.find("got hello over "), std::string::npos) << with.out << with.err;
  auto without = SClient(server.Port(), {"-CAfile", P().F("root.pem")});
  EXPECT_EQ(without.out.find("got hello"), std::string::npos) << without.out;
  auto wrong =
      SClient(server.Port(), {"-CAfile", P().F("root.pem"), "-cert", P().F("second.pem"), "-key", P().F("second.key")});
  EXPECT_EQ(wrong.out.find("got hello"), std::string::npos) << wrong.out;
  std::lock_guard lk(server.mu);
  ASSERT_GE(server.errors.size(), 2u);
}

TEST_F(TlsPeer, KeyFileRewritesArePickedUpAndMismatchesIgnored) {
  // The served pair lives in files of its own, rewritten below.
  WriteText(P().F("live.pem"), P().Text("chain.pem"));
  WriteText(P().F("live.key"), P().Text("leaf.key"));
  auto loader = ca::NewTLSKeyPairLoader("live.pem", "live.key");
  ASSERT_TRUE(loader.ok()) << loader.error().Message();
  auto cfg = std::make_shared<tls::Config>();
  cfg->GetCertificate = [l = *loader](const tls::ClientHelloInfo&) { return l(); };
  OurServer server(cfg);
  auto served = [&] {
    auto r = SClient(server.Port(), {"-CAfile", P().F("root.pem"), "-verify_return_error"});
    EXPECT_NE(r.out.find("got hello"), std::string::npos) << r.out << r.err;
    return ServerCertOf(r.out);
  };
  EXPECT_EQ(served(), P().Cert("leaf.pem"));

  // A key that does not match the certificate: the old pair stays in use.
  WriteText(P().F("live.key"), P().Text("second.key"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ((*(*loader)())->Leaf(), P().Cert("leaf.pem"));
  EXPECT_EQ(served(), P().Cert("leaf.pem"));

  // The matching certificate completes the new pair.
  auto written = std::chrono::steady_clock::now();
  WriteText(P().F("live.pem"), P().Text("second-chain.pem"));
  auto until = written + 10s;
  while ((*(*loader)())->Leaf() != P().Cert("second.pem") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  auto took = std::chrono::steady_clock::now() - written;
  ASSERT_EQ((*(*loader)())->Leaf(), P().Cert("second.pem"));
  EXPECT_GE(took, 100ms);  // never before the quiet period has passed
  EXPECT_EQ(served(), P().Cert("second.pem"));
}

// Our client cancels a read while half of a record from s_server has
// arrived; the next reads return the whole reply. The test relays the bytes
// itself to cut the record.
TEST_F(TlsPeer, CancelledReadMidRecordLosesNothing) {
  SServer s;
  ASSERT_FALSE(ca::AddCertificate(P().Text("root.pem")));
  auto pair = testing::MakeTcpPair(io_);
  auto co = [](asio::io_context& io, uint16_t port, testing::TcpPair pair) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
    auto up = co_await net::DialTCP(ex, to);
    EXPECT_TRUE(up.ok());
    net::ConnPtr upstream = *up, near = pair.server;
    auto client = tls::Conn::Client(pair.client, ClientConfig({}));

    auto pump = [](net::ConnPtr from, net::ConnPtr to) -> asio::awaitable<void> {
      uint8_t b[4096];
      for (;;) {
        auto r = co_await from->Read(b);
        if (r.ec) co_return;
        co_await to->Write(std::span<const uint8_t>(b, r.n));
      }
    };
    // Server to client, record by record; the first large record is cut in
    // two with a cancelled read of ours in between.
    auto records = [](asio::io_context& io, net::ConnPtr from, net::ConnPtr to,
                      tls::ConnPtr client) -> asio::awaitable<void> {
      bool cut = false;
      for (;;) {
        std::vector<uint8_t> rec(5);
        if (auto awaited = co_await net::ReadFull(*from, rec)) co_return;
        size_t len = (size_t(rec[3]) << 8) | rec[4];
        rec.resize(5 + len);
        if (auto awaited = co_await net::ReadFull(*from, std::span<uint8_t>(rec.data() + 5, len))) co_return;
        // Only application data: the handshake's records pass whole.
        if (cut || len < 1000 || !client->HandshakeComplete()) {
          co_await to->Write(rec);
          continue;
        }
        cut = true;
        size_t half = rec.size() / 2;
        co_await to->Write(std::span<const uint8_t>(rec.data(), half));
        asio::steady_timer wait(io, 100ms);
        co_await wait.async_wait(asio::use_awaitable);
        EXPECT_EQ(client->RawInput().size(), half);
        co_await to->Write(std::span<const uint8_t>(rec.data() + half, rec.size() - half));
      }
    };
    auto read_all = [](asio::io_context& io, tls::ConnPtr c, std::string line) -> asio::awaitable<bool> {
      EXPECT_FALSE(co_await c->Handshake());
      auto w = co_await c->Write(Bytes(line + "\n"));
      EXPECT_FALSE(w.ec);
      std::string got;
      int cancelled = 0;
      while (got.size() < line.size() + 1) {
        uint8_t b[65536];
        asio::steady_timer t(io, 50ms);
        auto r = co_await (c->Read(b) || t.async_wait(asio::use_awaitable));
        if (r.index() == 1) {
          ++cancelled;
          continue;
        }
        auto io_r = std::get<0>(r);
        EXPECT_FALSE(io_r.ec) << io_r.ec.message();
        if (io_r.ec) break;
        got.append(reinterpret_cast<char*>(b), io_r.n);
      }
      EXPECT_GT(cancelled, 0);
      EXPECT_EQ(got, Reversed(line) + "\n");
      c->Close();
      co_return true;
    };
    std::string line(5000, 'x');
    for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
    co_await (read_all(io, client, line) || pump(near, upstream) || records(io, upstream, near, client));
  };
  RunCo(io_, co(io_, s.port, pair));
}

}  // namespace
}  // namespace veltrane
