#include "core/component/tls/handshake_io.h"

#include "core/component/tls/tls13.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace veltrane::tls::own::wire {

void PlainRecords(uint8_t type, std::span<const uint8_t> data, Bytes& out, uint16_t version) {
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxPlaintext);
    Put8(out, type);
    Put16(out, version);
    Put16(out, n);
    PutBytes(out, data.first(n));
    data = data.subspan(n);
  }
}

void SealRecords(RecordProtection& w, uint8_t type, std::span<const uint8_t> data, Bytes& out) {
  for (size_t at = 0; at < data.size(); at += kMaxPlaintext)
    w.Seal(type, data.subspan(at, std::min(kMaxPlaintext, data.size() - at)), out);
}

void ChangeCipherSpec(Bytes& out) {
  const uint8_t ccs[] = {kRecordChangeCipherSpec, 0x03, 0x03, 0x00, 0x01, 0x01};
  out.insert(out.end(), std::begin(ccs), std::end(ccs));
}

void WriteAlert(RecordProtection* w, uint8_t alert, Bytes& out) {
  if (!w) return PlainAlert(alert, out);
  const uint8_t body[2] = {2, alert};
  w->Seal(kRecordAlert, body, out);
}

Result<Bytes> NextMessage(Bytes& buf) {
  if (buf.size() < 4) return Bytes{};
  size_t len = size_t(buf[1]) << 16 | size_t(buf[2]) << 8 | buf[3];
  if (len > 65536 + 4096) return AlertError(kAlertUnexpectedMessage, "tls: handshake message too large");
  if (buf.size() < 4 + len) return Bytes{};
  Bytes whole(buf.begin(), buf.begin() + long(4 + len));
  buf.erase(buf.begin(), buf.begin() + long(4 + len));
  return whole;
}

Bytes CertificateMessage(const std::vector<X509Certificate>* chain, const Bytes* context) {
  return Message(kCertificate, [&](Bytes& b) {
    if (context) Prefixed(b, 1, [&](Bytes& c) { PutBytes(c, *context); });
    Prefixed(b, 3, [&](Bytes& l) {
      if (!chain) return;
      for (const auto& c : *chain) {
        Prefixed(l, 3, [&](Bytes& d) { PutBytes(d, c.Raw()); });
        if (context) Put16(l, 0);
      }
    });
  });
}

Error ReadCertificates(std::span<const uint8_t> body, bool tls13, std::string_view failed,
                       std::vector<X509Certificate>& out) {
  Reader r(body);
  std::span<const uint8_t> ctx, list;
  if ((tls13 && (!r.V8(ctx) || !ctx.empty())) || !r.V24(list) || !r.Empty()) return Decode("Certificate");
  for (Reader l(list); !l.Empty();) {
    std::span<const uint8_t> der, exts;
    if (!l.V24(der) || (tls13 && !l.V16(exts))) return Decode("Certificate");
    auto c = ParseCertificate(der);
    if (!c.ok()) return AlertError(kAlertBadCertificate, std::string(failed) + c.error().Message());
    out.push_back(std::move(*c));
  }
  return {};
}

Bytes CertificateVerifyMessage(uint16_t scheme, std::span<const uint8_t> sig) {
  return Message(kCertificateVerify, [&](Bytes& b) {
    Put16(b, scheme);
    Prefixed(b, 2, [&](Bytes& s) { PutBytes(s, sig); });
  });
}

bool ReadServerName(std::span<const uint8_t> ext, std::string& name) {
  Reader x(ext);
  std::span<const uint8_t> list;
  if (!x.V16(list) || !x.Empty()) return false;
  for (Reader l(list); !l.Empty();) {
    uint8_t nt;
    std::span<const uint8_t> n;
    if (!l.U8(nt) || !l.V16(n)) return false;
    if (nt == 0 && name.empty()) name.assign(n.begin(), n.end());
  }
  return true;
}

bool ReadU16s(std::span<const uint8_t> list, std::vector<uint16_t>& into) {
  for (Reader l(list); !l.Empty();) {
    uint16_t v;
    if (!l.U16(v)) return false;
    into.push_back(v);
  }
  return true;
}

bool ReadU16List(std::span<const uint8_t> ext, bool one_byte_length, std::vector<uint16_t>& into) {
  Reader x(ext);
  std::span<const uint8_t> list;
  if (one_byte_length ? !x.V8(list) : !x.V16(list)) return false;
  return ReadU16s(list, into) && x.Empty();
}

bool ReadProtocols(std::span<const uint8_t> ext, std::vector<std::string>& into) {
  Reader x(ext);
  std::span<const uint8_t> list;
  if (!x.V16(list) || !x.Empty()) return false;
  for (Reader l(list); !l.Empty();) {
    std::span<const uint8_t> p;
    if (!l.V8(p) || p.empty()) return false;
    into.emplace_back(p.begin(), p.end());
  }
  return true;
}

Error ReadSelectedProtocol(std::span<const uint8_t> ext, std::string_view msg, std::span<const std::string> offered,
                           std::string& proto) {
  Reader x(ext);
  std::span<const uint8_t> list, p;
  if (!x.V16(list) || !x.Empty()) return Decode(msg);
  Reader l(list);
  if (!l.V8(p) || !l.Empty() || p.empty()) return Decode(msg);
  std::string name(p.begin(), p.end());
  if (std::find(offered.begin(), offered.end(), name) == offered.end())
    return AlertError(kAlertUnsupportedExtension, "tls: server selected unadvertised ALPN protocol");
  proto = std::move(name);
  return {};
}

Error ChooseProtocol(const Config& cfg, std::span<const std::string> client, std::string& chosen) {
  if (client.empty() || cfg.NextProtos.empty()) return {};
  for (const auto& p : cfg.NextProtos)
    if (std::find(client.begin(), client.end(), p) != client.end()) {
      chosen = p;
      return {};
    }
  return AlertError(kAlertNoApplicationProtocol, "tls: client requested unsupported application protocols");
}

Result<CertificatePtr> ServerCertificate(const Config& cfg, const std::string& server_name,
                                         const std::vector<std::string>& protos) {
  ClientHelloInfo info;
  info.ServerName = server_name;
  info.SupportedProtos = protos;
  CertificatePtr chain;
  if (cfg.GetCertificate) {
    auto c = cfg.GetCertificate(info);
    if (!c.ok()) return c.error();
    chain = *c;
  } else if (!cfg.Certificates.empty()) {
    chain = std::make_shared<const Certificate>(cfg.Certificates.front());
  }
  if (!chain || chain->Certificate.empty() || !chain->PrivateKey)
    return AlertError(kAlertInternalError, "tls: no certificates configured");
  return chain;
}

Result<CertificatePtr> ClientCertificate(const Config& cfg, const std::vector<uint16_t>& schemes, uint16_t version) {
  if (cfg.GetClientCertificate) {
    CertificateRequestInfo info;
    info.SignatureSchemes = schemes;
    info.Version = version;
    return cfg.GetClientCertificate(info);
  }
  if (!cfg.Certificates.empty()) return std::make_shared<const Certificate>(cfg.Certificates.front());
  return CertificatePtr();
}

Error VerifyPeerHook(const Config& cfg, const std::vector<X509Certificate>& certs,
                     const std::vector<std::vector<X509Certificate>>& chains) {
  if (!cfg.VerifyPeerCertificate) return {};
  std::vector<Bytes> raw;
  for (const auto& p : certs) raw.emplace_back(p.Raw().begin(), p.Raw().end());
  return cfg.VerifyPeerCertificate(raw, chains);
}

Bytes Transcript::Hash(crypto::Hash h) const { return crypto::Digest(h, msgs_); }

void Transcript::Restart(crypto::Hash h) {
  Bytes h1 = Hash(h);
  msgs_.clear();
  Put8(msgs_, kMessageHash);
  Put24(msgs_, h1.size());
  PutBytes(msgs_, h1);
}

Bytes CurvePoint(EVP_PKEY* key) {
  unsigned char* p = nullptr;
  size_t n = EVP_PKEY_get1_encoded_public_key(key, &p);
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

std::optional<Bytes> CurveShared(EVP_PKEY* key, size_t point_size, std::span<const uint8_t> peer) {
  if (peer.size() != point_size || peer[0] != 4) return std::nullopt;
  Pkey other(EVP_PKEY_new());
  if (!other || EVP_PKEY_copy_parameters(other.get(), key) != 1 ||
      EVP_PKEY_set1_encoded_public_key(other.get(), peer.data(), peer.size()) != 1)
    return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return std::nullopt;
  Bytes out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace veltrane::tls::own::wire
