#include "core/component/ca/ca.h"

#include "core/component/ca/clock.h"
#include "core/component/ca/embedded.h"
#include "core/component/tls/testcerts.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace veltrane::ca {
namespace {

using namespace std::chrono_literals;
using tls::testcerts::Issued;
using Sys = std::chrono::system_clock;

struct Pki {
  Issued root = tls::testcerts::MakeCA("Pin Root");
  Issued inter = tls::testcerts::MakeCA("Pin Intermediate", &root);
  Issued leaf = tls::testcerts::MakeLeaf("svc", {"svc.example"}, &inter);
  Issued expired_leaf = [this] {
    tls::testcerts::Spec s;
    s.CommonName = "old";
    s.Names = {"svc.example"};
    s.Issuer = &inter;
    s.StartsAgo = 24h * 400;
    s.ValidFor = 24h * 30;
    return tls::testcerts::Make(s);
  }();
  std::vector<tls::X509Certificate> Chain() const { return {leaf.Cert, inter.Cert, root.Cert}; }
  std::string other_cert_pem() const { return expired_leaf.CertPEM; }
};

const Pki& P() {
  static const Pki p;
  return p;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string WithColons(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

// Path settings with the home directory in a temporary directory.
struct Home {
  testing::TempDir dir;
  constant::PathSettings paths{[this](const char* name) -> std::optional<std::string> {
                                 if (std::string_view(name) == "HOME") return dir.Path();
                                 return std::nullopt;
                               },
                               "/"};
  Home() { paths.SetHomeDir(dir.Path()); }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream f(dir.File(name), std::ios::trunc);
    f << content;
  }
};

TEST(Clock, OffsetShiftsNow) {
  SetOffset(std::chrono::hours(5));
  auto d = Now() - Sys::now();
  SetOffset(std::chrono::nanoseconds(0));
  EXPECT_GT(d, 5h - 1min);
  EXPECT_LT(d, 5h + 1min);
  EXPECT_LT(std::chrono::abs(Now() - Sys::now()), 1min);
}

TEST(Fingerprint, AcceptedForms) {
  const std::string fp = CalculateFingerprint(P().leaf.Cert.Raw());
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const std::string& form : {fp, Upper(fp), WithColons(fp), "  " + Upper(WithColons(fp)) + "\t\n"}) {
    auto v = NewFingerprintVerifier(form, nullptr);
    ASSERT_TRUE(v.ok()) << form << ": " << v.error().Message();
    EXPECT_EQ(v->Pin(), tls::Sha256(P().leaf.Cert.Raw()));
  }
}

TEST(Fingerprint, RefusedForms) {
  struct Case {
    std::string text, want;
  };
  const std::string browser =
      "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
      "`client-fingerprint`";
  for (const auto& tc : {
           Case{"chrome", browser},
           Case{"randomized", browser},
           Case{"360", browser},
           Case{std::string(40, 'a'), "fingerprint string length error,need sha256 fingerprint"},
           Case{"Chrome", "fingerprint string decode error: encoding/hex: invalid byte: U+0068 'h'"},
           Case{std::string(63, 'a'), "fingerprint string decode error: encoding/hex: odd length hex string"},
           Case{"zz" + std::string(62, '0'), "fingerprint string decode error: encoding/hex: invalid byte: U+007A 'z'"},
       }) {
    auto v = NewFingerprintVerifier(tc.text, nullptr);
    ASSERT_FALSE(v.ok()) << tc.text;
    EXPECT_EQ(v.error().Message(), tc.want);
  }
}

TEST(Fingerprint, PinnedPositionDecidesTheChecks) {
  auto later = [] { return Sys::now() + 24h * 800; };
  struct Case {
    const char* name;
    std::vector<tls::X509Certificate> chain;
    tls::X509Certificate pin;
    std::string host;
    tls::TimeSource time;
    const char* want;  // null: success; "kind:..." an error kind
  };
  const auto& p = P();
  const Case cases[] = {
      {"leaf, right name", p.Chain(), p.leaf.Cert, "svc.example", nullptr, nullptr},
      {"leaf, other name", p.Chain(), p.leaf.Cert, "other.example", nullptr, nullptr},
      {"expired leaf", {p.expired_leaf.Cert, p.inter.Cert}, p.expired_leaf.Cert, "other.example", nullptr, nullptr},
      {"leaf, far future", p.Chain(), p.leaf.Cert, "svc.example", later, nullptr},
      {"intermediate, right name", p.Chain(), p.inter.Cert, "svc.example", nullptr, nullptr},
      {"intermediate, other name", p.Chain(), p.inter.Cert, "other.example", nullptr, "name"},
      {"intermediate, expired leaf",
       {p.expired_leaf.Cert, p.inter.Cert},
       p.inter.Cert,
       "svc.example",
       nullptr,
       "expired"},
      {"intermediate, clock ahead", p.Chain(), p.inter.Cert, "svc.example", later, "expired"},
      {"root", p.Chain(), p.root.Cert, "svc.example", nullptr, nullptr},
      {"root not sent", {p.leaf.Cert, p.inter.Cert}, p.root.Cert, "svc.example", nullptr, "match"},
      {"unrelated", p.Chain(), p.expired_leaf.Cert, "svc.example", nullptr, "match"},
      {"empty chain", {}, p.leaf.Cert, "svc.example", nullptr, "match"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto v = NewFingerprintVerifier(CalculateFingerprint(tc.pin.Raw()), tc.time);
    ASSERT_TRUE(v.ok());
    auto err = v->Verify(tc.chain, tc.host);
    if (!tc.want) {
      EXPECT_FALSE(err) << err.Message();
    } else if (std::string_view(tc.want) == "match") {
      EXPECT_EQ(err.Message(), "certificate fingerprints do not match");
    } else if (std::string_view(tc.want) == "name") {
      EXPECT_TRUE(err.Is(tls::ErrHostnameMismatch)) << err.Message();
    } else {
      EXPECT_TRUE(err.Is(tls::ErrCertificateExpired)) << err.Message();
    }
  }
}

Error VerifyWith(const std::shared_ptr<tls::CertPool>& pool) {
  tls::VerifyOptions o;
  o.DNSName = "svc.example";
  o.Intermediates = {P().inter.Cert};
  o.Roots = pool;
  auto r = tls::Verify(P().leaf.Cert, o);
  return r.ok() ? Error() : r.error();
}

TEST(CertStore, CustomCertificatesAndReset) {
  CertStore store({.DisableEmbedCA = true, .DisableSystemCA = true});
  auto empty = store.GetCertPool();
  EXPECT_EQ(empty->Len(), 0u);
  EXPECT_EQ(store.GetCertPool(), empty);
  EXPECT_TRUE(VerifyWith(empty).Is(tls::ErrUnknownAuthority));

  EXPECT_EQ(store.AddCertificate("").Message(), "certificate is empty");
  EXPECT_EQ(store.AddCertificate("neither pem nor der").Message(), "add certificate failed");
  EXPECT_FALSE(store.AddCertificate(P().root.CertPEM + P().expired_leaf.CertPEM));
  EXPECT_EQ(empty->Len(), 2u);  // the handed-out pool sees the additions
  EXPECT_FALSE(VerifyWith(empty));
  auto der = P().inter.Cert.Raw();
  EXPECT_FALSE(store.AddCertificate(std::string_view(reinterpret_cast<const char*>(der.data()), der.size())));
  EXPECT_EQ(store.GetCertPool()->Len(), 3u);

  store.ResetCertificate();
  auto fresh = store.GetCertPool();
  EXPECT_NE(fresh, empty);
  EXPECT_EQ(fresh->Len(), 0u);
  EXPECT_TRUE(VerifyWith(fresh).Is(tls::ErrUnknownAuthority));
  EXPECT_FALSE(VerifyWith(empty));  // earlier configurations keep their pool
}

TEST(CertStore, EmbeddedAndSystemRoots) {
  ASSERT_GT(EmbeddedBundleCount(), 0u);
  EXPECT_EQ(EmbeddedCertificates().size(), EmbeddedBundleCount());
  EXPECT_EQ(EmbeddedBundle().find('#'), std::string_view::npos);
  EXPECT_EQ(ZeroTrustPool()->Len(), EmbeddedBundleCount());

  CertStore embedded_only({.DisableEmbedCA = false, .DisableSystemCA = true});
  EXPECT_EQ(embedded_only.GetCertPool()->Len(), EmbeddedBundleCount());
  EXPECT_TRUE(VerifyWith(embedded_only.GetCertPool()).Is(tls::ErrUnknownAuthority));

  // The system's store is OpenSSL's default location, which SSL_CERT_FILE moves.
  testing::TempDir dir;
  dir.Write("roots.pem", P().root.CertPEM);
  const char* old_file = std::getenv("SSL_CERT_FILE");
  const char* old_dir = std::getenv("SSL_CERT_DIR");
  std::string saved_file = old_file ? old_file : "", saved_dir = old_dir ? old_dir : "";
  setenv("SSL_CERT_FILE", dir.File("roots.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", dir.File("none").c_str(), 1);
  CertStore system_only({.DisableEmbedCA = true, .DisableSystemCA = false});
  auto pool = system_only.GetCertPool();
  CertStore neither({.DisableEmbedCA = true, .DisableSystemCA = true});
  auto none = neither.GetCertPool();
  if (old_file)
    setenv("SSL_CERT_FILE", saved_file.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
  if (old_dir)
    setenv("SSL_CERT_DIR", saved_dir.c_str(), 1);
  else
    unsetenv("SSL_CERT_DIR");
  EXPECT_FALSE(VerifyWith(pool));
  EXPECT_TRUE(VerifyWith(none).Is(tls::ErrUnknownAuthority));
}

TEST(CertStore, ApplyingCustomCertificatesWarnsWithoutTheWholeText) {
  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  CertStore store({.DisableEmbedCA = true, .DisableSystemCA = true});
  ASSERT_FALSE(store.AddCertificate(P().other_cert_pem()));
  auto before = store.GetCertPool();
  const std::string key = "-----BEGIN PRIVATE KEY-----\nSECRETSECRETSECRETSECRET\n-----END PRIVATE KEY-----\n";
  ApplyCustomCertificates(store, {P().root.CertPEM, key, "", P().inter.CertPEM});
  log::SetOutput(nullptr);
  auto pool = store.GetCertPool();
  EXPECT_NE(pool, before);  // reset first
  EXPECT_EQ(pool->Len(), 2u);
  EXPECT_FALSE(VerifyWith(pool));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("-----BEGIN PRIVATE KEY-----...\\nadd error: add certificate failed"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("SECRET"), std::string::npos);
  EXPECT_NE(lines[1].find("add error: certificate is empty"), std::string::npos) << lines[1];
}

TEST(CertStore, SwitchesFromTheEnvironment) {
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* n) -> std::optional<std::string> {
      auto it = m.find(n);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  auto s = StoreSwitches::FromEnv(env({{"DISABLE_EMBED_CA", "True"}, {"DISABLE_SYSTEM_CA", "yes"}}));
  EXPECT_TRUE(s.DisableEmbedCA);
  EXPECT_FALSE(s.DisableSystemCA);
  s = StoreSwitches::FromEnv(env({{"DISABLE_SYSTEM_CA", "1"}}));
  EXPECT_FALSE(s.DisableEmbedCA);
  EXPECT_TRUE(s.DisableSystemCA);
}

// Options built field by field.
struct Opt : Option {
  Opt& Config(std::shared_ptr<tls::Config> c) {
    TLSConfig = std::move(c);
    return *this;
  }
  Opt& Pin(std::string f) {
    Fingerprint = std::move(f);
    return *this;
  }
  Opt& Name(std::string n) {
    NameCertVerify = std::move(n);
    return *this;
  }
  Opt& Zero() {
    ZeroTrust = true;
    return *this;
  }
  Opt& Pair(std::string cert, std::string key) {
    Certificate = std::move(cert);
    PrivateKey = std::move(key);
    return *this;
  }
};

tls::ConnectionState StateOf(std::vector<tls::X509Certificate> chain, std::string server_name) {
  tls::ConnectionState s;
  s.PeerCertificates = std::move(chain);
  s.ServerName = std::move(server_name);
  return s;
}

TEST(GetTLSConfig, CompletesTheConfiguration) {
  auto given = std::make_shared<tls::Config>();
  given->InsecureSkipVerify = true;
  auto r = GetTLSConfig(Opt().Config(given));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, given);
  EXPECT_TRUE(given->Time);
  EXPECT_EQ(given->RootCAs, GetCertPool());
  EXPECT_TRUE(given->InsecureSkipVerify);  // the caller's choice stays
  EXPECT_FALSE(given->VerifyConnection);

  SetOffset(std::chrono::hours(24 * 3));
  auto t = given->Time();
  SetOffset(std::chrono::nanoseconds(0));
  EXPECT_GT(t - Sys::now(), 24h * 3 - 1min);

  auto zero = GetTLSConfig(Opt().Zero());
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ((*zero)->RootCAs, ZeroTrustPool());
  EXPECT_FALSE((*zero)->InsecureSkipVerify);

  auto bad = std::make_shared<tls::Config>();
  auto err = GetTLSConfig(Opt().Config(bad).Pin("chrome"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message().rfind("`fingerprint` is used", 0), 0u);
  EXPECT_TRUE(bad->Time);
  EXPECT_TRUE(bad->RootCAs);
  EXPECT_FALSE(bad->VerifyConnection);
}

// Every dial completes its configuration with the same pool (built once per
// configuration generation, with skip-cert-verify too); a new
// configuration's custom CA is what the next dial trusts, and dials made
// before keep theirs.
TEST(GetTLSConfig, OnePoolPerGenerationAndANewCustomCAIsUsed) {
  auto dial = [](bool skip) {
    auto c = std::make_shared<tls::Config>();
    c->InsecureSkipVerify = skip;
    auto r = GetTLSConfig(Opt().Config(c));
    EXPECT_TRUE(r.ok());
    return (*r)->RootCAs;
  };
  ApplyCustomCertificates({P().root.CertPEM});
  auto first = dial(false);
  EXPECT_EQ(dial(true), first);
  EXPECT_EQ(dial(false), first);
  EXPECT_FALSE(VerifyWith(first));

  const Issued otherRoot = tls::testcerts::MakeCA("Other Root");
  ApplyCustomCertificates({otherRoot.CertPEM});
  auto second = dial(false);
  EXPECT_NE(second, first);
  EXPECT_TRUE(VerifyWith(second).Is(tls::ErrUnknownAuthority));
  const Issued otherLeaf = tls::testcerts::MakeLeaf("svc", {"svc.example"}, &otherRoot);
  tls::VerifyOptions o;
  o.DNSName = "svc.example";
  o.Roots = second;
  EXPECT_TRUE(tls::Verify(otherLeaf.Cert, o).ok());
  EXPECT_FALSE(VerifyWith(first));  // a connection configured before keeps its pool
  ApplyCustomCertificates({});
}

// A configuration that verifies nothing, with no check to come, gets no
// roots and builds no store; anything that verifies gets the store.
TEST(GetTLSConfig, NothingVerifiedBuildsNoStore) {
  const std::string pin = CalculateFingerprint(P().inter.Cert.Raw());
  const struct {
    const char* name;
    bool skip, later;
    std::string pin, verifyName;
    bool wantRoots;
  } rows[] = {
      {"skip, nothing later", true, false, "", "", false},
      {"skip, a check later", true, true, "", "", true},
      {"skip with a pin", true, false, pin, "", true},
      {"skip with a name check", true, false, "", "svc.example", true},
      {"verifying", false, false, "", "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ResetCertificate();
    auto c = std::make_shared<tls::Config>();
    c->InsecureSkipVerify = r.skip;
    Opt o;
    o.Config(c).Pin(r.pin).Name(r.verifyName);
    o.LaterChecks = r.later;
    auto got = GetTLSConfig(o);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Store().Built(), r.wantRoots);
    EXPECT_EQ((*got)->RootCAs, r.wantRoots ? GetCertPool() : nullptr);
  }
}

TEST(GetTLSConfig, PinningAndNameChecks) {
  const auto& p = P();
  // A pinned intermediate validates for NameCertVerify when set, else for
  // the connection's server name.
  auto pinned = GetTLSConfig(Opt().Pin(CalculateFingerprint(p.inter.Cert.Raw())).Name("svc.example"));
  ASSERT_TRUE(pinned.ok());
  EXPECT_TRUE((*pinned)->InsecureSkipVerify);
  EXPECT_FALSE((*pinned)->VerifyConnection(StateOf(p.Chain(), "sni.example")));
  auto by_sni = GetTLSConfig(Opt().Pin(CalculateFingerprint(p.inter.Cert.Raw())));
  ASSERT_TRUE(by_sni.ok());
  EXPECT_TRUE((*by_sni)->VerifyConnection(StateOf(p.Chain(), "sni.example")).Is(tls::ErrHostnameMismatch));
  EXPECT_FALSE((*by_sni)->VerifyConnection(StateOf(p.Chain(), "svc.example")));

  // The name check alone trusts the roots chosen when it was made.
  auto named = GetTLSConfig(Opt().Name("svc.example"));
  ASSERT_TRUE(named.ok());
  EXPECT_TRUE((*named)->InsecureSkipVerify);
  EXPECT_TRUE((*named)->VerifyConnection(StateOf(p.Chain(), "sni.example")).Is(tls::ErrUnknownAuthority));
  EXPECT_EQ((*named)->VerifyConnection(StateOf({}, "sni.example")).Message(), "tls: no peer certificates");
  auto own_roots = std::make_shared<tls::CertPool>();
  own_roots->AddCert(p.root.Cert);
  auto check = NewNameCertVerifier("svc.example", own_roots, nullptr);
  EXPECT_FALSE(check(StateOf(p.Chain(), "sni.example")));
  EXPECT_TRUE(NewNameCertVerifier("other.example", own_roots, nullptr)(StateOf(p.Chain(), "svc.example"))
                  .Is(tls::ErrHostnameMismatch));
}

TEST(GetTLSConfig, ClientCertificate) {
  auto r = GetTLSConfig(Opt().Pair(P().leaf.CertPEM, P().leaf.KeyPEM));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE((*r)->GetClientCertificate);
  auto pair = (*r)->GetClientCertificate(tls::CertificateRequestInfo{});
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ((*pair)->Leaf(), P().leaf.Cert);

  auto bad = GetTLSConfig(Opt().Pair(P().leaf.CertPEM, ""));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("parse certificate failed, maybe format error:", 0), 0u);
}

TEST(KeyPairLoader, PemTextOrGenerated) {
  Home home;
  auto loader = NewTLSKeyPairLoader(P().leaf.CertPEM + P().inter.CertPEM, P().leaf.KeyPEM, home.paths);
  ASSERT_TRUE(loader.ok()) << loader.error().Message();
  auto pair = (*loader)();
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ((*pair)->Certificate.size(), 2u);
  EXPECT_EQ((*pair)->Leaf(), P().leaf.Cert);

  auto random = NewTLSKeyPairLoader("", "", home.paths);
  ASSERT_TRUE(random.ok()) << random.error().Message();
  auto rp = (*random)();
  ASSERT_TRUE(rp.ok());
  EXPECT_EQ(EVP_PKEY_get_base_id((*rp)->PrivateKey.Native()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits((*rp)->PrivateKey.Native()), 2048);
}

// What a refused key pair says: the parse error and the path error, never
// the texts themselves.
TEST(KeyPairLoader, ErrorsNeverEchoTheTexts) {
  Home home;
  home.Write("cert.pem", P().leaf.CertPEM);
  const std::string secret_b64 = "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgSECRETSECRETSECR";
  const std::string armoured = "-----BEGIN PRIVATE KEY-----\n" + secret_b64 + "\n-----END PRIVATE KEY-----\n";
  const std::string unarmoured = secret_b64 + "\nSECRETSECRETSECRETSECRET\n";
  const std::string one_line = "SECRETSECRETSECRETSECRETSECRETSECRET";
  struct Case {
    const char* name;
    std::string cert, key, want;
  };
  const std::string prefix = "parse certificate failed, maybe format error:";
  const Case cases[] = {
      {"armoured key that does not parse", P().leaf.CertPEM, armoured,
       prefix + "tls: failed to parse private key, or path error: certificate text is not a file path"},
      {"key without armour, on lines", "cert.pem", unarmoured,
       prefix + "tls: failed to find any PEM data in certificate input, or path error: private key text is not a "
                "file path"},
      {"key on one line, tried as a file", "cert.pem", one_line,
       prefix + "tls: failed to find any PEM data in certificate input, or path error: read private key file: "
                "No such file or directory"},
      {"key pasted as the certificate", armoured, "key.pem",
       prefix + "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM "
                "inputs may have been switched, or path error: certificate text is not a file path"},
      {"only a certificate", P().leaf.CertPEM, "",
       prefix + "tls: failed to find any PEM data in key input, or path error: certificate text is not a file path"},
      {"only a key file", "", "key.pem",
       prefix + "tls: failed to find any PEM data in certificate input, or path error: read certificate file: Is a "
                "directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = NewTLSKeyPairLoader(tc.cert, tc.key, home.paths);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), tc.want);
    EXPECT_EQ(r.error().Message().find("SECRET"), std::string::npos);
  }
}

TEST(KeyPairLoader, PathsMustBeSafe) {
  Home home;
  testing::TempDir elsewhere;
  elsewhere.Write("cert.pem", P().leaf.CertPEM);
  elsewhere.Write("key.pem", P().leaf.KeyPEM);
  auto r = NewTLSKeyPairLoader(elsewhere.File("cert.pem"), elsewhere.File("key.pem"), home.paths);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(constant::ErrNotSafePathKind));
  EXPECT_EQ(r.error().Message(),
            "parse certificate failed, maybe format error:tls: failed to find any PEM data in certificate input, or "
            "path error: path is not subpath of home directory or SAFE_PATHS: (certificate path) \n allowed paths: [" +
                home.dir.Path() + "]");
  home.Write("cert.pem", P().leaf.CertPEM);
  auto key_outside = NewTLSKeyPairLoader("cert.pem", elsewhere.File("key.pem"), home.paths);
  ASSERT_FALSE(key_outside.ok());
  EXPECT_NE(key_outside.error().Message().find("SAFE_PATHS: (private key path)"), std::string::npos);
  EXPECT_EQ(key_outside.error().Message().find(elsewhere.Path()), std::string::npos);
}

TEST(KeyPairLoader, ReloadsWatchedFilesAndKeepsThePairOnFailure) {
  Home home;
  auto other = tls::testcerts::MakeLeaf("second", {"svc.example"}, &P().inter);
  home.Write("cert.pem", P().leaf.CertPEM);
  home.Write("key.pem", P().leaf.KeyPEM);
  auto loader = NewTLSKeyPairLoader("cert.pem", home.dir.File("key.pem"), home.paths);
  ASSERT_TRUE(loader.ok()) << loader.error().Message();
  auto leaf_now = [&] { return (*(*loader)())->Leaf(); };
  EXPECT_EQ(leaf_now(), P().leaf.Cert);

  // A key that does not belong to the certificate keeps the old pair.
  home.Write("key.pem", other.KeyPEM);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(leaf_now(), P().leaf.Cert);
  EXPECT_EQ(X509_check_private_key(leaf_now().Native(), (*(*loader)())->PrivateKey.Native()), 1);

  home.Write("cert.pem", other.CertPEM);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (leaf_now() != other.Cert && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(leaf_now(), other.Cert);
  EXPECT_EQ(X509_check_private_key(leaf_now().Native(), (*(*loader)())->PrivateKey.Native()), 1);
}

TEST(LoadCertificates, PemFilesAndRefusals) {
  Home home;
  auto pem = LoadCertificates(P().root.CertPEM + P().inter.CertPEM, home.paths);
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ((*pem)->Len(), 2u);

  home.Write("cas.pem", P().root.CertPEM);
  home.Write("empty.pem", "nothing here\n");
  auto file = LoadCertificates("cas.pem", home.paths);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)->Len(), 1u);
  auto empty = LoadCertificates("empty.pem", home.paths);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ((*empty)->Len(), 0u);

  const std::string prefix = "parse certificate failed, maybe format error:invalid certificate: ";
  auto missing = LoadCertificates("missing.pem", home.paths);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            prefix + "missing.pem, or path error: read certificate file: No such file or directory");
  auto key = LoadCertificates(P().leaf.KeyPEM, home.paths);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().Message(),
            prefix + "-----BEGIN PRIVATE KEY-----..., or path error: certificate text is not a file path");
  auto long_line = LoadCertificates(std::string(100, 'k'), home.paths);
  ASSERT_FALSE(long_line.ok());
  EXPECT_EQ(long_line.error().Message().find(std::string(33, 'k')), std::string::npos);
  auto outside = LoadCertificates("/etc/ssl/certs/ca-certificates.crt", home.paths);
  ASSERT_FALSE(outside.ok());
  EXPECT_TRUE(outside.error().Is(constant::ErrNotSafePathKind));
}

TEST(RandomKeyPair, KeyTypesAndTheTemplate) {
  struct Case {
    std::string type;
    int id, bits;
  };
  for (const auto& tc :
       {Case{"rsa", EVP_PKEY_RSA, 2048}, Case{"", EVP_PKEY_RSA, 2048}, Case{"dsa", EVP_PKEY_RSA, 2048},
        Case{"ed25519", EVP_PKEY_ED25519, 256}, Case{"p256", EVP_PKEY_EC, 256}, Case{"p384", EVP_PKEY_EC, 384}}) {
    SCOPED_TRACE(tc.type);
    auto r = NewRandomTLSKeyPair(tc.type);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->CertificatePEM.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(r->PrivateKeyPEM.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    auto pair = tls::X509KeyPair(r->CertificatePEM, r->PrivateKeyPEM);
    ASSERT_TRUE(pair.ok()) << pair.error().Message();
    EXPECT_EQ(EVP_PKEY_get_base_id(pair->PrivateKey.Native()), tc.id);
    EXPECT_EQ(EVP_PKEY_get_bits(pair->PrivateKey.Native()), tc.bits);
    const auto& cert = pair->Leaf();
    EXPECT_EQ(r->Fingerprint, CalculateFingerprint(cert.Raw()));
    X509* x = cert.Native();
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(x)), 0);
    EXPECT_EQ(X509_get_ext_count(x), 0);
    EXPECT_EQ(X509_verify(x, pair->PrivateKey.Native()), 1);
    auto now = Sys::now();
    EXPECT_LT(std::chrono::abs(cert.NotBefore() - (now - 24h * 365)), 1min);
    EXPECT_LT(std::chrono::abs(cert.NotAfter() - (now + 24h * 365)), 1min);
  }
}

}  // namespace
}  // namespace veltrane::ca
