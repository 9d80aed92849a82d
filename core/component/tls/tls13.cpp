#include "core/component/tls/tls13.h"

#include "core/component/tls/alert.h"
#include "core/component/tls/certcompress.h"
#include "core/component/tls/handshake_io.h"
#include "core/component/tls/tls12.h"

#include "core/common/binio/wire.h"
#include "core/common/crypto/hpke.h"
#include "core/common/crypto/mlkem768.h"
#include "core/component/ech/echparser/echparser.h"
#include "core/common/crypto/x25519.h"
#include "core/common/netip/netip.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <array>

namespace veltrane::tls::own {
namespace {

using namespace wire;

constexpr std::array<Suite, 3> kSuites = {{
    {TLS_AES_128_GCM_SHA256, crypto::AeadKind::kAES128GCM, crypto::Hash::kSHA256},
    {TLS_AES_256_GCM_SHA384, crypto::AeadKind::kAES256GCM, crypto::Hash::kSHA384},
    {TLS_CHACHA20_POLY1305_SHA256, crypto::AeadKind::kChaCha20Poly1305, crypto::Hash::kSHA256},
}};

// SHA-256("HelloRetryRequest"): the ServerHello random of a retry request.
constexpr std::array<uint8_t, 32> kHelloRetryRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// The signature schemes we verify, in the order offered.
constexpr std::array<uint16_t, 7> kSchemes = {0x0403, 0x0804, 0x0807, 0x0503, 0x0805, 0x0806, 0x0603};

// The longest a ticket is honoured (RFC 8446, 4.6.1).
constexpr uint32_t kMaxTicketLifetime = 7 * 24 * 3600;
// The max_early_data_size of a QUIC ticket that allows 0-RTT (RFC 9001 4.6.1).
constexpr uint32_t kQuicMaxEarlyData = 0xffffffff;
// Whether the key's type fits the scheme (curve included for ECDSA).
bool SchemeFitsKey(uint16_t scheme, EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  auto curve = [key](const char* want) {
    char name[64] = {};
    size_t len = 0;
    return EVP_PKEY_get_utf8_string_param(key, "group", name, sizeof name, &len) == 1 && std::string_view(name) == want;
  };
  switch (scheme) {
    case 0x0403: return id == EVP_PKEY_EC && curve("prime256v1");
    case 0x0503: return id == EVP_PKEY_EC && curve("secp384r1");
    case 0x0603: return id == EVP_PKEY_EC && curve("secp521r1");
    case 0x0804: case 0x0805: case 0x0806: return id == EVP_PKEY_RSA;
    case 0x0807: return id == EVP_PKEY_ED25519;
    default: return false;
  }
}

Bytes SignedContent(std::string_view context, std::span<const uint8_t> hash) {
  Bytes m(64, 0x20);
  PutBytes(m, context);
  m.push_back(0);
  PutBytes(m, hash);
  return m;
}

// A ServerHello of TLS 1.3, a retry request by its random: the session ID
// echoed, supported_versions first among the extensions, then what exts
// writes.
template <typename F>
Bytes ServerHello13(std::span<const uint8_t> random, std::span<const uint8_t> sid, uint16_t suite, F exts) {
  return Message(kServerHello, [&](Bytes& b) {
    Put16(b, 0x0303);
    PutBytes(b, random);
    Put8(b, sid.size());
    PutBytes(b, sid);
    Put16(b, suite);
    Put8(b, 0);
    Prefixed(b, 2, [&](Bytes& e) {
      Put16(e, kExtSupportedVersions);
      Put16(e, 2);
      Put16(e, VersionTLS13);
      exts(e);
    });
  });
}

// The peer's CertificateVerify (body) over the transcript hash th, signed
// by leaf's key with a scheme we verify.
Error CheckCertificateVerify(std::span<const uint8_t> body, const X509Certificate& leaf, bool from_server,
                             std::span<const uint8_t> th) {
  Reader r(body);
  uint16_t scheme;
  std::span<const uint8_t> sig;
  if (!r.U16(scheme) || !r.V16(sig) || !r.Empty()) return Decode("CertificateVerify");
  EVP_PKEY* key = X509_get0_pubkey(leaf.Native());
  if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end() || !key || !SchemeFitsKey(scheme, key))
    return AlertError(kAlertIllegalParameter, from_server
                                                  ? "tls: certificate used with invalid signature algorithm"
                                                  : "tls: client certificate used with invalid signature algorithm");
  Bytes msg =
      SignedContent(from_server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify", th);
  if (!Verify(scheme, key, msg, sig))
    return AlertError(kAlertDecryptError, from_server ? "tls: invalid signature by the server certificate"
                                                      : "tls: invalid signature by the client certificate");
  return {};
}

// A Certificate message turned CompressedCertificate with the first of our
// algorithms the peer takes; the algorithm, 0 when it stays as it was.
uint16_t CompressIfAsked(std::span<const uint16_t> peer_takes, Bytes& cert) {
  for (uint16_t alg : kCertCompressionAlgorithms) {
    if (std::find(peer_takes.begin(), peer_takes.end(), alg) == peer_takes.end()) continue;
    auto body = CompressCertificate(alg, std::span<const uint8_t>(cert).subspan(4));
    if (!body) return 0;
    cert = Message(kCompressedCertificate, *body);
    return alg;
  }
  return 0;
}

// The next secret of the key schedule: ikm extracted under the "derived"
// secret of prev.
Bytes NextSecret(crypto::Hash h, std::span<const uint8_t> prev, std::span<const uint8_t> ikm) {
  Bytes derived = ExpandLabel(h, prev, "derived", crypto::Digest(h, {}), crypto::HashSize(h));
  return crypto::HKDFExtract(h, derived, ikm);
}
// The early secret of a pre-shared key (zeros without one).
Bytes EarlySecret(crypto::Hash h, std::span<const uint8_t> psk) {
  Bytes zeros(crypto::HashSize(h), 0);
  return crypto::HKDFExtract(h, zeros, psk.empty() ? std::span<const uint8_t>(zeros) : psk);
}
// The verify_data of a Finished under a traffic secret; a binder too, under
// the binder key.
Bytes FinishedData(crypto::Hash h, std::span<const uint8_t> secret, std::span<const uint8_t> transcript_hash) {
  Bytes key = ExpandLabel(h, secret, "finished", {}, crypto::HashSize(h));
  Bytes out = crypto::HMAC(h, key, transcript_hash);
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}
// The binder of a ticket's resumption secret over the truncated hello.
Bytes Binder(crypto::Hash h, std::span<const uint8_t> resumption, std::span<const uint8_t> truncated_transcript) {
  Bytes early = EarlySecret(h, resumption);
  Bytes binder_key = ExpandLabel(h, early, "res binder", crypto::Digest(h, {}), crypto::HashSize(h));
  Bytes binder = FinishedData(h, binder_key, crypto::Digest(h, truncated_transcript));
  OPENSSL_cleanse(early.data(), early.size());
  OPENSSL_cleanse(binder_key.data(), binder_key.size());
  return binder;
}

}  // namespace

const Suite* FindSuite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

Bytes ExpandLabel(crypto::Hash h, std::span<const uint8_t> secret, std::string_view label,
                  std::span<const uint8_t> context, size_t len) {
  Bytes info;
  Put16(info, len);
  Put8(info, 6 + label.size());
  PutBytes(info, std::string_view("tls13 "));
  PutBytes(info, label);
  Put8(info, context.size());
  PutBytes(info, context);
  Bytes out(len);
  crypto::HKDFExpand(h, secret, info, out);
  return out;
}

Exporter& Exporter::operator=(Exporter&& o) noexcept {
  if (this != &o) {
    OPENSSL_cleanse(secret_.data(), secret_.size());
    hash_ = o.hash_;
    secret_ = std::move(o.secret_);
    o.secret_.clear();
  }
  return *this;
}

Exporter::~Exporter() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

Result<Bytes> Exporter::Export(std::string_view label, std::span<const uint8_t> context, size_t length) const {
  if (secret_.empty()) return Error::New("tls: keying material is not available before a TLS 1.3 handshake ends");
  const size_t hl = crypto::HashSize(hash_);
  // The label travels in a one-byte length with "tls13 " before it.
  if (label.size() > 255 - 6) return Error::New("tls: exporter label is longer than 249 bytes");
  if (length > 255 * hl) return Error::New("tls: exporter length is more than 255 hash lengths");
  Bytes derived = ExpandLabel(hash_, secret_, label, crypto::Digest(hash_, {}), hl);
  Bytes out = ExpandLabel(hash_, derived, "exporter", crypto::Digest(hash_, context), length);
  OPENSSL_cleanse(derived.data(), derived.size());
  return out;
}

RecordProtection::RecordProtection(const Suite& s, std::span<const uint8_t> traffic_secret)
    : suite_(&s), secret_(traffic_secret.begin(), traffic_secret.end()) {
  SetKeys();
}

void RecordProtection::SetKeys() {
  Bytes key = ExpandLabel(suite_->hash, secret_, "key", {}, crypto::AeadKeySize(suite_->aead));
  Bytes iv = ExpandLabel(suite_->hash, secret_, "iv", {}, 12);
  aead_ = std::make_unique<crypto::Aead>(suite_->aead, key);
  std::copy(iv.begin(), iv.end(), iv_.begin());
  OPENSSL_cleanse(key.data(), key.size());
  seq_ = 0;
}

void RecordProtection::Update() {
  Bytes next = ExpandLabel(suite_->hash, secret_, "traffic upd", {}, crypto::HashSize(suite_->hash));
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_ = std::move(next);
  SetKeys();
}

void RecordProtection::Seal(uint8_t type, std::span<const uint8_t> pt, Bytes& out) {
  size_t inner = pt.size() + 1;
  size_t at = out.size();
  out.resize(at + kRecordHeader + inner + crypto::kAeadTagSize);
  uint8_t* h = out.data() + at;
  h[0] = kRecordApplicationData;
  h[1] = 0x03;
  h[2] = 0x03;
  h[3] = uint8_t((inner + crypto::kAeadTagSize) >> 8);
  h[4] = uint8_t(inner + crypto::kAeadTagSize);
  uint8_t* body = h + kRecordHeader;
  std::copy(pt.begin(), pt.end(), body);
  body[pt.size()] = type;
  auto nonce = iv_;
  for (int i = 0; i < 8; i++) nonce[11 - i] ^= uint8_t(seq_ >> (8 * i));
  seq_++;
  aead_->Seal(nonce, std::span<const uint8_t>(h, kRecordHeader), std::span<const uint8_t>(body, inner), body);
}

bool RecordProtection::Open(std::span<const uint8_t, kRecordHeader> header, std::span<uint8_t> body, uint8_t& type,
                            size_t& len) {
  if (body.size() < crypto::kAeadTagSize + 1) return false;
  auto nonce = iv_;
  for (int i = 0; i < 8; i++) nonce[11 - i] ^= uint8_t(seq_ >> (8 * i));
  if (!aead_->Open(nonce, header, body, body.data())) return false;
  seq_++;
  size_t n = body.size() - crypto::kAeadTagSize;
  while (n > 0 && body[n - 1] == 0) n--;
  if (n == 0) return false;  // no content type: all padding
  type = body[n - 1];
  len = n - 1;
  return true;
}

namespace {
// The OpenSSL name of a NIST curve group; null for others.
const char* CurveName(uint16_t group) {
  switch (group) {
    case CurveP256: return "P-256";
    case CurveP384: return "P-384";
    case CurveP521: return "P-521";
    default: return nullptr;
  }
}
size_t CurvePointSize(uint16_t group) { return group == CurveP256 ? 65 : group == CurveP384 ? 97 : 133; }
}  // namespace

// One key share of ours.
struct ClientHandshake::KeyShare {
  uint16_t group = 0;
  crypto::x25519::Key x_priv{};
  Pkey ec;
  crypto::mlkem768::KeyPair kem;

  static std::unique_ptr<KeyShare> Make(uint16_t group) {
    auto k = std::make_unique<KeyShare>();
    k->group = group;
    if (group == X25519 || group == X25519MLKEM768) k->x_priv = crypto::x25519::GeneratePrivate();
    if (group == X25519MLKEM768) k->kem = crypto::mlkem768::GenerateKey();
    if (const char* curve = CurveName(group)) {
      k->ec.reset(EVP_EC_gen(curve));
      if (!k->ec) return nullptr;
    }
    return k;
  }
  ~KeyShare() { OPENSSL_cleanse(x_priv.data(), x_priv.size()); }

  Bytes Public() const {
    Bytes out;
    if (group == X25519MLKEM768) PutBytes(out, kem.ek);
    if (group == X25519 || group == X25519MLKEM768) {
      auto pub = crypto::x25519::PublicFromPrivate(x_priv);
      PutBytes(out, pub);
    }
    if (CurveName(group)) out = CurvePoint(ec.get());
    return out;
  }

  Result<Bytes> Shared(std::span<const uint8_t> peer) const {
    if (group == X25519) {
      if (peer.size() != 32) return AlertError(kAlertIllegalParameter, "tls: invalid server key share");
      auto s = crypto::x25519::Shared(x_priv, std::span<const uint8_t, 32>(peer.data(), 32));
      if (!s) return AlertError(kAlertIllegalParameter, "tls: invalid server key share");
      return Bytes(s->begin(), s->end());
    }
    if (group == X25519MLKEM768) {
      // ML-KEM ciphertext, then the X25519 share; the secret is the KEM's first.
      if (peer.size() != crypto::mlkem768::kCiphertextSize + 32) return AlertError(kAlertIllegalParameter, "tls: invalid server key share");
      auto k = crypto::mlkem768::Decapsulate(kem.dk, peer.first(crypto::mlkem768::kCiphertextSize));
      auto x = crypto::x25519::Shared(
          x_priv, std::span<const uint8_t, 32>(peer.data() + crypto::mlkem768::kCiphertextSize, 32));
      if (!k || !x) return AlertError(kAlertIllegalParameter, "tls: invalid server key share");
      Bytes out(k->begin(), k->end());
      PutBytes(out, *x);
      return out;
    }
    std::optional<Bytes> out;
    if (CurveName(group)) out = CurveShared(ec.get(), CurvePointSize(group), peer);
    if (!out) return AlertError(kAlertIllegalParameter, "tls: invalid server key share");
    return std::move(*out);
  }
};

namespace {
std::unique_ptr<RecordProtection> Protection(const HelloOptions& o, const Suite& s, int level, bool write,
                                             std::span<const uint8_t> secret) {
  if (o.NewProtection) return o.NewProtection(level, write, s, secret);
  return std::make_unique<RecordProtection>(s, secret);
}
}  // namespace

ClientHandshake::ClientHandshake(const Config& cfg, HelloOptions opts) : cfg_(cfg), opts_(std::move(opts)) {}
ClientHandshake::~ClientHandshake() {
  for (Bytes* b : {&handshake_secret_, &client_hs_secret_, &server_hs_secret_, &master_secret_, &resumption_secret_})
    OPENSSL_cleanse(b->data(), b->size());
}

Bytes ClientHandshake::BuildClientHello(std::span<const uint8_t, 32> random, std::string_view sni, const Bytes* ech_ext) {
  if (opts_.Layout) {
    // A browser's shape: the layout decides everything but the live values.
    hello::Inputs in;
    in.random = random;
    if (opts_.Layout->p.session_id) in.session_id = session_id_;
    in.server_name = sni;
    for (const auto& k : shares_) in.shares.emplace_back(k->group, k->Public());
    in.retry = retried_;
    in.cookie = cookie_;
    in.ech = ech_ext;
    // PickSession offers a session under a profile that sends pre_shared_key.
    Bytes psk;
    if (session_) {
      psk = PreSharedKeyBody();
      in.psk = &psk;
    }
    return hello::Encode(*opts_.Layout, in);
  }
  return Message(kClientHello, [&](Bytes& b) {
    Put16(b, 0x0303);
    PutBytes(b, random);
    if (opts_.QuicTransportParams) {
      Put8(b, 0);  // QUIC has no compatibility mode
    } else {
      Put8(b, session_id_.size());
      PutBytes(b, session_id_);
    }
    Prefixed(b, 2, [&](Bytes& s) {
      if (!offer13_) {
      } else if (opts_.CipherSuites.empty()) {
        for (const auto& suite : kSuites) Put16(s, suite.id);
      } else {
        for (uint16_t id : opts_.CipherSuites)
          if (FindSuite(id)) Put16(s, id);
      }
      for (uint16_t id : suites12_) Put16(s, id);
    });
    Put8(b, 1);
    Put8(b, 0);  // null compression
    Prefixed(b, 2, [&](Bytes& e) {
      if (!sni.empty() && !netip::IPAddr::Parse(sni)) {
        PutExtension(e, kExtServerName, [&](Bytes& x) {
          Prefixed(x, 2, [&](Bytes& l) {
            Put8(l, 0);
            Prefixed(l, 2, [&](Bytes& n) { PutBytes(n, sni); });
          });
        });
      }
      PutExtension(e, kExtSupportedGroups, [&](Bytes& x) { PutU16List(x, 2, groups_); });
      PutExtension(e, kExtSignatureAlgorithms, [&](Bytes& x) {
        Prefixed(x, 2, [&](Bytes& l) {
          for (uint16_t s : kSchemes) Put16(l, s);
          // RSA PKCS #1 v1.5 signs TLS 1.2 key exchanges only.
          if (offer12_)
            for (uint16_t s : {0x0401, 0x0501, 0x0601}) Put16(l, s);
        });
      });
      if (offer12_) {
        PutPointFormats(e);
        PutEmptyExtension(e, kExtExtendedMasterSecret);
        PutRenegotiationInfo(e);
        if (!cfg_.SessionTicketsDisabled) {
          PutExtension(e, kExtSessionTicket, [&](Bytes& t) {
            if (session12_) PutBytes(t, session12_->Ticket);
          });
        }
      }
      if (!cfg_.NextProtos.empty()) PutExtension(e, kExtALPN, [&](Bytes& x) { PutProtocols(x, cfg_.NextProtos); });
      if (offer13_) {
        PutExtension(e, kExtSupportedVersions, [&](Bytes& x) {
          Prefixed(x, 1, [&](Bytes& v) {
            Put16(v, VersionTLS13);
            if (offer12_) Put16(v, VersionTLS12);
          });
        });
      }
      if (!cookie_.empty())
        PutExtension(e, kExtCookie, [&](Bytes& x) { Prefixed(x, 2, [&](Bytes& c) { PutBytes(c, cookie_); }); });
      if (offer13_)
        PutExtension(e, kExtKeyShare, [&](Bytes& x) {
          Prefixed(x, 2, [&](Bytes& l) {
            for (const auto& k : shares_) {
              Put16(l, k->group);
              Prefixed(l, 2, [&](Bytes& v) { PutBytes(v, k->Public()); });
            }
          });
        });
      if (offer13_ && !opts_.CertCompression.empty())
        PutExtension(e, kExtCompressCertificate, [&](Bytes& x) { PutU16List(x, 1, opts_.CertCompression); });
      if (psk_modes_ && offer13_) {
        Put16(e, kExtPSKModes);
        Put16(e, 2);
        Put8(e, 1);
        Put8(e, 1);  // psk_dhe_ke
      }
      if (opts_.QuicTransportParams)
        PutExtension(e, kExtQuicTransportParams, [&](Bytes& x) { PutBytes(x, *opts_.QuicTransportParams); });
      if (ech_ext) PutExtension(e, kExtEncryptedClientHello, [&](Bytes& x) { PutBytes(x, *ech_ext); });
      if (early_offered_) PutEmptyExtension(e, kExtEarlyData);
      // Last of all: the binder covers the hello before it (WriteBinder).
      if (session_) PutExtension(e, kExtPreSharedKey, [&](Bytes& x) { PutBytes(x, PreSharedKeyBody()); });
    });
  });
}

Bytes ClientHandshake::PreSharedKeyBody() const {
  Bytes x;
  Prefixed(x, 2, [&](Bytes& ids) {
    Prefixed(ids, 2, [&](Bytes& t) { PutBytes(t, session_->Ticket); });
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Now(cfg_) - session_->ReceivedAt).count();
    Put32(ids, uint32_t(uint64_t(std::max<int64_t>(age, 0)) + session_->AgeAdd));
  });
  const size_t hl = crypto::HashSize(FindSuite(session_->CipherSuite)->hash);
  Prefixed(x, 2, [&](Bytes& bs) {
    Put8(bs, hl);
    bs.insert(bs.end(), hl, 0);
  });
  return x;
}

const std::vector<uint16_t>& ClientHandshake::Offered13Suites() const {
  return opts_.Layout ? opts_.Layout->p.suites : opts_.CipherSuites;
}

const std::vector<std::string>& ClientHandshake::OfferedALPN() const {
  return opts_.Layout ? opts_.Layout->p.alpn : cfg_.NextProtos;
}

std::span<const uint16_t> ClientHandshake::OfferedCertCompression() const {
  if (!opts_.Layout) return opts_.CertCompression;
  const hello::Profile& p = opts_.Layout->p;
  return p.Has(kExtCompressCertificate) ? std::span<const uint16_t>(p.cert_compression) : std::span<const uint16_t>();
}

void ClientHandshake::PickSession() {
  // A sealed hello changes after its binder would be written.
  if (!cfg_.ClientSessionCache || cfg_.SessionTicketsDisabled || !cfg_.EncryptedClientHelloConfigList.empty() ||
      (opts_.SealHello && !opts_.SealBeforeBinder))
    return;
  if (opts_.Layout) {
    // A profile takes tickets when its hello says psk_dhe_ke, and offers
    // one again only when it sends pre_shared_key (last, with the binder).
    // TLS 1.2 sessions are not resumed: the profile's session_ticket
    // extension stays as its table has it.
    const hello::Profile& p = opts_.Layout->p;
    psk_modes_ = p.Has(kExtPSKModes) && std::find(p.psk_modes.begin(), p.psk_modes.end(), 1) != p.psk_modes.end();
    if (!psk_modes_ || !p.psk) return;
  }
  psk_modes_ = true;
  if (SessionKey().empty()) return;
  auto s = cfg_.ClientSessionCache->Get(SessionKey());
  if (!s) return;
  const auto now = Now(cfg_);
  if (now >= s->UseBy) {
    cfg_.ClientSessionCache->Put(SessionKey(), nullptr);
    return;
  }
  if (s->Version == VersionTLS12) {
    // Sent in session_ticket; the server echoes our session ID to resume it.
    if (offer12_ && !opts_.Layout && !s->Ticket.empty() && (cfg_.InsecureSkipVerify || !s->VerifiedChains.empty()) &&
        std::find(suites12_.begin(), suites12_.end(), s->CipherSuite) != suites12_.end())
      session12_ = std::move(s);
    return;
  }
  if (s->Version != VersionTLS13 || !offer13_) return;
  const Suite* suite = FindSuite(s->CipherSuite);
  if (!suite || s->Ticket.empty() || s->Secret.size() != crypto::HashSize(suite->hash)) return;
  // A session whose chain went unverified is not for a client that verifies.
  if (!cfg_.InsecureSkipVerify && s->VerifiedChains.empty()) return;
  // The server must be able to pick a suite of the session's hash.
  bool hash_offered = false;
  const std::vector<uint16_t>& offered = Offered13Suites();
  for (const auto& c : kSuites)
    hash_offered |= c.hash == suite->hash &&
                    (offered.empty() || std::find(offered.begin(), offered.end(), c.id) != offered.end());
  if (hash_offered) session_ = std::move(s);
}

void ClientHandshake::WriteBinder(Bytes& hello) const {
  const crypto::Hash h = FindSuite(session_->CipherSuite)->hash;
  const size_t hl = crypto::HashSize(h);
  // The transcript so far and the hello up to its list of binders.
  Bytes t(transcript_.Messages().begin(), transcript_.Messages().end());
  t.insert(t.end(), hello.begin(), hello.end() - long(3 + hl));
  Bytes binder = Binder(h, session_->Secret, t);
  std::copy(binder.begin(), binder.end(), hello.end() - long(hl));
}

std::shared_ptr<ClientSessionState> ClientHandshake::SessionTemplate() const {
  if (tls12_ || !done_ || !psk_modes_ || SessionKey().empty() || resumption_secret_.empty()) return nullptr;
  auto s = std::make_shared<ClientSessionState>();
  s->Version = VersionTLS13;
  s->CipherSuite = suite_->id;
  s->Secret = resumption_secret_;
  s->PeerCertificates = state_.PeerCertificates;
  s->VerifiedChains = state_.VerifiedChains;
  s->NegotiatedProtocol = state_.NegotiatedProtocol;
  return s;
}

Result<std::shared_ptr<ClientSessionState>> SessionFromTicket(const ClientSessionState& tmpl,
                                                              std::span<const uint8_t> body,
                                                              std::chrono::system_clock::time_point now) {
  binio::WireReader r(body);
  uint32_t lifetime, age_add;
  std::span<const uint8_t> nonce, ticket, exts;
  if (!U32(r, lifetime) || !U32(r, age_add) || !r.V8(nonce) || !r.V16(ticket) || !r.V16(exts) || !r.Empty() ||
      ticket.empty())
    return Decode("NewSessionTicket");
  const Suite* suite = FindSuite(tmpl.CipherSuite);
  if (!suite || lifetime == 0) return std::shared_ptr<ClientSessionState>();
  auto s = std::make_shared<ClientSessionState>(tmpl);
  const size_t hl = crypto::HashSize(suite->hash);
  s->Secret = ExpandLabel(suite->hash, tmpl.Secret, "resumption", nonce, hl);
  s->Ticket.assign(ticket.begin(), ticket.end());
  s->AgeAdd = age_add;
  s->ReceivedAt = now;
  s->UseBy = now + std::chrono::seconds(std::min(lifetime, kMaxTicketLifetime));
  // early_data's limit, if the extensions say so cleanly (0 otherwise:
  // the ticket still resumes).
  s->MaxEarlyData = 0;
  for (binio::WireReader e(exts); !e.Empty();) {
    uint16_t et;
    std::span<const uint8_t> ed;
    if (!e.U16(et) || !e.V16(ed)) break;
    binio::WireReader x(ed);
    uint32_t max = 0;
    if (et == kExtEarlyData && U32(x, max) && x.Empty()) s->MaxEarlyData = max;
  }
  return s;
}

const Error ErrECHRejected = Error::New("tls: server rejected ECH");

// The outer ClientHello around the inner one: the first configuration of
// the list we can use, HPKE over the outer hello as associated data.
Error ClientHandshake::SealOuterHello(Bytes& out_msg) {
  auto configs = ech::echparser::ParseECHConfigList(cfg_.EncryptedClientHelloConfigList);
  if (!configs.ok()) return Error::Wrap("tls: invalid ECH configuration list", configs.error());
  const ech::echparser::ECHConfig* use = nullptr;
  uint16_t aead_id = 0;
  for (const auto& c : *configs) {
    if (c.KemID != crypto::hpke::kKemX25519HkdfSha256 || c.PublicKey.size() != 32) continue;
    for (const auto& cs : c.SymmetricCipherSuite)
      if (cs.KDFID == crypto::hpke::kKdfHkdfSha256 && crypto::hpke::AeadFromID(cs.AEADID)) {
        aead_id = cs.AEADID;
        break;
      }
    if (aead_id) {
      use = &c;
      break;
    }
  }
  if (!use) return Error::New("tls: no valid ECH configuration");
  public_name_.assign(use->PublicName.begin(), use->PublicName.end());

  // The inner hello: the real name, marked inner.
  ech_offered_ = true;
  if (RAND_bytes(inner_random_.data(), 32) != 1) return AlertError(kAlertInternalError, "tls: random source failed");
  const Bytes inner_mark = {0x01};
  inner_hello_ = BuildClientHello(inner_random_, cfg_.ServerName, &inner_mark);
  // Encoded for the server: no session ID (it is the outer's), padded to a
  // multiple of 32 so the length says little about the name.
  Bytes encoded(inner_hello_.begin() + 4, inner_hello_.end());
  size_t sid_at = 2 + 32;
  encoded.erase(encoded.begin() + long(sid_at) + 1, encoded.begin() + long(sid_at) + 1 + long(session_id_.size()));
  encoded[sid_at] = 0;
  encoded.resize((encoded.size() + 31) / 32 * 32, 0);

  Bytes info;
  PutBytes(info, std::string_view("tls ech"));
  info.push_back(0);
  PutBytes(info, use->raw);
  auto sender = crypto::hpke::SetupBaseS(*crypto::hpke::AeadFromID(aead_id),
                                         std::span<const uint8_t, 32>(use->PublicKey.data(), 32), info);
  if (!sender) return Error::Wrap("tls: ECH encryption failed", sender.error());
  const size_t payload_len = encoded.size() + crypto::kAeadTagSize;
  Bytes ext;
  Put8(ext, 0x00);  // outer
  Put16(ext, crypto::hpke::kKdfHkdfSha256);
  Put16(ext, aead_id);
  Put8(ext, use->ConfigID);
  Put16(ext, sender->enc.size());
  PutBytes(ext, sender->enc);
  Put16(ext, payload_len);
  ext.resize(ext.size() + payload_len, 0);
  out_msg = BuildClientHello(random_, public_name_, &ext);
  // The payload is zero for now, so the hello is its own AAD.
  std::span<const uint8_t> aad(out_msg.data() + 4, out_msg.size() - 4);
  Bytes payload = sender->ctx->Seal(aad, encoded);
  // A shaped hello may keep the extension before others.
  auto at = hello::FindExtension(out_msg, kExtEncryptedClientHello);
  if (!at || at->second < payload_len) return Error::New("tls: ECH extension missing from the outer hello");
  std::copy(payload.begin(), payload.end(), out_msg.begin() + long(at->first + at->second - payload_len));
  return {};
}

Result<Bytes> ClientHandshake::Start() {
  if (cfg_.ServerName.empty() && !cfg_.InsecureSkipVerify)
    return Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  offer13_ = cfg_.MaxVersion == 0 || cfg_.MaxVersion >= VersionTLS13;
  offer12_ = cfg_.MinVersion <= VersionTLS12 && (cfg_.MaxVersion == 0 || cfg_.MaxVersion >= VersionTLS12);
  if (!offer12_ && !offer13_) return Error::New("tls: no supported versions satisfy MinVersion and MaxVersion");
  // ECH hides a TLS 1.3 hello only.
  if (!cfg_.EncryptedClientHelloConfigList.empty()) {
    if (!offer13_) return Error::New("tls: MaxVersion below TLS 1.3 cannot be used with Encrypted Client Hello");
    offer12_ = false;
  }
  if (opts_.QuicTransportParams) {
    if (opts_.Layout) return Error::New("tls: a ClientHello profile cannot carry QUIC transport parameters");
    if (!offer13_) return Error::New("tls: QUIC needs TLS 1.3");
    offer12_ = false;
  }
  if (opts_.Layout) {
    // The profile's hello as it stands: TLS 1.3 always, TLS 1.2 besides
    // when it lists the version and suites of ours; the transcript holds
    // the hello as sent, so the TLS 1.2 machine takes over from it.
    const hello::Profile& p = opts_.Layout->p;
    if (!offer13_) return Error::New("tls: a ClientHello profile offers TLS 1.3, which MaxVersion rules out");
    if (std::none_of(p.suites.begin(), p.suites.end(), [](uint16_t id) { return FindSuite(id); }))
      return Error::New("tls: the ClientHello profile offers no TLS 1.3 cipher suite");
    if (offer12_ && std::find(p.versions.begin(), p.versions.end(), VersionTLS12) != p.versions.end())
      for (uint16_t id : p.suites)
        if (FindSuite12(id)) suites12_.push_back(id);
    offer12_ = !suites12_.empty();
    for (uint16_t g : p.groups)
      if (!hello::IsGrease(g)) groups_.push_back(g);
    for (uint16_t g : p.key_shares) {
      if (hello::IsGrease(g)) continue;
      auto share = KeyShare::Make(g);
      if (!share || (g != X25519 && g != X25519MLKEM768 && !CurveName(g)))
        return Error::Format("tls: no key share of group {:#06x}", g);
      shares_.push_back(std::move(share));
    }
  } else {
    if (offer12_) {
      // The hello options may name TLS 1.2 suites too; else the configuration's.
      std::vector<uint16_t> wanted;
      for (uint16_t id : opts_.CipherSuites)
        if (FindSuite12(id)) wanted.push_back(id);
      suites12_ = Suites12(wanted.empty() ? std::span<const uint16_t>(cfg_.CipherSuites) : std::span<const uint16_t>(wanted));
    }
    if (offer13_ && !opts_.CipherSuites.empty() &&
        std::none_of(opts_.CipherSuites.begin(), opts_.CipherSuites.end(), [](uint16_t id) { return FindSuite(id); })) {
      if (!offer12_) return Error::New("tls: no TLS 1.3 cipher suite configured");
      offer13_ = false;  // a list of TLS 1.2 suites alone
    }
    for (uint16_t g : cfg_.CurvePreferences.empty()
                          ? (offer12_ ? std::vector<CurveID>{X25519, CurveP256, CurveP384} : std::vector<CurveID>{X25519, CurveP256})
                          : cfg_.CurvePreferences)
      if ((g == X25519 || g == CurveP256 || g == CurveP384 || (g == X25519MLKEM768 && offer13_)) &&
          std::find(groups_.begin(), groups_.end(), g) == groups_.end())
        groups_.push_back(g);
    if (groups_.empty()) return Error::New("tls: no supported key exchange group configured");
    auto share = KeyShare::Make(groups_.front());
    if (!share) return AlertError(kAlertInternalError, "tls: key share generation failed");
    shares_.push_back(std::move(share));
  }
  if (RAND_bytes(random_.data(), 32) != 1 || RAND_bytes(session_id_.data(), 32) != 1)
    return AlertError(kAlertInternalError, "tls: random source failed");
  verify_name_ = cfg_.ServerName;
  PickSession();
  // 0-RTT (QUIC only) with a session whose ticket allows it, on our own hello.
  early_offered_ = opts_.EarlyData && opts_.QuicTransportParams && !opts_.Layout && session_ &&
                   session_->MaxEarlyData == kQuicMaxEarlyData && cfg_.EncryptedClientHelloConfigList.empty();
  Bytes hello;
  if (!cfg_.EncryptedClientHelloConfigList.empty()) {
    if (Error err = SealOuterHello(hello)) return err;
  } else {
    hello = BuildClientHello(random_, cfg_.ServerName, nullptr);
    if (session_ && !(opts_.SealHello && opts_.SealBeforeBinder)) WriteBinder(hello);
  }
  if (opts_.SealHello) {
    std::vector<HelloOptions::X25519Key> keys;
    for (const auto& k : shares_)
      if (k->group == X25519 || k->group == X25519MLKEM768) keys.push_back({k->group, k->x_priv});
    const size_t len = hello.size();
    Error err = opts_.SealHello(hello, keys);
    for (auto& k : keys) OPENSSL_cleanse(k.key.data(), k.key.size());
    if (err) return err;
    if (hello.size() != len) return Error::New("tls: the ClientHello changed its length");
    // The server echoes the session ID as sent.
    if (hello.size() >= 71 && hello[38] == 32) std::copy(hello.begin() + 39, hello.begin() + 71, session_id_.begin());
    // A retry's second hello repeats the random as sent.
    if (!ech_offered_ && hello.size() >= 38) std::copy(hello.begin() + 6, hello.begin() + 38, random_.begin());
    if (session_ && opts_.SealBeforeBinder && cfg_.EncryptedClientHelloConfigList.empty()) WriteBinder(hello);
  }
  AddTranscript(hello);
  if (early_offered_) {
    // The early traffic secret: the session's key over this ClientHello.
    const Suite* es = FindSuite(session_->CipherSuite);
    const size_t hl = crypto::HashSize(es->hash);
    Bytes early = EarlySecret(es->hash, session_->Secret);
    Bytes ce = ExpandLabel(es->hash, early, "c e traffic", transcript_.Hash(es->hash), hl);
    early_write_ = Protection(opts_, *es, HelloOptions::kLevelEarly, true, ce);
    OPENSSL_cleanse(early.data(), early.size());
    OPENSSL_cleanse(ce.data(), ce.size());
  }
  Bytes out;
  PlainRecords(kRecordHandshake, hello, out, 0x0301);  // the legacy record version of a first flight
  return out;
}

void ClientHandshake::SendCCSOnce(Bytes& out) {
  if (ccs_sent_) return;
  ccs_sent_ = true;
  ChangeCipherSpec(out);
}

namespace {

// One record of a handshake: a compatibility change_cipher_spec (allowed
// once the peer may send one) is dropped, a protected record opened, an
// alert reported; handshake bytes are appended to hs_buf.
Error HandshakeRecord(std::span<uint8_t> record, RecordProtection* hs_read, bool ccs_allowed, Bytes& hs_buf) {
  if (record.size() < kRecordHeader) return Decode("record");
  uint8_t type = record[0];
  auto header = std::span<const uint8_t, kRecordHeader>(record.data(), kRecordHeader);
  std::span<uint8_t> body = record.subspan(kRecordHeader);
  if (type == kRecordChangeCipherSpec) {
    if (body.size() != 1 || body[0] != 1 || !ccs_allowed) return AlertError(kAlertUnexpectedMessage, "tls: unexpected change cipher spec");
    return {};
  }
  if (hs_read && type == kRecordApplicationData) {
    size_t len = 0;
    if (!hs_read->Open(header, body, type, len)) return AlertError(kAlertBadRecordMAC, "tls: bad record MAC");
    body = body.first(len);
  } else if (hs_read && type != kRecordAlert) {
    return AlertError(kAlertUnexpectedMessage, "tls: unexpected record in the encrypted handshake");
  }
  if (type == kRecordAlert) {
    if (body.size() != 2) return Decode("alert");
    return Error(ReceivedAlert(body[1]));
  }
  if (type != kRecordHandshake || body.empty()) return AlertError(kAlertUnexpectedMessage, "tls: unexpected record during the handshake");
  hs_buf.insert(hs_buf.end(), body.begin(), body.end());
  return {};
}

// The whole messages of hs_buf, each given to on_message (type, body,
// whole message, and a flag it sets when the TLS 1.2 machine has taken the
// rest) until the handshake is done; a key change must fall on a record
// boundary.
template <typename F>
Error EachMessage(Bytes& hs_buf, const std::unique_ptr<RecordProtection>& hs_read, const bool& done, F on_message) {
  for (;;) {
    auto next = NextMessage(hs_buf);
    if (!next) return next.error();
    if (next->empty()) break;
    const Bytes& whole = *next;
    bool keys_before = bool(hs_read);
    bool handed_over = false;
    if (Error err = on_message(whole[0], std::span<const uint8_t>(whole).subspan(4), std::span<const uint8_t>(whole),
                               handed_over))
      return err;
    if (handed_over) break;
    if ((keys_before != bool(hs_read) || done) && !hs_buf.empty())
      return AlertError(kAlertUnexpectedMessage, "tls: handshake message spans a key change");
    if (done) break;
  }
  return {};
}

}  // namespace

Error HandshakeOutcome::Took12(Handshake12& m, Error err) {
  if (!err && m.TakeKeys(app_read_, app_write_)) done_ = true;
  return err;
}

Error ClientHandshake::OnRecord(std::span<uint8_t> record, Bytes& out) {
  if (tls12_) return Took12(*tls12_, tls12_->OnRecord(record, out));
  // Middlebox compatibility: one change_cipher_spec after the ServerHello or a retry request.
  if (Error err = HandshakeRecord(record, hs_read_.get(), hs_read_ || retried_, hs_buf_)) return err;
  return EachMessage(hs_buf_, hs_read_, done_, [&](uint8_t type, auto body, auto whole, bool& handed_over) -> Error {
    if (Error err = OnHandshakeMessage(type, body, whole, out)) return err;
    if (!tls12_) return {};
    // The rest of the record is TLS 1.2's.
    handed_over = true;
    Bytes rest;
    rest.swap(hs_buf_);
    return Took12(*tls12_, tls12_->OnHandshakeBytes(rest, out));
  });
}

Error ClientHandshake::OnHandshakeMessage(uint8_t type, std::span<const uint8_t> body, std::span<const uint8_t> whole,
                                          Bytes& out) {
  switch (want_) {
    case Want::kServerHello:
      if (type != kServerHello) return AlertError(kAlertUnexpectedMessage, "tls: expected a ServerHello");
      if (Error err = OnServerHello(body, whole)) return err;
      if (tls12_) return {};
      if (want_ == Want::kServerHello) {  // a retry request: the second ClientHello
        SendCCSOnce(out);
        // A session of another hash than the suite chosen is not offered again.
        if (session_ && FindSuite(session_->CipherSuite)->hash != suite_->hash) session_.reset();
        early_offered_ = false;  // a retry refuses early data
        Bytes hello = BuildClientHello(random_, cfg_.ServerName, nullptr);
        if (session_) WriteBinder(hello);
        AddTranscript(hello);
        // Later records carry the TLS 1.2 record version.
        PlainRecords(kRecordHandshake, hello, out);
      }
      return {};
    case Want::kEncryptedExtensions:
      if (type != kEncryptedExtensions) return AlertError(kAlertUnexpectedMessage, "tls: expected EncryptedExtensions");
      AddTranscript(whole);
      if (Error err = OnEncryptedExtensions(body)) return err;
      // A resumed session proves the server by its Finished alone.
      want_ = resumed_ ? Want::kFinished : Want::kCertificate;
      return {};
    case Want::kCertificate:
      if (type == kCertificateRequest && !cert_requested_) {
        AddTranscript(whole);
        Reader r(body);
        std::span<const uint8_t> ctx, exts;
        if (!r.V8(ctx) || !r.V16(exts) || !r.Empty()) return Decode("CertificateRequest");
        cert_request_context_.assign(ctx.begin(), ctx.end());
        for (Reader e(exts); !e.Empty();) {
          uint16_t et;
          std::span<const uint8_t> ed;
          if (!e.U16(et) || !e.V16(ed)) return Decode("CertificateRequest");
          if (et == kExtCompressCertificate) {
            Reader cr(ed);
            std::span<const uint8_t> list;
            if (!cr.V8(list) || !cr.Empty() || list.size() % 2) return Decode("CertificateRequest");
            for (size_t i = 0; i < list.size(); i += 2) cr_compression_.push_back(uint16_t(list[i] << 8 | list[i + 1]));
            continue;
          }
          if (et != kExtSignatureAlgorithms) continue;
          Reader sr(ed);
          std::span<const uint8_t> list;
          if (!sr.V16(list) || !ReadU16s(list, requested_schemes_)) return Decode("CertificateRequest");
        }
        cert_requested_ = true;
        return {};
      }
      if (type == kCompressedCertificate && !OfferedCertCompression().empty()) {
        AddTranscript(whole);
        auto plain = DecompressCertificate(body, OfferedCertCompression(), cert_compression_);
        if (!plain) return plain.error();
        if (Error err = OnCertificate(*plain)) return err;
        want_ = Want::kCertificateVerify;
        return {};
      }
      if (type != kCertificate) return AlertError(kAlertUnexpectedMessage, "tls: expected a Certificate");
      AddTranscript(whole);
      if (Error err = OnCertificate(body)) return err;
      want_ = Want::kCertificateVerify;
      return {};
    case Want::kCertificateVerify:
      if (type != kCertificateVerify) return AlertError(kAlertUnexpectedMessage, "tls: expected a CertificateVerify");
      if (Error err = OnCertificateVerify(body)) return err;
      AddTranscript(whole);
      want_ = Want::kFinished;
      return {};
    case Want::kFinished:
      if (type != kFinished) return AlertError(kAlertUnexpectedMessage, "tls: expected Finished");
      return OnFinished(body, whole, out);
    case Want::kDone:
      break;
  }
  return AlertError(kAlertUnexpectedMessage, "tls: unexpected handshake message");
}

Error ClientHandshake::OnServerHello(std::span<const uint8_t> body, std::span<const uint8_t> whole) {
  Reader r(body);
  uint16_t legacy_version, suite_id;
  std::span<const uint8_t> random, sid, exts;
  uint8_t compression;
  if (!r.U16(legacy_version) || !r.Take(32, random) || !r.V8(sid) || !r.U16(suite_id) || !r.U8(compression) ||
      !r.V16(exts) || !r.Empty())
    return Decode("ServerHello");
  {
    // Without supported_versions the server speaks TLS 1.2 (or older).
    bool has_versions = false;
    for (Reader e(exts); !e.Empty();) {
      uint16_t et;
      std::span<const uint8_t> ed;
      if (!e.U16(et) || !e.V16(ed)) return Decode("ServerHello");
      has_versions |= et == kExtSupportedVersions;
    }
    if (!has_versions) {
      if (!offer12_ || legacy_version != VersionTLS12)
        return AlertError(kAlertProtocolVersion, "tls: server selected an unsupported protocol version");
      if (retried_) return AlertError(kAlertIllegalParameter, "tls: server selected TLS 1.2 after a retry request");
      // A server that speaks TLS 1.3 marks a lower version in its random.
      if (offer13_ && (std::memcmp(random.data() + 24, "DOWNGRD\x01", 8) == 0 ||
                       std::memcmp(random.data() + 24, "DOWNGRD\x00", 8) == 0))
        return AlertError(kAlertIllegalParameter,
                          "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox");
      tls12_ = std::make_unique<Client12>(*this);
      return tls12_->OnServerHello(body, whole);
    }
    if (!offer13_) return AlertError(kAlertIllegalParameter, "tls: server selected an unsupported protocol version");
  }
  uint16_t version = 0, group = 0;
  std::span<const uint8_t> share, cookie;
  bool have_share = false, have_cookie = false, psk_selected = false;
  for (Reader e(exts); !e.Empty();) {
    uint16_t et;
    std::span<const uint8_t> ed;
    if (!e.U16(et) || !e.V16(ed)) return Decode("ServerHello");
    Reader x(ed);
    switch (et) {
      case kExtSupportedVersions:
        if (!x.U16(version) || !x.Empty()) return Decode("ServerHello");
        break;
      case kExtKeyShare:
        if (!x.U16(group)) return Decode("ServerHello");
        have_share = !x.Empty();
        if (have_share && (!x.V16(share) || !x.Empty())) return Decode("ServerHello");
        break;
      case kExtCookie:
        if (!x.V16(cookie) || !x.Empty() || cookie.empty()) return Decode("ServerHello");
        have_cookie = true;
        break;
      case kExtPreSharedKey: {
        uint16_t idx;
        if (!x.U16(idx) || !x.Empty()) return Decode("ServerHello");
        if (!session_ || idx != 0) return AlertError(kAlertIllegalParameter, "tls: server selected a pre-shared key that was not offered");
        psk_selected = true;
        break;
      }
      default:
        return AlertError(kAlertUnsupportedExtension, "tls: server sent an unexpected extension");
    }
  }
  if (version != VersionTLS13) return AlertError(kAlertIllegalParameter, "tls: server selected a protocol version other than TLS 1.3");
  std::span<const uint8_t> sent_sid = session_id_;
  if ((opts_.Layout && !opts_.Layout->p.session_id) || opts_.QuicTransportParams) sent_sid = {};
  if (!std::equal(sid.begin(), sid.end(), sent_sid.begin(), sent_sid.end()))
    return AlertError(kAlertIllegalParameter, "tls: server echoed the wrong session ID");
  if (compression != 0) return AlertError(kAlertIllegalParameter, "tls: server selected a compression method");
  const Suite* suite = FindSuite(suite_id);
  const std::vector<uint16_t>& suites = Offered13Suites();
  bool offered = suite && (suites.empty() || std::find(suites.begin(), suites.end(), suite_id) != suites.end());
  if (!offered) return AlertError(kAlertIllegalParameter, "tls: server chose an unconfigured cipher suite");
  if (suite_ && suite_ != suite) return AlertError(kAlertIllegalParameter, "tls: server changed the cipher suite after a retry request");
  suite_ = suite;

  bool retry = std::equal(random.begin(), random.end(), kHelloRetryRandom.begin());
  if (retry) {
    if (ech_offered_) return AlertError(kAlertHandshakeFailure, "tls: a retry request after Encrypted Client Hello is not supported");
    if (retried_) return AlertError(kAlertUnexpectedMessage, "tls: server sent two HelloRetryRequest messages");
    if (psk_selected) return AlertError(kAlertIllegalParameter, "tls: server selected a pre-shared key in a HelloRetryRequest");
    retried_ = true;
    if (have_share || !group) return Decode("HelloRetryRequest");
    bool known = std::find(groups_.begin(), groups_.end(), group) != groups_.end();
    if (!known || group == shares_.front()->group) return AlertError(kAlertIllegalParameter, "tls: server selected an unsupported group");
    // The transcript restarts from the hash of the first ClientHello.
    transcript_.Restart(suite_->hash);
    AddTranscript(whole);
    shares_.clear();
    auto share_ = KeyShare::Make(group);
    if (!share_) return AlertError(kAlertInternalError, "tls: key share generation failed");
    shares_.push_back(std::move(share_));
    cookie_.assign(cookie.begin(), cookie.end());
    (void)have_cookie;
    return {};
  }
  if (!have_share) return AlertError(kAlertMissingExtension, "tls: server did not send a key share");
  if (opts_.OnServerHello) opts_.OnServerHello(whole);
  if (psk_selected) {
    if (FindSuite(session_->CipherSuite)->hash != suite_->hash)
      return AlertError(kAlertIllegalParameter, "tls: server selected an invalid PSK and cipher suite pair");
    resumed_ = true;
    state_.DidResume = true;
    state_.ServerName = cfg_.ServerName;
    peer_certs_ = session_->PeerCertificates;
    state_.PeerCertificates = session_->PeerCertificates;
    state_.VerifiedChains = session_->VerifiedChains;
  }
  auto it = std::find_if(shares_.begin(), shares_.end(), [group](const auto& k) { return k->group == group; });
  if (it == shares_.end()) return AlertError(kAlertIllegalParameter, "tls: server selected an unsupported group");
  if (opts_.OnServerKeyShare) opts_.OnServerKeyShare(group);
  auto shared = (*it)->Shared(share);
  if (!shared) return shared.error();
  if (ech_offered_) {
    // Accepted when the random's last 8 bytes confirm the inner hello; the
    // transcript is then the inner one.
    Bytes conf_in = inner_hello_;
    size_t at = conf_in.size();
    PutBytes(conf_in, whole);
    std::fill(conf_in.begin() + long(at + 6 + 24), conf_in.begin() + long(at + 6 + 32), 0);
    Bytes prk = crypto::HKDFExtract(suite_->hash, {}, inner_random_);
    Bytes conf = ExpandLabel(suite_->hash, prk, "ech accept confirmation", crypto::Digest(suite_->hash, conf_in), 8);
    if (CRYPTO_memcmp(conf.data(), whole.data() + 6 + 24, 8) == 0) {
      transcript_.Assign(inner_hello_);
      state_.ECHAccepted = true;
    } else {
      ech_rejected_ = true;
      verify_name_ = public_name_;
    }
  }
  AddTranscript(whole);

  const crypto::Hash h = suite_->hash;
  const size_t hl = crypto::HashSize(h);
  Bytes early = EarlySecret(h, resumed_ ? std::span<const uint8_t>(session_->Secret) : std::span<const uint8_t>());
  handshake_secret_ = NextSecret(h, early, *shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  Bytes th = TranscriptHash();
  client_hs_secret_ = ExpandLabel(h, handshake_secret_, "c hs traffic", th, hl);
  server_hs_secret_ = ExpandLabel(h, handshake_secret_, "s hs traffic", th, hl);
  hs_read_ = Protection(opts_, *suite_, HelloOptions::kLevelHandshake, false, server_hs_secret_);
  hs_write_ = Protection(opts_, *suite_, HelloOptions::kLevelHandshake, true, client_hs_secret_);
  state_.CipherSuite = suite_id;
  state_.Version = VersionTLS13;
  shares_.clear();
  want_ = Want::kEncryptedExtensions;
  return {};
}

Error ClientHandshake::OnEncryptedExtensions(std::span<const uint8_t> body) {
  Reader r(body);
  std::span<const uint8_t> exts;
  if (!r.V16(exts) || !r.Empty()) return Decode("EncryptedExtensions");
  bool quic_params = false;
  for (Reader e(exts); !e.Empty();) {
    uint16_t et;
    std::span<const uint8_t> ed;
    if (!e.U16(et) || !e.V16(ed)) return Decode("EncryptedExtensions");
    if (et == kExtQuicTransportParams && opts_.QuicTransportParams) {
      if (quic_params) return AlertError(kAlertIllegalParameter, "tls: server sent a duplicate extension");
      quic_params = true;
      if (opts_.OnQuicTransportParams)
        if (Error err = opts_.OnQuicTransportParams(ed, *opts_.QuicTransportParams)) return err;
      continue;
    }
    if (et == kExtEncryptedClientHello && ech_rejected_) {
      retry_configs_.assign(ed.begin(), ed.end());
      continue;
    }
    if (et == kExtEarlyData && opts_.QuicTransportParams) {
      if (!early_offered_ || !resumed_ || !ed.empty())
        return AlertError(kAlertIllegalParameter, "tls: server accepted early data that was not offered");
      early_accepted_ = true;
      continue;
    }
    if (opts_.Layout && (et == hello::kExtApplicationSettings || et == hello::kExtApplicationSettingsOld) &&
        opts_.Layout->p.Has(et)) {
      alps_answer_ = et;
      continue;
    }
    if (et != kExtALPN) continue;
    if (Error err = ReadSelectedProtocol(ed, "EncryptedExtensions", OfferedALPN(), state_.NegotiatedProtocol))
      return err;
  }
  if (opts_.QuicTransportParams && !quic_params)
    return AlertError(kAlertMissingExtension, "tls: server sent no QUIC transport parameters");
  // Early data was sent for the session's protocol.
  if (early_accepted_ && (state_.NegotiatedProtocol != session_->NegotiatedProtocol ||
                          state_.CipherSuite != session_->CipherSuite))
    return AlertError(kAlertIllegalParameter, "tls: server accepted early data for another protocol or suite");
  return {};
}

Error ClientHandshake::OnCertificate(std::span<const uint8_t> body) {
  if (Error err = ReadCertificates(body, true, "tls: failed to parse certificate from server: ", peer_certs_))
    return err;
  if (peer_certs_.empty()) return AlertError(kAlertDecodeError, "tls: received empty certificates message");
  state_.PeerCertificates = peer_certs_;
  return {};
}

Error ClientHandshake::OnCertificateVerify(std::span<const uint8_t> body) {
  if (Error err = CheckCertificateVerify(body, peer_certs_.front(), true, TranscriptHash())) return err;
  // The chain after the proof of its key, as the message order allows.
  return VerifyPeer();
}

Error ClientHandshake::VerifyPeer() {
  fallback_alert_ = kAlertBadCertificate;  // the hooks judge the server
  state_.ServerName = cfg_.ServerName;
  if (!cfg_.InsecureSkipVerify || ech_rejected_) {
    // A refused ECH is answered by the public name's certificate, which is
    // verified even when verification is otherwise skipped.
    VerifyOptions o;
    o.DNSName = verify_name_;
    o.Intermediates.assign(peer_certs_.begin() + 1, peer_certs_.end());
    o.Roots = cfg_.RootCAs;
    o.CurrentTime = cfg_.Time;
    o.KeyUsage = ExtKeyUsage::kServerAuth;
    auto chains = tls::Verify(peer_certs_.front(), o);
    if (!chains.ok()) return chains.error();
    state_.VerifiedChains = std::move(*chains);
  }
  if (ech_rejected_) {
    if (cfg_.EncryptedClientHelloRejectionVerify)
      if (Error err = cfg_.EncryptedClientHelloRejectionVerify(state_)) return err;
    return ErrECHRejected;
  }
  return VerifyPeerHook(cfg_, peer_certs_, state_.VerifiedChains);
}

Error ClientHandshake::ClientCertificateFlight(Bytes& flight) {
  auto got = ClientCertificate(cfg_, requested_schemes_, VersionTLS13);
  if (!got.ok()) return got.error();
  const CertificatePtr chain = *got;
  uint16_t scheme = 0;
  if (chain && !chain->Certificate.empty() && chain->PrivateKey) {
    for (uint16_t s : requested_schemes_)
      if (std::find(kSchemes.begin(), kSchemes.end(), s) != kSchemes.end() &&
          SchemeFitsKey(s, chain->PrivateKey.Native())) {
        scheme = s;
        break;
      }
  }
  Bytes cert = CertificateMessage(scheme ? &chain->Certificate : nullptr, &cert_request_context_);
  CompressIfAsked(cr_compression_, cert);
  AddTranscript(cert);
  PutBytes(flight, cert);
  if (!scheme) return {};
  Bytes msg = SignedContent("TLS 1.3, client CertificateVerify", TranscriptHash());
  auto sig = Sign(scheme, chain->PrivateKey.Native(), msg);
  if (!sig) return sig.error();
  Bytes cv = CertificateVerifyMessage(scheme, *sig);
  AddTranscript(cv);
  PutBytes(flight, cv);
  return {};
}

Error ClientHandshake::OnFinished(std::span<const uint8_t> body, std::span<const uint8_t> whole, Bytes& out) {
  const crypto::Hash h = suite_->hash;
  const size_t hl = crypto::HashSize(h);
  Bytes expect = FinishedData(h, server_hs_secret_, TranscriptHash());
  if (body.size() != hl || CRYPTO_memcmp(body.data(), expect.data(), hl) != 0)
    return AlertError(kAlertDecryptError, "tls: invalid server finished hash");
  AddTranscript(whole);
  if (cfg_.VerifyConnection) {
    fallback_alert_ = kAlertBadCertificate;
    state_.HandshakeComplete = true;
    if (Error err = cfg_.VerifyConnection(state_)) return err;
  }

  Bytes th = TranscriptHash();
  Bytes master = NextSecret(h, handshake_secret_, Bytes(hl, 0));
  Bytes c_ap = ExpandLabel(h, master, "c ap traffic", th, hl);
  Bytes s_ap = ExpandLabel(h, master, "s ap traffic", th, hl);
  exporter_ = Exporter(h, ExpandLabel(h, master, "exp master", th, hl));
  master_secret_ = std::move(master);

  Bytes flight;
  if (alps_answer_) {
    // Our settings for the protocol (none beyond the defaults).
    Bytes ee = Message(kEncryptedExtensions,
                       [&](Bytes& b) { Prefixed(b, 2, [&](Bytes& e) { PutEmptyExtension(e, alps_answer_); }); });
    AddTranscript(ee);
    PutBytes(flight, ee);
  }
  if (cert_requested_)
    if (Error err = ClientCertificateFlight(flight)) return err;
  Bytes fin = Message(kFinished, FinishedData(h, client_hs_secret_, TranscriptHash()));
  AddTranscript(fin);
  PutBytes(flight, fin);
  if (psk_modes_) resumption_secret_ = ExpandLabel(h, master_secret_, "res master", TranscriptHash(), hl);
  OPENSSL_cleanse(master_secret_.data(), master_secret_.size());

  SendCCSOnce(out);
  SealRecords(*hs_write_, kRecordHandshake, flight, out);
  app_read_ = Protection(opts_, *suite_, HelloOptions::kLevelApplication, false, s_ap);
  app_write_ = Protection(opts_, *suite_, HelloOptions::kLevelApplication, true, c_ap);
  OPENSSL_cleanse(c_ap.data(), c_ap.size());
  OPENSSL_cleanse(s_ap.data(), s_ap.size());
  hs_read_.reset();
  hs_write_.reset();
  state_.HandshakeComplete = true;
  want_ = Want::kDone;
  done_ = true;
  return {};
}

}  // namespace veltrane::tls::own

namespace veltrane::tls::own {
namespace {

// The server's share for the client's key of a group, and the shared secret.
struct ServerShare {
  Bytes pub, shared;
};

}  // namespace

ServerHandshake::ServerHandshake(const Config& cfg) : cfg_(cfg) {}
ServerHandshake::ServerHandshake(const Config& cfg, HelloOptions opts) : cfg_(cfg), opts_(std::move(opts)) {}
ServerHandshake::~ServerHandshake() {
  for (Bytes* b : {&client_hs_secret_, &master_secret_, &client_ap_secret_}) OPENSSL_cleanse(b->data(), b->size());
}

Error ServerHandshake::OnRecord(std::span<uint8_t> record, Bytes& out) {
  if (tls12_) return Took12(*tls12_, tls12_->OnRecord(record, out));
  if (Error err = HandshakeRecord(record, hs_read_.get(), hs_read_ || retried_, hs_buf_)) return err;
  return EachMessage(hs_buf_, hs_read_, done_, [&](uint8_t type, auto body, auto whole, bool&) {
    return OnHandshakeMessage(type, body, whole, out);
  });
}

Error ServerHandshake::OnHandshakeMessage(uint8_t type, std::span<const uint8_t> msg, std::span<const uint8_t> whole,
                                          Bytes& out) {
  switch (want_) {
    case Want::kClientHello:
      if (type != kClientHello) return AlertError(kAlertUnexpectedMessage, "tls: expected a ClientHello");
      return OnClientHello(msg, whole, out);
    case Want::kCertificate: {
      if (type == kCompressedCertificate) {
        AddTranscript(whole);
        uint16_t alg = 0;
        auto plain = DecompressCertificate(msg, kCertCompressionAlgorithms, alg);
        if (!plain) return plain.error();
        return OnClientCertificate(*plain);
      }
      if (type != kCertificate) return AlertError(kAlertUnexpectedMessage, "tls: expected a client Certificate");
      AddTranscript(whole);
      return OnClientCertificate(msg);
    }
    case Want::kCertificateVerify: {
      if (type != kCertificateVerify)
        return AlertError(kAlertUnexpectedMessage, "tls: expected a client CertificateVerify");
      Error err = OnClientCertificateVerify(msg);
      AddTranscript(whole);
      return err;
    }
    case Want::kFinished: {
      if (type != kFinished) return AlertError(kAlertUnexpectedMessage, "tls: expected Finished");
      Error err = OnClientFinished(msg);
      if (!err) IssueTicket(whole, out);
      return err;
    }
    case Want::kDone: break;
  }
  return AlertError(kAlertUnexpectedMessage, "tls: unexpected handshake message");
}

namespace {

// The extensions of a ClientHello body, in order.
bool HelloExtensions(std::span<const uint8_t> body, std::vector<std::pair<uint16_t, std::span<const uint8_t>>>& out,
                     size_t* ext_block_at = nullptr) {
  Reader r(body);
  std::span<const uint8_t> skip, exts;
  uint16_t v;
  if (!r.U16(v) || !r.Take(32, skip) || !r.V8(skip) || !r.V16(skip) || !r.V8(skip)) return false;
  size_t at = body.size();
  if (!r.V16(exts) || !r.Empty()) return false;
  at -= exts.size() + 2;
  if (ext_block_at) *ext_block_at = at;
  for (Reader e(exts); !e.Empty();) {
    uint16_t t;
    std::span<const uint8_t> d;
    if (!e.U16(t) || !e.V16(d)) return false;
    out.emplace_back(t, d);
  }
  return true;
}

}  // namespace

Result<std::optional<Bytes>> ServerHandshake::OpenInnerHello(std::span<const uint8_t> outer_body) {
  std::vector<std::pair<uint16_t, std::span<const uint8_t>>> exts;
  if (!HelloExtensions(outer_body, exts)) return Decode("ClientHello");
  auto ech_ext = std::find_if(exts.begin(), exts.end(), [](const auto& e) { return e.first == kExtEncryptedClientHello; });
  if (ech_ext == exts.end()) return std::optional<Bytes>();
  Reader x(ech_ext->second);
  uint8_t type;
  if (!x.U8(type)) return Decode("ClientHello");
  if (type != 0) return AlertError(kAlertIllegalParameter, "tls: client sent an inner ECH extension in its outer hello");
  uint16_t kdf, aead_id;
  uint8_t config_id;
  std::span<const uint8_t> enc, payload;
  if (!x.U16(kdf) || !x.U16(aead_id) || !x.U8(config_id) || !x.V16(enc) || !x.V16(payload) || !x.Empty() ||
      payload.empty())
    return Decode("ClientHello");

  std::vector<EncryptedClientHelloKey> keys;
  if (cfg_.GetEncryptedClientHelloKeys) {
    ClientHelloInfo info;
    auto k = cfg_.GetEncryptedClientHelloKeys(info);
    if (!k.ok()) return k.error();
    keys = std::move(*k);
  } else {
    keys = cfg_.EncryptedClientHelloKeys;
  }
  if (keys.empty()) return std::optional<Bytes>();
  for (const auto& k : keys) {
    if (!k.SendAsRetry) continue;
    retry_configs_.insert(retry_configs_.end(), k.Config.begin(), k.Config.end());
  }
  if (!retry_configs_.empty()) {
    Bytes list;
    Put16(list, retry_configs_.size());
    PutBytes(list, retry_configs_);
    retry_configs_ = std::move(list);
  }

  // The payload zeroed: the outer hello is its own associated data.
  Bytes aad(outer_body.begin(), outer_body.end());
  size_t payload_at = size_t(payload.data() - outer_body.data());
  std::fill(aad.begin() + long(payload_at), aad.begin() + long(payload_at + payload.size()), 0);
  auto aead = crypto::hpke::AeadFromID(aead_id);
  if (kdf != crypto::hpke::kKdfHkdfSha256 || !aead) return std::optional<Bytes>();
  std::optional<Bytes> encoded;
  for (const auto& k : keys) {
    ech::echparser::ParsedConfig pc = ech::echparser::ParseECHConfig(k.Config);
    if (pc.err || pc.skip || pc.config.ConfigID != config_id || k.PrivateKey.size() != 32 ||
        pc.config.KemID != crypto::hpke::kKemX25519HkdfSha256)
      continue;
    Bytes info;
    PutBytes(info, std::string_view("tls ech"));
    info.push_back(0);
    PutBytes(info, pc.config.raw);
    auto ctx = crypto::hpke::SetupBaseR(*aead, enc, std::span<const uint8_t, 32>(k.PrivateKey.data(), 32), info);
    if (!ctx) continue;
    auto pt = (*ctx)->Open(aad, payload);
    if (pt.ok()) {
      encoded = std::move(*pt);
      break;
    }
  }
  if (!encoded) return std::optional<Bytes>();

  // EncodedClientHelloInner: the hello without its session ID (the outer's),
  // extensions it shares with the outer hello by reference, zero padding.
  Reader r(*encoded);
  uint16_t version;
  std::span<const uint8_t> random, sid, suites, comp, iexts, outer_sid;
  if (!r.U16(version) || !r.Take(32, random) || !r.V8(sid) || !sid.empty() || !r.V16(suites) || !r.V8(comp) ||
      !r.V16(iexts))
    return AlertError(kAlertDecodeError, "tls: malformed inner ClientHello");
  for (std::span<const uint8_t> pad; !r.Empty();) {
    if (!r.Take(1, pad) || pad[0] != 0) return AlertError(kAlertDecodeError, "tls: malformed inner ClientHello");
  }
  Reader o(outer_body);
  std::span<const uint8_t> skip;
  uint16_t ov;
  if (!o.U16(ov) || !o.Take(32, skip) || !o.V8(outer_sid)) return Decode("ClientHello");
  Bytes body;
  Put16(body, version);
  PutBytes(body, random);
  Put8(body, outer_sid.size());
  PutBytes(body, outer_sid);
  Put16(body, suites.size());
  PutBytes(body, suites);
  Put8(body, comp.size());
  PutBytes(body, comp);
  bool marked_inner = false, bad = false;
  Prefixed(body, 2, [&](Bytes& b) {
    for (Reader e(iexts); !e.Empty() && !bad;) {
      uint16_t t;
      std::span<const uint8_t> d;
      if (!e.U16(t) || !e.V16(d)) {
        bad = true;
        return;
      }
      if (t == kExtEncryptedClientHello && d.size() == 1 && d[0] == 1) marked_inner = true;
      if (t != kExtECHOuterExtensions) {
        Put16(b, t);
        Put16(b, d.size());
        PutBytes(b, d);
        continue;
      }
      // Copied from the outer hello, in the order the outer hello has them.
      Reader l(d);
      std::span<const uint8_t> types;
      bad = !l.V8(types) || !l.Empty();
      size_t from = 0;
      for (Reader tl(types); !tl.Empty() && !bad;) {
        uint16_t want;
        bad = !tl.U16(want) || want == kExtEncryptedClientHello;
        while (!bad && from < exts.size() && exts[from].first != want) from++;
        bad = bad || from == exts.size();
        if (bad) return;
        Put16(b, want);
        Put16(b, exts[from].second.size());
        PutBytes(b, exts[from].second);
        from++;
      }
    }
  });
  if (bad || !marked_inner) return AlertError(kAlertDecodeError, "tls: malformed inner ClientHello");
  return std::optional<Bytes>(Message(kClientHello, body));
}

Error ServerHandshake::OnClientHello(std::span<const uint8_t> body, std::span<const uint8_t> whole, Bytes& out) {
  Bytes inner_msg;
  if (!retried_) {
    auto inner = OpenInnerHello(body);
    if (!inner.ok()) return inner.error();
    if (*inner) {
      inner_msg = std::move(**inner);
      ech_accepted_ = true;
      whole = inner_msg;
      body = std::span<const uint8_t>(inner_msg).subspan(4);
    }
  } else if (ech_accepted_) {
    return AlertError(kAlertHandshakeFailure, "tls: a retry request after Encrypted Client Hello is not supported");
  }
  Reader r(body);
  uint16_t legacy_version;
  std::span<const uint8_t> random, sid, suites, compression, exts;
  if (!r.U16(legacy_version) || !r.Take(32, random) || !r.V8(sid) || sid.size() > 32 || !r.V16(suites) ||
      !r.V8(compression) || !r.V16(exts) || !r.Empty())
    return Decode("ClientHello");
  early_offered_ = false;
  std::string server_name;
  std::vector<uint16_t> groups, schemes, versions;
  std::vector<std::string> protos;
  std::vector<std::pair<uint16_t, std::span<const uint8_t>>> shares;
  std::vector<uint16_t> seen;
  std::span<const uint8_t> psk_ext, quic_params;
  bool have_psk = false, have_quic_params = false;
  for (Reader e(exts); !e.Empty();) {
    uint16_t et;
    std::span<const uint8_t> ed, list;
    if (!e.U16(et) || !e.V16(ed)) return Decode("ClientHello");
    if (std::find(seen.begin(), seen.end(), et) != seen.end()) return AlertError(kAlertIllegalParameter, "tls: client sent a duplicate extension");
    seen.push_back(et);
    Reader x(ed);
    switch (et) {
      case kExtServerName:
        if (!ReadServerName(ed, server_name)) return Decode("ClientHello");
        break;
      case kExtSupportedGroups:
        if (!ReadU16List(ed, false, groups)) return Decode("ClientHello");
        break;
      case kExtSignatureAlgorithms:
        if (!ReadU16List(ed, false, schemes)) return Decode("ClientHello");
        break;
      case kExtSupportedVersions:
        if (!ReadU16List(ed, true, versions)) return Decode("ClientHello");
        break;
      case kExtALPN:
        if (!ReadProtocols(ed, protos)) return Decode("ClientHello");
        break;
      case kExtKeyShare:
        if (!x.V16(list) || !x.Empty()) return Decode("ClientHello");
        for (Reader l(list); !l.Empty();) {
          uint16_t g;
          std::span<const uint8_t> k;
          if (!l.U16(g) || !l.V16(k)) return Decode("ClientHello");
          shares.emplace_back(g, k);
        }
        break;
      case kExtPSKModes:
        if (!x.V8(list) || !x.Empty()) return Decode("ClientHello");
        psk_dhe_ = std::find(list.begin(), list.end(), 1) != list.end();
        break;
      case kExtCompressCertificate:
        if (!x.V8(list) || !x.Empty() || list.size() % 2) return Decode("ClientHello");
        for (size_t i = 0; i < list.size(); i += 2) client_compression_.push_back(uint16_t(list[i] << 8 | list[i + 1]));
        break;
      case kExtPreSharedKey:
        if (!e.Empty()) return AlertError(kAlertIllegalParameter, "tls: client sent pre_shared_key before other extensions");
        psk_ext = ed;
        have_psk = true;
        break;
      case kExtQuicTransportParams:
        quic_params = ed;
        have_quic_params = true;
        break;
      case kExtEarlyData:
        early_offered_ = !retried_ && ed.empty();
        break;
      default:
        break;  // others (padding, GREASE) are not acted on
    }
  }
  if (opts_.CheckClientHello && !retried_) {
    if (Error err = opts_.CheckClientHello(whole, server_name)) {
      refused_ = true;
      return err;
    }
  }
  if (opts_.QuicTransportParams) {
    if (!have_quic_params) return AlertError(kAlertMissingExtension, "tls: client sent no QUIC transport parameters");
    if (opts_.OnQuicTransportParams && !retried_)
      if (Error err = opts_.OnQuicTransportParams(quic_params, *opts_.QuicTransportParams)) return err;
  }
  const bool speaks13 = cfg_.MaxVersion == 0 || cfg_.MaxVersion >= VersionTLS13;
  const bool speaks12 = cfg_.MinVersion <= VersionTLS12 && (cfg_.MaxVersion == 0 || cfg_.MaxVersion >= VersionTLS12);
  if (!speaks13 || std::find(versions.begin(), versions.end(), VersionTLS13) == versions.end()) {
    const bool client12 = versions.empty() ? legacy_version >= VersionTLS12
                                           : std::find(versions.begin(), versions.end(), VersionTLS12) != versions.end();
    if (speaks12 && client12 && !retried_ && !ech_accepted_ && !opts_.QuicTransportParams) {
      tls12_ = std::make_unique<Server12>(*this);
      return Took12(*tls12_, tls12_->OnClientHello(body, whole, out));
    }
    return AlertError(kAlertProtocolVersion, "tls: client offered only unsupported versions");
  }
  if (std::find(compression.begin(), compression.end(), 0) == compression.end())
    return AlertError(kAlertIllegalParameter, "tls: client does not support uncompressed connections");

  // The server's preference among what the client offers.
  const Suite* suite = nullptr;
  for (const auto& s : kSuites) {
    for (Reader l(suites); !l.Empty() && !suite;) {
      uint16_t id;
      if (!l.U16(id)) return Decode("ClientHello");
      if (id == s.id) suite = &s;
    }
    if (suite) break;
  }
  if (!suite) return AlertError(kAlertHandshakeFailure, "tls: no cipher suite supported by both client and server");
  if (suite_ && suite_ != suite) return AlertError(kAlertIllegalParameter, "tls: client changed the cipher suite after a retry request");
  suite_ = suite;

  std::vector<CurveID> prefs =
      cfg_.CurvePreferences.empty() ? std::vector<CurveID>{X25519MLKEM768, X25519, CurveP256} : cfg_.CurvePreferences;
  uint16_t group = 0, retry_group = 0;
  std::span<const uint8_t> client_key;
  for (CurveID g : prefs) {
    if (g != X25519 && g != CurveP256 && g != CurveP384 && g != X25519MLKEM768) continue;
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) continue;
    auto it = std::find_if(shares.begin(), shares.end(), [g](const auto& s) { return s.first == g; });
    if (it != shares.end()) {
      group = g;
      client_key = it->second;
      break;
    }
    if (!retry_group) retry_group = g;
  }
  if (retried_ && group != retry_group_) return AlertError(kAlertIllegalParameter, "tls: client sent an invalid key share in its second ClientHello");
  if (!group && !retry_group) return AlertError(kAlertHandshakeFailure, "tls: no ECDHE curve supported by both client and server");

  if (!group) {
    if (retried_) return AlertError(kAlertIllegalParameter, "tls: client sent an invalid key share in its second ClientHello");
    // A retry request for the group we prefer; the transcript restarts from the hash of this ClientHello.
    AddTranscript(whole);
    transcript_.Restart(suite_->hash);
    Bytes hrr = ServerHello13(kHelloRetryRandom, sid, suite_->id, [&](Bytes& e) {
      Put16(e, kExtKeyShare);
      Put16(e, 2);
      Put16(e, retry_group);
    });
    AddTranscript(hrr);
    PlainRecords(kRecordHandshake, hrr, out);
    if (!sid.empty()) ChangeCipherSpec(out);
    retried_ = true;
    retry_group_ = retry_group;
    return {};
  }
  const size_t transcript_before = transcript_.Size();
  AddTranscript(whole);

  // The key exchange.
  ServerShare share;
  if (group == X25519MLKEM768) {
    constexpr size_t kEk = crypto::mlkem768::kEncapsulationKeySize;
    if (client_key.size() != kEk + 32) return AlertError(kAlertIllegalParameter, "tls: invalid client key share");
    auto enc = crypto::mlkem768::Encapsulate(client_key.first(kEk));
    auto priv = crypto::x25519::GeneratePrivate();
    auto x = crypto::x25519::Shared(priv, std::span<const uint8_t, 32>(client_key.data() + kEk, 32));
    if (!enc || !x) return AlertError(kAlertIllegalParameter, "tls: invalid client key share");
    share.pub = enc->ciphertext;
    PutBytes(share.pub, crypto::x25519::PublicFromPrivate(priv));
    share.shared.assign(enc->secret.begin(), enc->secret.end());
    PutBytes(share.shared, *x);
    OPENSSL_cleanse(priv.data(), priv.size());
  } else {
    auto k = ClientHandshake::KeyShare::Make(group);
    if (!k) return AlertError(kAlertInternalError, "tls: key share generation failed");
    auto shared = k->Shared(client_key);
    if (!shared) return AlertError(kAlertIllegalParameter, "tls: invalid client key share");
    share.pub = k->Public();
    share.shared = std::move(*shared);
  }

  // The certificate and how to sign with it.
  auto got_chain = ServerCertificate(cfg_, server_name, protos);
  if (!got_chain.ok()) return got_chain.error();
  const CertificatePtr chain = *got_chain;
  uint16_t scheme = 0;
  for (uint16_t sch : schemes)
    if (std::find(kSchemes.begin(), kSchemes.end(), sch) != kSchemes.end() &&
        SchemeFitsKey(sch, chain->PrivateKey.Native())) {
      scheme = sch;
      break;
    }
  if (!scheme && opts_.ServerAnySignatureScheme) {
    for (uint16_t sch : {uint16_t(0x0807), uint16_t(0x0403), uint16_t(0x0804)})
      if (SchemeFitsKey(sch, chain->PrivateKey.Native())) {
        scheme = sch;
        break;
      }
  }
  if (!scheme) return AlertError(kAlertHandshakeFailure, "tls: peer doesn't support the certificate's signature algorithms");
  std::optional<Bytes> psk;
  if (have_psk) {
    auto got = AcceptTicket(psk_ext, whole, transcript_before, server_name, chain->Certificate.front().Raw());
    if (!got) return got.error();
    psk = std::move(*got);
    resumed_ = psk.has_value();
  }
  server_name_ = server_name;
  leaf_hash_ = crypto::Digest(crypto::Hash::kSHA256, chain->Certificate.front().Raw());

  std::string alpn;
  if (Error err = ChooseProtocol(cfg_, protos, alpn)) return err;
  // 0-RTT (QUIC only): on the first identity, with the ticket's suite, in
  // the first hello, and only when the anti-replay rule lets it in.
  early_accepted_ = early_offered_ && resumed_ && opts_.EarlyData && opts_.QuicTransportParams && psk_index_ == 0 &&
                    !ech_accepted_ && ticket_suite_ == suite_->id && opts_.AcceptEarlyData &&
                    opts_.AcceptEarlyData(first_binder_, ticket_created_);
  state_.Version = VersionTLS13;
  state_.CipherSuite = suite_->id;
  state_.ServerName = server_name;
  state_.NegotiatedProtocol = alpn;

  std::array<uint8_t, 32> random_out;
  if (RAND_bytes(random_out.data(), 32) != 1) return AlertError(kAlertInternalError, "tls: random source failed");
  Bytes sh = ServerHello13(random_out, sid, suite_->id, [&](Bytes& e) {
    PutExtension(e, kExtKeyShare, [&](Bytes& x) {
      Put16(x, group);
      Prefixed(x, 2, [&](Bytes& k) { PutBytes(k, share.pub); });
    });
    if (resumed_) {
      Put16(e, kExtPreSharedKey);
      Put16(e, 2);
      Put16(e, psk_index_);
    }
  });
  if (ech_accepted_) {
    // The random's last 8 bytes confirm that the inner hello was used.
    std::fill(sh.begin() + 6 + 24, sh.begin() + 6 + 32, 0);
    Bytes conf_in(transcript_.Messages().begin(), transcript_.Messages().end());
    PutBytes(conf_in, sh);
    Bytes prk = crypto::HKDFExtract(suite_->hash, {}, std::span<const uint8_t>(whole).subspan(6, 32));
    Bytes conf = ExpandLabel(suite_->hash, prk, "ech accept confirmation", crypto::Digest(suite_->hash, conf_in), 8);
    std::copy(conf.begin(), conf.end(), sh.begin() + 6 + 24);
    state_.ECHAccepted = true;
  }
  if (opts_.SealServerHello) {
    const size_t len = sh.size();
    if (Error err = opts_.SealServerHello(sh)) return err;
    if (sh.size() != len) return Error::New("tls: the ServerHello changed its length");
  }
  AddTranscript(sh);
  PlainRecords(kRecordHandshake, sh, out);
  if (!sid.empty() && !retried_) ChangeCipherSpec(out);

  const crypto::Hash h = suite_->hash;
  const size_t hl = crypto::HashSize(h);
  Bytes early = EarlySecret(h, psk ? std::span<const uint8_t>(*psk) : std::span<const uint8_t>());
  if (psk) OPENSSL_cleanse(psk->data(), psk->size());
  if (early_accepted_) {
    Bytes ce = ExpandLabel(h, early, "c e traffic", crypto::Digest(h, whole), hl);
    early_read_ = Protection(opts_, *suite_, HelloOptions::kLevelEarly, false, ce);
    OPENSSL_cleanse(ce.data(), ce.size());
  }
  Bytes hs_secret = NextSecret(h, early, share.shared);
  OPENSSL_cleanse(share.shared.data(), share.shared.size());
  Bytes th = TranscriptHash();
  client_hs_secret_ = ExpandLabel(h, hs_secret, "c hs traffic", th, hl);
  Bytes server_hs = ExpandLabel(h, hs_secret, "s hs traffic", th, hl);
  hs_read_ = Protection(opts_, *suite_, HelloOptions::kLevelHandshake, false, client_hs_secret_);
  auto hs_write = Protection(opts_, *suite_, HelloOptions::kLevelHandshake, true, server_hs);

  Bytes flight;
  Bytes ee = Message(kEncryptedExtensions, [&](Bytes& b) {
    Prefixed(b, 2, [&](Bytes& e) {
      if (!ech_accepted_ && !retry_configs_.empty())
        PutExtension(e, kExtEncryptedClientHello, [&](Bytes& x) { PutBytes(x, retry_configs_); });
      if (opts_.QuicTransportParams)
        PutExtension(e, kExtQuicTransportParams, [&](Bytes& x) { PutBytes(x, *opts_.QuicTransportParams); });
      if (early_accepted_) PutEmptyExtension(e, kExtEarlyData);
      if (!alpn.empty()) PutExtension(e, kExtALPN, [&](Bytes& x) { PutProtocols(x, {&alpn, 1}); });
    });
  });
  AddTranscript(ee);
  PutBytes(flight, ee);
  // A resumed session skips the certificates: the key proves both ends.
  if (!resumed_ && cfg_.ClientAuth != ClientAuthType::NoClientCert) {
    Bytes cr = Message(kCertificateRequest, [&](Bytes& b) {
      Put8(b, 0);  // empty context
      Prefixed(b, 2, [&](Bytes& e) {
        PutExtension(e, kExtCompressCertificate, [&](Bytes& x) { PutU16List(x, 1, kCertCompressionAlgorithms); });
        PutExtension(e, kExtSignatureAlgorithms, [&](Bytes& x) { PutU16List(x, 2, kSchemes); });
      });
    });
    AddTranscript(cr);
    PutBytes(flight, cr);
  }
  if (!resumed_) {
    const Bytes no_context;
    Bytes cert = CertificateMessage(&chain->Certificate, &no_context);
    cert_compression_ = CompressIfAsked(client_compression_, cert);
    AddTranscript(cert);
    PutBytes(flight, cert);
    auto sig =
        Sign(scheme, chain->PrivateKey.Native(), SignedContent("TLS 1.3, server CertificateVerify", TranscriptHash()));
    if (!sig) return sig.error();
    Bytes cv = CertificateVerifyMessage(scheme, *sig);
    AddTranscript(cv);
    PutBytes(flight, cv);
  }
  Bytes fin = Message(kFinished, FinishedData(h, server_hs, TranscriptHash()));
  AddTranscript(fin);
  PutBytes(flight, fin);
  SealRecords(*hs_write, kRecordHandshake, flight, out);

  Bytes th2 = TranscriptHash();
  master_secret_ = NextSecret(h, hs_secret, Bytes(hl, 0));
  client_ap_secret_ = ExpandLabel(h, master_secret_, "c ap traffic", th2, hl);
  Bytes s_ap = ExpandLabel(h, master_secret_, "s ap traffic", th2, hl);
  exporter_ = Exporter(h, ExpandLabel(h, master_secret_, "exp master", th2, hl));
  app_write_ = Protection(opts_, *suite_, HelloOptions::kLevelApplication, true, s_ap);
  OPENSSL_cleanse(s_ap.data(), s_ap.size());
  OPENSSL_cleanse(hs_secret.data(), hs_secret.size());
  OPENSSL_cleanse(server_hs.data(), server_hs.size());
  want_ = !resumed_ && cfg_.ClientAuth != ClientAuthType::NoClientCert ? Want::kCertificate : Want::kFinished;
  return {};
}

Result<std::optional<Bytes>> ServerHandshake::AcceptTicket(std::span<const uint8_t> psk_ext,
                                                           std::span<const uint8_t> whole, size_t transcript_before,
                                                           const std::string& server_name,
                                                           std::span<const uint8_t> leaf) {
  Reader x(psk_ext);
  std::span<const uint8_t> ids, binders;
  if (!x.V16(ids) || !x.V16(binders) || !x.Empty()) return Decode("ClientHello");
  std::vector<std::span<const uint8_t>> idents, bs;
  for (Reader l(ids); !l.Empty();) {
    std::span<const uint8_t> id;
    uint32_t age;
    if (!l.V16(id) || !U32(l, age) || id.empty()) return Decode("ClientHello");
    idents.push_back(id);
  }
  for (Reader l(binders); !l.Empty();) {
    std::span<const uint8_t> b;
    if (!l.V8(b) || b.size() < 32) return Decode("ClientHello");
    bs.push_back(b);
  }
  if (idents.empty() || idents.size() != bs.size()) return Decode("ClientHello");
  if (!psk_dhe_ || cfg_.SessionTicketsDisabled) return std::optional<Bytes>();

  const crypto::Hash h = suite_->hash;
  const size_t hl = crypto::HashSize(h);
  const Bytes leaf_hash = crypto::Digest(crypto::Hash::kSHA256, leaf);
  const uint64_t now = UnixNow(cfg_);
  const bool cert_required = cfg_.ClientAuth == ClientAuthType::RequireAnyClientCert ||
                             cfg_.ClientAuth == ClientAuthType::RequireAndVerifyClientCert;
  for (size_t i = 0; i < idents.size() && i < 8; i++) {
    auto plain = OpenTicket(cfg_.SessionTicketKeys, idents[i]);
    if (!plain) continue;
    auto t = TicketContents::Decode(*plain);
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!t) continue;
    const Suite* ts = FindSuite(t->CipherSuite);
    if (t->Version != VersionTLS13 || !ts || ts->hash != h || t->Secret.size() != hl || now < t->Created ||
        now - t->Created > kMaxTicketLifetime || t->ServerName != server_name || t->LeafHash != leaf_hash ||
        (cert_required && t->ClientCertificates.empty()))
      continue;
    // The binder proves the client holds the key; a wrong one ends the handshake.
    const size_t truncated = size_t(binders.data() - 2 - whole.data());
    auto before = transcript_.Messages().first(transcript_before);
    Bytes th(before.begin(), before.end());
    th.insert(th.end(), whole.begin(), whole.begin() + long(truncated));
    Bytes expect = Binder(h, t->Secret, th);
    if (bs[i].size() != hl || CRYPTO_memcmp(bs[i].data(), expect.data(), hl) != 0)
      return AlertError(kAlertDecryptError, "tls: invalid PSK binder");
    std::vector<X509Certificate> certs;
    bool parsed = true;
    for (const auto& der : t->ClientCertificates) {
      auto c = ParseCertificate(der);
      if (!c.ok()) {
        parsed = false;
        break;
      }
      certs.push_back(std::move(*c));
    }
    if (!parsed) continue;
    peer_certs_ = std::move(certs);
    state_.PeerCertificates = peer_certs_;
    // The client's chain is checked again, as it may have expired since.
    if (!peer_certs_.empty() && VerifyClient()) {
      peer_certs_.clear();
      state_.PeerCertificates.clear();
      state_.VerifiedChains.clear();
      continue;
    }
    psk_index_ = uint16_t(i);
    ticket_suite_ = t->CipherSuite;
    ticket_created_ = t->Created;
    first_binder_.assign(bs[0].begin(), bs[0].end());
    state_.DidResume = true;
    return std::optional<Bytes>(std::move(t->Secret));
  }
  return std::optional<Bytes>();
}

void ServerHandshake::IssueTicket(std::span<const uint8_t> whole, Bytes& out) {
  if (!psk_dhe_ || cfg_.SessionTicketsDisabled || !app_write_) return;
  const crypto::Hash h = suite_->hash;
  const size_t hl = crypto::HashSize(h);
  AddTranscript(whole);
  Bytes res = ExpandLabel(h, master_secret_, "res master", TranscriptHash(), hl);
  const uint8_t nonce[1] = {0};
  TicketContents t;
  t.Version = VersionTLS13;
  t.CipherSuite = suite_->id;
  t.Created = UnixNow(cfg_);
  t.Secret = ExpandLabel(h, res, "resumption", nonce, hl);
  OPENSSL_cleanse(res.data(), res.size());
  t.ServerName = server_name_;
  t.LeafHash = leaf_hash_;
  for (const auto& c : peer_certs_) t.ClientCertificates.emplace_back(c.Raw().begin(), c.Raw().end());
  Bytes plain = t.Encode();
  Bytes ticket = SealTicket(cfg_.SessionTicketKeys, plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  uint32_t age_add = 0;
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&age_add), sizeof age_add) != 1) return;
  Bytes nst = Message(kNewSessionTicket, [&](Bytes& b) {
    Put32(b, kMaxTicketLifetime);
    Put32(b, age_add);
    Put8(b, sizeof nonce);
    PutBytes(b, nonce);
    Prefixed(b, 2, [&](Bytes& tk) { PutBytes(tk, ticket); });
    Prefixed(b, 2, [&](Bytes& e) {
      // QUIC's tickets that allow 0-RTT say so with this value.
      if (!opts_.EarlyData || !opts_.QuicTransportParams) return;
      Put16(e, kExtEarlyData);
      Put16(e, 4);
      Put32(e, kQuicMaxEarlyData);
    });
  });
  app_write_->Seal(kRecordHandshake, nst, out);
}

Error ServerHandshake::OnClientCertificate(std::span<const uint8_t> body) {
  if (Error err = ReadCertificates(body, true, "tls: failed to parse client certificate: ", peer_certs_)) return err;
  state_.PeerCertificates = peer_certs_;
  if (peer_certs_.empty()) {
    if (cfg_.ClientAuth == ClientAuthType::RequireAnyClientCert ||
        cfg_.ClientAuth == ClientAuthType::RequireAndVerifyClientCert)
      return AlertError(kAlertCertificateRequired, "tls: client didn't provide a certificate");
    want_ = Want::kFinished;
    return {};
  }
  want_ = Want::kCertificateVerify;
  return {};
}

Error ServerHandshake::OnClientCertificateVerify(std::span<const uint8_t> body) {
  if (Error err = CheckCertificateVerify(body, peer_certs_.front(), false, TranscriptHash())) return err;
  want_ = Want::kFinished;
  return VerifyClient();
}

Error ServerHandshake::VerifyClient() {
  fallback_alert_ = kAlertBadCertificate;
  if (cfg_.ClientAuth == ClientAuthType::VerifyClientCertIfGiven ||
      cfg_.ClientAuth == ClientAuthType::RequireAndVerifyClientCert) {
    VerifyOptions o;
    o.Intermediates.assign(peer_certs_.begin() + 1, peer_certs_.end());
    o.Roots = cfg_.ClientCAs;
    o.CurrentTime = cfg_.Time;
    o.KeyUsage = ExtKeyUsage::kClientAuth;
    auto chains = tls::Verify(peer_certs_.front(), o);
    if (!chains.ok()) return Error::Wrap("tls: failed to verify client certificate", chains.error());
    state_.VerifiedChains = std::move(*chains);
  }
  return VerifyPeerHook(cfg_, peer_certs_, state_.VerifiedChains);
}

Error ServerHandshake::OnClientFinished(std::span<const uint8_t> body) {
  const crypto::Hash h = suite_->hash;
  const size_t hl = crypto::HashSize(h);
  Bytes expect = FinishedData(h, client_hs_secret_, TranscriptHash());
  if (body.size() != hl || CRYPTO_memcmp(body.data(), expect.data(), hl) != 0)
    return AlertError(kAlertDecryptError, "tls: invalid client finished hash");
  state_.HandshakeComplete = true;
  fallback_alert_ = kAlertBadCertificate;
  if (cfg_.VerifyConnection)
    if (Error err = cfg_.VerifyConnection(state_)) return err;
  app_read_ = Protection(opts_, *suite_, HelloOptions::kLevelApplication, false, client_ap_secret_);
  hs_read_.reset();
  want_ = Want::kDone;
  done_ = true;
  return {};
}

std::optional<uint8_t> ClientHandshake::AlertFor(const Error& err) const {
  if (err.Is(ErrECHRejected)) return kAlertECHRequired;
  return own::AlertFor(err, fallback_alert_);
}

void ClientHandshake::WriteAlert(uint8_t alert, Bytes& out) {
  if (tls12_) return tls12_->WriteAlert(alert, out);
  wire::WriteAlert(hs_write_ ? hs_write_.get() : app_write_.get(), alert, out);
}

std::optional<uint8_t> ServerHandshake::AlertFor(const Error& err) const {
  if (refused_) return std::nullopt;
  return own::AlertFor(err, fallback_alert_);
}

// After its flight the server writes under its application keys; before,
// in the clear.
void ServerHandshake::WriteAlert(uint8_t alert, Bytes& out) {
  if (tls12_) return tls12_->WriteAlert(alert, out);
  wire::WriteAlert(app_write_.get(), alert, out);
}

}  // namespace veltrane::tls::own
