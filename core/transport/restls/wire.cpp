#include "core/transport/restls/wire.h"

#include "core/common/crypto/cipher.h"
#include "core/common/crypto/hash.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace veltrane::transport::restls {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "restls"; }
  std::string message(int e) const override {
    switch (Errc(e)) {
      case Errc::auth_failed: return "restls: record authentication failed";
    }
    return "restls: unknown error";
  }
};

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const Category c;
  return c;
}
std::error_code make_error_code(Errc e) noexcept { return {int(e), ErrorCategory()}; }

}  // namespace veltrane::transport::restls

namespace veltrane::transport::restls::wire {
namespace {

std::span<const uint8_t> Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void PutSeq(uint8_t* p, uint64_t seq) {
  for (int i = 7; i >= 0; --i) {
    p[i] = uint8_t(seq);
    seq >>= 8;
  }
}

Key ToKey(const std::vector<uint8_t>& v) {
  Key k{};
  std::copy_n(v.begin(), k.size(), k.begin());
  return k;
}

std::array<uint8_t, 4> Mask(const Key& k, uint64_t seq) {
  uint8_t s[8];
  PutSeq(s, seq);
  std::array<uint8_t, 32> d{};
  crypto::DigestTo(crypto::Hash::kSHA256, {std::span<const uint8_t>(k), std::span<const uint8_t>(s, 8)}, d);
  return {d[0], d[1], d[2], d[3]};
}

// The record's region after the tag, with seq written into the last 8 tag
// bytes so that seq || region is one run.
std::array<uint8_t, kTagLen> Tag(const Key& k, uint64_t seq, std::span<uint8_t> record) {
  uint8_t* at = record.data() + kRecordHeader + kTagLen - 8;
  PutSeq(at, seq);
  auto mac = crypto::HMAC(crypto::Hash::kSHA256, k, std::span<const uint8_t>(at, record.size() - (at - record.data())));
  std::array<uint8_t, kTagLen> t{};
  std::copy_n(mac.begin(), kTagLen, t.begin());
  return t;
}

const uint8_t kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                  0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                  0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

}  // namespace

Key PasswordKey(std::string_view password) { return ToKey(crypto::Digest(crypto::Hash::kSHA256, Text(password))); }

std::array<uint8_t, kTagLen> HelloTag(const Key& key, std::span<const uint8_t> hello) {
  Bytes in(Text("restls-hello").begin(), Text("restls-hello").end());
  in.insert(in.end(), hello.begin(), hello.end());
  const size_t sid = 12 + 39;
  if (in.size() >= sid + 32) std::fill_n(in.begin() + long(sid + 16), 16, 0);
  auto mac = crypto::HMAC(crypto::Hash::kSHA256, key, in);
  std::array<uint8_t, kTagLen> t{};
  std::copy_n(mac.begin(), kTagLen, t.begin());
  return t;
}

Error SealHello(const Key& key, std::span<uint8_t> hello) {
  if (hello.size() < 71 || hello[0] != 1 || hello[38] != 32)
    return Error::New("restls: the ClientHello has no 32-byte session id");
  crypto::RandomBytes(hello.subspan(39, 16));
  std::fill_n(hello.begin() + 55, 16, 0);
  auto tag = HelloTag(key, hello);
  std::copy(tag.begin(), tag.end(), hello.begin() + 55);
  return {};
}

bool HelloAuthenticated(const Key& key, std::span<const uint8_t> record) {
  if (record.size() < kRecordHeader + 71 || record[0] != kHandshake) return false;
  auto hello = record.subspan(kRecordHeader);
  if (hello[0] != 1 || hello[38] != 32) return false;
  auto tag = HelloTag(key, hello);
  return CRYPTO_memcmp(tag.data(), hello.data() + 55, kTagLen) == 0;
}

std::optional<std::array<uint8_t, 32>> HelloRandom(std::span<const uint8_t> message) {
  if (message.size() < 38) return std::nullopt;
  std::array<uint8_t, 32> r{};
  std::copy_n(message.begin() + 6, 32, r.begin());
  return r;
}

std::optional<std::array<uint8_t, 32>> ServerRandom(std::span<const uint8_t> record) {
  if (record.size() < kRecordHeader + 38 || record[0] != kHandshake || record[5] != 2) return std::nullopt;
  auto r = HelloRandom(record.subspan(kRecordHeader));
  if (r && std::equal(r->begin(), r->end(), kRetryRandom)) return std::nullopt;
  return r;
}

void ServerHelloScanner::Feed(std::span<const uint8_t> b) {
  if (random_) return;
  held_.insert(held_.end(), b.begin(), b.end());
  while (!random_ && held_.size() >= kRecordHeader) {
    const size_t len = kRecordHeader + (size_t(held_[3]) << 8 | held_[4]);
    if (held_.size() < len) return;
    random_ = ServerRandom(std::span<const uint8_t>(held_).first(len));
    held_.erase(held_.begin(), held_.begin() + long(len));
  }
  if (random_) held_ = {};
}

Keys DeriveKeys(const Key& key, std::span<const uint8_t, 32> client_random, std::span<const uint8_t, 32> server_random) {
  Bytes in(Text("restls-keys").begin(), Text("restls-keys").end());
  in.insert(in.end(), client_random.begin(), client_random.end());
  in.insert(in.end(), server_random.begin(), server_random.end());
  auto base = crypto::HMAC(crypto::Hash::kSHA256, key, in);
  Keys k;
  k.c2s = ToKey(crypto::HMAC(crypto::Hash::kSHA256, base, Text("c2s")));
  k.s2c = ToKey(crypto::HMAC(crypto::Hash::kSHA256, base, Text("s2c")));
  return k;
}

void Seal(const Key& k, uint64_t seq, uint8_t cmd, uint8_t arg, std::span<const uint8_t> data, size_t padding,
          Bytes& out) {
  const size_t payload = kOverhead + data.size() + padding;
  const size_t start = out.size();
  out.resize(start + kRecordHeader + payload);
  uint8_t* r = out.data() + start;
  r[0] = kApplicationData;
  r[1] = 3;
  r[2] = 3;
  r[3] = uint8_t(payload >> 8);
  r[4] = uint8_t(payload);
  uint8_t* h = r + kRecordHeader + kTagLen;
  const auto m = Mask(k, seq);
  h[0] = uint8_t(data.size() >> 8) ^ m[0];
  h[1] = uint8_t(data.size()) ^ m[1];
  h[2] = cmd ^ m[2];
  h[3] = arg ^ m[3];
  if (!data.empty()) std::memcpy(h + 4, data.data(), data.size());
  if (padding) crypto::RandomBytes(std::span<uint8_t>(h + 4 + data.size(), padding));
  auto tag = Tag(k, seq, std::span<uint8_t>(r, kRecordHeader + payload));
  std::copy(tag.begin(), tag.end(), r + kRecordHeader);
}

std::optional<Opened> Open(const Key& k, uint64_t seq, std::span<uint8_t> record) {
  if (record.size() < kRecordHeader + kOverhead || record[0] != kApplicationData) return std::nullopt;
  std::array<uint8_t, kTagLen> got{};
  std::copy_n(record.begin() + kRecordHeader, kTagLen, got.begin());
  auto want = Tag(k, seq, record);
  if (CRYPTO_memcmp(got.data(), want.data(), kTagLen) != 0) {
    // Not ours: it goes on as it came (the real site's or the client's
    // handshake record).
    std::copy(got.begin(), got.end(), record.begin() + kRecordHeader);
    return std::nullopt;
  }
  const auto m = Mask(k, seq);
  const uint8_t* h = record.data() + kRecordHeader + kTagLen;
  Opened o;
  o.length = size_t(h[0] ^ m[0]) << 8 | (h[1] ^ m[1]);
  o.cmd = h[2] ^ m[2];
  o.arg = h[3] ^ m[3];
  o.offset = kRecordHeader + kOverhead;
  if (o.length > record.size() - o.offset) return std::nullopt;
  return o;
}

}  // namespace veltrane::transport::restls::wire
