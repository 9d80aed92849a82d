// auth_sha1_v4: packets with a CRC-guarded length, random padding and an
// Adler-32; the first one carries the identity and a truncated HMAC-SHA1
// under IV || key. Datagrams pass unchanged.
#include "core/transport/ssr/protocol/internal.h"

#include "core/common/registry/registry.h"

#include <zlib.h>

namespace veltrane::transport::ssr::protocol {
namespace {

constexpr size_t kChunk = 8100;

class SHA1V4Codec final : public Codec {
 public:
  SHA1V4Codec(BasePtr base, AuthData auth, std::span<const uint8_t> iv)
      : base_(std::move(base)), auth_(auth), iv_(iv.begin(), iv.end()) {}

  void Encode(Bytes& dst, std::span<const uint8_t> data) override {
    if (!sent_) {
      size_t d = GetDataLength(*base_->Sources, data);
      packAuth(dst, data.first(d));
      sent_ = true;
      data = data.subspan(d);
    }
    for (size_t at = 0; at < data.size(); at += kChunk) packData(dst, data.subspan(at, std::min(kChunk, data.size() - at)));
  }

  std::error_code Decode(Buffer& dst, Buffer& src) override {
    if (PassRaw(raw_, dst, src)) return {};
    while (src.Len() > 4) {
      auto b = src.View();
      if (LE16(b.data() + 2) != uint16_t(crc32(0, b.data(), 2))) {
        src.Reset();
        return tools::Errc::sha1_crc;
      }
      size_t t = BE16(b.data());
      if (t < 7 || t > 8191) return fail(src, tools::Errc::sha1_length);
      if (b.size() < t) break;
      if (LE32(b.data() + t - 4) != uint32_t(adler32(1, b.data(), uInt(t - 4))))
        return fail(src, tools::Errc::sha1_adler);
      size_t start = b[4] < 255 ? 4 + size_t(b[4]) : 4 + size_t(BE16(b.data() + 5));
      if (start > t - 4) return fail(src, tools::Errc::sha1_length);  // padding past the packet
      dst.Append(b.subspan(start, t - 4 - start));
      src.Discard(t);
    }
    return {};
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override { return b; }
  void EncodePacket(Bytes& dst, std::span<const uint8_t> p) override { Append(dst, p); }

 private:
  std::error_code fail(Buffer& src, tools::Errc e) {
    raw_ = true;
    src.Reset();
    return e;
  }

  size_t randLen(size_t m) const {
    if (m > 1200) return 0;
    return size_t(base_->Sources->Intn(m > 400 ? 256 : 512));
  }

  void padding(Bytes& dst, size_t n) const {
    if (n < 128) {
      dst.push_back(uint8_t(n + 1));
    } else {
      dst.push_back(0xFF);
      PutBE16(dst, uint32_t(n + 3));
    }
    base_->Sources->AppendBytes(dst, int64_t(n));
  }

  void packAuth(Bytes& dst, std::span<const uint8_t> payload) {
    size_t n = randLen(payload.size() + 12);
    size_t t = payload.size() + n + (n < 128 ? 29 : 31);
    size_t start = dst.size();
    PutBE16(dst, uint32_t(t));
    Bytes crcIn(dst.end() - 2, dst.end());
    static constexpr std::string_view kSalt = "auth_sha1_v4";
    crcIn.insert(crcIn.end(), kSalt.begin(), kSalt.end());
    Append(crcIn, base_->Key);
    PutLE32(dst, uint32_t(crc32(0, crcIn.data(), uInt(crcIn.size()))));
    padding(dst, n);
    auth_.Put(*base_->Sources, dst);
    Append(dst, payload);
    auto mac = tools::HmacSHA1(Concat(iv_, base_->Key), std::span<const uint8_t>(dst).subspan(start));
    dst.insert(dst.end(), mac.begin(), mac.begin() + 10);
  }

  void packData(Bytes& dst, std::span<const uint8_t> c) const {
    size_t n = randLen(c.size());
    size_t t = c.size() + n + (n < 128 ? 9 : 11);
    size_t start = dst.size();
    PutBE16(dst, uint32_t(t));
    PutLE16(dst, uint32_t(crc32(0, dst.data() + start, 2)));
    padding(dst, n);
    Append(dst, c);
    PutLE32(dst, uint32_t(adler32(1, dst.data() + start, uInt(dst.size() - start))));
  }

  BasePtr base_;
  AuthData auth_;
  Bytes iv_;
  bool sent_ = false, raw_ = false;
};

class AuthSHA1V4 final : public Protocol {
 public:
  explicit AuthSHA1V4(const Base& base) : base_(std::make_shared<Base>(base)) {}
  std::unique_ptr<Codec> NewStreamCodec(std::span<const uint8_t> iv) const override {
    return std::make_unique<SHA1V4Codec>(base_, counter_->Next(*base_->Sources), iv);
  }
  std::unique_ptr<Codec> NewPacketCodec() const override { return nullptr; }

 private:
  BasePtr base_;
  std::shared_ptr<AuthCounter> counter_ = std::make_shared<AuthCounter>();
};

}  // namespace

VELTRANE_REGISTER(ProtocolKind, "auth_sha1_v4",
                  (ProtocolKind::Factory{7, [](const Base& b) -> ProtocolPtr { return std::make_shared<AuthSHA1V4>(b); }}));

}  // namespace veltrane::transport::ssr::protocol
