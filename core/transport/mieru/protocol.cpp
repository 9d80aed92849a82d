#include "core/transport/mieru/protocol.h"

#include "core/common/crypto/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace veltrane::transport::mieru {

namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool AllZero(std::span<const uint8_t> b) {
  for (uint8_t c : b)
    if (c != 0) return false;
  return true;
}

}  // namespace

std::array<uint8_t, 32> HashPassword(std::string_view username, std::string_view password) {
  std::array<uint8_t, 32> out{};
  const uint8_t zero = 0;
  crypto::DigestTo(crypto::Hash::kSHA256, {Bytes(password), std::span<const uint8_t>(&zero, 1), Bytes(username)}, out);
  return out;
}

int64_t KeyTime(int64_t unixSeconds) {
  // Rounded to the nearest period, halves up; floor division keeps times
  // before 1970 (tests) consistent.
  int64_t t = unixSeconds + kKeyPeriod / 2;
  int64_t q = t / kKeyPeriod;
  if (t % kKeyPeriod < 0) q--;
  return q * kKeyPeriod;
}

Key DeriveKey(std::span<const uint8_t, 32> hashedPassword, int64_t unixSeconds) {
  const uint64_t t = uint64_t(KeyTime(unixSeconds));
  uint8_t be[8];
  for (int i = 0; i < 8; i++) be[i] = uint8_t(t >> (56 - 8 * i));
  std::array<uint8_t, 32> salt{};
  crypto::DigestTo(crypto::Hash::kSHA256, {std::span<const uint8_t>(be, 8)}, salt);
  Key key{};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashedPassword.data()), int(hashedPassword.size()), salt.data(),
                    int(salt.size()), 64, EVP_sha256(), int(key.size()), key.data());
  return key;
}

std::array<Key, 3> CandidateKeys(std::span<const uint8_t, 32> hashedPassword, int64_t unixSeconds) {
  return {DeriveKey(hashedPassword, unixSeconds - kKeyPeriod), DeriveKey(hashedPassword, unixSeconds),
          DeriveKey(hashedPassword, unixSeconds + kKeyPeriod)};
}

std::array<uint8_t, 4> UserHint(std::string_view username, std::span<const uint8_t> nonce) {
  std::array<uint8_t, 32> d{};
  crypto::DigestTo(crypto::Hash::kSHA256, {Bytes(username), nonce.first(kHintOffset)}, d);
  return {d[0], d[1], d[2], d[3]};
}

void SetUserHint(std::string_view username, Nonce& nonce) {
  auto h = UserHint(username, nonce);
  std::memcpy(nonce.data() + kHintOffset, h.data(), h.size());
}

bool HintMatches(std::string_view username, const Nonce& nonce) {
  auto h = UserHint(username, nonce);
  return std::memcmp(nonce.data() + kHintOffset, h.data(), h.size()) == 0;
}

Cipher::Cipher(const Key& key, const Nonce& nonce)
    : aead_(crypto::NewSessionAead(crypto::AeadAlg::kXChaCha20Poly1305, key)), nonce_(nonce) {}

void Cipher::step() {
  for (size_t i = kNonceSize; i-- > 0;)
    if (++nonce_[i] != 0) break;
}

void Cipher::Seal(std::span<const uint8_t> pt, uint8_t* out) {
  aead_->Seal(nonce_.data(), pt, out);
  step();
}

bool Cipher::Open(std::span<const uint8_t> ct, uint8_t* out) {
  if (!aead_->Open(nonce_.data(), ct, out)) return false;
  step();
  return true;
}

bool IsSessionType(ProtocolType t) { return uint8_t(t) <= uint8_t(ProtocolType::kCloseSessionResponse); }
bool IsDataType(ProtocolType t) {
  return uint8_t(t) >= uint8_t(ProtocolType::kDataClientToServer) &&
         uint8_t(t) <= uint8_t(ProtocolType::kAckServerToClient);
}

std::array<uint8_t, kMetadataSize> Metadata::Encode() const {
  std::array<uint8_t, kMetadataSize> b{};
  b[0] = uint8_t(type);
  Put32(&b[2], timestamp);
  Put32(&b[6], sessionID);
  Put32(&b[10], seq);
  if (IsSessionType(type)) {
    b[14] = statusCode;
    Put16(&b[15], payloadLen);
    b[17] = suffixPadding;
  } else {
    Put32(&b[14], unAckSeq);
    Put16(&b[18], windowSize);
    b[20] = fragment;
    b[21] = prefixPadding;
    Put16(&b[22], payloadLen);
    b[24] = suffixPadding;
  }
  return b;
}

Result<Metadata> Metadata::Decode(std::span<const uint8_t, kMetadataSize> b) {
  Metadata m;
  if (b[0] > uint8_t(ProtocolType::kAckServerToClient)) return Error::Format("unknown segment type {}", b[0]);
  m.type = ProtocolType(b[0]);
  if (b[1] != 0) return Error::New("segment metadata: reserved byte is not zero");
  m.timestamp = Get32(&b[2]);
  m.sessionID = Get32(&b[6]);
  m.seq = Get32(&b[10]);
  if (IsSessionType(m.type)) {
    m.statusCode = b[14];
    m.payloadLen = Get16(&b[15]);
    m.suffixPadding = b[17];
    if (!AllZero(b.subspan(18))) return Error::New("segment metadata: reserved bytes are not zero");
  } else {
    m.unAckSeq = Get32(&b[14]);
    m.windowSize = Get16(&b[18]);
    m.fragment = b[20];
    m.prefixPadding = b[21];
    m.payloadLen = Get16(&b[22]);
    m.suffixPadding = b[24];
    if (!AllZero(b.subspan(25))) return Error::New("segment metadata: reserved bytes are not zero");
  }
  if (m.payloadLen > kMaxPayload) return Error::Format("segment payload of {} bytes is too long", m.payloadLen);
  return m;
}

void AppendSegment(std::vector<uint8_t>& out, Cipher& c, Metadata m, std::span<const uint8_t> payload,
                   const RandomSource& rnd) {
  m.payloadLen = uint16_t(payload.size());
  if (IsSessionType(m.type)) m.prefixPadding = 0;
  const auto meta = m.Encode();
  size_t at = out.size();
  const size_t payloadPart = payload.empty() ? 0 : payload.size() + kTagSize;
  out.resize(at + kSealedMetadataSize + m.prefixPadding + payloadPart + m.suffixPadding);
  c.Seal(meta, out.data() + at);
  at += kSealedMetadataSize;
  if (m.prefixPadding) rnd(std::span<uint8_t>(out.data() + at, m.prefixPadding));
  at += m.prefixPadding;
  if (!payload.empty()) {
    std::memcpy(out.data() + at, payload.data(), payload.size());
    c.Seal(std::span<const uint8_t>(out.data() + at, payload.size()), out.data() + at);
    at += payloadPart;
  }
  if (m.suffixPadding) rnd(std::span<uint8_t>(out.data() + at, m.suffixPadding));
}

void AppendDatagram(std::vector<uint8_t>& out, Cipher& c, const Nonce& nonce, Metadata m,
                    std::span<const uint8_t> payload, const RandomSource& rnd) {
  const size_t used = kNonceSize + kSealedMetadataSize + m.prefixPadding + (payload.empty() ? 0 : payload.size() + kTagSize);
  const size_t room = used < kDatagramMTU ? kDatagramMTU - used : 0;
  m.suffixPadding = uint8_t(std::min<size_t>(m.suffixPadding, room));
  out.insert(out.end(), nonce.begin(), nonce.end());
  c.Reset(nonce);
  AppendSegment(out, c, m, payload, rnd);
}

Result<Metadata> OpenDatagramMetadata(Cipher& c, std::span<const uint8_t> d) {
  if (d.size() < kNonceSize + kSealedMetadataSize) return Error::Format("datagram of {} bytes is too short", d.size());
  Nonce n;
  std::memcpy(n.data(), d.data(), kNonceSize);
  c.Reset(n);
  std::array<uint8_t, kMetadataSize> meta{};
  if (!c.Open(d.subspan(kNonceSize, kSealedMetadataSize), meta.data()))
    return Error::New("datagram metadata does not verify");
  auto m = Metadata::Decode(meta);
  if (!m) return m.error();
  if (IsSessionType(m->type)) m->prefixPadding = 0;
  const size_t want = kNonceSize + kSealedMetadataSize + m->prefixPadding +
                      (m->payloadLen ? size_t(m->payloadLen) + kTagSize : 0) + m->suffixPadding;
  if (want != d.size()) return Error::Format("datagram of {} bytes announces {}", d.size(), want);
  return m;
}

Result<std::span<uint8_t>> OpenDatagramPayload(Cipher& c, const Metadata& m, std::span<uint8_t> d) {
  if (!m.payloadLen) return std::span<uint8_t>();
  auto ct = d.subspan(kNonceSize + kSealedMetadataSize + m.prefixPadding, size_t(m.payloadLen) + kTagSize);
  if (!c.Open(ct, ct.data())) return Error::New("datagram payload does not verify");
  return ct.first(m.payloadLen);
}

Result<std::vector<uint8_t>> EncodeRequest(const Request& r) {
  std::vector<uint8_t> b;
  b.reserve(4 + 1 + 255 + 2);
  b.insert(b.end(), {5, r.command, 0});
  if (!r.fqdn.empty()) {
    if (r.fqdn.size() > 255) return Error::Format("host name too long: {} bytes", r.fqdn.size());
    b.push_back(3);
    b.push_back(uint8_t(r.fqdn.size()));
    b.insert(b.end(), r.fqdn.begin(), r.fqdn.end());
  } else if (r.ip.size() == 4) {
    b.push_back(1);
    b.insert(b.end(), r.ip.begin(), r.ip.end());
  } else if (r.ip.size() == 16) {
    b.push_back(4);
    b.insert(b.end(), r.ip.begin(), r.ip.end());
  } else {
    return Error::New("request has neither a host name nor an IP address");
  }
  b.push_back(uint8_t(r.port >> 8));
  b.push_back(uint8_t(r.port));
  return b;
}

Result<std::pair<Request, size_t>> DecodeRequest(std::span<const uint8_t> b) {
  if (b.size() < 4) return Error::New("request too short");
  if (b[0] != 5) return Error::Format("request version {} is not 5", b[0]);
  if (b[2] != 0) return Error::New("request reserved byte is not zero");
  Request r;
  r.command = b[1];
  size_t at = 4;
  switch (b[3]) {
    case 1:
    case 4: {
      const size_t n = b[3] == 1 ? 4 : 16;
      if (b.size() < at + n + 2) return Error::New("request too short");
      r.ip.assign(b.begin() + long(at), b.begin() + long(at + n));
      at += n;
      break;
    }
    case 3: {
      if (b.size() < at + 1) return Error::New("request too short");
      const size_t n = b[at++];
      if (n == 0) return Error::New("request host name is empty");
      if (b.size() < at + n + 2) return Error::New("request too short");
      r.fqdn.assign(reinterpret_cast<const char*>(b.data()) + at, n);
      at += n;
      break;
    }
    default:
      return Error::Format("request address type {} is unknown", b[3]);
  }
  r.port = Get16(&b[at]);
  at += 2;
  return std::pair<Request, size_t>{std::move(r), at};
}

}  // namespace veltrane::transport::mieru
