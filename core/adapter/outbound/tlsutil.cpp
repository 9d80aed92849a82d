#include "core/adapter/outbound/tlsutil.h"

#include "core/component/ca/ca.h"
#include "core/component/tls/config.h"

namespace veltrane::adapter::outbound {

void TLSOptions::Describe(structure::Record<TLSOptions>& r) {
  r.Field("SkipCertVerify", &TLSOptions::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")");
  r.Field("NameCertVerify", &TLSOptions::NameCertVerify, R"(proxy:"name-cert-verify,omitempty")");
  r.Field("Fingerprint", &TLSOptions::Fingerprint, R"(proxy:"fingerprint,omitempty")");
  r.Field("Certificate", &TLSOptions::Certificate, R"(proxy:"certificate,omitempty")");
  r.Field("PrivateKey", &TLSOptions::PrivateKey, R"(proxy:"private-key,omitempty")");
}

Result<std::shared_ptr<tls::Config>> NewClientTLSConfig(std::string serverName, const TLSOptions& o,
                                                        std::vector<std::string> nextProtos) {
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = std::move(serverName);
  cfg->InsecureSkipVerify = o.SkipCertVerify;
  cfg->NextProtos = std::move(nextProtos);
  ca::Option opt;
  opt.TLSConfig = cfg;
  opt.Fingerprint = o.Fingerprint;
  opt.NameCertVerify = o.NameCertVerify;
  opt.ZeroTrust = false;
  opt.Certificate = o.Certificate;
  opt.PrivateKey = o.PrivateKey;
  return ca::GetTLSConfig(std::move(opt));
}

}  // namespace veltrane::adapter::outbound
