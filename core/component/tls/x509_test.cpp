#include "core/component/tls/x509.h"

#include "core/component/tls/testcerts.h"

#include <gtest/gtest.h>

namespace veltrane::tls {
namespace {

using namespace std::chrono_literals;
using Sys = std::chrono::system_clock;

struct Chain {
  testcerts::Issued root = testcerts::MakeCA("Root");
  testcerts::Issued inter = testcerts::MakeCA("Intermediate", &root);
  testcerts::Issued leaf = testcerts::MakeLeaf("leaf", {"svc.example", "*.wild.example", "10.1.2.3"}, &inter);
};

const Chain& C() {
  static const Chain c;
  return c;
}

TEST(Pem, DecodesBlocksAndSkipsTheRest) {
  std::string text = "junk before\n" + C().root.CertPEM + "between\n" + C().leaf.KeyPEM +
                     "-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n" + C().inter.CertPEM;
  auto blocks = DecodePEM(text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].Type, "CERTIFICATE");
  EXPECT_EQ(blocks[1].Type, "PRIVATE KEY");
  EXPECT_EQ(blocks[2].Type, "CERTIFICATE");
  EXPECT_EQ(std::vector<uint8_t>(C().inter.Cert.Raw().begin(), C().inter.Cert.Raw().end()), blocks[2].Bytes);
  EXPECT_TRUE(DecodePEM("").empty());
  EXPECT_TRUE(DecodePEM("no pem here at all").empty());

  auto certs = ParseCertificatesPEM(text);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0], C().root.Cert);
  EXPECT_EQ(certs[1], C().inter.Cert);
}

TEST(Pem, RoundTripsWithoutATrailingLineBreak) {
  std::string pem = EncodePEM("CERTIFICATE", C().leaf.Cert.Raw());
  while (!pem.empty() && pem.back() == '\n') pem.pop_back();
  auto certs = ParseCertificatesPEM(pem);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0], C().leaf.Cert);
}

TEST(ParseCertificate, RefusesTrailingDataAndGarbage) {
  std::vector<uint8_t> der(C().leaf.Cert.Raw().begin(), C().leaf.Cert.Raw().end());
  EXPECT_TRUE(ParseCertificate(der).ok());
  der.push_back(0);
  EXPECT_EQ(ParseCertificate(der).error().Message(), "x509: trailing data");
  std::vector<uint8_t> junk = {0x30, 0x03, 0x01, 0x02};
  EXPECT_EQ(ParseCertificate(junk).error().Message(), "x509: malformed certificate");
}

TEST(X509KeyPair, LoadsAndExplainsWithoutQuotingInput) {
  const std::string chain = C().leaf.CertPEM + C().inter.CertPEM;
  auto ok = X509KeyPair(chain, C().leaf.KeyPEM);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_EQ(ok->Certificate.size(), 2u);
  EXPECT_EQ(ok->Leaf(), C().leaf.Cert);

  // A key in the old formats loads too.
  const std::string other_key = testcerts::MakeCA("x").KeyPEM;
  struct Case {
    std::string cert, key, want;
  };
  const std::string secret = "-----BEGIN PRIVATE KEY-----\nU0VDUkVUU0VDUkVU\n-----END PRIVATE KEY-----\n";
  for (const auto& tc : {
           Case{"", C().leaf.KeyPEM, "tls: failed to find any PEM data in certificate input"},
           Case{C().leaf.KeyPEM, C().leaf.CertPEM,
                "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM "
                "inputs may have been switched"},
           Case{"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", C().leaf.KeyPEM,
                "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
                "following types: [PUBLIC KEY]"},
           Case{chain, "", "tls: failed to find any PEM data in key input"},
           Case{chain, C().root.CertPEM, "tls: found a certificate rather than a key in the PEM for the private key"},
           Case{chain, secret, "tls: failed to parse private key"},
           Case{chain, other_key, "tls: private key does not match public key"},
       }) {
    auto r = X509KeyPair(tc.cert, tc.key);
    ASSERT_FALSE(r.ok()) << tc.want;
    EXPECT_EQ(r.error().Message(), tc.want);
  }
}

TEST(CertPool, CountsWhatWasAdded) {
  CertPool p;
  EXPECT_FALSE(p.AppendCertsFromPEM("nothing"));
  EXPECT_TRUE(p.AppendCertsFromPEM(C().root.CertPEM + C().inter.CertPEM));
  EXPECT_EQ(p.Len(), 2u);
  p.AddCert(C().root.Cert);  // already there
  EXPECT_EQ(p.Len(), 2u);
}

TEST(Verify, PathValidation) {
  auto roots = std::make_shared<CertPool>();
  roots->AddCert(C().root.Cert);
  auto inter_only = std::make_shared<CertPool>();
  inter_only->AddCert(C().inter.Cert);
  struct Case {
    const char* name;
    std::string dns;
    std::shared_ptr<CertPool> roots;
    bool with_intermediate;
    Sys::duration shift;
    ExtKeyUsage usage;
    const Error* kind;  // null: success
  };
  const Case cases[] = {
      {"chain to the root", "svc.example", roots, true, {}, ExtKeyUsage::kServerAuth, nullptr},
      {"wildcard", "a.wild.example", roots, true, {}, ExtKeyUsage::kServerAuth, nullptr},
      {"no partial wildcard", "a.b.wild.example", roots, true, {}, ExtKeyUsage::kServerAuth, &ErrHostnameMismatch},
      {"IP address", "10.1.2.3", roots, true, {}, ExtKeyUsage::kServerAuth, nullptr},
      {"other IP address", "10.1.2.4", roots, true, {}, ExtKeyUsage::kServerAuth, &ErrHostnameMismatch},
      {"no name check", "", roots, true, {}, ExtKeyUsage::kServerAuth, nullptr},
      {"common name is not a name", "leaf", roots, true, {}, ExtKeyUsage::kServerAuth, &ErrHostnameMismatch},
      {"intermediate missing", "svc.example", roots, false, {}, ExtKeyUsage::kServerAuth, &ErrUnknownAuthority},
      {"intermediate as anchor", "svc.example", inter_only, false, {}, ExtKeyUsage::kServerAuth, nullptr},
      {"empty pool",
       "svc.example",
       std::make_shared<CertPool>(),
       true,
       {},
       ExtKeyUsage::kServerAuth,
       &ErrUnknownAuthority},
      {"expired", "svc.example", roots, true, 400 * 24h, ExtKeyUsage::kServerAuth, &ErrCertificateExpired},
      {"not yet valid", "svc.example", roots, true, -48h, ExtKeyUsage::kServerAuth, &ErrCertificateExpired},
      {"wrong usage", "svc.example", roots, true, {}, ExtKeyUsage::kClientAuth, &ErrCertificateInvalid},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    VerifyOptions o;
    o.DNSName = tc.dns;
    o.Roots = tc.roots;
    if (tc.with_intermediate) o.Intermediates = {C().inter.Cert};
    auto shift = tc.shift;
    o.CurrentTime = [shift] { return Sys::now() + shift; };
    o.KeyUsage = tc.usage;
    auto r = Verify(C().leaf.Cert, o);
    if (!tc.kind) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].front(), C().leaf.Cert);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(*tc.kind)) << r.error().Message();
  }
}

TEST(Verify, MessagesNameTheProblem) {
  auto roots = std::make_shared<CertPool>();
  roots->AddCert(C().root.Cert);
  VerifyOptions o;
  o.DNSName = "other.example";
  o.Intermediates = {C().inter.Cert};
  o.Roots = roots;
  EXPECT_EQ(Verify(C().leaf.Cert, o).error().Message(), "x509: certificate is not valid for other.example");
  o.DNSName = "svc.example";
  o.CurrentTime = [] { return Sys::from_time_t(4102444800); };  // 2100-01-01
  auto expired = Verify(C().leaf.Cert, o);
  EXPECT_EQ(expired.error().Message().rfind(
                "x509: certificate has expired or is not yet valid: current time 2100-01-01T00:00:00Z is after ", 0),
            0u)
      << expired.error().Message();
}

}  // namespace
}  // namespace veltrane::tls
