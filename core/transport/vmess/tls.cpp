#include "core/transport/vmess/tls.h"

#include "core/component/ca/ca.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/own_conn.h"

namespace veltrane::transport::vmess {

Result<std::shared_ptr<tls::Config>> TLSConfig::ToStdConfig() const {
  auto c = std::make_shared<tls::Config>();
  c->ServerName = Host;
  c->InsecureSkipVerify = SkipCertVerify;
  if (NextProtos) c->NextProtos = *NextProtos;
  ca::Option o;
  o.TLSConfig = c;
  o.Fingerprint = FingerPrint;
  o.NameCertVerify = NameCertVerify;
  o.ZeroTrust = false;
  o.Certificate = Certificate;
  o.PrivateKey = PrivateKey;
  o.LaterChecks = ECH != nullptr;
  return ca::GetTLSConfig(std::move(o));
}

asio::awaitable<Result<net::ConnPtr>> StreamTLSConn(Context::Ptr ctx, net::ConnPtr conn, const TLSConfig& cfg) {
  if (cfg.ShadowTLS) {
    shadowtls::ShadowTLSOption o;
    o.Password = cfg.ShadowTLS->Password;
    o.Version = cfg.ShadowTLS->Version;
    o.Host = cfg.Host;
    o.Fingerprint = cfg.FingerPrint;
    o.Certificate = cfg.Certificate;
    o.PrivateKey = cfg.PrivateKey;
    o.ClientFingerprint = cfg.ClientFingerprint;
    o.SkipCertVerify = cfg.SkipCertVerify;
    o.NameCertVerify = cfg.NameCertVerify;
    // No conditional over a vector in this coroutine: g++ 12 frees its
    // temporary wrongly.
    if (cfg.NextProtos) {
      o.ALPN = *cfg.NextProtos;
    } else {
      o.ALPN = shadowtls::DefaultALPN();
    }
    co_return co_await shadowtls::NewShadowTLS(std::move(ctx), std::move(conn), o);
  }
  if (cfg.Restls) {
    restls::ClientConfig c = *cfg.Restls;  // the caller's record stays as it is
    c.ServerName = cfg.Host;
    c.NextProtos = cfg.NextProtos.value_or(std::vector<std::string>{});
    c.InsecureSkipVerify = cfg.SkipCertVerify;
    if (!cfg.FingerPrint.empty()) {
      if (Error err = restls::SetFingerprint(c, cfg.FingerPrint, cfg.NameCertVerify)) co_return err;
    } else if (!cfg.NameCertVerify.empty()) {
      restls::SetNameCertVerify(c, cfg.NameCertVerify);
    }
    co_return co_await restls::NewRestls(std::move(ctx), std::move(conn), c);
  }
  if (cfg.JLS) {
    jls::ClientConfig c;
    c.User = *cfg.JLS;
    c.ServerName = cfg.Host;
    c.ALPN = cfg.NextProtos;
    c.ClientFingerprint = cfg.ClientFingerprint;
    co_return co_await jls::NewClient(std::move(ctx), std::move(conn), c);
  }
  if (cfg.TLSMirror) {
    tlsmirror::ClientConfig c;
    c.Settings = *cfg.TLSMirror;
    c.ServerName = cfg.Host;
    c.SkipCertVerify = cfg.SkipCertVerify;
    c.NameCertVerify = cfg.NameCertVerify;
    c.ALPN = cfg.NextProtos.value_or(std::vector<std::string>{});
    c.Fingerprint = cfg.FingerPrint;
    c.Certificate = cfg.Certificate;
    c.PrivateKey = cfg.PrivateKey;
    c.ClientFingerprint = cfg.ClientFingerprint;
    c.ForwardAddressHint = cfg.Host;
    c.ECH = cfg.ECH;
    c.EnrollmentDialer = cfg.TLSMirrorDialer;
    co_return co_await tlsmirror::Dial(std::move(ctx), std::move(conn), c);
  }

  auto std_cfg = cfg.ToStdConfig();
  if (!std_cfg) co_return std_cfg.error();
  auto [fp, found] = tls::GetFingerprint(cfg.ClientFingerprint);
  if (found && cfg.Reality) {
    // ECH has no place on this path.
    auto c = co_await tls::GetRealityConn(ctx, conn, (*std_cfg)->ServerName, *cfg.Reality, fp);
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  }
  if (cfg.Reality) co_return Error::New(kRealityNeedsFingerprint);
  if (found) {
    auto u = tls::UConfig(**std_cfg);
    if (Error err = co_await ech::ClientHandle(cfg.ECH, ctx, *u)) co_return err;
    auto layout = tls::HelloLayout(fp);
    if (!layout) co_return layout.error();
    auto c = tls::UClient(conn, std::move(u), std::move(*layout));
    if (Error err = co_await c->HandshakeContext(ctx)) co_return err;
    co_return net::ConnPtr(c);
  }
  if (Error err = co_await ech::ClientHandle(cfg.ECH, ctx, **std_cfg)) co_return err;
  std::shared_ptr<tls::TLSConn> c;
  // OpenSSL 3.0 has no ECH: a configuration list needs the own engine.
  if (!(*std_cfg)->EncryptedClientHelloConfigList.empty()) {
    c = tls::own::Conn::Client(conn, *std_cfg);
  } else {
    c = tls::Conn::Client(conn, *std_cfg);
  }
  if (Error err = co_await c->HandshakeContext(ctx)) co_return err;
  co_return net::ConnPtr(c);
}

}  // namespace veltrane::transport::vmess
