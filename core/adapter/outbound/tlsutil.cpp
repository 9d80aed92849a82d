#include "core/adapter/outbound/tlsutil.h"

#include "core/component/ca/ca.h"
#include "core/component/tls/config.h"

namespace veltrane::adapter::outbound {

Result<std::shared_ptr<tls::Config>> NewClientTLSConfig(const ClientTLSOptions& o) {
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = o.ServerName;
  cfg->InsecureSkipVerify = o.SkipCertVerify;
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
