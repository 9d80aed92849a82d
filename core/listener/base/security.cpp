#include "core/listener/base/security.h"

#include "core/component/ca/ca.h"
#include "core/component/ca/clock.h"
#include "core/component/ech/ech.h"
#include "core/component/quictls/quictls.h"
#include "core/component/tls/x509.h"
#include "core/listener/base/tls.h"

#include <vector>

namespace veltrane::listener {

Result<ServerTLS> NewServerTLS(const ServerTLSKeys& k, bool requireCertificateForClientAuth) {
  ServerTLS out;
  out.Config = std::make_shared<tls::Config>();
  tls::Config& cfg = *out.Config;
  cfg.Time = [] { return ca::Now(); };
  if (!k.Certificate.empty() && !k.PrivateKey.empty()) {
    auto loader = ca::NewTLSKeyPairLoader(k.Certificate, k.PrivateKey);
    if (!loader) return loader.error();
    cfg.GetCertificate = [l = *loader](const tls::ClientHelloInfo&) { return l(); };
    out.HaveCertificate = true;
    if (!k.EchKey.empty())
      if (Error err = ech::LoadECHKey(k.EchKey, cfg)) return err;
  }
  cfg.ClientAuth = ParseClientAuthType(k.ClientAuthType, !k.ClientAuthCert.empty());
  if (cfg.ClientAuth == tls::ClientAuthType::VerifyClientCertIfGiven ||
      cfg.ClientAuth == tls::ClientAuthType::RequireAndVerifyClientCert) {
    auto pool = ca::LoadCertificates(k.ClientAuthCert);
    if (!pool) return pool.error();
    cfg.ClientCAs = *pool;
  }
  if (requireCertificateForClientAuth && cfg.ClientAuth != tls::ClientAuthType::NoClientCert && !out.HaveCertificate)
    return Error::New("client-auth requires certificate");
  return out;
}

Error CheckSecurityModes(const SecurityModes& m) {
  std::vector<std::string> set;
  if (m.Certificate) set.emplace_back("certificate");
  if (m.Reality) set.emplace_back("reality");
  if (m.TLSMirror) set.emplace_back("tlsmirror");
  if (m.ShadowTLS) set.emplace_back("shadow-tls");
  if (m.ResTLS) set.emplace_back("res-tls");
  if (m.JLS) set.emplace_back("jls");
  if (set.size() <= 1) return {};
  std::string names;
  for (const auto& n : set) names += (names.empty() ? "" : ", ") + n;
  return Error::New("security modes are mutually exclusive: " + names);
}

Result<quic::TLSSettings> NewQUICServerTLS(const ServerTLSKeys& k, std::vector<std::string> alpn) {
  if (!k.EchKey.empty()) return Error::New("ECH is not supported over QUIC");
  auto loader = ca::NewTLSKeyPairLoader(k.Certificate, k.PrivateKey);
  if (!loader) return loader.error();
  auto pair = (*loader)();
  if (!pair) return pair.error();
  tls::Config cfg;
  cfg.Certificates.push_back(**pair);
  cfg.NextProtos = std::move(alpn);
  const auto mode = ParseClientAuthType(k.ClientAuthType, !k.ClientAuthCert.empty());
  std::shared_ptr<tls::CertPool> pool;
  if (mode == tls::ClientAuthType::VerifyClientCertIfGiven || mode == tls::ClientAuthType::RequireAndVerifyClientCert) {
    auto p = ca::LoadCertificates(k.ClientAuthCert);
    if (!p) return p.error();
    pool = *p;
  }
  auto s = quictls::FromTLSConfig(cfg);
  if (!s) return s.error();
  s->requireClientCert =
      mode == tls::ClientAuthType::RequireAnyClientCert || mode == tls::ClientAuthType::RequireAndVerifyClientCert;
  if (pool) {
    s->verifyPeer = [pool](const std::vector<std::vector<uint8_t>>& raw) -> Error {
      if (raw.empty()) return {};  // only a given certificate is checked when none is required
      auto leaf = tls::ParseCertificate(raw[0]);
      if (!leaf) return leaf.error();
      tls::VerifyOptions opts;
      opts.Roots = pool;
      opts.CurrentTime = [] { return ca::Now(); };
      opts.KeyUsage = tls::ExtKeyUsage::kClientAuth;
      for (size_t i = 1; i < raw.size(); i++) {
        auto c = tls::ParseCertificate(raw[i]);
        if (c) opts.Intermediates.push_back(std::move(*c));
      }
      auto chains = tls::Verify(*leaf, opts);
      if (!chains) return chains.error();
      return {};
    };
  }
  return std::move(*s);
}

}  // namespace veltrane::listener
