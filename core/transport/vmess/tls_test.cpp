// The stream transports' TLS layer: which layer a record selects (stand-ins
// for the camouflage transports record what they were given), which engine
// runs each TLS path against a real server, the failures that come before a
// byte is sent, and cancellation.
#include "core/transport/vmess/tls.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/x25519.h"
#include "core/component/ca/ca.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/own_conn.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace veltrane::transport::vmess {
namespace {

using namespace asio::experimental::awaitable_operators;

struct StandIns {
  std::string called;
  shadowtls::ShadowTLSOption shadow;
  restls::ClientConfig restls;
  jls::ClientConfig jls;
  tlsmirror::ClientConfig mirror;
  StandIns() {
    shadowtls::SetClient([this](Context::Ptr, net::ConnPtr, const shadowtls::ShadowTLSOption& o)
                             -> asio::awaitable<Result<net::ConnPtr>> {
      called = "shadowtls";
      shadow = o;
      co_return Error::New("stand-in");
    });
    restls::SetClient([this](Context::Ptr, net::ConnPtr, const restls::ClientConfig& c)
                          -> asio::awaitable<Result<net::ConnPtr>> {
      called = "restls";
      restls = c;
      co_return Error::New("stand-in");
    });
    jls::SetClient([this](Context::Ptr, net::ConnPtr, const jls::ClientConfig& c) -> asio::awaitable<Result<net::ConnPtr>> {
      called = "jls";
      jls = c;
      co_return Error::New("stand-in");
    });
    tlsmirror::SetDial([this](Context::Ptr, net::ConnPtr, const tlsmirror::ClientConfig& c)
                           -> asio::awaitable<Result<net::ConnPtr>> {
      called = "tlsmirror";
      mirror = c;
      co_return Error::New("stand-in");
    });
  }
  ~StandIns() {
    shadowtls::SetClient(nullptr);
    restls::SetClient(nullptr);
    jls::SetClient(nullptr);
    tlsmirror::SetDial(nullptr);
  }
};

Result<net::ConnPtr> Wrap(asio::io_context& io, net::ConnPtr c, const TLSConfig& cfg,
                         Context::Ptr ctx = Context::Background()) {
  return testing::RunCo(io, StreamTLSConn(std::move(ctx), std::move(c), cfg));
}

TEST(StreamTLSConn, LayerPrecedence) {
  StandIns s;
  asio::io_context io;
  auto pair = testing::MakeTcpPair(io);
  tls::RealityConfig reality;
  auto restls_cfg = *restls::NewRestlsConfig("caller.test", "p", "tls13", "", "");
  struct Case {
    const char* name;
    TLSConfig cfg;
    const char* want;
  };
  std::vector<Case> cases;
  {
    TLSConfig c;
    c.Host = "a.test";
    c.ShadowTLS = *shadowtls::NewConfig("pw", 3);
    c.Reality = reality;
    c.ClientFingerprint = "chrome";
    cases.push_back({"shadowtls over reality", c, "shadowtls"});
    c.NextProtos = std::vector<std::string>{};
    cases.push_back({"shadowtls, empty alpn", c, "shadowtls"});
  }
  {
    TLSConfig c;
    c.Host = "b.test";
    c.Restls = restls_cfg;
    c.JLS = jls::Config{"u", "p"};
    c.NextProtos = std::vector<std::string>{"h2"};
    cases.push_back({"restls over jls", c, "restls"});
    c.Restls = nullptr;
    c.TLSMirror = std::make_shared<tlsmirror::Config>(tlsmirror::Config{.PrimaryKey = "k"});
    cases.push_back({"jls over tlsmirror", c, "jls"});
    c.JLS.reset();
    c.ECH = ech::FixedConfig({1, 2});
    c.Reality = reality;
    cases.push_back({"tlsmirror over reality", c, "tlsmirror"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.called.clear();
    auto r = Wrap(io, pair.client, c.cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "stand-in");
    EXPECT_EQ(s.called, c.want);
  }
  // What each layer was given.
  EXPECT_FALSE(Wrap(io, pair.client, cases[0].cfg).ok());
  EXPECT_EQ(s.shadow.ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(s.shadow.Version, 3);
  EXPECT_EQ(s.shadow.Password, "pw");
  EXPECT_EQ(s.shadow.ClientFingerprint, "chrome");
  EXPECT_FALSE(Wrap(io, pair.client, cases[1].cfg).ok());
  EXPECT_TRUE(s.shadow.ALPN.empty());
  EXPECT_FALSE(Wrap(io, pair.client, cases[2].cfg).ok());
  EXPECT_EQ(s.restls.ServerName, "b.test");
  EXPECT_EQ(s.restls.NextProtos, (std::vector<std::string>{"h2"}));
  EXPECT_EQ(restls_cfg->ServerName, "caller.test") << "the caller's record is copied";
  EXPECT_FALSE(Wrap(io, pair.client, cases[3].cfg).ok());
  EXPECT_EQ(s.jls.User.Username, "u");
  EXPECT_EQ(s.jls.ServerName, "b.test");
  EXPECT_FALSE(Wrap(io, pair.client, cases[4].cfg).ok());
  EXPECT_EQ(s.mirror.ForwardAddressHint, "b.test");
  EXPECT_EQ(s.mirror.Settings.PrimaryKey, "k");
  EXPECT_EQ(s.mirror.ECH, cases[4].cfg.ECH);
}

TEST(StreamTLSConn, TLSMirrorReachesItsTransport) {
  asio::io_context io;
  auto pair = testing::MakeTcpPair(io);
  TLSConfig c;
  c.TLSMirror = std::make_shared<const tlsmirror::Config>();
  EXPECT_EQ(Wrap(io, pair.client, c).error().Message(), "missing tlsmirror primary key");
}

// Whether the server side got any byte before the client closed.
size_t BytesSeen(asio::io_context& io, const std::shared_ptr<net::TcpConn>& server) {
  auto read = [](std::shared_ptr<net::TcpConn> s) -> asio::awaitable<size_t> {
    std::array<uint8_t, 64> b{};
    auto r = co_await s->Read(b);
    co_return r.n;
  };
  return testing::RunCo(io, read(server));
}

TEST(StreamTLSConn, FailuresBeforeAnyByte) {
  struct Case {
    const char* name;
    std::string fingerprint;
    bool reality;
    std::string pin;
    std::string want;
  };
  const Case cases[] = {
      {"reality, no fingerprint", "", true, "", kRealityNeedsFingerprint},
      {"reality, none", "none", true, "", kRealityNeedsFingerprint},
      {"reality, unknown name", "Chrome", true, "", kRealityNeedsFingerprint},
      {"bad pin on the reality path", "chrome", true, "zz", ""},
      {"bad pin on the shaped path", "chrome", false, "zz", ""},
      {"bad pin on the standard path", "", false, "zz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto pair = testing::MakeTcpPair(io);
    TLSConfig cfg;
    cfg.Host = "x.test";
    cfg.ClientFingerprint = c.fingerprint;
    if (c.reality) cfg.Reality = tls::RealityConfig{};
    cfg.FingerPrint = c.pin;
    auto r = Wrap(io, pair.client, cfg);
    ASSERT_FALSE(r.ok());
    if (!c.want.empty()) { EXPECT_EQ(r.error().Message(), c.want); }
    pair.client->Close();
    EXPECT_EQ(BytesSeen(io, pair.server), 0u);
  }
}

struct Pki {
  tls::testcerts::Issued root = tls::testcerts::MakeCA("Stream Root");
  tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("srv.test", {"srv.test"}, &root);
};
const Pki& P() {
  static const Pki p;
  return p;
}

// Serves one handshake with the OpenSSL server, or the own one when ECH keys are set.
asio::awaitable<Error> Serve(net::ConnPtr raw, std::shared_ptr<const tls::Config> cfg, bool own) {
  std::shared_ptr<tls::TLSConn> s;
  if (own) {
    s = tls::own::Conn::Server(std::move(raw), cfg);
  } else {
    s = tls::Conn::Server(std::move(raw), cfg);
  }
  co_return co_await s->HandshakeContext(Context::Background());
}

TEST(StreamTLSConn, EngineOfEachPath) {
  // Trust the test root through the engine's store.
  ASSERT_FALSE(ca::AddCertificate(P().root.CertPEM));
  auto gen = ech::GenECHConfig("public.test");
  ASSERT_TRUE(gen.ok());
  auto list = base64::Decode(gen->ConfigList);
  ASSERT_TRUE(list.ok());
  struct Case {
    const char* name;
    std::string fingerprint;
    bool ech;
    bool want_own;
  };
  const Case cases[] = {
      {"standard", "", false, false},
      {"fingerprint", "firefox", false, true},
      {"ech without fingerprint", "", true, true},
      {"ech with fingerprint", "chrome", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto pair = testing::MakeTcpPair(io);
    auto scfg = std::make_shared<tls::Config>();
    scfg->Certificates = {tls::Certificate{{P().leaf.Cert}, P().leaf.Key}};
    if (c.ech) { ASSERT_FALSE(ech::LoadECHKey(gen->KeysPEM, *scfg)); }
    TLSConfig cfg;
    cfg.Host = "srv.test";
    cfg.ClientFingerprint = c.fingerprint;
    if (c.ech) cfg.ECH = ech::FixedConfig(std::vector<uint8_t>(list->begin(), list->end()));
    auto both = [&]() -> asio::awaitable<std::pair<Result<net::ConnPtr>, Error>> {
      auto [r, e] = co_await (StreamTLSConn(Context::Background(), pair.client, cfg) && Serve(pair.server, scfg, c.ech));
      co_return std::make_pair(std::move(r), std::move(e));
    };
    auto [r, serr] = testing::RunCo(io, both());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_FALSE(serr) << serr.Message();
    auto own = std::dynamic_pointer_cast<tls::own::Conn>(*r);
    EXPECT_EQ(bool(own), c.want_own);
    if (!c.want_own) { EXPECT_TRUE(std::dynamic_pointer_cast<tls::Conn>(*r)); }
    auto t = std::dynamic_pointer_cast<tls::TLSConn>(*r);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->State().ECHAccepted, c.ech);
  }
  ca::ResetCertificate();
}

// Skipping verification builds no trust store, on either engine; a
// verifying dial still refuses a server whose root the store lacks.
TEST(StreamTLSConn, SkipVerifyDialsWithoutTheStore) {
  const struct {
    const char* name;
    bool skip;
    std::string fingerprint;
  } rows[] = {{"skip", true, ""}, {"skip, browser hello", true, "firefox"}, {"verifying", false, ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ca::ResetCertificate();
    asio::io_context io;
    auto pair = testing::MakeTcpPair(io);
    auto scfg = std::make_shared<tls::Config>();
    scfg->Certificates = {tls::Certificate{{P().leaf.Cert}, P().leaf.Key}};
    TLSConfig cfg;
    cfg.Host = "srv.test";
    cfg.SkipCertVerify = row.skip;
    cfg.ClientFingerprint = row.fingerprint;
    auto both = [&]() -> asio::awaitable<Result<net::ConnPtr>> {
      auto [r, e] = co_await (StreamTLSConn(Context::Background(), pair.client, cfg) && Serve(pair.server, scfg, false));
      co_return std::move(r);
    };
    auto r = testing::RunCo(io, both());
    if (row.skip) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
      EXPECT_FALSE(ca::Store().Built());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(tls::ErrUnknownAuthority)) << r.error().Message();
      EXPECT_TRUE(ca::Store().Built());
    }
  }
  // A refused ECH is verified even when verification is skipped.
  ca::ResetCertificate();
  auto gen = ech::GenECHConfig("public.test");
  ASSERT_TRUE(gen.ok());
  auto list = base64::Decode(gen->ConfigList);
  ASSERT_TRUE(list.ok());
  TLSConfig withECH;
  withECH.Host = "srv.test";
  withECH.SkipCertVerify = true;
  withECH.ECH = ech::FixedConfig(std::vector<uint8_t>(list->begin(), list->end()));
  auto std = withECH.ToStdConfig();
  ASSERT_TRUE(std.ok());
  EXPECT_EQ((*std)->RootCAs, ca::GetCertPool());
}

TEST(StreamTLSConn, ContextEndsTheHandshake) {
  for (const char* fp : {"", "chrome"}) {
    SCOPED_TRACE(fp);
    asio::io_context io;
    auto pair = testing::MakeTcpPair(io);  // the server never answers
    TLSConfig cfg;
    cfg.Host = "x.test";
    cfg.ClientFingerprint = fp;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto r = Wrap(io, pair.client, cfg, ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Code(), ctx->Err().Code()) << r.error().Message();
    cancel();
  }
}

TEST(StreamTLSConn, RealityLeavesECHAlone) {
  asio::io_context io;
  auto pair = testing::MakeTcpPair(io);
  bool asked = false;
  auto e = std::make_shared<ech::Config>();
  e->GetEncryptedClientHelloConfigList = [&asked](Context::Ptr, std::string) -> asio::awaitable<Result<std::vector<uint8_t>>> {
    asked = true;
    co_return std::vector<uint8_t>{};
  };
  TLSConfig cfg;
  cfg.Host = "x.test";
  cfg.ClientFingerprint = "chrome";
  tls::RealityConfig rc;
  rc.PublicKey = crypto::x25519::PublicFromPrivate(crypto::x25519::GeneratePrivate());
  cfg.Reality = rc;
  cfg.ECH = e;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto r = Wrap(io, pair.client, cfg, ctx);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(asked);
  pair.client->Close();
  EXPECT_GT(BytesSeen(io, pair.server), 0u) << "the REALITY hello went out";
  cancel();
}

}  // namespace
}  // namespace veltrane::transport::vmess
