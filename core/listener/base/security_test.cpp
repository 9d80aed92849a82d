// The listeners' TLS settings block and security-mode rule, as tables.
#include "core/listener/base/security.h"

#include "core/component/tls/testcerts.h"

#include <gtest/gtest.h>

namespace veltrane::listener {
namespace {

const tls::testcerts::Issued& Leaf() {
  static const auto l = tls::testcerts::Make({"block.test", {"block.test"}});
  return l;
}

TEST(ServerTLSBlock, ClientAuthModesAndCertificates) {
  const std::string ca = Leaf().CertPEM;
  struct Case {
    const char* name;
    bool cert, key;
    std::string type, client_ca;
    bool require;
    tls::ClientAuthType want;
    std::string err;
  };
  using A = tls::ClientAuthType;
  const Case cases[] = {
      {"none", true, true, "", "", true, A::NoClientCert, ""},
      {"request", true, true, "request", "", true, A::RequestClientCert, ""},
      {"require-any", true, true, "require-any", "", true, A::RequireAnyClientCert, ""},
      {"verify-if-given", true, true, "verify-if-given", ca, true, A::VerifyClientCertIfGiven, ""},
      {"require-and-verify", true, true, "require-and-verify", ca, true, A::RequireAndVerifyClientCert, ""},
      {"letter case is no match", true, true, "Require-Any", "", true, A::NoClientCert, ""},
      {"a lone CA pool means require-and-verify", true, true, "Require-Any", ca, true, A::RequireAndVerifyClientCert,
       ""},
      {"request without a certificate", false, false, "request", "", true, A::NoClientCert,
       "client-auth requires certificate"},
      {"a lone client-auth-cert", false, false, "", ca, true, A::NoClientCert, "client-auth requires certificate"},
      {"certificate without key", true, false, "request", "", true, A::NoClientCert, "client-auth requires certificate"},
      {"the HTTP, SOCKS and mixed ports stop before the check", false, false, "request", "", false,
       A::RequestClientCert, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerTLSKeys k;
    if (c.cert) k.Certificate = Leaf().CertPEM;
    if (c.key) k.PrivateKey = Leaf().KeyPEM;
    k.ClientAuthType = c.type;
    k.ClientAuthCert = c.client_ca;
    auto r = NewServerTLS(k, c.require);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Config->ClientAuth, c.want);
    EXPECT_EQ(r->HaveCertificate, c.cert && c.key);
    EXPECT_EQ(bool(r->Config->GetCertificate), c.cert && c.key);
    EXPECT_EQ(bool(r->Config->ClientCAs), !c.client_ca.empty());
    EXPECT_TRUE(r->Config->Time);
  }
  // The verifying modes need the pool: an empty text fails when loading it.
  ServerTLSKeys k{Leaf().CertPEM, Leaf().KeyPEM, "", "verify-if-given", ""};
  EXPECT_FALSE(NewServerTLS(k, true).ok());
  // An ECH key without the pair is ignored.
  ServerTLSKeys ech{Leaf().CertPEM, "", "not a key", "", ""};
  auto r = NewServerTLS(ech, false);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Config->GetEncryptedClientHelloKeys);
}

TEST(SecurityModes, AtMostOne) {
  struct Case {
    SecurityModes m;
    std::string err;
  };
  const Case cases[] = {
      {{}, ""},
      {{.Reality = true}, ""},
      {{.Certificate = true, .ShadowTLS = true}, "security modes are mutually exclusive: certificate, shadow-tls"},
      {{.Reality = true, .JLS = true}, "security modes are mutually exclusive: reality, jls"},
      {{.Certificate = true, .Reality = true, .TLSMirror = true, .ShadowTLS = true, .ResTLS = true, .JLS = true},
       "security modes are mutually exclusive: certificate, reality, tlsmirror, shadow-tls, res-tls, jls"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckSecurityModes(c.m).Message(), c.err);
}

}  // namespace
}  // namespace veltrane::listener
