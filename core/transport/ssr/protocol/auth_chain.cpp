// auth_chain_a and auth_chain_b: each packet's HMAC-MD5 masks the next
// length of its direction and seeds the generator that sizes and places
// the next padding; payloads are RC4 under a key mixed from the user key
// and the first client MAC. The generator calls are part of the format.
#include "core/transport/ssr/protocol/internal.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/cipher.h"
#include "core/common/registry/registry.h"
#include "core/transport/shadowsocks/core/cipher.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

namespace veltrane::transport::ssr::protocol {
namespace {

constexpr size_t kChunk = 2800;
constexpr uint64_t kStartModulus = 8589934609ULL;

struct Shared {
  Base base;
  std::string salt;
  UserData user;
  ChainSizes sizes;
};
using SharedPtr = std::shared_ptr<const Shared>;

std::unique_ptr<crypto::Keystream> RC4For(std::span<const uint8_t> userKey, std::span<const uint8_t> mac) {
  std::string password = base64::Encode(userKey) + base64::Encode(mac);
  auto key = shadowsocks::core::Kdf(password, 16);
  auto s = crypto::NewKeystream(crypto::StreamAlg::kRC4, key, {}, false);
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(password.data(), password.size());
  return s;
}

uint64_t Tail(size_t n, tools::XorShift128Plus& g) {
  if (n > 1300) return g.Next() % 31;
  if (n > 900) return g.Next() % 127;
  if (n > 400) return g.Next() % 521;
  return g.Next() % 1021;
}

}  // namespace

size_t ChainRandLength(const ChainSizes& s, size_t n, std::span<const uint8_t> mac, tools::XorShift128Plus& g) {
  if (!s.b) {
    if (n > 1440) return 0;
    g.InitFromBinAndLength(mac, int64_t(n));
    return size_t(Tail(n, g));
  }
  if (n >= 1440) return 0;
  g.InitFromBinAndLength(mac, int64_t(n));
  const uint64_t t = n + uint64_t(s.overhead);
  size_t q = size_t(std::lower_bound(s.list1.begin(), s.list1.end(), t) - s.list1.begin());
  uint64_t f = q + g.Next() % s.list1.size();
  if (f < s.list1.size()) return size_t(s.list1[size_t(f)] - t);
  size_t q2 = size_t(std::lower_bound(s.list2.begin(), s.list2.end(), t) - s.list2.begin());
  uint64_t f2 = q2 + g.Next() % s.list2.size();
  if (f2 < s.list2.size()) return size_t(s.list2[size_t(f2)] - t);
  if (f2 < q2 + s.list2.size() - 1) return 0;
  return size_t(Tail(n, g));
}

size_t ChainStartPos(size_t r, tools::XorShift128Plus& g) { return size_t((g.Next() % kStartModulus) % r); }

namespace {

size_t RandLength(const Shared& s, size_t n, std::span<const uint8_t> mac, tools::XorShift128Plus& g) {
  return ChainRandLength(s.sizes, n, mac, g);
}
size_t StartPos(size_t r, tools::XorShift128Plus& g) { return ChainStartPos(r, g); }

class ChainCodec final : public Codec {
 public:
  ChainCodec(SharedPtr s, AuthData auth, std::span<const uint8_t> iv)
      : s_(std::move(s)), auth_(auth), iv_(iv.begin(), iv.end()) {}

  void Encode(Bytes& dst, std::span<const uint8_t> data) override {
    if (!sent_) {
      size_t d = GetDataLength(*base().Sources, data);
      packHeader(dst);
      packData(dst, data.first(d));
      sent_ = true;
      data = data.subspan(d);
    }
    for (size_t at = 0; at < data.size(); at += kChunk) packData(dst, data.subspan(at, std::min(kChunk, data.size() - at)));
  }

  // A relay then reads 11 packets' worth, whose framed bytes fit the
  // stream cipher's two 16 KiB pieces; 32768 bytes framed would need a
  // third, small write.
  size_t WriteChunk() const override { return kChunk; }

  std::error_code Decode(Buffer& dst, Buffer& src) override {
    if (PassRaw(raw_, dst, src)) return {};
    if (!decrypter_) return fail(src, tools::Errc::chain_length);  // nothing sent yet: no chain to follow
    while (src.Len() > 4) {
      auto b = src.View();
      size_t c = LE16(b.data()) ^ LE16(lastServerHash_.data() + 14);
      size_t r = RandLength(*s_, c, lastServerHash_, randomServer_);
      size_t l = c + r;
      if (l >= 4096) return fail(src, tools::Errc::chain_length);
      if (b.size() < l + 4) break;
      Hash h;
      tools::HmacMD5(packetKey(recvID_), b.first(l + 2), h);
      if (CRYPTO_memcmp(h.data(), b.data() + l + 2, 2) != 0) return fail(src, tools::Errc::chain_checksum);
      lastServerHash_ = h;
      size_t start = 2 + (c > 0 && r > 0 ? StartPos(r, randomServer_) : 0);
      // The first packet opens with 2 bytes that are not payload.
      if (recvID_ == 1 && c < 2) return fail(src, tools::Errc::chain_length);
      // Deciphered straight into dst; the first packet's 2 leading bytes
      // still pass through the keystream.
      size_t at = dst.data.size();
      dst.data.resize(at + c);
      decrypter_->Xor(dst.data.data() + at, b.data() + start, c);
      if (recvID_ == 1) dst.data.erase(dst.data.begin() + ptrdiff_t(at), dst.data.begin() + ptrdiff_t(at + 2));
      recvID_++;
      src.Discard(l + 4);
    }
    return {};
  }

  void EncodePacket(Bytes& dst, std::span<const uint8_t> p) override {
    const tools::Sources& r = *base().Sources;
    uint8_t q[3];
    r.Bytes(q);
    auto m = tools::HmacMD5(base().Key, q);
    randomClient_.InitFromBin(m);
    size_t rl = size_t(randomClient_.Next() % 127);
    size_t start = dst.size();
    Append(dst, p);
    RC4For(s_->user.userKey, m)->Xor(dst.data() + start, dst.data() + start, p.size());
    r.AppendBytes(dst, int64_t(rl));
    dst.insert(dst.end(), q, q + 3);
    for (int i = 0; i < 4; i++) dst.push_back(s_->user.userID[size_t(i)] ^ m[size_t(i)]);
    auto mac = tools::HmacMD5(s_->user.userKey, std::span<const uint8_t>(dst).subspan(start));
    dst.push_back(mac[0]);
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override {
    const size_t l = b.size();
    if (l < 9) return Error(make_error_code(tools::Errc::chain_length));
    auto mac = tools::HmacMD5(s_->user.userKey, b.first(l - 1));
    if (mac[0] != b[l - 1]) return Error(make_error_code(tools::Errc::chain_checksum));
    auto m = tools::HmacMD5(base().Key, b.subspan(l - 8, 7));
    randomServer_.InitFromBin(m);
    size_t r = size_t(randomServer_.Next() % 127);
    if (r > l - 9) return Error(make_error_code(tools::Errc::chain_length));  // no room for a payload
    auto payload = b.first(l - 8 - r);
    RC4For(s_->user.userKey, m)->Xor(payload.data(), payload.data(), payload.size());
    return payload;
  }

 private:
  const Base& base() const { return s_->base; }

  std::error_code fail(Buffer& src, tools::Errc e) {
    raw_ = true;
    src.Reset();
    return e;
  }

  // The user key and the packet's number, in a buffer kept for every
  // packet of the stream.
  std::span<const uint8_t> packetKey(uint32_t i) {
    packetKey_.assign(s_->user.userKey.begin(), s_->user.userKey.end());
    PutLE32(packetKey_, i);
    return packetKey_;
  }

  void packHeader(Bytes& dst) {
    const tools::Sources& r = *base().Sources;
    size_t start = dst.size();
    r.AppendBytes(dst, 4);
    Bytes k = Concat(iv_, base().Key);
    tools::HmacMD5(k, std::span<const uint8_t>(dst).subspan(start, 4), lastClientHash_);
    OPENSSL_cleanse(k.data(), k.size());
    dst.insert(dst.end(), lastClientHash_.begin(), lastClientHash_.begin() + 8);
    size_t mid = dst.size();
    for (int i = 0; i < 4; i++) dst.push_back(s_->user.userID[size_t(i)] ^ lastClientHash_[size_t(8 + i)]);
    auth_.PutEncrypted(r, dst, s_->user.userKey, s_->salt, uint16_t(base().Overhead), 0);
    tools::HmacMD5(s_->user.userKey, std::span<const uint8_t>(dst).subspan(mid), lastServerHash_);
    dst.insert(dst.end(), lastServerHash_.begin(), lastServerHash_.begin() + 4);
    encrypter_ = RC4For(s_->user.userKey, lastClientHash_);
    decrypter_ = RC4For(s_->user.userKey, lastClientHash_);
  }

  void packData(Bytes& dst, std::span<const uint8_t> c) {
    const tools::Sources& rs = *base().Sources;
    const uint32_t id = packID_++;
    size_t start = dst.size();
    PutLE16(dst, uint32_t(c.size()) ^ LE16(lastClientHash_.data() + 14));
    size_t r = RandLength(*s_, c.size(), lastClientHash_, randomClient_);
    // The payload is enciphered in place, where it lands in dst.
    auto put = [&] {
      size_t at = dst.size();
      dst.resize(at + c.size());
      encrypter_->Xor(dst.data() + at, c.data(), c.size());
    };
    if (c.empty()) {
      rs.AppendBytes(dst, int64_t(r));
    } else if (r == 0) {
      put();
    } else {
      size_t p = StartPos(r, randomClient_);
      rs.AppendBytes(dst, int64_t(p));
      put();
      rs.AppendBytes(dst, int64_t(r - p));
    }
    tools::HmacMD5(packetKey(id), std::span<const uint8_t>(dst).subspan(start), lastClientHash_);
    dst.insert(dst.end(), lastClientHash_.begin(), lastClientHash_.begin() + 2);
  }

  SharedPtr s_;
  AuthData auth_;
  Bytes iv_;
  bool sent_ = false, raw_ = false;
  uint32_t packID_ = 1, recvID_ = 1;
  // Each direction's last MAC, kept without an allocation per packet.
  using Hash = std::array<uint8_t, 16>;
  Hash lastClientHash_{}, lastServerHash_{};
  Bytes packetKey_;
  std::unique_ptr<crypto::Keystream> encrypter_, decrypter_;
  tools::XorShift128Plus randomClient_, randomServer_;
};

class AuthChain final : public Protocol {
 public:
  AuthChain(const Base& base, bool b) {
    auto s = std::make_shared<Shared>();
    s->base = base;
    s->salt = b ? "auth_chain_b" : "auth_chain_a";
    s->sizes.b = b;
    s->sizes.overhead = base.Overhead;
    s->user = MakeUserData(base, s->salt, nullptr);
    if (b) InitDataSize(base.Key, s->sizes.list1, s->sizes.list2);
    s_ = std::move(s);
  }
  std::unique_ptr<Codec> NewStreamCodec(std::span<const uint8_t> iv) const override {
    return std::make_unique<ChainCodec>(s_, counter_->Next(*s_->base.Sources), iv);
  }
  // Datagrams are auth_chain_a's for both.
  std::unique_ptr<Codec> NewPacketCodec() const override { return std::make_unique<ChainCodec>(s_, AuthData{}, Bytes{}); }

  static void InitDataSize(std::span<const uint8_t> key, std::vector<uint64_t>& l1, std::vector<uint64_t>& l2) {
    tools::XorShift128Plus g;
    g.InitFromBin(key);
    l1.resize(size_t(g.Next() % 8 + 4));
    for (auto& v : l1) v = g.Next() % 2340 % 2040 % 1440;
    std::sort(l1.begin(), l1.end());
    l2.resize(size_t(g.Next() % 16 + 8));
    for (auto& v : l2) v = g.Next() % 2340 % 2040 % 1440;
    std::sort(l2.begin(), l2.end());
  }

 private:
  SharedPtr s_;
  std::shared_ptr<AuthCounter> counter_ = std::make_shared<AuthCounter>();
};

}  // namespace

void ChainDataSizes(std::span<const uint8_t> key, std::vector<uint64_t>& l1, std::vector<uint64_t>& l2) {
  AuthChain::InitDataSize(key, l1, l2);
}

VELTRANE_REGISTER(ProtocolKind, "auth_chain_a",
                  (ProtocolKind::Factory{4, [](const Base& b) -> ProtocolPtr { return std::make_shared<AuthChain>(b, false); }}));
VELTRANE_REGISTER(ProtocolKind, "auth_chain_b",
                  (ProtocolKind::Factory{4, [](const Base& b) -> ProtocolPtr { return std::make_shared<AuthChain>(b, true); }}));

}  // namespace veltrane::transport::ssr::protocol
