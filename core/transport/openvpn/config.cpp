#include "core/transport/openvpn/config.h"

#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/utils.h"
#include "core/component/tls/x509.h"
#include "core/transport/openvpn/control_crypt.h"
#include "core/transport/openvpn/names.h"

#include <algorithm>
#include <cctype>

namespace veltrane::transport::openvpn {
namespace {


bool Blank(std::string_view s) { return utils::TrimSpace(s).empty(); }

bool HasPEM(std::string_view s) { return !tls::DecodePEM(s).empty(); }

template <size_t N>
bool Listed(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A list as "%v" prints it: entries separated by blanks in brackets.
std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

}  // namespace

Error ValidateInstallScriptSubset(const ClientConfig* c) {
  if (!c) return Error::New("nil openvpn client config");
  if (c->RemoteHost.empty() || c->RemotePort <= 0 || c->RemotePort > 65535) {
    return Error::New("openvpn config requires remote host and port");
  }
  if (c->Dev != "tun") return Error::Format("unsupported openvpn dev {}: only dev tun is supported", textfmt::Quote(c->Dev));
  if (c->Proto != "udp" && c->Proto != "tcp") {
    return Error::Format("unsupported openvpn proto {}: only udp and tcp are supported", textfmt::Quote(c->Proto));
  }
  if (!Listed(kSupportedCiphers, c->Cipher)) {
    const auto& l = kSupportedCiphers;
    return Error::Format("unsupported openvpn cipher {}: only {}, {}, {}, {}, {}, {} and {} are supported",
                         textfmt::Quote(c->Cipher), l[0], l[1], l[2], l[3], l[4], l[5], l[6]);
  }
  if (!Listed(kSupportedDigests, c->Auth)) {
    const auto& l = kSupportedDigests;
    return Error::Format("unsupported openvpn auth {}: only {}, {}, {}, {} and {} are supported",
                         textfmt::Quote(c->Auth), l[0], l[1], l[2], l[3], l[4]);
  }
  if (!c->KeyDirection.empty() && c->KeyDirection != "1" && c->KeyDirection != "0") {
    return Error::Format("unsupported openvpn key-direction {}: only '1' and '0' are supported",
                         textfmt::Quote(c->KeyDirection));
  }
  if (!Blank(c->TLSAuth) && !Blank(c->TLSCrypt)) return Error::New("openvpn tls-auth and tls-crypt are mutually exclusive");
  if (!Blank(c->TLSCryptV2) && (!Blank(c->TLSAuth) || !Blank(c->TLSCrypt))) {
    return Error::New("openvpn tls-crypt-v2 is mutually exclusive with tls-auth and tls-crypt");
  }
  // The required inline blocks: only the CA.
  if (Blank(c->CA)) return Error::Format("openvpn config requires inline <{}> block", "ca");
  if (!HasPEM(c->CA)) return Error::New("inline <ca> block is not PEM");
  bool cert = !Blank(c->Cert), key = !Blank(c->Key);
  if ((cert || key) && !(cert && key)) {
    return Error::New("openvpn cert and key must both be set when using client certificate auth");
  }
  if (cert && key) {
    if (!HasPEM(c->Cert)) return Error::New("inline <cert> block is not PEM");
    if (!HasPEM(c->Key)) return Error::New("inline <key> block is not PEM");
  }
  if (!cert && !key && Blank(c->Username)) return Error::New("openvpn requires either cert+key or username (auth-user-pass)");
  if (c->PingInterval.count() < 0) return Error::New("openvpn ping interval must be positive");
  if (c->PingRestart.count() < 0) return Error::New("openvpn ping restart must be positive");
  if (c->TransitionWindow.count() < 0) return Error::New("openvpn transition window must be non-negative");
  return {};
}

Error ClientConfig::ValidateInstallScriptSubset() const { return openvpn::ValidateInstallScriptSubset(this); }

Error Prepare(ClientConfig* c) {
  if (!c) return Error::New("nil openvpn client config");
  c->RemoteHost = std::string(utils::TrimSpace(c->RemoteHost));
  c->Proto = normalizeProto(c->Proto);
  if (c->Dev.empty()) c->Dev = "tun";
  c->Dev = std::string(utils::TrimSpace(c->Dev));
  for (char& ch : c->Dev) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  c->Cipher = normalizeCipher(c->Cipher);
  c->Auth = normalizeAuth(c->Auth);
  c->CompLZO = normalizeCompLZO(c->CompLZO);
  if (auto err = ValidateInstallScriptSubset(c)) return err;
  if (!Blank(c->TLSAuth)) {
    auto k = DecodeStaticKey(c->TLSAuth);
    if (!k) return Error::Wrap("parse tls-auth key", k.error());
    c->TLSAuthKey = std::move(*k);
  }
  if (!Blank(c->TLSCrypt)) {
    auto k = DecodeStaticKey(c->TLSCrypt);
    if (!k) return Error::Wrap("parse tls-crypt key", k.error());
    c->TLSCryptKey = std::move(*k);
  }
  if (!Blank(c->TLSCryptV2)) {
    auto k = DecodeTLSCryptV2ClientKey(c->TLSCryptV2);
    if (!k) return Error::Wrap("parse tls-crypt-v2 client key", k.error());
    c->TLSCryptV2Key = std::move(k->key);
    c->TLSCryptV2WrappedKey = std::move(k->wrapped);
  }
  return {};
}

Result<std::string> ClientConfig::NegotiateCipher(const std::vector<std::string>& pushed,
                                                  const std::string& pushedCipher) const {
  const std::string fallback = FallbackCipher.empty() ? std::string() : normalizeCipher(FallbackCipher);
  if (pushed.empty() && pushedCipher.empty()) return Cipher;
  if (!DataCiphers.empty()) {
    std::vector<std::string> list = pushed;
    if (list.empty()) list = {pushedCipher};
    std::vector<std::string> ours;
    for (const auto& d : DataCiphers) ours.push_back(normalizeCipher(d));
    for (const auto& l : list) {
      std::string n = normalizeCipher(l);
      if (std::find(ours.begin(), ours.end(), n) != ours.end()) return n;
    }
    if (!fallback.empty()) return fallback;
    return Error::Format("no common data cipher between client {} and server {}", ListText(DataCiphers), ListText(list));
  }
  if (!pushedCipher.empty()) {
    std::string n = normalizeCipher(pushedCipher);
    if (n == normalizeCipher(Cipher)) return n;
    if (!fallback.empty()) return fallback;
    if (Listed(kSupportedCiphers, n)) return n;
    return Error::Format("server pushed unsupported cipher {}", textfmt::Quote(pushedCipher));
  }
  for (const auto& l : pushed) {
    std::string n = normalizeCipher(l);
    if (!Listed(kSupportedCiphers, n)) continue;
    if (!fallback.empty()) return fallback;
    return n;
  }
  return Cipher;
}

Result<std::shared_ptr<ControlCryptor>> NewControlCryptor(const ClientConfig& c) {
  if (!c.TLSCryptV2Key.empty() || !c.TLSCryptV2WrappedKey.empty()) {
    auto v2 = TLSCryptV2::New(c.TLSCryptV2Key, c.TLSCryptV2WrappedKey);
    if (!v2) return v2.error();
    return std::shared_ptr<ControlCryptor>(*v2);
  }
  if (!c.TLSCryptKey.empty()) {
    auto tc = TLSCrypt::New(c.TLSCryptKey, true);
    if (!tc) return tc.error();
    return std::shared_ptr<ControlCryptor>(*tc);
  }
  if (!c.TLSAuthKey.empty()) {
    auto ta = TLSAuth::New(c.TLSAuthKey, c.KeyDirection, c.Auth);
    if (!ta) return ta.error();
    return std::shared_ptr<ControlCryptor>(*ta);
  }
  return std::shared_ptr<ControlCryptor>();
}

Result<std::shared_ptr<const tls::Config>> tlsConfig(const ClientConfig& c) {
  auto pool = std::make_shared<tls::CertPool>();
  if (!pool->AppendCertsFromPEM(c.CA)) return Error::New("parse openvpn ca certificate");
  auto cfg = std::make_shared<tls::Config>();
  // The library's own verification would check a host name; ours runs in
  // its place, still inside the handshake.
  cfg->InsecureSkipVerify = true;
  cfg->VerifyConnection = [pool](const tls::ConnectionState& st) -> Error {
    if (st.PeerCertificates.empty()) return Error::New("openvpn server did not provide certificate");
    tls::VerifyOptions opts;
    opts.Roots = pool;
    opts.KeyUsage = tls::ExtKeyUsage::kServerAuth;
    opts.Intermediates.assign(st.PeerCertificates.begin() + 1, st.PeerCertificates.end());
    auto chains = tls::Verify(st.PeerCertificates.front(), opts);
    if (!chains) return chains.error();
    return {};
  };
  if (!Blank(c.Cert) && !Blank(c.Key)) {
    auto pair = tls::X509KeyPair(c.Cert, c.Key);
    if (!pair) return Error::Wrap("parse client certificate/key", pair.error());
    cfg->Certificates.push_back(std::move(*pair));
  }
  return std::shared_ptr<const tls::Config>(std::move(cfg));
}

std::string ClientConfig::RemoteAddress() const {
  std::string host = RemoteHost;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(RemotePort);
}

}  // namespace veltrane::transport::openvpn
