#include "core/component/tls/tls12.h"

#include "core/common/binio/wire.h"
#include "core/common/crypto/x25519.h"
#include "core/component/tls/alert.h"
#include "core/component/tls/handshake_io.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace veltrane::tls::own {
namespace {

using namespace wire;

constexpr uint16_t kScsvRenegotiation = 0x00ff;
constexpr uint16_t kScsvFallback = 0x5600;
constexpr uint32_t kTicketLifetime = 7 * 24 * 3600;

constexpr std::array<Suite12, 10> kSuites12 = {{
    {TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, Suite12::kGCM, 16, true, crypto::Hash::kSHA256},
    {TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, Suite12::kGCM, 16, false, crypto::Hash::kSHA256},
    {TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, Suite12::kGCM, 32, true, crypto::Hash::kSHA384},
    {TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, Suite12::kGCM, 32, false, crypto::Hash::kSHA384},
    {TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, Suite12::kChaCha, 32, true, crypto::Hash::kSHA256},
    {TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, Suite12::kChaCha, 32, false, crypto::Hash::kSHA256},
    {TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA, Suite12::kCBC, 16, true, crypto::Hash::kSHA256},
    {TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, Suite12::kCBC, 16, false, crypto::Hash::kSHA256},
    {TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA, Suite12::kCBC, 32, true, crypto::Hash::kSHA256},
    {TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA, Suite12::kCBC, 32, false, crypto::Hash::kSHA256},
}};
constexpr size_t kSha1Size = 20;
constexpr size_t kBlock = 16;

// The signature schemes of TLS 1.2 we sign and verify with: those of TLS
// 1.3 and RSA PKCS #1 v1.5.
constexpr std::array<uint16_t, 10> kSchemes12 = {0x0403, 0x0804, 0x0807, 0x0503, 0x0805,
                                                 0x0806, 0x0603, 0x0401, 0x0501, 0x0601};

void PutSeq(uint8_t* p, uint64_t seq) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(seq >> (56 - 8 * i));
}

// ---- signatures ----

// In TLS 1.2 an ECDSA scheme names the hash only, not the curve.
bool Fits12(uint16_t scheme, EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  switch (scheme) {
    case 0x0403: case 0x0503: case 0x0603: return id == EVP_PKEY_EC;
    case 0x0401: case 0x0501: case 0x0601: case 0x0804: case 0x0805: case 0x0806: return id == EVP_PKEY_RSA;
    case 0x0807: return id == EVP_PKEY_ED25519;
    default: return false;
  }
}
bool Known12(uint16_t scheme) { return std::find(kSchemes12.begin(), kSchemes12.end(), scheme) != kSchemes12.end(); }
// Whether a key signs for the suites of this kind.
bool KeyFitsSuite(EVP_PKEY* key, bool ecdsa) {
  int id = EVP_PKEY_get_base_id(key);
  return ecdsa ? (id == EVP_PKEY_EC || id == EVP_PKEY_ED25519) : id == EVP_PKEY_RSA;
}

// The first scheme of prefs we speak that the key signs with; 0 for none.
uint16_t PickScheme(std::span<const uint16_t> prefs, EVP_PKEY* key) {
  for (uint16_t s : prefs)
    if (Known12(s) && Fits12(s, key)) return s;
  return 0;
}

Bytes Finished(crypto::Hash h, std::span<const uint8_t> master, std::string_view label, const Transcript& t) {
  return Message(kFinished, PRF12(h, master, label, t.Hash(h), 12));
}

// A handshake record's plaintext; alerts are reported (a warning ignored),
// a change_cipher_spec returned as such.
enum class RecordKind { kHandshake, kChangeCipherSpec, kIgnored };
Result<RecordKind> OpenRecord(std::span<uint8_t> record, RecordProtection* read, std::span<uint8_t>& body) {
  if (record.size() < kRecordHeader) return Decode("record");
  uint8_t type = record[0];
  body = record.subspan(kRecordHeader);
  if (read) {
    size_t len = 0;
    if (!read->Open(std::span<const uint8_t, kRecordHeader>(record.data(), kRecordHeader), body, type, len))
      return AlertError(kAlertBadRecordMAC, "tls: bad record MAC");
    body = body.first(len);
  }
  switch (type) {
    case 20:
      if (body.size() != 1 || body[0] != 1) return Decode("change cipher spec");
      return RecordKind::kChangeCipherSpec;
    case 21:
      if (body.size() != 2) return Decode("alert");
      if (body[0] == 1 && body[1] != kAlertCloseNotify) return RecordKind::kIgnored;  // a warning
      return Error(ReceivedAlert(body[1]));
    case 22:
      if (body.empty()) return AlertError(kAlertUnexpectedMessage, "tls: unexpected record during the handshake");
      return RecordKind::kHandshake;
    default:
      return AlertError(kAlertUnexpectedMessage, "tls: unexpected record during the handshake");
  }
}


}  // namespace

// ---- suites, PRF, records ----

const Suite12* FindSuite12(uint16_t id) {
  for (const auto& s : kSuites12)
    if (s.id == id) return &s;
  return nullptr;
}

std::vector<uint16_t> Suites12(std::span<const uint16_t> wanted) {
  std::vector<uint16_t> out;
  for (uint16_t id : wanted)
    if (FindSuite12(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  if (out.empty())
    for (const auto& s : kSuites12) out.push_back(s.id);
  return out;
}

Bytes PRF12(crypto::Hash h, std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed,
            size_t len) {
  Bytes ls;
  PutBytes(ls, label);
  PutBytes(ls, seed);
  Bytes out;
  Bytes a = crypto::HMAC(h, secret, ls);  // A(1)
  while (out.size() < len) {
    Bytes in = a;
    PutBytes(in, ls);
    Bytes p = crypto::HMAC(h, secret, in);
    out.insert(out.end(), p.begin(), p.end());
    a = crypto::HMAC(h, secret, a);
  }
  out.resize(len);
  return out;
}

RecordProtection12::RecordProtection12(const Suite12& s, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                       std::span<const uint8_t> mac_key)
    : suite_(&s) {
  if (s.cipher == Suite12::kCBC) {
    cbc_ = EVP_CIPHER_CTX_new();
    // The key schedule waits for the first record, which tells the direction.
    cbc_key_.assign(key.begin(), key.end());
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    EVP_MAC_init(mac_, mac_key.data(), mac_key.size(), params);
    return;
  }
  aead_ = std::make_unique<crypto::Aead>(
      s.cipher == Suite12::kChaCha ? crypto::AeadKind::kChaCha20Poly1305
                                   : (s.key_len == 16 ? crypto::AeadKind::kAES128GCM : crypto::AeadKind::kAES256GCM),
      key);
  std::copy(iv.begin(), iv.end(), iv_.begin());
}

void RecordProtection12::CBCInit(const uint8_t* iv, int enc) {
  if (!cbc_key_.empty()) {
    EVP_CipherInit_ex(cbc_, cbc_key_.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, cbc_key_.data(),
                      iv, enc);
    EVP_CIPHER_CTX_set_padding(cbc_, 0);
    OPENSSL_cleanse(cbc_key_.data(), cbc_key_.size());
    cbc_key_.clear();
    return;
  }
  EVP_CipherInit_ex(cbc_, nullptr, nullptr, nullptr, iv, enc);
}

RecordProtection12::~RecordProtection12() {
  OPENSSL_cleanse(cbc_key_.data(), cbc_key_.size());
  EVP_CIPHER_CTX_free(cbc_);
  EVP_MAC_CTX_free(mac_);
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

void RecordProtection12::AddMAC(uint64_t seq, uint8_t type, std::span<const uint8_t> data, uint8_t* out) {
  uint8_t pre[13];
  PutSeq(pre, seq);
  pre[8] = type;
  pre[9] = 0x03;
  pre[10] = 0x03;
  pre[11] = uint8_t(data.size() >> 8);
  pre[12] = uint8_t(data.size());
  EVP_MAC_CTX* m = EVP_MAC_CTX_dup(mac_);
  size_t n = 0;
  EVP_MAC_update(m, pre, sizeof pre);
  EVP_MAC_update(m, data.data(), data.size());
  EVP_MAC_final(m, out, &n, kSha1Size);
  EVP_MAC_CTX_free(m);
}

void RecordProtection12::Seal(uint8_t type, std::span<const uint8_t> pt, Bytes& out) {
  const uint64_t seq = seq_++;
  size_t at = out.size();
  if (suite_->cipher == Suite12::kCBC) {
    // MAC, then padding, then CBC under a fresh explicit IV.
    size_t inner = pt.size() + kSha1Size;
    size_t pad = kBlock - inner % kBlock;  // 1..16 bytes, each pad-1
    size_t body = kBlock + inner + pad;
    out.resize(at + kRecordHeader + body);
    uint8_t* h = out.data() + at;
    h[0] = type;
    h[1] = 0x03;
    h[2] = 0x03;
    h[3] = uint8_t(body >> 8);
    h[4] = uint8_t(body);
    uint8_t* iv = h + kRecordHeader;
    RAND_bytes(iv, int(kBlock));
    uint8_t* p = iv + kBlock;
    std::memcpy(p, pt.data(), pt.size());
    AddMAC(seq, type, pt, p + pt.size());
    std::memset(p + inner, int(pad - 1), pad);
    int n = 0;
    CBCInit(iv, 1);
    EVP_CipherUpdate(cbc_, p, &n, p, int(inner + pad));
    return;
  }
  const bool explicit_nonce = suite_->cipher == Suite12::kGCM;
  size_t body = (explicit_nonce ? 8 : 0) + pt.size() + crypto::kAeadTagSize;
  out.resize(at + kRecordHeader + body);
  uint8_t* h = out.data() + at;
  h[0] = type;
  h[1] = 0x03;
  h[2] = 0x03;
  h[3] = uint8_t(body >> 8);
  h[4] = uint8_t(body);
  uint8_t aad[13];
  PutSeq(aad, seq);
  aad[8] = type;
  aad[9] = 0x03;
  aad[10] = 0x03;
  aad[11] = uint8_t(pt.size() >> 8);
  aad[12] = uint8_t(pt.size());
  std::array<uint8_t, 12> nonce = iv_;
  uint8_t* ct = h + kRecordHeader;
  if (explicit_nonce) {
    // The 4-byte salt, then the sequence number sent in the clear.
    PutSeq(nonce.data() + 4, seq);
    std::memcpy(ct, nonce.data() + 4, 8);
    ct += 8;
  } else {
    for (int i = 0; i < 8; i++) nonce[11 - size_t(i)] ^= uint8_t(seq >> (8 * i));
  }
  std::memcpy(ct, pt.data(), pt.size());
  aead_->Seal(nonce, aad, std::span<const uint8_t>(ct, pt.size()), ct);
}

bool RecordProtection12::Open(std::span<const uint8_t, kRecordHeader> header, std::span<uint8_t> body, uint8_t& type,
                              size_t& len) {
  type = header[0];
  const uint64_t seq = seq_;
  if (suite_->cipher == Suite12::kCBC) {
    if (body.size() < kBlock + kBlock || body.size() % kBlock != 0 || body.size() < kBlock + kSha1Size + 1) return false;
    uint8_t* p = body.data() + kBlock;
    size_t n = body.size() - kBlock;
    int outl = 0;
    CBCInit(body.data(), 0);
    if (EVP_CipherUpdate(cbc_, p, &outl, p, int(n)) != 1) return false;
    // Padding and MAC are checked without an early exit, and the MAC is
    // computed over the same length of data whatever the padding says, to
    // give a padding oracle little to time.
    size_t pad = p[n - 1];
    unsigned good = pad + 1 + kSha1Size <= n ? 1 : 0;
    size_t check = std::min<size_t>(n, 256);
    for (size_t i = 1; i <= check; i++) {
      unsigned in_pad = i <= pad + 1 ? 1 : 0;
      good &= ~in_pad | (p[n - i] == pad ? 1u : 0u);
    }
    if (!good) pad = 0;
    size_t data_len = n - std::min(n, pad + 1 + kSha1Size);
    if (n < pad + 1 + kSha1Size) data_len = 0;
    uint8_t mac[kSha1Size];
    AddMAC(seq, type, std::span<const uint8_t>(p, data_len), mac);
    // Work for the bytes the MAC skipped, so its cost hardly varies.
    {
      EVP_MAC_CTX* m = EVP_MAC_CTX_dup(mac_);
      EVP_MAC_update(m, p + data_len, n - data_len - std::min(n - data_len, size_t(kSha1Size)));
      EVP_MAC_CTX_free(m);
    }
    const uint8_t* got = p + data_len;
    good &= data_len + kSha1Size <= n ? 1 : 0;
    good &= CRYPTO_memcmp(mac, got, kSha1Size) == 0 ? 1 : 0;
    if (!good) return false;
    std::memmove(body.data(), p, data_len);
    len = data_len;
    seq_++;
    return true;
  }
  const bool explicit_nonce = suite_->cipher == Suite12::kGCM;
  const size_t over = (explicit_nonce ? 8 : 0) + crypto::kAeadTagSize;
  if (body.size() < over) return false;
  size_t pt_len = body.size() - over;
  uint8_t aad[13];
  PutSeq(aad, seq);
  aad[8] = type;
  aad[9] = 0x03;
  aad[10] = 0x03;
  aad[11] = uint8_t(pt_len >> 8);
  aad[12] = uint8_t(pt_len);
  std::array<uint8_t, 12> nonce = iv_;
  uint8_t* ct = body.data();
  if (explicit_nonce) {
    std::memcpy(nonce.data() + 4, ct, 8);
    ct += 8;
  } else {
    for (int i = 0; i < 8; i++) nonce[11 - size_t(i)] ^= uint8_t(seq >> (8 * i));
  }
  if (!aead_->Open(nonce, aad, std::span<const uint8_t>(ct, pt_len + crypto::kAeadTagSize), ct)) return false;
  if (explicit_nonce) std::memmove(body.data(), ct, pt_len);
  len = pt_len;
  seq_++;
  return true;
}

namespace {

// The key block split into the two directions' protections.
struct Keys12 {
  std::unique_ptr<RecordProtection> client, server;
};
Keys12 DeriveKeys12(const Suite12& s, std::span<const uint8_t> master, std::span<const uint8_t> client_random,
                    std::span<const uint8_t> server_random) {
  const size_t mac = s.cipher == Suite12::kCBC ? kSha1Size : 0;
  const size_t iv = s.cipher == Suite12::kGCM ? 4 : (s.cipher == Suite12::kChaCha ? 12 : 0);
  Bytes seed(server_random.begin(), server_random.end());
  PutBytes(seed, client_random);
  Bytes kb = PRF12(s.prf, master, "key expansion", seed, 2 * (mac + s.key_len + iv));
  std::span<const uint8_t> k(kb);
  auto cmac = k.subspan(0, mac), smac = k.subspan(mac, mac);
  auto ckey = k.subspan(2 * mac, s.key_len), skey = k.subspan(2 * mac + s.key_len, s.key_len);
  auto civ = k.subspan(2 * (mac + s.key_len), iv), siv = k.subspan(2 * (mac + s.key_len) + iv, iv);
  Keys12 out;
  out.client = std::make_unique<RecordProtection12>(s, ckey, civ, cmac);
  out.server = std::make_unique<RecordProtection12>(s, skey, siv, smac);
  OPENSSL_cleanse(kb.data(), kb.size());
  return out;
}

Bytes MasterSecret(const Suite12& s, std::span<const uint8_t> pms, bool ems, const Transcript& transcript,
                   std::span<const uint8_t> client_random, std::span<const uint8_t> server_random) {
  if (ems) return PRF12(s.prf, pms, "extended master secret", transcript.Hash(s.prf), 48);
  Bytes seed(client_random.begin(), client_random.end());
  PutBytes(seed, server_random);
  return PRF12(s.prf, pms, "master secret", seed, 48);
}

}  // namespace

// An ephemeral key of one group, and the secret it makes with the peer's.
class Ecdhe12 {
 public:
  static std::unique_ptr<Ecdhe12> Make(uint16_t group) {
    auto k = std::unique_ptr<Ecdhe12>(new Ecdhe12);
    k->group_ = group;
    if (group == X25519) {
      k->x_ = crypto::x25519::GeneratePrivate();
      return k;
    }
    if (group != CurveP256 && group != CurveP384) return nullptr;
    k->ec_.reset(EVP_EC_gen(group == CurveP256 ? "P-256" : "P-384"));
    if (!k->ec_) return nullptr;
    return k;
  }
  ~Ecdhe12() { OPENSSL_cleanse(x_.data(), x_.size()); }
  uint16_t Group() const { return group_; }
  Bytes Public() const {
    if (group_ == X25519) {
      auto p = crypto::x25519::PublicFromPrivate(x_);
      return Bytes(p.begin(), p.end());
    }
    return CurvePoint(ec_.get());
  }
  std::optional<Bytes> Shared(std::span<const uint8_t> peer) const {
    if (group_ == X25519) {
      if (peer.size() != 32) return std::nullopt;
      auto s = crypto::x25519::Shared(x_, std::span<const uint8_t, 32>(peer.data(), 32));
      if (!s) return std::nullopt;
      return Bytes(s->begin(), s->end());
    }
    return CurveShared(ec_.get(), group_ == CurveP256 ? 65 : 97, peer);
  }

 private:
  Ecdhe12() = default;
  uint16_t group_ = 0;
  crypto::x25519::Key x_{};
  Pkey ec_;
};

// ---- what both roles share ----

Handshake12::Handshake12(Transcript& transcript, Want first) : transcript_(transcript), want_(first) {}
Handshake12::~Handshake12() {
  OPENSSL_cleanse(pms_.data(), pms_.size());
  OPENSSL_cleanse(master_.data(), master_.size());
}

bool Handshake12::TakeKeys(std::unique_ptr<RecordProtection>& read, std::unique_ptr<RecordProtection>& write) {
  if (!Done()) return false;
  read = std::move(read_);
  write = std::move(write_);
  return true;
}

void Handshake12::WriteAlert(uint8_t alert, Bytes& out) { wire::WriteAlert(write_.get(), alert, out); }

Error Handshake12::OnRecord(std::span<uint8_t> record, Bytes& out) {
  std::span<uint8_t> body;
  auto kind = OpenRecord(record, read_.get(), body);
  if (!kind) return kind.error();
  if (*kind == RecordKind::kIgnored) return {};
  if (*kind == RecordKind::kChangeCipherSpec) {
    if (want_ != Want::kChangeCipherSpec || !hs_buf_.empty())
      return AlertError(kAlertUnexpectedMessage, "tls: unexpected change cipher spec");
    read_ = std::move(pending_read_);
    want_ = Want::kFinished;
    return {};
  }
  hs_buf_.insert(hs_buf_.end(), body.begin(), body.end());
  return OnMessages(out);
}

Error Handshake12::OnMessages(Bytes& out) {
  while (want_ != Want::kDone) {
    auto next = NextMessage(hs_buf_);
    if (!next) return next.error();
    if (next->empty()) break;
    const Bytes& whole = *next;
    if (Error err = OnMessage(whole[0], std::span<const uint8_t>(whole).subspan(4), whole, out)) return err;
  }
  if (want_ == Want::kDone && !hs_buf_.empty())
    return AlertError(kAlertUnexpectedMessage, "tls: unexpected handshake message");
  return {};
}

void Handshake12::DeriveKeys(std::span<const uint8_t> client_random, std::span<const uint8_t> server_random,
                             bool client) {
  auto keys = DeriveKeys12(*suite_, master_, client_random, server_random);
  pending_read_ = std::move(client ? keys.server : keys.client);
  pending_write_ = std::move(client ? keys.client : keys.server);
}

void Handshake12::SendFinished(std::string_view label, Bytes& out) {
  ChangeCipherSpec(out);
  write_ = std::move(pending_write_);
  Bytes fin = Finished(suite_->prf, master_, label, transcript_);
  transcript_.Add(fin);
  SealRecords(*write_, kRecordHandshake, fin, out);
}

bool Handshake12::FinishedFits(std::string_view label, std::span<const uint8_t> whole) const {
  Bytes expect = Finished(suite_->prf, master_, label, transcript_);
  return whole.size() == expect.size() && CRYPTO_memcmp(whole.data(), expect.data(), expect.size()) == 0;
}

// ---- the client ----

Client12::Client12(ClientHandshake& hs) : Handshake12(hs.transcript_, Want::kCertificate), hs_(hs) {}

Error Client12::OnServerHello(std::span<const uint8_t> body, std::span<const uint8_t> whole) {
  Reader r(body);
  uint16_t version, suite_id;
  std::span<const uint8_t> random, sid, exts;
  uint8_t compression;
  if (!r.U16(version) || !r.Take(32, random) || !r.V8(sid) || !r.U16(suite_id) || !r.U8(compression))
    return Decode("ServerHello");
  if (!r.Empty() && (!r.V16(exts) || !r.Empty())) return Decode("ServerHello");
  if (compression != 0) return AlertError(kAlertIllegalParameter, "tls: server selected a compression method");
  suite_ = FindSuite12(suite_id);
  if (!suite_ || std::find(hs_.suites12_.begin(), hs_.suites12_.end(), suite_id) == hs_.suites12_.end())
    return AlertError(kAlertIllegalParameter, "tls: server chose an unconfigured cipher suite");
  std::copy(random.begin(), random.end(), server_random_.begin());
  bool secure_reneg = false;
  for (Reader e(exts); !e.Empty();) {
    uint16_t et;
    std::span<const uint8_t> ed;
    if (!e.U16(et) || !e.V16(ed)) return Decode("ServerHello");
    Reader x(ed);
    switch (et) {
      case kExtRenegotiationInfo: {
        std::span<const uint8_t> v;
        if (!x.V8(v) || !x.Empty() || !v.empty())
          return AlertError(kAlertHandshakeFailure, "tls: initial handshake had non-empty renegotiation extension");
        secure_reneg = true;
        break;
      }
      case kExtExtendedMasterSecret:
        if (!ed.empty()) return Decode("ServerHello");
        ems_ = true;
        break;
      case kExtSessionTicket:
        if (!ed.empty()) return Decode("ServerHello");
        ticket_expected_ = true;
        break;
      case kExtPointFormats: {
        std::span<const uint8_t> f;
        if (!x.V8(f) || !x.Empty()) return Decode("ServerHello");
        if (std::find(f.begin(), f.end(), 0) == f.end())
          return AlertError(kAlertIllegalParameter, "tls: server does not support uncompressed points");
        break;
      }
      case kExtALPN:
        if (Error err = ReadSelectedProtocol(ed, "ServerHello", hs_.OfferedALPN(), hs_.state_.NegotiatedProtocol))
          return err;
        break;
      case kExtServerName:
        break;
      default:
        return AlertError(kAlertUnsupportedExtension, "tls: server sent an unexpected extension");
    }
  }
  (void)secure_reneg;  // renegotiation is never done, so its absence costs nothing
  // A profile's hello carries the extensions its table has, whatever the
  // configuration says.
  const hello::Profile* shaped = hs_.opts_.Layout ? &hs_.opts_.Layout->p : nullptr;
  if (ticket_expected_ && (shaped ? !shaped->Has(kExtSessionTicket) : hs_.cfg_.SessionTicketsDisabled))
    return AlertError(kAlertUnsupportedExtension, "tls: server sent an unexpected extension");
  if (ems_ && shaped && !shaped->Has(kExtExtendedMasterSecret))
    return AlertError(kAlertUnsupportedExtension, "tls: server sent an unexpected extension");
  hs_.AddTranscript(whole);
  hs_.state_.Version = VersionTLS12;
  hs_.state_.CipherSuite = suite_id;
  hs_.state_.ServerName = hs_.cfg_.ServerName;

  // The server echoes the session ID we sent with a ticket when it resumes.
  const auto& s = hs_.session12_;
  if (s && !sid.empty() && std::equal(sid.begin(), sid.end(), hs_.session_id_.begin(), hs_.session_id_.end())) {
    if (s->CipherSuite != suite_id)
      return AlertError(kAlertIllegalParameter, "tls: server resumed a session with a different cipher suite");
    if (s->ExtendedMasterSecret != ems_)
      return AlertError(kAlertHandshakeFailure, "tls: server resumed a session with a different EMS extension");
    resumed_ = true;
    master_ = s->Secret;
    hs_.state_.DidResume = true;
    hs_.peer_certs_ = s->PeerCertificates;
    hs_.state_.PeerCertificates = s->PeerCertificates;
    hs_.state_.VerifiedChains = s->VerifiedChains;
    DeriveKeys();
    want_ = ticket_expected_ ? Want::kTicket : Want::kChangeCipherSpec;
    return {};
  }
  want_ = Want::kCertificate;
  return {};
}

void Client12::DeriveKeys() { Handshake12::DeriveKeys(hs_.random_, server_random_, true); }

Error Client12::OnHandshakeBytes(std::span<const uint8_t> bytes, Bytes& out) {
  hs_buf_.insert(hs_buf_.end(), bytes.begin(), bytes.end());
  return OnMessages(out);
}

Error Client12::OnMessage(uint8_t type, std::span<const uint8_t> body, std::span<const uint8_t> whole, Bytes& out) {
  const Error unexpected = AlertError(kAlertUnexpectedMessage, "tls: unexpected handshake message");
  if (type == kHelloRequest) return {};  // no renegotiation: ignored
  switch (want_) {
    case Want::kCertificate:
      if (type != kCertificate) return unexpected;
      hs_.AddTranscript(whole);
      if (Error err = OnCertificate(body)) return err;
      want_ = Want::kServerKeyExchange;
      return {};
    case Want::kServerKeyExchange:
      if (type != kServerKeyExchange) return unexpected;
      if (Error err = OnServerKeyExchange(body)) return err;
      hs_.AddTranscript(whole);
      want_ = Want::kCertificateRequest;
      return {};
    case Want::kCertificateRequest:
      if (type == kCertificateRequest) {
        hs_.AddTranscript(whole);
        if (Error err = OnCertificateRequest(body)) return err;
        want_ = Want::kServerHelloDone;
        return {};
      }
      [[fallthrough]];
    case Want::kServerHelloDone:
      if (type != kServerHelloDone) return unexpected;
      if (!body.empty()) return Decode("ServerHelloDone");
      hs_.AddTranscript(whole);
      if (!hs_buf_.empty()) return unexpected;
      if (Error err = SendFlight(out)) return err;
      want_ = ticket_expected_ ? Want::kTicket : Want::kChangeCipherSpec;
      return {};
    case Want::kTicket: {
      if (type != kNewSessionTicket) return unexpected;
      Reader r(body);
      std::span<const uint8_t> ticket;
      if (!U32(r, ticket_lifetime_) || !r.V16(ticket) || !r.Empty()) return Decode("NewSessionTicket");
      new_ticket_.assign(ticket.begin(), ticket.end());
      hs_.AddTranscript(whole);
      want_ = Want::kChangeCipherSpec;
      return {};
    }
    case Want::kFinished:
      if (type != kFinished) return unexpected;
      return OnServerFinished(whole, out);
    default:  // the other role's, a change_cipher_spec, or done
      break;
  }
  return unexpected;
}

Error Client12::OnCertificate(std::span<const uint8_t> body) {
  if (Error err = ReadCertificates(body, false, "tls: failed to parse certificate from server: ", hs_.peer_certs_))
    return err;
  if (hs_.peer_certs_.empty()) return AlertError(kAlertDecodeError, "tls: received empty certificates message");
  hs_.state_.PeerCertificates = hs_.peer_certs_;
  EVP_PKEY* key = X509_get0_pubkey(hs_.peer_certs_.front().Native());
  if (!key || !KeyFitsSuite(key, suite_->ecdsa))
    return AlertError(kAlertUnsupportedCertificate, "tls: server's certificate does not fit the cipher suite");
  return hs_.VerifyPeer();
}

Error Client12::OnServerKeyExchange(std::span<const uint8_t> body) {
  Reader r(body);
  uint8_t curve_type;
  uint16_t group, scheme;
  std::span<const uint8_t> point, sig;
  if (!r.U8(curve_type) || !r.U16(group) || !r.V8(point) || !r.U16(scheme) || !r.V16(sig) || !r.Empty())
    return Decode("ServerKeyExchange");
  const size_t params_len = 4 + point.size();
  if (curve_type != 3 || std::find(hs_.groups_.begin(), hs_.groups_.end(), group) == hs_.groups_.end())
    return AlertError(kAlertIllegalParameter, "tls: server selected an unsupported group");
  EVP_PKEY* key = X509_get0_pubkey(hs_.peer_certs_.front().Native());
  if (!Known12(scheme) || !Fits12(scheme, key))
    return AlertError(kAlertIllegalParameter, "tls: certificate used with invalid signature algorithm");
  Bytes signed_;
  PutBytes(signed_, hs_.random_);
  PutBytes(signed_, server_random_);
  PutBytes(signed_, body.first(params_len));
  if (!Verify(scheme, key, signed_, sig))
    return AlertError(kAlertDecryptError, "tls: invalid signature by the server certificate");
  kex_ = Ecdhe12::Make(group);
  if (!kex_) return AlertError(kAlertInternalError, "tls: key share generation failed");
  auto shared = kex_->Shared(point);
  if (!shared) return AlertError(kAlertIllegalParameter, "tls: invalid server key share");
  pms_ = std::move(*shared);
  return {};
}

Error Client12::OnCertificateRequest(std::span<const uint8_t> body) {
  Reader r(body);
  std::span<const uint8_t> types, schemes, cas;
  if (!r.V8(types) || !r.V16(schemes) || !r.V16(cas) || !r.Empty() || !ReadU16s(schemes, requested_schemes_))
    return Decode("CertificateRequest");
  cert_requested_ = true;
  return {};
}

Error Client12::SendFlight(Bytes& out) {
  Bytes flight;
  CertificatePtr chain;
  uint16_t scheme = 0;
  if (cert_requested_) {
    auto c = ClientCertificate(hs_.cfg_, requested_schemes_, VersionTLS12);
    if (!c.ok()) return c.error();
    chain = *c;
    if (chain && !chain->Certificate.empty() && chain->PrivateKey)
      scheme = PickScheme(requested_schemes_, chain->PrivateKey.Native());
    Bytes cert = CertificateMessage(scheme ? &chain->Certificate : nullptr, nullptr);
    hs_.AddTranscript(cert);
    PutBytes(flight, cert);
  }
  Bytes cke =
      Message(kClientKeyExchange, [&](Bytes& b) { Prefixed(b, 1, [&](Bytes& p) { PutBytes(p, kex_->Public()); }); });
  hs_.AddTranscript(cke);
  PutBytes(flight, cke);
  master_ = MasterSecret(*suite_, pms_, ems_, hs_.transcript_, hs_.random_, server_random_);
  OPENSSL_cleanse(pms_.data(), pms_.size());
  if (scheme) {
    auto sig = Sign(scheme, chain->PrivateKey.Native(), hs_.transcript_.Messages());
    if (!sig) return sig.error();
    Bytes cv = CertificateVerifyMessage(scheme, *sig);
    hs_.AddTranscript(cv);
    PutBytes(flight, cv);
  }
  PlainRecords(kRecordHandshake, flight, out);
  DeriveKeys();
  SendFinished("client finished", out);
  return {};
}

Error Client12::OnServerFinished(std::span<const uint8_t> whole, Bytes& out) {
  if (!FinishedFits("server finished", whole))
    return AlertError(kAlertDecryptError, "tls: invalid server finished hash");
  hs_.AddTranscript(whole);
  if (resumed_) SendFinished("client finished", out);
  hs_.state_.HandshakeComplete = true;
  if (hs_.cfg_.VerifyConnection) {
    hs_.fallback_alert_ = kAlertBadCertificate;
    if (Error err = hs_.cfg_.VerifyConnection(hs_.state_)) return err;
  }
  KeepSession();
  want_ = Want::kDone;
  return {};
}

void Client12::KeepSession() {
  const auto& cache = hs_.cfg_.ClientSessionCache;
  // A profile's hello never carries a TLS 1.2 ticket back, so none is kept.
  if (!cache || hs_.cfg_.SessionTicketsDisabled || hs_.opts_.Layout || hs_.cfg_.ServerName.empty() ||
      new_ticket_.empty())
    return;
  auto s = std::make_shared<ClientSessionState>();
  s->Version = VersionTLS12;
  s->CipherSuite = suite_->id;
  s->Secret = master_;
  s->Ticket = new_ticket_;
  s->ExtendedMasterSecret = ems_;
  s->ReceivedAt = Now(hs_.cfg_);
  uint32_t life = ticket_lifetime_ ? std::min(ticket_lifetime_, kTicketLifetime) : kTicketLifetime;
  s->UseBy = s->ReceivedAt + std::chrono::seconds(life);
  s->PeerCertificates = hs_.state_.PeerCertificates;
  s->VerifiedChains = hs_.state_.VerifiedChains;
  s->NegotiatedProtocol = hs_.state_.NegotiatedProtocol;
  cache->Put(hs_.cfg_.ServerName, std::move(s));
}

// ---- the server ----

Server12::Server12(ServerHandshake& hs) : Handshake12(hs.transcript_, Want::kClientKeyExchange), hs_(hs) {}

Error Server12::OnClientHello(std::span<const uint8_t> body, std::span<const uint8_t> whole, Bytes& out) {
  const Config& cfg = hs_.cfg_;
  Reader r(body);
  uint16_t legacy_version;
  std::span<const uint8_t> random, sid, suites, compression, exts;
  if (!r.U16(legacy_version) || !r.Take(32, random) || !r.V8(sid) || sid.size() > 32 || !r.V16(suites) ||
      !r.V8(compression))
    return Decode("ClientHello");
  if (!r.Empty() && (!r.V16(exts) || !r.Empty())) return Decode("ClientHello");
  if (legacy_version < VersionTLS12)
    return AlertError(kAlertProtocolVersion, "tls: client offered only unsupported versions");
  if (std::find(compression.begin(), compression.end(), 0) == compression.end())
    return AlertError(kAlertIllegalParameter, "tls: client does not support uncompressed connections");
  std::copy(random.begin(), random.end(), client_random_.begin());
  const bool we_speak_13 = cfg.MaxVersion == 0 || cfg.MaxVersion >= VersionTLS13;

  std::vector<uint16_t> client_suites;
  bool secure_reneg = false;
  for (Reader l(suites); !l.Empty();) {
    uint16_t id;
    if (!l.U16(id)) return Decode("ClientHello");
    if (id == kScsvRenegotiation) secure_reneg = true;
    // A client that fell back from a version we speak is under attack.
    if (id == kScsvFallback && we_speak_13)
      return AlertError(86, "tls: client using inappropriate protocol fallback");
    client_suites.push_back(id);
  }
  std::string server_name;
  std::vector<uint16_t> groups, schemes;
  std::vector<std::string> protos;
  bool client_ems = false, ticket_ext = false, point_formats = false, have_groups = false;
  std::span<const uint8_t> ticket;
  for (Reader e(exts); !e.Empty();) {
    uint16_t et;
    std::span<const uint8_t> ed, list;
    if (!e.U16(et) || !e.V16(ed)) return Decode("ClientHello");
    Reader x(ed);
    switch (et) {
      case kExtServerName:
        if (!ReadServerName(ed, server_name)) return Decode("ClientHello");
        break;
      case kExtSupportedGroups:
        if (!ReadU16List(ed, false, groups)) return Decode("ClientHello");
        have_groups = true;
        break;
      case kExtSignatureAlgorithms:
        if (!ReadU16List(ed, false, schemes)) return Decode("ClientHello");
        break;
      case kExtPointFormats:
        if (!x.V8(list) || !x.Empty()) return Decode("ClientHello");
        if (std::find(list.begin(), list.end(), 0) == list.end())
          return AlertError(kAlertIllegalParameter, "tls: client does not support uncompressed points");
        point_formats = true;
        break;
      case kExtALPN:
        if (!ReadProtocols(ed, protos)) return Decode("ClientHello");
        break;
      case kExtExtendedMasterSecret:
        client_ems = true;
        break;
      case kExtSessionTicket:
        ticket_ext = true;
        ticket = ed;
        break;
      case kExtRenegotiationInfo:
        if (!x.V8(list) || !x.Empty() || !list.empty())
          return AlertError(kAlertHandshakeFailure, "tls: initial handshake had non-empty renegotiation extension");
        secure_reneg = true;
        break;
      default:
        break;
    }
  }
  hs_.AddTranscript(whole);

  // The certificate, which decides the suites we may pick.
  auto got = ServerCertificate(cfg, server_name, protos);
  if (!got.ok()) return got.error();
  const CertificatePtr chain = *got;
  EVP_PKEY* key = chain->PrivateKey.Native();
  for (uint16_t id : Suites12(cfg.CipherSuites)) {
    const Suite12* s = FindSuite12(id);
    if (KeyFitsSuite(key, s->ecdsa) && std::find(client_suites.begin(), client_suites.end(), id) != client_suites.end()) {
      suite_ = s;
      break;
    }
  }
  if (!suite_) return AlertError(kAlertHandshakeFailure, "tls: no cipher suite supported by both client and server");

  std::string alpn;
  if (Error err = ChooseProtocol(cfg, protos, alpn)) return err;
  hs_.server_name_ = server_name;
  hs_.leaf_hash_ = crypto::Digest(crypto::Hash::kSHA256, chain->Certificate.front().Raw());
  hs_.state_.Version = VersionTLS12;
  hs_.state_.ServerName = server_name;
  hs_.state_.NegotiatedProtocol = alpn;

  issue_ticket_ = ticket_ext && !cfg.SessionTicketsDisabled;
  if (issue_ticket_ && !ticket.empty() && !sid.empty())
    resumed_ = AcceptTicket(ticket, client_suites, client_ems, chain->Certificate.front().Raw());
  if (!resumed_) ems_ = client_ems;
  hs_.state_.CipherSuite = suite_->id;

  if (RAND_bytes(server_random_.data(), 32) != 1) return AlertError(kAlertInternalError, "tls: random source failed");
  // A server that speaks TLS 1.3 marks a TLS 1.2 random (RFC 8446, 4.1.3).
  if (we_speak_13) std::memcpy(server_random_.data() + 24, "DOWNGRD\x01", 8);
  std::array<uint8_t, 32> session_id;
  if (RAND_bytes(session_id.data(), 32) != 1) return AlertError(kAlertInternalError, "tls: random source failed");
  Bytes sh = Message(kServerHello, [&](Bytes& b) {
    Put16(b, VersionTLS12);
    PutBytes(b, server_random_);
    // A resumption echoes the client's session ID.
    if (resumed_) {
      Put8(b, sid.size());
      PutBytes(b, sid);
    } else {
      Put8(b, session_id.size());
      PutBytes(b, session_id);
    }
    Put16(b, suite_->id);
    Put8(b, 0);
    Prefixed(b, 2, [&](Bytes& e) {
      if (secure_reneg) PutRenegotiationInfo(e);
      if (ems_) PutEmptyExtension(e, kExtExtendedMasterSecret);
      if (issue_ticket_) PutEmptyExtension(e, kExtSessionTicket);
      if (point_formats) PutPointFormats(e);
      if (!alpn.empty()) PutExtension(e, kExtALPN, [&](Bytes& x) { PutProtocols(x, {&alpn, 1}); });
    });
  });
  hs_.AddTranscript(sh);
  Bytes flight = sh;

  if (resumed_) {
    PlainRecords(kRecordHandshake, flight, out);
    DeriveKeys();
    SendTicketAndFinished(out);
    want_ = Want::kChangeCipherSpec;
    return {};
  }

  Bytes cert = CertificateMessage(&chain->Certificate, nullptr);
  hs_.AddTranscript(cert);
  PutBytes(flight, cert);

  // The group: ours in order of preference among the client's.
  std::vector<CurveID> prefs = cfg.CurvePreferences.empty() ? std::vector<CurveID>{X25519, CurveP256, CurveP384}
                                                            : cfg.CurvePreferences;
  uint16_t group = 0;
  for (CurveID g : prefs) {
    if (g != X25519 && g != CurveP256 && g != CurveP384) continue;
    if (!have_groups ? g == CurveP256 : std::find(groups.begin(), groups.end(), g) != groups.end()) {
      group = g;
      break;
    }
  }
  if (!group) return AlertError(kAlertHandshakeFailure, "tls: no ECDHE curve supported by both client and server");
  uint16_t scheme = PickScheme(schemes, key);
  if (!scheme)
    return AlertError(kAlertHandshakeFailure, "tls: peer doesn't support the certificate's signature algorithms");
  kex_ = Ecdhe12::Make(group);
  if (!kex_) return AlertError(kAlertInternalError, "tls: key share generation failed");
  Bytes params;
  Put8(params, 3);  // named_curve
  Put16(params, group);
  Prefixed(params, 1, [&](Bytes& p) { PutBytes(p, kex_->Public()); });
  Bytes signed_(client_random_.begin(), client_random_.end());
  PutBytes(signed_, server_random_);
  PutBytes(signed_, params);
  auto sig = Sign(scheme, key, signed_);
  if (!sig) return sig.error();
  Bytes ske = Message(kServerKeyExchange, [&](Bytes& b) {
    PutBytes(b, params);
    Put16(b, scheme);
    Prefixed(b, 2, [&](Bytes& s) { PutBytes(s, *sig); });
  });
  hs_.AddTranscript(ske);
  PutBytes(flight, ske);

  if (cfg.ClientAuth != ClientAuthType::NoClientCert) {
    Bytes cr = Message(kCertificateRequest, [&](Bytes& b) {
      Prefixed(b, 1, [&](Bytes& t) {
        Put8(t, 1);   // rsa_sign
        Put8(t, 64);  // ecdsa_sign
      });
      PutU16List(b, 2, kSchemes12);
      Put16(b, 0);  // any authority
    });
    hs_.AddTranscript(cr);
    PutBytes(flight, cr);
    cert_requested_ = true;
  }
  Bytes done = Message(kServerHelloDone, Bytes{});
  hs_.AddTranscript(done);
  PutBytes(flight, done);
  PlainRecords(kRecordHandshake, flight, out);
  want_ = cert_requested_ ? Want::kCertificate : Want::kClientKeyExchange;
  return {};
}

bool Server12::AcceptTicket(std::span<const uint8_t> ticket, std::span<const uint16_t> client_suites, bool client_ems,
                            std::span<const uint8_t> leaf) {
  const Config& cfg = hs_.cfg_;
  auto plain = OpenTicket(cfg.SessionTicketKeys, ticket);
  if (!plain) return false;
  auto t = TicketContents::Decode(*plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!t) return false;
  const uint64_t now = UnixNow(cfg);
  const Suite12* s = FindSuite12(t->CipherSuite);
  const auto ours = Suites12(cfg.CipherSuites);
  const bool cert_required = cfg.ClientAuth == ClientAuthType::RequireAnyClientCert ||
                             cfg.ClientAuth == ClientAuthType::RequireAndVerifyClientCert;
  // A session without extended master secret is not resumed into one with
  // it, nor the other way round (RFC 7627, 5.3).
  if (t->Version != VersionTLS12 || !s || t->Secret.size() != 48 || now < t->Created ||
      now - t->Created > kTicketLifetime || t->ServerName != hs_.server_name_ ||
      t->LeafHash != crypto::Digest(crypto::Hash::kSHA256, leaf) || t->ExtendedMasterSecret != client_ems ||
      std::find(client_suites.begin(), client_suites.end(), s->id) == client_suites.end() ||
      std::find(ours.begin(), ours.end(), s->id) == ours.end() || (cert_required && t->ClientCertificates.empty()))
    return false;
  std::vector<X509Certificate> certs;
  for (const auto& der : t->ClientCertificates) {
    auto c = ParseCertificate(der);
    if (!c.ok()) return false;
    certs.push_back(std::move(*c));
  }
  hs_.peer_certs_ = std::move(certs);
  hs_.state_.PeerCertificates = hs_.peer_certs_;
  if (!hs_.peer_certs_.empty() && hs_.VerifyClient()) {
    hs_.peer_certs_.clear();
    hs_.state_.PeerCertificates.clear();
    hs_.state_.VerifiedChains.clear();
    hs_.fallback_alert_ = kAlertInternalError;
    return false;
  }
  suite_ = s;
  ems_ = t->ExtendedMasterSecret;
  master_ = std::move(t->Secret);
  hs_.state_.DidResume = true;
  return true;
}

void Server12::DeriveKeys() { Handshake12::DeriveKeys(client_random_, server_random_, false); }

void Server12::SendTicketAndFinished(Bytes& out) {
  if (issue_ticket_) {
    TicketContents t;
    t.Version = VersionTLS12;
    t.CipherSuite = suite_->id;
    t.Created = UnixNow(hs_.cfg_);
    t.Secret = master_;
    t.ServerName = hs_.server_name_;
    t.LeafHash = hs_.leaf_hash_;
    t.ExtendedMasterSecret = ems_;
    for (const auto& c : hs_.peer_certs_) t.ClientCertificates.emplace_back(c.Raw().begin(), c.Raw().end());
    Bytes plain = t.Encode();
    Bytes ticket = SealTicket(hs_.cfg_.SessionTicketKeys, plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    Bytes nst = Message(kNewSessionTicket, [&](Bytes& b) {
      Put32(b, kTicketLifetime);
      Prefixed(b, 2, [&](Bytes& tk) { PutBytes(tk, ticket); });
    });
    hs_.AddTranscript(nst);
    PlainRecords(kRecordHandshake, nst, out);
  }
  SendFinished("server finished", out);
}

Error Server12::OnMessage(uint8_t type, std::span<const uint8_t> body, std::span<const uint8_t> whole, Bytes& out) {
  const Config& cfg = hs_.cfg_;
  const Error unexpected = AlertError(kAlertUnexpectedMessage, "tls: unexpected handshake message");
  switch (want_) {
    case Want::kCertificate: {
      if (type != kCertificate) return unexpected;
      hs_.AddTranscript(whole);
      if (Error err = ReadCertificates(body, false, "tls: failed to parse client certificate: ", hs_.peer_certs_))
        return err;
      hs_.state_.PeerCertificates = hs_.peer_certs_;
      if (hs_.peer_certs_.empty() && (cfg.ClientAuth == ClientAuthType::RequireAnyClientCert ||
                                      cfg.ClientAuth == ClientAuthType::RequireAndVerifyClientCert))
        return AlertError(kAlertHandshakeFailure, "tls: client didn't provide a certificate");
      if (!hs_.peer_certs_.empty()) {
        EVP_PKEY* key = X509_get0_pubkey(hs_.peer_certs_.front().Native());
        if (!key || (!KeyFitsSuite(key, true) && !KeyFitsSuite(key, false)))
          return AlertError(kAlertUnsupportedCertificate, "tls: client certificate of an unsupported key type");
      }
      want_ = Want::kClientKeyExchange;
      return {};
    }
    case Want::kClientKeyExchange:
      if (type != kClientKeyExchange) return unexpected;
      if (Error err = OnClientKeyExchange(body)) return err;
      hs_.AddTranscript(whole);
      master_ = MasterSecret(*suite_, pms_, ems_, hs_.transcript_, client_random_, server_random_);
      OPENSSL_cleanse(pms_.data(), pms_.size());
      DeriveKeys();
      want_ = hs_.peer_certs_.empty() ? Want::kChangeCipherSpec : Want::kCertificateVerify;
      return {};
    case Want::kCertificateVerify: {
      if (type != kCertificateVerify) return unexpected;
      Reader r(body);
      uint16_t scheme;
      std::span<const uint8_t> sig;
      if (!r.U16(scheme) || !r.V16(sig) || !r.Empty()) return Decode("CertificateVerify");
      EVP_PKEY* key = X509_get0_pubkey(hs_.peer_certs_.front().Native());
      if (!Known12(scheme) || !key || !Fits12(scheme, key))
        return AlertError(kAlertIllegalParameter, "tls: client certificate used with invalid signature algorithm");
      if (!Verify(scheme, key, hs_.transcript_.Messages(), sig))
        return AlertError(kAlertDecryptError, "tls: invalid signature by the client certificate");
      hs_.AddTranscript(whole);
      if (Error err = hs_.VerifyClient()) return err;
      want_ = Want::kChangeCipherSpec;
      return {};
    }
    case Want::kFinished:
      if (type != kFinished) return unexpected;
      return OnClientFinished(whole, out);
    default:  // the other role's, a change_cipher_spec, or done
      break;
  }
  return unexpected;
}

Error Server12::OnClientKeyExchange(std::span<const uint8_t> body) {
  Reader r(body);
  std::span<const uint8_t> point;
  if (!r.V8(point) || !r.Empty()) return Decode("ClientKeyExchange");
  auto shared = kex_->Shared(point);
  if (!shared) return AlertError(kAlertIllegalParameter, "tls: invalid client key share");
  pms_ = std::move(*shared);
  return {};
}

Error Server12::OnClientFinished(std::span<const uint8_t> whole, Bytes& out) {
  if (!FinishedFits("client finished", whole))
    return AlertError(kAlertDecryptError, "tls: invalid client finished hash");
  hs_.AddTranscript(whole);
  hs_.state_.HandshakeComplete = true;
  if (hs_.cfg_.VerifyConnection) {
    hs_.fallback_alert_ = kAlertBadCertificate;
    if (Error err = hs_.cfg_.VerifyConnection(hs_.state_)) return err;
  }
  if (!resumed_) SendTicketAndFinished(out);
  want_ = Want::kDone;
  return {};
}

}  // namespace veltrane::tls::own
