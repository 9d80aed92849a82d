// auth_aes128_md5 and auth_aes128_sha1: every packet carries truncated
// HMACs under the user key and a per-packet counter; the first one the user
// number in clear and the identity in one AES block. Datagrams carry the
// user number and a truncated HMAC.
#include "core/transport/ssr/protocol/internal.h"

#include "core/common/registry/registry.h"

#include <openssl/crypto.h>

namespace veltrane::transport::ssr::protocol {
namespace {

constexpr size_t kChunk = 8100;

struct Variant {
  std::string_view salt;
  std::vector<uint8_t> (*hmac)(std::span<const uint8_t>, std::span<const uint8_t>);
  std::vector<uint8_t> (*digest)(std::span<const uint8_t>);
};
constexpr Variant kMD5{"auth_aes128_md5", tools::HmacMD5, tools::MD5Sum};
constexpr Variant kSHA1{"auth_aes128_sha1", tools::HmacSHA1, tools::SHA1Sum};

struct Shared {
  Base base;
  const Variant* v;
  UserData user;
};
using SharedPtr = std::shared_ptr<const Shared>;

class AES128Codec final : public Codec {
 public:
  AES128Codec(SharedPtr s, AuthData auth, std::span<const uint8_t> iv)
      : s_(std::move(s)), auth_(auth), iv_(iv.begin(), iv.end()) {}

  void Encode(Bytes& dst, std::span<const uint8_t> data) override {
    const size_t w = data.size();
    if (!sent_) {
      size_t d = GetDataLength(*src().Sources, data);
      if (d > 0) packAuth(dst, data.first(d));
      sent_ = true;
      data = data.subspan(d);
    }
    for (size_t at = 0; at < data.size(); at += kChunk) {
      auto c = data.subspan(at, std::min(kChunk, data.size() - at));
      packData(dst, c, randLen(c.size(), w));
    }
  }

  std::error_code Decode(Buffer& dst, Buffer& src) override {
    if (PassRaw(raw_, dst, src)) return {};
    while (src.Len() > 4) {
      auto b = src.View();
      Bytes k = packetKey(recvID_);
      auto mac = s_->v->hmac(k, b.first(2));
      if (CRYPTO_memcmp(mac.data(), b.data() + 2, 2) != 0) {
        src.Reset();
        return tools::Errc::aes_mac;
      }
      size_t t = LE16(b.data());
      if (t < 7 || t >= 8192) return fail(src, tools::Errc::aes_length);
      if (b.size() < t) break;
      mac = s_->v->hmac(k, b.first(t - 4));
      if (CRYPTO_memcmp(mac.data(), b.data() + t - 4, 4) != 0) return fail(src, tools::Errc::aes_checksum);
      size_t start = b[4] < 255 ? 4 + size_t(b[4]) : 4 + size_t(LE16(b.data() + 5));
      if (start > t - 4) return fail(src, tools::Errc::aes_length);  // padding past the packet
      recvID_++;
      dst.Append(b.subspan(start, t - 4 - start));
      src.Discard(t);
    }
    return {};
  }

  void EncodePacket(Bytes& dst, std::span<const uint8_t> p) override {
    size_t start = dst.size();
    Append(dst, p);
    Append(dst, s_->user.userID);
    auto mac = s_->v->hmac(s_->user.userKey, std::span<const uint8_t>(dst).subspan(start));
    dst.insert(dst.end(), mac.begin(), mac.begin() + 4);
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override {
    if (b.size() < 4) return Error(make_error_code(tools::Errc::aes_length));
    auto mac = s_->v->hmac(src().Key, b.first(b.size() - 4));
    if (CRYPTO_memcmp(mac.data(), b.data() + b.size() - 4, 4) != 0)
      return Error(make_error_code(tools::Errc::aes_checksum));
    return b.first(b.size() - 4);
  }

 private:
  const Base& src() const { return s_->base; }

  std::error_code fail(Buffer& src, tools::Errc e) {
    raw_ = true;
    src.Reset();
    return e;
  }

  Bytes packetKey(uint32_t i) const {
    Bytes k = s_->user.userKey;
    PutLE32(k, i);
    return k;
  }

  size_t randLen(size_t c, size_t w) const {
    const tools::Sources& r = *src().Sources;
    if (int64_t(w) >= 32768 - int64_t(src().Overhead)) return 0;
    int64_t rest = 1451 - int64_t(c);
    if (rest == 0) return 0;
    if (rest < 0) {
      if (rest > -1460) return size_t(r.Float64() * double(2911 - int64_t(c)));
      return size_t(r.Intn(32));
    }
    if (c > 900) return size_t(r.Intn(uint64_t(rest)));
    return size_t(r.Float64() * double(rest));
  }

  void packAuth(Bytes& dst, std::span<const uint8_t> payload) {
    const tools::Sources& r = *src().Sources;
    size_t n = size_t(r.Intn(payload.size() > 400 ? 512 : 1024));
    size_t t = payload.size() + n + 35;
    size_t start = dst.size();
    Bytes k = Concat(iv_, src().Key);
    dst.push_back(uint8_t(r.Intn(256)));
    auto mac = s_->v->hmac(k, std::span<const uint8_t>(dst).subspan(start, 1));
    dst.insert(dst.end(), mac.begin(), mac.begin() + 6);
    size_t mid = dst.size();
    Append(dst, s_->user.userID);
    auth_.PutEncrypted(r, dst, s_->user.userKey, s_->v->salt, uint16_t(t), uint16_t(n));
    mac = s_->v->hmac(k, std::span<const uint8_t>(dst).subspan(mid));
    dst.insert(dst.end(), mac.begin(), mac.begin() + 4);
    r.AppendBytes(dst, int64_t(n));
    Append(dst, payload);
    mac = s_->v->hmac(s_->user.userKey, std::span<const uint8_t>(dst).subspan(start));
    dst.insert(dst.end(), mac.begin(), mac.begin() + 4);
    OPENSSL_cleanse(k.data(), k.size());
  }

  void packData(Bytes& dst, std::span<const uint8_t> c, size_t n) {
    Bytes k = packetKey(packID_++);
    size_t t = c.size() + n + (n < 128 ? 9 : 11);
    size_t start = dst.size();
    PutLE16(dst, uint32_t(t));
    auto mac = s_->v->hmac(k, std::span<const uint8_t>(dst).subspan(start, 2));
    dst.insert(dst.end(), mac.begin(), mac.begin() + 2);
    if (n < 128) {
      dst.push_back(uint8_t(n + 1));
    } else {
      dst.push_back(0xFF);
      PutLE16(dst, uint32_t(n + 3));
    }
    src().Sources->AppendBytes(dst, int64_t(n));
    Append(dst, c);
    mac = s_->v->hmac(k, std::span<const uint8_t>(dst).subspan(start));
    dst.insert(dst.end(), mac.begin(), mac.begin() + 4);
  }

  SharedPtr s_;
  AuthData auth_;
  Bytes iv_;
  bool sent_ = false, raw_ = false;
  uint32_t packID_ = 1, recvID_ = 1;
};

class AuthAES128 final : public Protocol {
 public:
  AuthAES128(const Base& base, const Variant& v) {
    auto s = std::make_shared<Shared>(Shared{base, &v, {}});
    s->user = MakeUserData(base, v.salt, [&v](std::span<const uint8_t> text) { return v.digest(text); });
    s_ = std::move(s);
  }
  std::unique_ptr<Codec> NewStreamCodec(std::span<const uint8_t> iv) const override {
    return std::make_unique<AES128Codec>(s_, counter_->Next(*s_->base.Sources), iv);
  }
  std::unique_ptr<Codec> NewPacketCodec() const override { return std::make_unique<AES128Codec>(s_, AuthData{}, Bytes{}); }

 private:
  SharedPtr s_;
  std::shared_ptr<AuthCounter> counter_ = std::make_shared<AuthCounter>();
};

}  // namespace

VELTRANE_REGISTER(ProtocolKind, "auth_aes128_md5",
                  (ProtocolKind::Factory{9, [](const Base& b) -> ProtocolPtr { return std::make_shared<AuthAES128>(b, kMD5); }}));
VELTRANE_REGISTER(ProtocolKind, "auth_aes128_sha1",
                  (ProtocolKind::Factory{9, [](const Base& b) -> ProtocolPtr { return std::make_shared<AuthAES128>(b, kSHA1); }}));

}  // namespace veltrane::transport::ssr::protocol
