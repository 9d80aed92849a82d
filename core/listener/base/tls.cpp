#include "core/listener/base/tls.h"

#include "core/adapter/inbound/settings.h"
#include "core/component/tls/config.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/own_conn.h"
#include "core/listener/base/security.h"
#include "core/listener/inner/inner.h"
#include "core/listener/reality/reality.h"


namespace veltrane::listener {
namespace {

// OpenSSL's server, or our own where ECH keys are set (OpenSSL 3.0 has no ECH).
class TLSListener final : public net::Listener {
 public:
  TLSListener(net::ListenerPtr l, std::shared_ptr<const tls::Config> cfg, bool own)
      : l_(std::move(l)), cfg_(std::move(cfg)), own_(own) {}
  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    auto c = co_await l_->Accept();
    if (!c) co_return c;
    if (own_) co_return net::ConnPtr(tls::own::Conn::Server(std::move(*c), cfg_));
    co_return net::ConnPtr(tls::Conn::Server(std::move(*c), cfg_));
  }
  std::error_code Close() override { return l_->Close(); }
  net::Address Addr() const override { return l_->Addr(); }

 private:
  net::ListenerPtr l_;
  std::shared_ptr<const tls::Config> cfg_;
  bool own_;
};

}  // namespace

tls::ClientAuthType ParseClientAuthType(std::string_view type, bool haveClientCerts) {
  tls::ClientAuthType policy = tls::ClientAuthType::NoClientCert;
  if (type == "request") policy = tls::ClientAuthType::RequestClientCert;
  if (type == "require-any") policy = tls::ClientAuthType::RequireAnyClientCert;
  if (type == "verify-if-given") policy = tls::ClientAuthType::VerifyClientCertIfGiven;
  if (type == "require-and-verify") policy = tls::ClientAuthType::RequireAndVerifyClientCert;
  if (policy == tls::ClientAuthType::NoClientCert && haveClientCerts) {
    policy = tls::ClientAuthType::RequireAndVerifyClientCert;
  }
  return policy;
}

Error WrapTLS(std::vector<net::ListenerPtr>& ls, const AuthServer& c, constant::TunnelPtr tunnel) {
  const tls::ClientAuthType policy = ParseClientAuthType(c.ClientAuthType, !c.ClientAuthCert.empty());
  const bool haveCert = !c.Certificate.empty() && !c.PrivateKey.empty();
  if (!c.RealityConfig.PrivateKey.empty()) {
    if (haveCert) return Error::New("certificate is unavailable in reality");
    if (policy != tls::ClientAuthType::NoClientCert) return Error::New("client-auth is unavailable in reality");
    const RealitySettings& r = c.RealityConfig;
    reality::Config rc{r.Dest, r.PrivateKey, r.ShortID, r.ServerNames, r.MaxTimeDifference, r.Proxy,
                       {r.FallbackUpload.AfterBytes, r.FallbackUpload.BytesPerSec, r.FallbackUpload.BurstBytesPerSec},
                       {r.FallbackDownload.AfterBytes, r.FallbackDownload.BytesPerSec,
                        r.FallbackDownload.BurstBytesPerSec}};
    // The deadline every inbound gives a client to finish its handshake.
    rc.HandshakeTimeout = adapter::inbound::HandshakeTimeout();
    auto dial = [tunnel, proxy = r.Proxy](Context::Ptr, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
      co_return inner::HandleTcp(co_await asio::this_coro::executor, tunnel, address, proxy);
    };
    auto b = reality::Build(rc, std::move(dial));
    if (!b) return b.error();
    for (auto& l : ls) l = (*b)->NewListener(std::move(l));
    return {};
  }
  if (!haveCert) return {};
  // The settings block: the loader's pair (watched when from files; its
  // errors never quote a key text), the ECH keys, the client CA pool.
  auto block = NewServerTLS({c.Certificate, c.PrivateKey, c.EchKey, c.ClientAuthType, c.ClientAuthCert}, false);
  if (!block) return block.error();
  auto cfg = std::move(block->Config);
  if (!c.NextProtos.empty()) cfg->NextProtos = c.NextProtos;
  const bool own = static_cast<bool>(cfg->GetEncryptedClientHelloKeys);
  std::shared_ptr<const tls::Config> shared = std::move(cfg);
  for (auto& l : ls) l = std::make_shared<TLSListener>(std::move(l), shared, own);
  return {};
}

}  // namespace veltrane::listener
