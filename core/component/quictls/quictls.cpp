#include "core/component/quictls/quictls.h"

namespace veltrane::quictls {

Result<quic::TLSSettings> FromTLSConfig(const tls::Config& c) {
  if (!c.EncryptedClientHelloConfigList.empty() || !c.EncryptedClientHelloKeys.empty() ||
      c.GetEncryptedClientHelloKeys || c.EncryptedClientHelloRejectionVerify)
    return Error::New("ECH is not supported over QUIC");
  if (c.MaxVersion != 0 && c.MaxVersion < tls::VersionTLS13) return Error::New("QUIC needs TLS 1.3");
  if (c.GetCertificate || c.GetClientCertificate)
    return Error::New("quic: certificate callbacks are not supported over QUIC");
  quic::TLSSettings s;
  s.serverName = c.ServerName;
  s.alpn = c.NextProtos;
  s.insecureSkipVerify = c.InsecureSkipVerify;
  s.sessionTickets = !c.SessionTicketsDisabled;
  if (c.RootCAs) {
    for (const auto& cert : c.RootCAs->Certs()) {
      auto der = cert.Raw();
      s.rootCAs.emplace_back(der.begin(), der.end());
    }
  }
  if (!c.Certificates.empty()) {
    const auto& chain = c.Certificates.front();
    for (const auto& cert : chain.Certificate) {
      auto der = cert.Raw();
      s.certChain.emplace_back(der.begin(), der.end());
    }
    auto pem = chain.PrivateKey.MarshalPKCS8PEM();
    if (!pem) return Error::Wrap("quic: reading the private key", pem.error());
    s.keyPEM = std::move(*pem);
  }
  // The certificate hook, then the connection check (pins and
  // name-cert-verify come as one) on the chain and the configured name.
  if (c.VerifyPeerCertificate || c.VerifyConnection) {
    s.verifyPeer = [hook = c.VerifyPeerCertificate, check = c.VerifyConnection,
                    name = c.ServerName](const std::vector<std::vector<uint8_t>>& raw) -> Error {
      if (hook) {
        if (Error e = hook(raw, {})) return e;
      }
      if (!check) return {};
      tls::ConnectionState st;
      st.Version = tls::VersionTLS13;
      st.HandshakeComplete = true;
      st.ServerName = name;
      for (const auto& der : raw) {
        auto cert = tls::ParseCertificate(der);
        if (!cert) return Error::Wrap("tls: failed to parse certificate from server", cert.error());
        st.PeerCertificates.push_back(std::move(*cert));
      }
      return check(st);
    };
  }
  return s;
}

}  // namespace veltrane::quictls
