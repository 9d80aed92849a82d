#include "core/component/tls/testcerts.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <stdexcept>

namespace veltrane::tls::testcerts {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("testcerts: ") + what);
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

bool IsIP(const std::string& s) {
  unsigned char b[16];
  return inet_pton(AF_INET, s.c_str(), b) == 1 || inet_pton(AF_INET6, s.c_str(), b) == 1;
}

}  // namespace

Issued Make(const Spec& s) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Check(key != nullptr, "keygen");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), s.Serial);
  auto now = std::chrono::system_clock::now();
  time_t nb = std::chrono::system_clock::to_time_t(now - s.StartsAgo);
  time_t na = std::chrono::system_clock::to_time_t(now - s.StartsAgo + s.ValidFor);
  X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, &nb);
  X509_time_adj_ex(X509_getm_notAfter(x), 0, 0, &na);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.CommonName.c_str()),
                             -1, -1, 0);
  X509_set_pubkey(x, key);
  X509* issuer_cert = s.Issuer ? s.Issuer->Cert.Native() : x;
  EVP_PKEY* issuer_key = s.Issuer ? s.Issuer->Key.Native() : key;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  AddExt(x, issuer_cert, NID_basic_constraints, s.IsCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(x, issuer_cert, NID_subject_key_identifier, "hash");
  if (s.IsCA) {
    AddExt(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(x, issuer_cert, NID_key_usage, "critical,digitalSignature");
    AddExt(x, issuer_cert, NID_ext_key_usage, s.ClientAuth ? "clientAuth" : "serverAuth");
  }
  if (s.Issuer) AddExt(x, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (!s.Names.empty()) {
    std::string san;
    for (const auto& n : s.Names) {
      if (!san.empty()) san += ",";
      san += (IsIP(n) ? "IP:" : "DNS:") + n;
    }
    AddExt(x, issuer_cert, NID_subject_alt_name, san);
  }
  Check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "sign");

  Issued out;
  out.Cert = X509Certificate::Adopt(x);
  out.Key = PrivateKey::Adopt(key);
  out.CertPEM = EncodePEM("CERTIFICATE", out.Cert.Raw());
  auto k = out.Key.MarshalPKCS8PEM();
  Check(k.ok(), "key pem");
  out.KeyPEM = *k;
  return out;
}

Issued MakeCA(std::string cn, const Issued* issuer) {
  Spec s;
  s.CommonName = std::move(cn);
  s.IsCA = true;
  s.Issuer = issuer;
  return Make(s);
}

Issued MakeLeaf(std::string cn, std::vector<std::string> names, const Issued* issuer, bool client_auth) {
  Spec s;
  s.CommonName = std::move(cn);
  s.Names = std::move(names);
  s.Issuer = issuer;
  s.ClientAuth = client_auth;
  s.Serial = 2;
  return Make(s);
}

}  // namespace veltrane::tls::testcerts
