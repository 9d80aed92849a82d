#include "core/component/sniffer/proto/quic.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <stdexcept>

namespace veltrane::sniffer {

const Error ErrNotQUIC = Error::New("not QUIC");
const Error ErrNotQUICInitial = Error::New("not QUIC initial packet");
const Error ErrQUICDecrypt = Error::New("QUIC decryption failed");

namespace {

constexpr size_t kMaxCrypto = 65536;
constexpr size_t kWorkBuffer = 16384;

}  // namespace

struct QuicInitialReader::Version {
  uint32_t ver;
  uint8_t typeInitial;
  uint8_t typeRetry;
  std::array<uint8_t, 20> salt;
  const char* labelPrefix;
};

namespace {

// HKDF-Expand-Label of TLS 1.3 with an empty context.
void ExpandLabel(std::span<const uint8_t> secret, std::string_view label, std::span<uint8_t> out) {
  const std::string full = "tls13 " + std::string(label);
  // Sized up front: g++ 12 misreads the growth of a vector built by push_back.
  std::vector<uint8_t> info(3 + full.size() + 1);
  info[0] = uint8_t(out.size() >> 8);
  info[1] = uint8_t(out.size());
  info[2] = uint8_t(full.size());
  std::copy(full.begin(), full.end(), info.begin() + 3);
  info.back() = 0;  // empty context
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_hkdf_mode(ctx.get(), EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.data(), int(secret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), int(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0) {
    throw std::logic_error("quic: HKDF-Expand-Label failed");
  }
}

std::array<uint8_t, 32> Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  std::array<uint8_t, 32> out{};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  size_t len = out.size();
  static const uint8_t kEmpty = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_hkdf_mode(ctx.get(), EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), int(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.empty() ? &kEmpty : ikm.data(), int(ikm.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0) {
    throw std::logic_error("quic: HKDF-Extract failed");
  }
  return out;
}

bool AesEcb(const std::array<uint8_t, 16>& key, const uint8_t* in, uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 && EVP_EncryptUpdate(ctx.get(), out, &n, in, 16) == 1;
}

bool GcmOpen(const QuicLabels& k, uint64_t pn, std::span<const uint8_t> aad, std::span<const uint8_t> ct,
             std::vector<uint8_t>& out) {
  if (ct.size() < 16) return false;
  std::array<uint8_t, 12> nonce = k.iv;
  for (int i = 0; i < 8; i++) nonce[11 - i] ^= uint8_t(pn >> (8 * i));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const size_t body = ct.size() - 16;
  out.resize(body);
  int n = 0, fin = 0;
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k.key.data(), nonce.data()) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out.data(), &n, ct.data(), int(body)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(ct.data() + body)) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) == 1;
}

// A QUIC variable-length integer at *at.
bool Varint(std::span<const uint8_t> d, size_t& at, uint64_t& v) {
  if (at >= d.size()) return false;
  const size_t len = size_t(1) << (d[at] >> 6);
  if (d.size() - at < len) return false;
  v = d[at] & 0x3f;
  for (size_t i = 1; i < len; i++) v = (v << 8) | d[at + i];
  at += len;
  return true;
}

uint64_t DecodePN(int64_t largest, uint64_t truncated, int bits) {
  const uint64_t expected = uint64_t(largest + 1);
  const uint64_t win = uint64_t(1) << bits, half = win / 2, mask = win - 1;
  const uint64_t cand = (expected & ~mask) | truncated;
  if (cand + half <= expected && cand < (uint64_t(1) << 62) - win) return cand + win;
  if (cand > expected + half && cand >= win) return cand - win;
  return cand;
}

}  // namespace

QuicLabels DeriveClientInitial(std::span<const uint8_t> salt, std::string_view prefix, std::span<const uint8_t> cid) {
  auto initial = Extract(salt, cid);
  std::array<uint8_t, 32> client{};
  ExpandLabel(initial, "client in", client);
  QuicLabels l;
  const std::string p(prefix);
  ExpandLabel(client, p + " key", l.key);
  ExpandLabel(client, p + " iv", l.iv);
  ExpandLabel(client, p + " hp", l.hp);
  return l;
}

void Bitmap::SetRange(int64_t start, int64_t end) {
  if (start < 0 || end < start) throw std::logic_error("invalid bitmap range");
  if (start == end) return;
  const size_t need = size_t((end - 1) / 64 + 1);
  if (words_.size() < need) words_.resize(std::bit_ceil(need), 0);
  for (int64_t i = start; i < end; i++) words_[size_t(i / 64)] |= uint64_t(1) << (i % 64);
}

int64_t Bitmap::FirstUnset(int64_t start, int64_t end) const {
  if (size_t(start / 64) >= words_.size()) return start;
  for (int64_t i = start; i < end; i++) {
    if (size_t(i / 64) >= words_.size()) return i;
    if (!(words_[size_t(i / 64)] & (uint64_t(1) << (i % 64)))) return i;
  }
  return end;
}

namespace {

const QuicInitialReader::Version kVersions[] = {
    {0xff00001d, 0, 3, {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                        0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99}, "quic"},
    {0x00000001, 0, 3, {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                        0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a}, "quic"},
    {0x6b3343cf, 1, 0, {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                        0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9}, "quicv2"},
};

const QuicInitialReader::Version* FindVersion(uint32_t v) {
  for (const auto& s : kVersions) {
    if (s.ver == v) return &s;
  }
  return nullptr;
}

}  // namespace

QuicInitialReader::QuicInitialReader() = default;
QuicInitialReader::~QuicInitialReader() = default;

Result<std::optional<std::string>> QuicInitialReader::ReadDatagram(std::span<const uint8_t> d) {
  size_t at = 0;
  bool first = true;
  while (at < d.size()) {
    auto used = ReadPacket(d.subspan(at), first);
    if (!used) return used.error();
    if (*used <= 0 || size_t(*used) > d.size() - at) return ErrNotQUIC;
    at += size_t(*used);
    first = false;
  }
  return TryAssemble();
}

Result<int64_t> QuicInitialReader::ReadPacket(std::span<const uint8_t> p, bool first) {
  if (p.empty()) return ErrNotQUIC;
  const uint8_t b0 = p[0];
  if ((b0 & 0x80) == 0) {
    if (!first) return int64_t(p.size());
    return ErrNotQUICInitial;
  }
  if ((b0 & 0x40) == 0) return ErrNotQUICInitial;
  if (p.size() < 6) return ErrNotQUIC;
  const uint32_t ver = (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | p[4];
  if (!version_) {
    version_ = FindVersion(ver);
    if (!version_) return ErrNotQUIC;
  }
  size_t at = 5;
  const size_t dcidLen = p[at++];
  if (dcidLen == 0 || p.size() - at < dcidLen) return ErrNotQUIC;
  auto dcid = p.subspan(at, dcidLen);
  at += dcidLen;
  if (at >= p.size()) return ErrNotQUIC;
  const size_t scidLen = p[at++];
  if (p.size() - at < scidLen) return ErrNotQUIC;
  at += scidLen;
  const uint8_t type = (b0 >> 4) & 3;
  if (type == version_->typeRetry) return int64_t(p.size());
  uint64_t v = 0;
  if (type == version_->typeInitial) {
    if (!Varint(p, at, v) || p.size() - at < v) return ErrNotQUIC;
    at += size_t(v);
  }
  if (!Varint(p, at, v) || v > p.size() - at) return ErrNotQUIC;
  const size_t end = at + size_t(v);
  if (type == version_->typeInitial) {
    auto plain = Decrypt(p.first(end), at, dcid);
    if (!plain) {
      if (!plain.error().Is(ErrQUICDecrypt)) return plain.error();
    } else if (Error err = ReadFrames(*plain)) {
      return err;
    }
  }
  return int64_t(end);
}

Result<std::vector<uint8_t>> QuicInitialReader::Decrypt(std::span<const uint8_t> p, size_t pnOffset,
                                                        std::span<const uint8_t> cid) {
  auto open = [&](Key& k) -> Result<std::pair<std::vector<uint8_t>, uint64_t>> {
    if (p.size() < pnOffset + 20) return ErrNotQUIC;
    std::array<uint8_t, 16> mask{};
    if (!AesEcb(k.labels.hp, p.data() + pnOffset + 4, mask.data())) return ErrQUICDecrypt;
    if (p.size() + 16 > kWorkBuffer) return ErrQUICDecrypt;  // beyond the 16 KiB work buffer: skip the packet
    std::vector<uint8_t> header(p.begin(), p.begin() + long(pnOffset));
    header[0] ^= mask[0] & 0x0f;
    const size_t pnLen = (header[0] & 3) + 1;
    if (p.size() < pnOffset + pnLen) return ErrNotQUIC;
    uint64_t truncated = 0;
    for (size_t i = 0; i < pnLen; i++) {
      const uint8_t b = p[pnOffset + i] ^ mask[1 + i];
      header.push_back(b);
      truncated = (truncated << 8) | b;
    }
    const uint64_t pn = DecodePN(k.largestPN, truncated, int(pnLen * 8));
    std::vector<uint8_t> out;
    if (!GcmOpen(k.labels, pn, header, p.subspan(pnOffset + pnLen), out)) return ErrQUICDecrypt;
    return std::pair(std::move(out), pn);
  };
  auto derive = [&](int64_t largest) {
    Key k;
    k.connID.assign(cid.begin(), cid.end());
    k.labels = DeriveClientInitial(version_->salt, version_->labelPrefix, cid);
    k.largestPN = largest;
    return k;
  };
  if (keys_.empty()) keys_.push_back(derive(-1));
  bool own = false;
  int64_t largest = -1;
  Error last;
  for (auto& k : keys_) {
    own = own || std::equal(k.connID.begin(), k.connID.end(), cid.begin(), cid.end());
    largest = std::max(largest, k.largestPN);
    auto r = open(k);
    if (r) {
      k.largestPN = std::max(k.largestPN, int64_t(r->second));
      return std::move(r->first);
    }
    last = r.error();
  }
  if (own) return last;
  Key k = derive(largest);
  auto r = open(k);
  if (!r) return r.error();
  k.largestPN = int64_t(r->second);
  if (keys_.size() > 1) keys_.resize(1);
  keys_.push_back(std::move(k));
  return std::move(r->first);
}

Error QuicInitialReader::ReadFrames(std::span<const uint8_t> d) {
  const Error eof(NetErrc::unexpected_eof);
  size_t at = 0;
  while (at < d.size()) {
    const uint8_t type = d[at++];
    uint64_t a = 0, b = 0, c = 0;
    switch (type) {
      case 0x00:
      case 0x01: break;
      case 0x02:
      case 0x03: {
        if (!Varint(d, at, a) || !Varint(d, at, b) || !Varint(d, at, c) || !Varint(d, at, a)) return eof;
        for (uint64_t i = 0; i < c; i++) {
          if (!Varint(d, at, a) || !Varint(d, at, b)) return eof;
        }
        if (type == 0x03 && (!Varint(d, at, a) || !Varint(d, at, a) || !Varint(d, at, a))) return eof;
        break;
      }
      case 0x06: {
        if (!Varint(d, at, a) || !Varint(d, at, b) || d.size() - at < b) return eof;
        if (Error err = AddCrypto(a, d.subspan(at, size_t(b)))) return err;
        at += size_t(b);
        break;
      }
      case 0x1c: {
        if (!Varint(d, at, a) || !Varint(d, at, b) || !Varint(d, at, c) || d.size() - at < c) return eof;
        at += size_t(c);
        break;
      }
      default: return ErrNotQUICInitial;
    }
  }
  return {};
}

Error QuicInitialReader::AddCrypto(uint64_t offset, std::span<const uint8_t> data) {
  if (data.empty()) return {};
  if (offset > kMaxCrypto || offset + data.size() > kMaxCrypto) return Error(NetErrc::short_buffer);
  const size_t end = size_t(offset) + data.size();
  if (crypto_.size() < end) crypto_.resize(end);
  std::copy(data.begin(), data.end(), crypto_.begin() + long(offset));
  received_.SetRange(int64_t(offset), int64_t(end));
  if (contiguousEnd_ >= offset && contiguousEnd_ < end) {
    contiguousEnd_ = uint64_t(received_.FirstUnset(int64_t(contiguousEnd_), int64_t(crypto_.size())));
  }
  return {};
}

Result<std::optional<std::string>> QuicInitialReader::TryAssemble() const {
  if (contiguousEnd_ == 0) return std::optional<std::string>();
  auto prefix = std::span(crypto_).first(size_t(contiguousEnd_));
  if (prefix.size() > 3) {
    auto size = ClientHelloSize(prefix);
    if (!size) return ErrNotClientHello;
    if (*size > int64_t(kMaxCrypto)) return Error(NetErrc::short_buffer);
  }
  auto r = ReadClientHello(prefix);
  if (r.ok()) {
    if (r.host.empty()) return std::optional<std::string>();
    return std::optional<std::string>(r.host);
  }
  if (r.need > 0) {
    if (r.need <= int64_t(kMaxCrypto)) return std::optional<std::string>();
    return Error(NetErrc::short_buffer);
  }
  return r.err;
}

}  // namespace veltrane::sniffer
