// The own TLS 1.3 client against the OpenSSL server connection over
// loopback TCP: every suite and group, a retry request, ALPN, client
// certificates, verification failures, bulk data and half-close.
#include "core/component/tls/own_conn.h"

#include "core/component/tls/certcompress.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testcerts.h"
#include "core/component/tls/tls12.h"
#include "core/component/tls/tls13.h"
#include "core/common/base64/base64.h"
#include "core/component/ech/ech.h"
#include "core/testing/async.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <list>
#include <random>
#include <string>

namespace veltrane::tls::own {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::MakeTcpPair;
using testing::RunCo;

std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

struct Pki {
  testcerts::Issued root = testcerts::MakeCA("Own Root");
  testcerts::Issued leaf = testcerts::MakeLeaf("own.example", {"own.example"}, &root);
  testcerts::Issued client = testcerts::MakeLeaf("client", {}, &root, true);
  std::shared_ptr<CertPool> RootPool() const {
    auto p = std::make_shared<CertPool>();
    p->AddCert(root.Cert);
    return p;
  }
  std::shared_ptr<Config> ClientConfig() const {
    auto c = std::make_shared<Config>();
    c->ServerName = "own.example";
    c->RootCAs = RootPool();
    return c;
  }
  std::shared_ptr<Config> ServerConfig() const {
    auto c = std::make_shared<Config>();
    c->Certificates = {Certificate{{leaf.Cert}, leaf.Key}};
    return c;
  }
};

const Pki& P() {
  static const Pki pki;
  return pki;
}

struct Ends {
  std::shared_ptr<Conn> client;
  tls::ConnPtr server;
  Error client_err, server_err;
};

asio::awaitable<Error> ClientSide(std::shared_ptr<Conn> c) {
  auto err = co_await c->HandshakeContext(Context::Background());
  if (err) c->Close();
  co_return err;
}
asio::awaitable<Error> ServerSide(tls::ConnPtr s) {
  auto err = co_await s->Handshake();
  if (err) s->Close();
  co_return err;
}
asio::awaitable<Ends> Both(std::shared_ptr<Conn> c, tls::ConnPtr s) {
  auto [ce, se] = co_await (ClientSide(c) && ServerSide(s));
  co_return Ends{c, s, ce, se};
}

Ends Connect(asio::io_context& io, std::shared_ptr<const Config> ccfg, std::shared_ptr<const Config> scfg,
             HelloOptions opts = {}) {
  auto pair = MakeTcpPair(io);
  return RunCo(io, Both(Conn::Client(pair.client, std::move(ccfg), std::move(opts)),
                        tls::Conn::Server(pair.server, std::move(scfg))));
}

asio::awaitable<std::string> ReadExactly(net::ConnPtr c, size_t n) {
  std::string out(n, '\0');
  auto ec = co_await net::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  if (ec) throw std::system_error(ec);
  co_return out;
}

asio::awaitable<bool> WriteAll(net::ConnPtr c, std::string d) {
  auto r = co_await c->Write(AsBytes(d));
  co_return !r.ec && r.n == d.size();
}

// Both directions at once, larger than a record.
template <typename E>
void Exchange(asio::io_context& io, const E& e, size_t n) {
  const std::string data = Pattern(n);
  auto run = [](net::ConnPtr a, net::ConnPtr b, std::string d) -> asio::awaitable<std::pair<std::string, std::string>> {
    auto [ra, rb, wa, wb] = co_await (ReadExactly(b, d.size()) && ReadExactly(a, d.size()) && WriteAll(a, d) && WriteAll(b, d));
    EXPECT_TRUE(wa && wb);
    co_return std::make_pair(ra, rb);
  };
  auto [at_server, at_client] = RunCo(io, run(e.client, e.server, data));
  EXPECT_EQ(at_server, data);
  EXPECT_EQ(at_client, data);
}

TEST(OwnTls13Client, EverySuiteAndGroupAgainstOpenSSL) {
  struct Case {
    uint16_t suite;
    CurveID group;
  };
  const Case cases[] = {
      {TLS_AES_128_GCM_SHA256, X25519},        {TLS_AES_256_GCM_SHA384, X25519},
      {TLS_CHACHA20_POLY1305_SHA256, X25519},  {TLS_AES_128_GCM_SHA256, CurveP256},
      {TLS_AES_256_GCM_SHA384, CurveP256},     {TLS_CHACHA20_POLY1305_SHA256, CurveP256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "suite " << c.suite << " group " << c.group);
    asio::io_context io;
    auto ccfg = P().ClientConfig();
    ccfg->CurvePreferences = {c.group};
    HelloOptions opts;
    opts.CipherSuites = {c.suite};
    auto e = Connect(io, ccfg, P().ServerConfig(), opts);
    ASSERT_FALSE(e.client_err) << e.client_err.Message();
    ASSERT_FALSE(e.server_err) << e.server_err.Message();
    EXPECT_EQ(e.client->State().CipherSuite, c.suite);
    EXPECT_EQ(e.server->State().CipherSuite, c.suite);
    EXPECT_EQ(e.client->State().Version, VersionTLS13);
    ASSERT_EQ(e.client->State().VerifiedChains.size(), 1u);
    Exchange(io, e, 70000);
  }
}

TEST(OwnTls13Client, RetryRequestAlpnAndState) {
  asio::io_context io;
  auto ccfg = P().ClientConfig();
  ccfg->CurvePreferences = {X25519, CurveP256};  // share for X25519 only
  ccfg->NextProtos = {"http/1.1", "h2"};
  auto scfg = P().ServerConfig();
  scfg->CurvePreferences = {CurveP256};
  scfg->NextProtos = {"h2"};
  auto e = Connect(io, ccfg, scfg);
  ASSERT_FALSE(e.client_err) << e.client_err.Message();
  ASSERT_FALSE(e.server_err) << e.server_err.Message();
  auto st = e.client->State();
  EXPECT_EQ(st.NegotiatedProtocol, "h2");
  EXPECT_EQ(st.ServerName, "own.example");
  EXPECT_EQ(e.server->State().ServerName, "own.example");
  ASSERT_EQ(st.PeerCertificates.size(), 1u);
  EXPECT_EQ(st.PeerCertificates[0], P().leaf.Cert);
  Exchange(io, e, 1000);
}

TEST(OwnTls13Client, ClientCertificate) {
  asio::io_context io;
  auto ccfg = P().ClientConfig();
  ccfg->Certificates = {Certificate{{P().client.Cert}, P().client.Key}};
  auto scfg = P().ServerConfig();
  scfg->ClientAuth = ClientAuthType::RequireAndVerifyClientCert;
  scfg->ClientCAs = P().RootPool();
  auto e = Connect(io, ccfg, scfg);
  ASSERT_FALSE(e.client_err) << e.client_err.Message();
  ASSERT_FALSE(e.server_err) << e.server_err.Message();
  // The server's verdict on the certificate arrives with the first read.
  Exchange(io, e, 10);
  ASSERT_EQ(e.server->State().PeerCertificates.size(), 1u);
  EXPECT_EQ(e.server->State().PeerCertificates[0], P().client.Cert);

  // Without one the server refuses.
  asio::io_context io2;
  auto refused = Connect(io2, P().ClientConfig(), scfg);
  EXPECT_TRUE(refused.server_err);
}

TEST(OwnTls13Client, VerificationFailures) {
  testcerts::Issued other = testcerts::MakeCA("Other Root");
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    Error kind;
  };
  const Case cases[] = {
      {"wrong name", [](Config& c) { c.ServerName = "other.example"; }, ErrHostnameMismatch},
      {"unknown root",
       [&other](Config& c) {
         c.RootCAs = std::make_shared<CertPool>();
         c.RootCAs->AddCert(other.Cert);
       },
       ErrUnknownAuthority},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto ccfg = P().ClientConfig();
    c.edit(*ccfg);
    auto e = Connect(io, ccfg, P().ServerConfig());
    ASSERT_TRUE(e.client_err) << c.name;
    EXPECT_TRUE(e.client_err.Is(c.kind)) << c.name << ": " << e.client_err.Message();
  }
  // The hooks run, and their error is the handshake's.
  asio::io_context io;
  auto ccfg = P().ClientConfig();
  const Error pin = Error::New("pin mismatch");
  ccfg->VerifyPeerCertificate = [pin](const auto&, const auto&) { return pin; };
  auto e = Connect(io, ccfg, P().ServerConfig());
  EXPECT_TRUE(e.client_err.Is(pin));
  // No name and no skip is refused before a byte is sent.
  auto nameless = P().ClientConfig();
  nameless->ServerName.clear();
  asio::io_context io3;
  auto n = Connect(io3, nameless, P().ServerConfig());
  EXPECT_EQ(n.client_err.Message(), "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
}

TEST(OwnTls13Client, HalfCloseBothWays) {
  asio::io_context io;
  auto e = Connect(io, P().ClientConfig(), P().ServerConfig());
  ASSERT_FALSE(e.client_err) << e.client_err.Message();
  auto run = [](std::shared_ptr<Conn> c, tls::ConnPtr s) -> asio::awaitable<std::string> {
    auto w = co_await c->Write(AsBytes("request"));
    EXPECT_FALSE(w.ec);
    EXPECT_FALSE(c->CloseWrite());
    // The server reads the request and then the end.
    std::string got = co_await ReadExactly(s, 7);
    uint8_t b[16];
    auto end = co_await s->Read(b);
    EXPECT_TRUE(IsEOFCode(end.ec)) << end.ec.message();
    // The server still answers, then closes its side.
    auto sw = co_await s->Write(AsBytes("reply"));
    EXPECT_FALSE(sw.ec);
    EXPECT_FALSE(s->CloseWrite());
    std::string reply = co_await ReadExactly(c, 5);
    auto cend = co_await c->Read(b);
    EXPECT_TRUE(IsEOFCode(cend.ec)) << cend.ec.message();
    co_return got + "/" + reply;
  };
  EXPECT_EQ(RunCo(io, run(e.client, e.server)), "request/reply");
}

// ---- the own server ----

struct ServerEnds {
  net::ConnPtr client;
  std::shared_ptr<Conn> server;
  Error client_err, server_err;
};

asio::awaitable<Error> TLSSide(std::shared_ptr<TLSConn> c) {
  auto err = co_await c->HandshakeContext(Context::Background());
  if (err) c->Close();
  co_return err;
}
asio::awaitable<ServerEnds> BothTLS(std::shared_ptr<TLSConn> c, std::shared_ptr<Conn> s) {
  auto [ce, se] = co_await (TLSSide(c) && TLSSide(s));
  co_return ServerEnds{c, s, ce, se};
}

// The OpenSSL client, or ours, against the own server.
ServerEnds ConnectOwnServer(asio::io_context& io, std::shared_ptr<const Config> ccfg, std::shared_ptr<const Config> scfg,
                            bool own_client, HelloOptions opts = {}) {
  auto pair = MakeTcpPair(io);
  std::shared_ptr<TLSConn> c;
  if (own_client) {
    c = Conn::Client(pair.client, std::move(ccfg), std::move(opts));
  } else {
    c = tls::Conn::Client(pair.client, std::move(ccfg));
  }
  return RunCo(io, BothTLS(c, Conn::Server(pair.server, std::move(scfg))));
}

// Edits of the client and server configurations that several tables use:
// a retry request for P-256, and a client certificate the server verifies.
void AskRetryRequest(Config& c, Config& s) {
  c.CurvePreferences = {X25519, CurveP256};
  s.CurvePreferences = {CurveP256};
}
void RequireClientCertificate(Config& c, Config& s) {
  c.Certificates = {Certificate{{P().client.Cert}, P().client.Key}};
  s.ClientAuth = ClientAuthType::RequireAndVerifyClientCert;
  s.ClientCAs = P().RootPool();
}

TEST(OwnTls13Server, OpenSSLClientAlpnRetryAndClientCertificate) {
  struct Case {
    const char* name;
    std::function<void(Config& c, Config& s)> edit;
  };
  const Case cases[] = {
      {"plain", [](Config&, Config&) {}},
      {"alpn",
       [](Config& c, Config& s) {
         c.NextProtos = {"http/1.1", "h2"};
         s.NextProtos = {"h2", "http/1.1"};
       }},
      {"retry request", AskRetryRequest},
      {"client certificate", RequireClientCertificate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto ccfg = P().ClientConfig();
    auto scfg = P().ServerConfig();
    c.edit(*ccfg, *scfg);
    auto e = ConnectOwnServer(io, ccfg, scfg, false);
    ASSERT_FALSE(e.client_err) << e.client_err.Message();
    ASSERT_FALSE(e.server_err) << e.server_err.Message();
    auto st = e.server->State();
    EXPECT_EQ(st.ServerName, "own.example");
    EXPECT_EQ(st.CipherSuite, TLS_AES_128_GCM_SHA256);
    if (!scfg->NextProtos.empty()) {
      EXPECT_EQ(st.NegotiatedProtocol, "h2");
    }
    if (scfg->ClientAuth != ClientAuthType::NoClientCert) {
      ASSERT_EQ(st.PeerCertificates.size(), 1u);
      EXPECT_EQ(st.VerifiedChains.size(), 1u);
    }
    Exchange(io, e, 50000);
  }
}

TEST(OwnTls13Server, RefusesWhatItCannotAccept) {
  struct Case {
    const char* name;
    std::function<void(Config& c, Config& s)> edit;
    std::string server_err;
    // The client is done before the server judges its certificate; it
    // learns of the refusal when it reads.
    bool client_done_first = false;
  };
  const Case cases[] = {
      {"no client certificate", [](Config&, Config& s) { s.ClientAuth = ClientAuthType::RequireAnyClientCert; },
       "tls: client didn't provide a certificate", true},
      {"untrusted client certificate",
       [](Config& c, Config& s) {
         c.Certificates = {Certificate{{P().client.Cert}, P().client.Key}};
         s.ClientAuth = ClientAuthType::RequireAndVerifyClientCert;
         s.ClientCAs = std::make_shared<CertPool>();
       },
       "tls: failed to verify client certificate: x509: certificate signed by unknown authority", true},
      {"no common protocol",
       [](Config& c, Config& s) {
         c.NextProtos = {"h2"};
         s.NextProtos = {"http/1.1"};
       },
       "tls: client requested unsupported application protocols"},
      {"no certificate", [](Config&, Config& s) { s.Certificates.clear(); }, "tls: no certificates configured"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto ccfg = P().ClientConfig();
    auto scfg = P().ServerConfig();
    c.edit(*ccfg, *scfg);
    auto e = ConnectOwnServer(io, ccfg, scfg, true);
    ASSERT_TRUE(e.server_err) << c.name;
    EXPECT_EQ(e.server_err.Message().rfind(c.server_err, 0), 0u) << c.name << ": " << e.server_err.Message();
    if (!c.client_done_first) {
      EXPECT_TRUE(e.client_err) << c.name;
      continue;
    }
    ASSERT_FALSE(e.client_err) << c.name;
    auto read = [](net::ConnPtr conn) -> asio::awaitable<std::error_code> {
      uint8_t b[16];
      auto r = co_await conn->Read(b);
      co_return r.ec;
    };
    EXPECT_TRUE(RunCo(io, read(e.client))) << c.name;
  }
}

TEST(OwnTls13Server, OwnClientEverySuiteAndGroup) {
  struct Case {
    uint16_t suite;
    CurveID group;
    std::vector<CurveID> server_groups;
  };
  const Case cases[] = {
      {TLS_AES_128_GCM_SHA256, X25519MLKEM768, {}},
      {TLS_AES_256_GCM_SHA384, X25519MLKEM768, {}},
      {TLS_CHACHA20_POLY1305_SHA256, X25519MLKEM768, {}},
      {TLS_CHACHA20_POLY1305_SHA256, X25519, {}},
      {TLS_AES_256_GCM_SHA384, CurveP256, {}},
      // A retry request to the post-quantum group.
      {TLS_AES_128_GCM_SHA256, X25519, {X25519MLKEM768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "suite " << c.suite << " group " << c.group);
    asio::io_context io;
    auto ccfg = P().ClientConfig();
    ccfg->CurvePreferences = {c.group};
    if (!c.server_groups.empty()) ccfg->CurvePreferences.push_back(c.server_groups.front());
    auto scfg = P().ServerConfig();
    scfg->CurvePreferences = c.server_groups;
    HelloOptions opts;
    opts.CipherSuites = {c.suite};
    auto e = ConnectOwnServer(io, ccfg, scfg, true, opts);
    ASSERT_FALSE(e.client_err) << e.client_err.Message();
    ASSERT_FALSE(e.server_err) << e.server_err.Message();
    EXPECT_EQ(e.server->State().CipherSuite, c.suite);
    Exchange(io, e, 40000);
  }
}

// ---- Encrypted Client Hello, own client and own server ----

struct EchSetup {
  testcerts::Issued leaf = testcerts::MakeLeaf("own.example", {"own.example", "public.example"}, &P().root);
  ech::GeneratedECH keys = *ech::GenECHConfig("public.example");
  ech::GeneratedECH other = *ech::GenECHConfig("public.example");
  std::shared_ptr<Config> Client(const ech::GeneratedECH& g) const {
    auto c = P().ClientConfig();
    auto list = base64::Decode(g.ConfigList);
    c->EncryptedClientHelloConfigList.assign(list->begin(), list->end());
    return c;
  }
  std::shared_ptr<Config> Server(const ech::GeneratedECH* g) const {
    auto c = std::make_shared<Config>();
    c->Certificates = {Certificate{{leaf.Cert}, leaf.Key}};
    if (g) {
      EXPECT_FALSE(ech::LoadECHKey(g->KeysPEM, *c));
    }
    return c;
  }
};

// Keying material as OpenSSL exports it, with our engine on either side:
// every suite as the client (OpenSSL's server takes the one offered), the
// own server's first choice against OpenSSL's client.
TEST(OwnTlsExporter, MatchesOpenSSLInEachRole) {
  const std::vector<uint8_t> ctx = {1, 2, 3};
  struct Case {
    bool own_client;
    uint16_t suite;  // 0: the server's choice
  } cases[] = {
      {true, TLS_AES_128_GCM_SHA256},
      {true, TLS_AES_256_GCM_SHA384},
      {true, TLS_CHACHA20_POLY1305_SHA256},
      {false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "suite " << c.suite << (c.own_client ? " own client" : " own server"));
    asio::io_context io;
    std::function<Result<std::vector<uint8_t>>(std::string_view, std::span<const uint8_t>, size_t)> ours, theirs;
    if (c.own_client) {
      HelloOptions opts;
      opts.CipherSuites = {c.suite};
      auto e = Connect(io, P().ClientConfig(), P().ServerConfig(), opts);
      ASSERT_FALSE(e.client_err) << e.client_err.Message();
      ASSERT_FALSE(e.server_err) << e.server_err.Message();
      ASSERT_EQ(e.client->State().CipherSuite, c.suite);
      auto own = e.client;
      auto openssl = std::static_pointer_cast<tls::Conn>(e.server);
      ours = [own](auto l, auto x, size_t n) { return own->ExportKeyingMaterial(l, x, n); };
      theirs = [openssl](auto l, auto x, size_t n) { return openssl->ExportKeyingMaterial(l, x, n); };
    } else {
      auto e = ConnectOwnServer(io, P().ClientConfig(), P().ServerConfig(), false);
      ASSERT_FALSE(e.client_err) << e.client_err.Message();
      ASSERT_FALSE(e.server_err) << e.server_err.Message();
      ASSERT_EQ(e.server->State().Version, VersionTLS13);
      auto own = e.server;
      auto openssl = std::static_pointer_cast<tls::Conn>(e.client);
      ours = [own](auto l, auto x, size_t n) { return own->ExportKeyingMaterial(l, x, n); };
      theirs = [openssl](auto l, auto x, size_t n) { return openssl->ExportKeyingMaterial(l, x, n); };
    }
    auto a = ours("EXPORTER-test", ctx, 40), b = theirs("EXPORTER-test", ctx, 40);
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->size(), 40u);
    auto a0 = ours("EXPORTER-test", {}, 32), b0 = theirs("EXPORTER-test", {}, 32);
    ASSERT_TRUE(a0 && b0);
    EXPECT_EQ(*a0, *b0);
    auto other = ours("EXPORTER-other", ctx, 40);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *a);
  }
}

TEST(OwnTlsExporter, RefusesBeforeTheHandshakeAndOversizedRequests) {
  asio::io_context io;
  auto pair = MakeTcpPair(io);
  auto early = Conn::Client(pair.client, P().ClientConfig());
  auto r = early->ExportKeyingMaterial("EXPORTER-test", {}, 32);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("not available"), std::string::npos) << r.error().Message();

  auto e = Connect(io, P().ClientConfig(), P().ServerConfig());
  ASSERT_FALSE(e.client_err) << e.client_err.Message();
  EXPECT_FALSE(e.client->ExportKeyingMaterial(std::string(250, 'x'), {}, 32));
  EXPECT_TRUE(e.client->ExportKeyingMaterial(std::string(249, 'x'), {}, 32));
  EXPECT_FALSE(e.client->ExportKeyingMaterial("EXPORTER-test", {}, 255 * 32 + 1));
}

TEST(OwnTlsECH, InnerNameReachesTheServerOnly) {
  EchSetup s;
  asio::io_context io;
  auto e = ConnectOwnServer(io, s.Client(s.keys), s.Server(&s.keys), true);
  ASSERT_FALSE(e.client_err) << e.client_err.Message();
  ASSERT_FALSE(e.server_err) << e.server_err.Message();
  EXPECT_TRUE(std::static_pointer_cast<TLSConn>(e.client)->State().ECHAccepted);
  EXPECT_TRUE(e.server->State().ECHAccepted);
  EXPECT_EQ(e.server->State().ServerName, "own.example");
  Exchange(io, e, 20000);

  // On the wire the hello names the public name; the inner name is sealed.
  auto cfg = s.Client(s.keys);
  ClientHandshake hs(*cfg);
  auto flight = hs.Start();
  ASSERT_TRUE(flight.ok());
  std::string wire(flight->begin(), flight->end());
  EXPECT_NE(wire.find("public.example"), std::string::npos);
  EXPECT_EQ(wire.find("own.example"), std::string::npos);
  EXPECT_NE(wire.find(std::string("\xfe\x0d", 2)), std::string::npos);
}

TEST(OwnTlsECH, RefusalIsReportedAfterThePublicNameIsVerified) {
  EchSetup s;
  struct Case {
    const char* name;
    const ech::GeneratedECH* server_keys;
  };
  const Case cases[] = {{"server without keys", nullptr}, {"server with another key", &s.other}};
  for (const auto& c : cases) {
    asio::io_context io;
    auto e = ConnectOwnServer(io, s.Client(s.keys), s.Server(c.server_keys), true);
    ASSERT_TRUE(e.client_err) << c.name;
    EXPECT_TRUE(e.client_err.Is(ErrECHRejected)) << c.name << ": " << e.client_err.Message();
  }
  // A server that lists a key for retries hands its configuration over.
  {
    asio::io_context io;
    auto scfg = s.Server(nullptr);
    auto other_keys = s.Server(&s.other)->GetEncryptedClientHelloKeys(ClientHelloInfo{});
    ASSERT_TRUE(other_keys.ok());
    scfg->EncryptedClientHelloKeys = *other_keys;
    scfg->EncryptedClientHelloKeys[0].SendAsRetry = true;
    auto e = ConnectOwnServer(io, s.Client(s.keys), scfg, true);
    ASSERT_TRUE(e.client_err.Is(ErrECHRejected)) << e.client_err.Message();
    auto own = std::dynamic_pointer_cast<Conn>(e.client);
    ASSERT_TRUE(own);
    auto list = base64::Decode(s.other.ConfigList);
    EXPECT_EQ(own->ECHRetryConfigs(), std::vector<uint8_t>(list->begin(), list->end()));
    // With them the client gets through.
    asio::io_context io2;
    auto again = ConnectOwnServer(io2, s.Client(s.other), scfg, true);
    ASSERT_FALSE(again.client_err) << again.client_err.Message();
    EXPECT_TRUE(again.server->State().ECHAccepted);
  }
  // A public name the certificate does not cover fails as a name mismatch.
  auto other_name = ech::GenECHConfig("elsewhere.example");
  asio::io_context io;
  auto e = ConnectOwnServer(io, s.Client(*other_name), s.Server(nullptr), true);
  ASSERT_TRUE(e.client_err);
  EXPECT_TRUE(e.client_err.Is(ErrHostnameMismatch)) << e.client_err.Message();
}

}  // namespace
}  // namespace veltrane::tls::own

// ---- resumption, own client and own server ----

namespace veltrane::tls::own {
namespace {

struct Resumption {
  std::shared_ptr<ClientSessionCache> cache = std::make_shared<ClientSessionCache>();
  std::shared_ptr<Config> Client() const {
    auto c = P().ClientConfig();
    c->ClientSessionCache = cache;
    return c;
  }
  // A connection whose data has flowed, so that its ticket has arrived.
  // Each run's context outlives its connections, which the test holds.
  std::list<asio::io_context> ios;
  ServerEnds Run(std::shared_ptr<const Config> ccfg, std::shared_ptr<const Config> scfg, HelloOptions opts = {}) {
    asio::io_context& io = ios.emplace_back();
    auto e = ConnectOwnServer(io, std::move(ccfg), std::move(scfg), true, std::move(opts));
    if (!e.client_err && !e.server_err) Exchange(io, e, 100);
    return e;
  }
};

TEST(OwnTlsResumption, TicketResumesWithTheFirstSessionsState) {
  struct Case {
    const char* name;
    std::function<void(Config& c, Config& s)> edit;
  };
  const Case cases[] = {
      {"plain", [](Config&, Config&) {}},
      {"alpn and sha384",
       [](Config& c, Config& s) {
         c.NextProtos = {"h2"};
         s.NextProtos = {"h2"};
       }},
      // The second hello (after the retry request) carries a new binder.
      {"retry request", AskRetryRequest},
      {"client certificate", RequireClientCertificate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resumption r;
    auto ccfg = r.Client();
    auto scfg = P().ServerConfig();
    c.edit(*ccfg, *scfg);
    HelloOptions opts;
    if (std::string_view(c.name) == "alpn and sha384") opts.CipherSuites = {TLS_AES_256_GCM_SHA384};
    auto first = r.Run(ccfg, scfg, opts);
    ASSERT_FALSE(first.client_err) << first.client_err.Message() << " / " << first.server_err.Message();
    ASSERT_FALSE(first.server_err) << first.server_err.Message();
    EXPECT_FALSE(first.server->State().DidResume);
    ASSERT_EQ(r.cache->Size(), 1u);

    auto second = r.Run(ccfg, scfg, opts);
    ASSERT_FALSE(second.client_err) << second.client_err.Message();
    ASSERT_FALSE(second.server_err) << second.server_err.Message();
    auto cst = std::static_pointer_cast<TLSConn>(second.client)->State();
    EXPECT_TRUE(cst.DidResume);
    EXPECT_TRUE(second.server->State().DidResume);
    ASSERT_EQ(cst.PeerCertificates.size(), 1u);
    EXPECT_EQ(cst.PeerCertificates[0], P().leaf.Cert);
    EXPECT_EQ(cst.VerifiedChains.size(), 1u);
    EXPECT_EQ(cst.NegotiatedProtocol, ccfg->NextProtos.empty() ? "" : "h2");
    if (scfg->ClientAuth != ClientAuthType::NoClientCert) {
      ASSERT_EQ(second.server->State().PeerCertificates.size(), 1u);
      EXPECT_EQ(second.server->State().PeerCertificates[0], P().client.Cert);
    }
    // The resumed connection gave a ticket of its own.
    auto third = r.Run(ccfg, scfg, opts);
    ASSERT_FALSE(third.client_err) << third.client_err.Message();
    EXPECT_TRUE(third.server->State().DidResume);
  }
}

TEST(OwnTlsResumption, FullHandshakeWhereATicketMustNotBeTaken) {
  testcerts::Issued other_leaf = testcerts::MakeLeaf("own.example", {"own.example"}, &P().root);
  struct Case {
    const char* name;
    std::function<void(Config& c, Config& s)> second;
    bool cached_after_first;
  };
  const Case cases[] = {
      // Another certificate for the name: the ticket is not its to honour.
      {"other certificate",
       [&other_leaf](Config&, Config& s) { s.Certificates = {Certificate{{other_leaf.Cert}, other_leaf.Key}}; }, true},
      {"other ticket key", [](Config&, Config& s) { s.SessionTicketKeys = {std::array<uint8_t, 32>{7}}; }, true},
      {"tickets disabled at the client", [](Config& c, Config&) { c.SessionTicketsDisabled = true; }, true},
      {"expired", [](Config& c, Config&) {
         c.Time = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 8); };
       }, true},
      {"server without tickets", [](Config&, Config&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resumption r;
    auto ccfg = r.Client();
    auto scfg = P().ServerConfig();
    if (!c.cached_after_first) scfg->SessionTicketsDisabled = true;
    auto first = r.Run(ccfg, scfg);
    ASSERT_FALSE(first.client_err) << first.client_err.Message() << " / " << first.server_err.Message();
    EXPECT_EQ(r.cache->Size(), c.cached_after_first ? 1u : 0u);
    auto ccfg2 = std::make_shared<Config>(*ccfg);
    auto scfg2 = std::make_shared<Config>(*scfg);
    c.second(*ccfg2, *scfg2);
    auto second = r.Run(ccfg2, scfg2);
    ASSERT_FALSE(second.client_err) << second.client_err.Message();
    ASSERT_FALSE(second.server_err) << second.server_err.Message();
    EXPECT_FALSE(second.server->State().DidResume);
    EXPECT_FALSE(std::static_pointer_cast<TLSConn>(second.client)->State().DidResume);
  }
}

TEST(OwnTlsResumption, WrongBinderEndsTheHandshake) {
  Resumption r;
  auto ccfg = r.Client();
  auto scfg = P().ServerConfig();
  ASSERT_FALSE(r.Run(ccfg, scfg).client_err);
  auto s = r.cache->Get("own.example");
  ASSERT_TRUE(s);
  auto forged = std::make_shared<ClientSessionState>(*s);
  forged->Secret[0] ^= 1;
  r.cache->Put("own.example", forged);
  auto e = r.Run(ccfg, scfg);
  EXPECT_EQ(e.server_err.Message(), "tls: invalid PSK binder");
  EXPECT_TRUE(e.client_err);
}

TEST(OwnTlsResumption, CacheKeepsTheMostRecent) {
  ClientSessionCache cache(2);
  auto s = std::make_shared<ClientSessionState>();
  cache.Put("a", s);
  cache.Put("b", s);
  EXPECT_TRUE(cache.Get("a"));  // a is now the most recent
  cache.Put("c", s);
  EXPECT_TRUE(cache.Get("a"));
  EXPECT_FALSE(cache.Get("b"));
  EXPECT_TRUE(cache.Get("c"));
  cache.Put("a", nullptr);
  EXPECT_FALSE(cache.Get("a"));
  EXPECT_EQ(cache.Size(), 1u);
}

}  // namespace
}  // namespace veltrane::tls::own

// ---- alerts ----

namespace veltrane::tls::own {
namespace {

// Each failure tells the peer why, and the peer reports what it was told.
TEST(OwnTlsAlerts, EachFailureSendsItsAlert) {
  testcerts::Issued other = testcerts::MakeCA("Other Root");
  struct Case {
    const char* name;
    std::function<void(Config& c, Config& s)> edit;
    bool client_fails;  // else the server does, and the client hears of it
    uint8_t alert;
  };
  const Case cases[] = {
      {"wrong name", [](Config& c, Config&) { c.ServerName = "other.example"; }, true, kAlertBadCertificate},
      {"unknown root",
       [&other](Config& c, Config&) {
         c.RootCAs = std::make_shared<CertPool>();
         c.RootCAs->AddCert(other.Cert);
       },
       true, kAlertUnknownCA},
      {"expired", [](Config& c, Config&) {
         c.Time = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 400); };
       }, true, kAlertCertificateExpired},
      {"hook refuses", [](Config& c, Config&) {
         c.VerifyPeerCertificate = [](const auto&, const auto&) { return Error::New("pin mismatch"); };
       }, true, kAlertBadCertificate},
      {"no common protocol", [](Config& c, Config& s) {
         c.NextProtos = {"h2"};
         s.NextProtos = {"http/1.1"};
       }, false, kAlertNoApplicationProtocol},
      {"no common group", [](Config& c, Config& s) {
         c.CurvePreferences = {X25519};
         s.CurvePreferences = {CurveP256};
       }, false, kAlertHandshakeFailure},
      {"no certificate", [](Config&, Config& s) { s.Certificates.clear(); }, false, kAlertInternalError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto ccfg = P().ClientConfig();
    auto scfg = P().ServerConfig();
    c.edit(*ccfg, *scfg);
    auto e = ConnectOwnServer(io, ccfg, scfg, true);
    ASSERT_TRUE(e.client_err && e.server_err) << e.client_err.Message() << " / " << e.server_err.Message();
    const Error& told = c.client_fails ? e.server_err : e.client_err;
    EXPECT_EQ(told.Code(), ReceivedAlert(c.alert)) << told.Message();
    EXPECT_EQ(told.Message(), "remote error: tls: " + AlertText(c.alert));
  }
}

// A required client certificate missing: the client is done first and
// hears of it when it reads.
TEST(OwnTlsAlerts, RefusalAfterTheClientIsDone) {
  asio::io_context io;
  auto scfg = P().ServerConfig();
  scfg->ClientAuth = ClientAuthType::RequireAnyClientCert;
  auto e = ConnectOwnServer(io, P().ClientConfig(), scfg, true);
  ASSERT_FALSE(e.client_err) << e.client_err.Message();
  auto read = [](net::ConnPtr conn) -> asio::awaitable<std::error_code> {
    uint8_t b[16];
    auto r = co_await conn->Read(b);
    co_return r.ec;
  };
  auto ec = RunCo(io, read(e.client));
  EXPECT_EQ(ec, ReceivedAlert(kAlertCertificateRequired)) << ec.message();
  EXPECT_EQ(ec.message(), "remote error: tls: certificate required");
}

// OpenSSL on the other end names the alert we sent.
TEST(OwnTlsAlerts, OpenSSLPeerReadsOurAlerts) {
  testcerts::Issued other = testcerts::MakeCA("Other Root");
  // Our client refuses OpenSSL's server certificate.
  {
    asio::io_context io;
    auto ccfg = P().ClientConfig();
    ccfg->RootCAs = std::make_shared<CertPool>();
    ccfg->RootCAs->AddCert(other.Cert);
    auto e = Connect(io, ccfg, P().ServerConfig());
    ASSERT_TRUE(e.server_err);
    EXPECT_NE(e.server_err.Message().find("unknown ca"), std::string::npos) << e.server_err.Message();
  }
  // Our server finds no protocol in common with OpenSSL's client.
  {
    asio::io_context io;
    auto ccfg = P().ClientConfig();
    ccfg->NextProtos = {"h2"};
    auto scfg = P().ServerConfig();
    scfg->NextProtos = {"http/1.1"};
    auto e = ConnectOwnServer(io, ccfg, scfg, false);
    ASSERT_TRUE(e.client_err);
    EXPECT_NE(e.client_err.Message().find("no application protocol"), std::string::npos) << e.client_err.Message();
  }
}

}  // namespace
}  // namespace veltrane::tls::own

// ---- TLS 1.2 ----

namespace veltrane::tls::own {
namespace {

enum class Pairing { kOwnClient, kOwnServer, kOwnBoth };
const char* PairingName(Pairing p) {
  return p == Pairing::kOwnClient ? "own client, OpenSSL server"
                                  : (p == Pairing::kOwnServer ? "OpenSSL client, own server" : "own both");
}

ConnectionState StateOf(const net::ConnPtr& c) { return std::dynamic_pointer_cast<TLSConn>(c)->State(); }

void Exchange12(asio::io_context& io, net::ConnPtr a, net::ConnPtr b, size_t n) {
  const std::string data = Pattern(n);
  auto run = [](net::ConnPtr a, net::ConnPtr b, std::string d) -> asio::awaitable<std::pair<std::string, std::string>> {
    auto [ra, rb, wa, wb] = co_await (ReadExactly(b, d.size()) && ReadExactly(a, d.size()) && WriteAll(a, d) && WriteAll(b, d));
    EXPECT_TRUE(wa && wb);
    co_return std::make_pair(ra, rb);
  };
  auto [x, y] = RunCo(io, run(a, b, data));
  EXPECT_EQ(x, data);
  EXPECT_EQ(y, data);
}

// A TLS 1.2 connection of the pairing; the side that is not ours (or our
// client, when both are) is held to TLS 1.2.
struct Ends12 {
  net::ConnPtr client, server;
  Error client_err, server_err;
};
Ends12 Run12(asio::io_context& io, Pairing p, std::shared_ptr<Config> ccfg, std::shared_ptr<Config> scfg) {
  auto pair = MakeTcpPair(io);
  std::shared_ptr<TLSConn> c, s;
  if (p == Pairing::kOwnServer) {
    ccfg->MaxVersion = VersionTLS12;
    c = tls::Conn::Client(pair.client, ccfg);
  } else {
    if (p == Pairing::kOwnBoth) ccfg->MaxVersion = VersionTLS12;
    c = Conn::Client(pair.client, ccfg);
  }
  if (p == Pairing::kOwnClient) {
    scfg->MaxVersion = VersionTLS12;
    s = tls::Conn::Server(pair.server, scfg);
  } else {
    s = Conn::Server(pair.server, scfg);
  }
  auto both = [](std::shared_ptr<TLSConn> c, std::shared_ptr<TLSConn> s) -> asio::awaitable<Ends12> {
    auto [ce, se] = co_await (TLSSide(c) && TLSSide(s));
    co_return Ends12{c, s, ce, se};
  };
  return RunCo(io, both(c, s));
}

TEST(OwnTls12, EverySuiteAndGroupInEachRole) {
  struct Case {
    uint16_t suite;
    CurveID group;
  };
  const Case cases[] = {
      {TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, X25519},
      {TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, CurveP256},
      {TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, CurveP384},
      {TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA, X25519},
      {TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA, CurveP384},
  };
  for (Pairing p : {Pairing::kOwnClient, Pairing::kOwnServer, Pairing::kOwnBoth}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << PairingName(p) << " suite " << c.suite << " group " << c.group);
      asio::io_context io;
      auto ccfg = P().ClientConfig();
      ccfg->CipherSuites = {c.suite};
      // OpenSSL serves an ECDSA certificate only on a curve the client lists.
      ccfg->CurvePreferences = {c.group};
      if (c.group != CurveP256) ccfg->CurvePreferences.push_back(CurveP256);
      auto scfg = P().ServerConfig();
      scfg->CurvePreferences = {c.group};
      auto e = Run12(io, p, ccfg, scfg);
      ASSERT_FALSE(e.client_err) << e.client_err.Message() << " / " << e.server_err.Message();
      ASSERT_FALSE(e.server_err) << e.server_err.Message();
      for (const auto& conn : {e.client, e.server}) {
        EXPECT_EQ(StateOf(conn).Version, VersionTLS12);
        EXPECT_EQ(StateOf(conn).CipherSuite, c.suite);
      }
      EXPECT_EQ(StateOf(e.client).VerifiedChains.size(), 1u);
      Exchange12(io, e.client, e.server, 70000);
      e.client->Close();
      e.server->Close();
    }
  }
}

TEST(OwnTls12, AlpnClientCertificateAndHalfClose) {
  for (Pairing p : {Pairing::kOwnClient, Pairing::kOwnServer, Pairing::kOwnBoth}) {
    SCOPED_TRACE(PairingName(p));
    asio::io_context io;
    auto ccfg = P().ClientConfig();
    ccfg->NextProtos = {"http/1.1", "h2"};
    ccfg->Certificates = {Certificate{{P().client.Cert}, P().client.Key}};
    auto scfg = P().ServerConfig();
    scfg->NextProtos = {"h2"};
    scfg->ClientAuth = ClientAuthType::RequireAndVerifyClientCert;
    scfg->ClientCAs = P().RootPool();
    auto e = Run12(io, p, ccfg, scfg);
    ASSERT_FALSE(e.client_err) << e.client_err.Message() << " / " << e.server_err.Message();
    ASSERT_FALSE(e.server_err) << e.server_err.Message();
    EXPECT_EQ(StateOf(e.client).NegotiatedProtocol, "h2");
    EXPECT_EQ(StateOf(e.server).NegotiatedProtocol, "h2");
    ASSERT_EQ(StateOf(e.server).PeerCertificates.size(), 1u);
    EXPECT_EQ(StateOf(e.server).PeerCertificates[0], P().client.Cert);
    EXPECT_EQ(StateOf(e.server).VerifiedChains.size(), 1u);
    auto run = [](net::ConnPtr c, net::ConnPtr s) -> asio::awaitable<std::string> {
      EXPECT_FALSE((co_await c->Write(AsBytes("request"))).ec);
      EXPECT_FALSE(c->CloseWrite());
      std::string got = co_await ReadExactly(s, 7);
      uint8_t b[16];
      auto end = co_await s->Read(b);
      EXPECT_TRUE(IsEOFCode(end.ec)) << end.ec.message();
      EXPECT_FALSE((co_await s->Write(AsBytes("reply"))).ec);
      EXPECT_FALSE(s->CloseWrite());
      std::string reply = co_await ReadExactly(c, 5);
      auto cend = co_await c->Read(b);
      EXPECT_TRUE(IsEOFCode(cend.ec)) << cend.ec.message();
      co_return got + "/" + reply;
    };
    EXPECT_EQ(RunCo(io, run(e.client, e.server)), "request/reply");
  }
  // A required certificate missing: handshake_failure in TLS 1.2.
  asio::io_context io;
  auto scfg = P().ServerConfig();
  scfg->ClientAuth = ClientAuthType::RequireAnyClientCert;
  auto e = Run12(io, Pairing::kOwnBoth, P().ClientConfig(), scfg);
  EXPECT_EQ(e.server_err.Message(), "tls: client didn't provide a certificate");
  EXPECT_EQ(e.client_err.Code(), ReceivedAlert(kAlertHandshakeFailure)) << e.client_err.Message();
}

TEST(OwnTls12, TicketResumption) {
  struct Case {
    const char* name;
    bool ems;  // the resumed session used extended master secret
    std::function<void(Config& c, Config& s)> second;
    bool resumes;
  };
  testcerts::Issued other_leaf = testcerts::MakeLeaf("own.example", {"own.example"}, &P().root);
  const Case cases[] = {
      {"resumes", true, [](Config&, Config&) {}, true},
      {"other certificate", true,
       [&other_leaf](Config&, Config& s) { s.Certificates = {Certificate{{other_leaf.Cert}, other_leaf.Key}}; },
       false},
      {"server disabled tickets", true, [](Config&, Config& s) { s.SessionTicketsDisabled = true; }, false},
      {"suite no longer offered", true,
       [](Config& c, Config&) { c.CipherSuites = {TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::list<asio::io_context> ios;
    auto cache = std::make_shared<ClientSessionCache>();
    auto ccfg = P().ClientConfig();
    ccfg->ClientSessionCache = cache;
    ccfg->CipherSuites = {TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256};
    auto scfg = P().ServerConfig();
    auto first = Run12(ios.emplace_back(), Pairing::kOwnBoth, ccfg, scfg);
    ASSERT_FALSE(first.client_err) << first.client_err.Message() << " / " << first.server_err.Message();
    EXPECT_FALSE(StateOf(first.server).DidResume);
    ASSERT_EQ(cache->Size(), 1u);
    EXPECT_EQ(cache->Get("own.example")->Version, VersionTLS12);
    auto ccfg2 = std::make_shared<Config>(*ccfg);
    auto scfg2 = std::make_shared<Config>(*scfg);
    c.second(*ccfg2, *scfg2);
    auto second = Run12(ios.emplace_back(), Pairing::kOwnBoth, ccfg2, scfg2);
    ASSERT_FALSE(second.client_err) << second.client_err.Message();
    ASSERT_FALSE(second.server_err) << second.server_err.Message();
    EXPECT_EQ(StateOf(second.client).DidResume, c.resumes);
    EXPECT_EQ(StateOf(second.server).DidResume, c.resumes);
    EXPECT_EQ(StateOf(second.client).PeerCertificates.size(), 1u);
    Exchange12(ios.back(), second.client, second.server, 20000);
  }
}

// Removes one extension from the ClientHello of a first flight (one record).
std::vector<uint8_t> WithoutExtension(const std::vector<uint8_t>& flight, uint16_t drop) {
  std::vector<uint8_t> rec(flight.begin(), flight.begin() + 5 + (flight[3] << 8 | flight[4]));
  size_t at = 5 + 4 + 2 + 32;
  at += 1 + rec[at];
  at += 2 + (rec[at] << 8 | rec[at + 1]);
  at += 1 + rec[at];
  const size_t ext_len_at = at;
  size_t end = at + 2 + (rec[at] << 8 | rec[at + 1]);
  for (size_t e = at + 2; e < end;) {
    uint16_t t = uint16_t(rec[e] << 8 | rec[e + 1]);
    size_t n = 4 + (rec[e + 2] << 8 | rec[e + 3]);
    if (t != drop) {
      e += n;
      continue;
    }
    rec.erase(rec.begin() + long(e), rec.begin() + long(e + n));
    end -= n;
    auto put = [&rec](size_t pos, size_t v, int w) {
      for (int i = 0; i < w; i++) rec[pos + size_t(i)] = uint8_t(v >> (8 * (w - 1 - i)));
    };
    put(ext_len_at, end - ext_len_at - 2, 2);
    put(3, rec.size() - 5, 2);
    put(6, rec.size() - 9, 3);
  }
  return rec;
}

// A man in the middle that strips supported_versions makes a server that
// speaks TLS 1.3 answer with TLS 1.2, marked in its random: our client,
// which offered TLS 1.3, refuses.
TEST(OwnTls12, DowngradeSentinel) {
  auto ccfg = P().ClientConfig();
  auto scfg = P().ServerConfig();
  ClientHandshake client(*ccfg);
  auto flight = client.Start();
  ASSERT_TRUE(flight.ok());
  auto stripped = WithoutExtension(*flight, 43);
  ASSERT_LT(stripped.size(), flight->size());
  ServerHandshake server(*scfg);
  Bytes reply;
  ASSERT_FALSE(server.OnRecord(stripped, reply));
  ASSERT_EQ(server.State().Version, VersionTLS12);
  Bytes out;
  Error err = client.OnRecord(std::span<uint8_t>(reply.data(), 5 + (reply[3] << 8 | reply[4])), out);
  EXPECT_EQ(err.Message(), "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox");
  EXPECT_EQ(client.AlertFor(err), kAlertIllegalParameter);
  // A server held to TLS 1.2 leaves its random unmarked.
  auto scfg12 = P().ServerConfig();
  scfg12->MaxVersion = VersionTLS12;
  ClientHandshake client2(*ccfg);
  ServerHandshake server12(*scfg12);
  auto flight2 = client2.Start();
  Bytes reply2;
  ASSERT_FALSE(server12.OnRecord(*flight2, reply2));
  Bytes out2;
  EXPECT_FALSE(client2.OnRecord(std::span<uint8_t>(reply2.data(), 5 + (reply2[3] << 8 | reply2[4])), out2));
}

TEST(OwnTls12, RefusalsSendTheirAlerts) {
  struct Case {
    const char* name;
    std::function<void(Config& c, Config& s)> edit;
    bool client_fails;
    uint8_t alert;
  };
  const Case cases[] = {
      // An ECDSA certificate cannot serve RSA suites.
      {"no common suite", [](Config& c, Config&) { c.CipherSuites = {TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256}; }, false,
       kAlertHandshakeFailure},
      {"no common group", [](Config& c, Config& s) {
         c.CurvePreferences = {CurveP384};
         s.CurvePreferences = {X25519};
       }, false, kAlertHandshakeFailure},
      {"wrong name", [](Config& c, Config&) { c.ServerName = "other.example"; }, true, kAlertBadCertificate},
      {"no common protocol", [](Config& c, Config& s) {
         c.NextProtos = {"h2"};
         s.NextProtos = {"http/1.1"};
       }, false, kAlertNoApplicationProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto ccfg = P().ClientConfig();
    auto scfg = P().ServerConfig();
    c.edit(*ccfg, *scfg);
    auto e = Run12(io, Pairing::kOwnBoth, ccfg, scfg);
    ASSERT_TRUE(e.client_err && e.server_err) << e.client_err.Message() << " / " << e.server_err.Message();
    const Error& told = c.client_fails ? e.server_err : e.client_err;
    EXPECT_EQ(told.Code(), ReceivedAlert(c.alert)) << told.Message();
  }
}

}  // namespace
}  // namespace veltrane::tls::own

// ---- certificate compression ----

namespace veltrane::tls::own {
namespace {

TEST(OwnTlsCertCompression, EachAlgorithmBothDirections) {
  struct Case {
    std::vector<uint16_t> offered;
    uint16_t used;
  };
  const Case cases[] = {
      {{kCertCompressionBrotli}, kCertCompressionBrotli},
      {{kCertCompressionZlib}, kCertCompressionZlib},
      {{kCertCompressionZstd}, kCertCompressionZstd},
      {{0x4444, kCertCompressionZlib}, kCertCompressionZlib},  // an algorithm we do not know
      {{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used);
    asio::io_context io;
    auto ccfg = P().ClientConfig();
    ccfg->Certificates = {Certificate{{P().client.Cert}, P().client.Key}};
    auto scfg = P().ServerConfig();
    scfg->ClientAuth = ClientAuthType::RequireAndVerifyClientCert;
    scfg->ClientCAs = P().RootPool();
    HelloOptions opts;
    opts.CertCompression = c.offered;
    auto e = ConnectOwnServer(io, ccfg, scfg, true, opts);
    ASSERT_FALSE(e.client_err) << e.client_err.Message();
    ASSERT_FALSE(e.server_err) << e.server_err.Message();
    EXPECT_EQ(std::static_pointer_cast<Conn>(e.client)->CertCompression(), c.used);
    EXPECT_EQ(e.server->CertCompression(), c.used);
    EXPECT_EQ(std::static_pointer_cast<TLSConn>(e.client)->State().VerifiedChains.size(), 1u);
    Exchange(io, e, 1000);
    // The client compressed its certificate as the request allowed; it verified.
    EXPECT_EQ(e.server->State().PeerCertificates.size(), 1u);
  }
  // An OpenSSL 3.0 server ignores the extension.
  asio::io_context io;
  HelloOptions opts;
  opts.CertCompression = {kCertCompressionBrotli};
  auto e = Connect(io, P().ClientConfig(), P().ServerConfig(), opts);
  ASSERT_FALSE(e.client_err) << e.client_err.Message();
  EXPECT_EQ(e.client->CertCompression(), 0);
}

TEST(OwnTlsCertCompression, ReaderRefusesWhatIsNotAsStated) {
  const std::vector<uint8_t> cert(3000, 0x42);
  auto brotli = CompressCertificate(kCertCompressionBrotli, cert);
  ASSERT_TRUE(brotli);
  uint16_t alg = 0;
  auto back = DecompressCertificate(*brotli, kCertCompressionAlgorithms, alg);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, cert);
  EXPECT_EQ(alg, kCertCompressionBrotli);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    std::vector<uint16_t> offered;
    uint8_t alert;
  };
  const Case cases[] = {
      {"not offered", [](std::vector<uint8_t>&) {}, {kCertCompressionZlib}, kAlertIllegalParameter},
      {"longer than stated", [](std::vector<uint8_t>& b) { b[4] -= 1; }, {kCertCompressionBrotli}, kAlertBadCertificate},
      {"over the cap", [](std::vector<uint8_t>& b) { b[2] = 0x20; }, {kCertCompressionBrotli}, kAlertBadCertificate},
      {"corrupt", [](std::vector<uint8_t>& b) { b[10] ^= 0xff; }, {kCertCompressionBrotli}, kAlertBadCertificate},
      {"truncated", [](std::vector<uint8_t>& b) { b.pop_back(); }, {kCertCompressionBrotli}, kAlertDecodeError},
  };
  for (const auto& c : cases) {
    auto b = *brotli;
    c.edit(b);
    auto r = DecompressCertificate(b, c.offered, alg);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(AlertFor(r.error()), c.alert) << c.name << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace veltrane::tls::own

// ---- browser profiles on the own engine ----

namespace veltrane::tls::own {
namespace {

HelloOptions Shaped(std::string_view profile) {
  std::mt19937_64 rng(7);
  HelloOptions o;
  o.Layout = std::make_shared<const hello::Layout>(hello::Instantiate(*hello::FindProfile(profile), rng));
  return o;
}

// A profile's hello offers TLS 1.2 suites too: a TLS 1.2 server gets the
// TLS 1.2 client, which goes on from the hello as sent and takes what the
// profile offered (ALPN); a TLS 1.3 server may compress its certificate
// with the profile's algorithm.
TEST(OwnTlsProfiles, EachVersionFromTheProfilesHello) {
  struct Case {
    const char* profile;
    bool own_server;
    uint16_t server_max;
    uint16_t version;
    uint16_t compression;
  };
  const Case cases[] = {
      {"chrome", true, VersionTLS12, VersionTLS12, 0},
      {"chrome", false, VersionTLS12, VersionTLS12, 0},
      {"firefox", true, VersionTLS12, VersionTLS12, 0},
      {"firefox", false, VersionTLS12, VersionTLS12, 0},
      {"safari", false, VersionTLS12, VersionTLS12, 0},
      {"chrome", true, 0, VersionTLS13, kCertCompressionBrotli},
      {"firefox", true, 0, VersionTLS13, kCertCompressionBrotli},
      {"safari", true, 0, VersionTLS13, kCertCompressionZlib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.profile << (c.own_server ? " own" : " OpenSSL") << " server, max "
                                      << c.server_max);
    asio::io_context io;
    auto cache = std::make_shared<ClientSessionCache>();
    auto ccfg = P().ClientConfig();
    ccfg->ClientSessionCache = cache;
    auto scfg = P().ServerConfig();
    scfg->MaxVersion = c.server_max;
    scfg->NextProtos = {"h2"};
    auto pair = MakeTcpPair(io);
    std::shared_ptr<Conn> client = Conn::Client(pair.client, ccfg, Shaped(c.profile));
    std::shared_ptr<TLSConn> server =
        c.own_server ? std::shared_ptr<TLSConn>(Conn::Server(pair.server, scfg)) : tls::Conn::Server(pair.server, scfg);
    auto e = RunCo(io, [](std::shared_ptr<TLSConn> c, std::shared_ptr<TLSConn> s) -> asio::awaitable<Ends12> {
      auto [ce, se] = co_await (TLSSide(c) && TLSSide(s));
      co_return Ends12{c, s, ce, se};
    }(client, server));
    ASSERT_FALSE(e.client_err) << e.client_err.Message() << " / " << e.server_err.Message();
    ASSERT_FALSE(e.server_err) << e.server_err.Message();
    EXPECT_EQ(StateOf(e.client).Version, c.version);
    EXPECT_EQ(StateOf(e.server).Version, c.version);
    EXPECT_EQ(StateOf(e.client).NegotiatedProtocol, "h2");
    EXPECT_EQ(StateOf(e.client).VerifiedChains.size(), 1u);
    EXPECT_EQ(client->CertCompression(), c.compression);
    Exchange12(io, e.client, e.server, 40000);
    // The profile carries no TLS 1.2 ticket back, so none is kept.
    if (c.version == VersionTLS12) { EXPECT_EQ(cache->Size(), 0u); }
    e.client->Close();
    e.server->Close();
  }
}

// A ticket is offered again only by a profile that sends pre_shared_key,
// and never from a hello rewritten after it is built.
TEST(OwnTlsProfiles, ResumesOnlyWhenTheProfileSendsPreSharedKey) {
  struct Case {
    const char* profile;
    bool sealed;
    bool resumes;
  };
  const Case cases[] = {
      {"chrome_psk", false, true},
      // Shuffled and padded: the extension and its binder still end the hello.
      {"chrome_padding_psk_shuffle", false, true},
      {"chrome_pq_psk", false, true},
      {"chrome", false, false},
      {"chrome_psk", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.profile << (c.sealed ? " sealed" : ""));
    Resumption r;
    auto ccfg = r.Client();
    auto scfg = P().ServerConfig();
    auto opts = [&] {
      HelloOptions o = Shaped(c.profile);
      if (c.sealed) o.SealHello = [](Bytes&, std::span<const HelloOptions::X25519Key>) { return Error(); };
      return o;
    };
    auto first = r.Run(ccfg, scfg, opts());
    ASSERT_FALSE(first.client_err) << first.client_err.Message() << " / " << first.server_err.Message();
    ASSERT_FALSE(first.server_err) << first.server_err.Message();
    auto second = r.Run(ccfg, scfg, opts());
    ASSERT_FALSE(second.client_err) << second.client_err.Message() << " / " << second.server_err.Message();
    ASSERT_FALSE(second.server_err) << second.server_err.Message();
    EXPECT_EQ(std::static_pointer_cast<TLSConn>(second.client)->State().DidResume, c.resumes);
    EXPECT_EQ(second.server->State().DidResume, c.resumes);
  }
}

}  // namespace
}  // namespace veltrane::tls::own
