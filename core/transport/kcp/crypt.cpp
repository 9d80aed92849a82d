#include "core/transport/kcp/crypt.h"

#include "core/common/crypto/cipher.h"

#include <nettle/blowfish.h>
#include <nettle/cast128.h>
#include <nettle/cfb.h>
#include <nettle/des.h>
#include <nettle/twofish.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <vector>

namespace veltrane::transport::kcp {

namespace {

// The fixed starting vector of the CFB mode, shared with every peer.
constexpr uint8_t kIV[16] = {167, 115, 79, 156, 18, 172, 27, 1, 164, 21, 242, 193, 252, 120, 230, 107};
// The salt of the XOR table's derivation, shared with every peer.
constexpr char kXorSalt[] = "sH3CIVoF#rWLtJo6";
constexpr size_t kXorTable = 1500;

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

class NoneCrypt final : public BlockCrypt {
 public:
  void Encrypt(uint8_t*, size_t) override {}
  void Decrypt(uint8_t*, size_t) override {}
};

class XorCrypt final : public BlockCrypt {
 public:
  explicit XorCrypt(std::span<const uint8_t, 32> key) {
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(key.data()), int(key.size()),
                           reinterpret_cast<const uint8_t*>(kXorSalt), int(sizeof kXorSalt - 1), 32,
                           int(tbl_.size()), tbl_.data());
  }
  void Encrypt(uint8_t* p, size_t n) override { Xor(p, n); }
  void Decrypt(uint8_t* p, size_t n) override { Xor(p, n); }

 private:
  void Xor(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] ^= tbl_[i % tbl_.size()];
  }
  std::array<uint8_t, kXorTable> tbl_{};
};

class Salsa20Crypt final : public BlockCrypt {
 public:
  explicit Salsa20Crypt(std::span<const uint8_t, 32> key) { std::memcpy(key_, key.data(), 32); }
  ~Salsa20Crypt() override { sodium_memzero(key_, sizeof key_); }
  void Encrypt(uint8_t* p, size_t n) override { Xor(p, n); }
  void Decrypt(uint8_t* p, size_t n) override { Xor(p, n); }

 private:
  void Xor(uint8_t* p, size_t n) {
    if (n <= 8) return;
    crypto_stream_salsa20_xor(p + 8, p + 8, n - 8, p, key_);
  }
  uint8_t key_[32];
};

class AesCrypt final : public BlockCrypt {
 public:
  explicit AesCrypt(std::span<const uint8_t> key) {
    const bool k128 = key.size() == 16, k192 = key.size() == 24;
    enc_ = EVP_CIPHER_CTX_new();
    ecb_ = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc_, k128 ? EVP_aes_128_cfb128() : k192 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128(), nullptr,
                       key.data(), kIV);
    EVP_EncryptInit_ex(ecb_, k128 ? EVP_aes_128_ecb() : k192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb(), nullptr, key.data(),
                       nullptr);
    EVP_CIPHER_CTX_set_padding(ecb_, 0);
  }
  ~AesCrypt() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(ecb_);
  }
  void Encrypt(uint8_t* p, size_t n) override {
    // Back to the start vector, key schedule kept.
    EVP_CipherInit_ex(enc_, nullptr, nullptr, nullptr, kIV, -1);
    int out = 0;
    EVP_CipherUpdate(enc_, p, &out, p, int(n));
  }
  // CFB decryption needs no feedback: block i's key stream is the cipher of
  // ciphertext block i-1 (of the start vector for block 0), so the whole
  // stream is one ECB pass, which the library runs several blocks at a time
  // where CFB's own path goes block by block.
  void Decrypt(uint8_t* p, size_t n) override {
    if (n == 0) return;
    const size_t blocks = (n + 15) / 16;
    stream_.resize(blocks * 16);
    std::memcpy(stream_.data(), kIV, 16);
    std::memcpy(stream_.data() + 16, p, (blocks - 1) * 16);
    int out = 0;
    EVP_EncryptUpdate(ecb_, stream_.data(), &out, stream_.data(), int(blocks * 16));
    for (size_t i = 0; i < n; i++) p[i] ^= stream_[i];
  }

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* ecb_ = nullptr;
  std::vector<uint8_t> stream_;
};

// A block cipher given as an encrypting block function, run in CFB.
template <typename Ctx, size_t Block>
class CfbCrypt final : public BlockCrypt {
 public:
  using Fn = void (*)(const void*, size_t, uint8_t*, const uint8_t*);
  CfbCrypt(Fn fn) : fn_(fn) {}
  Ctx ctx{};
  void Encrypt(uint8_t* p, size_t n) override {
    uint8_t iv[Block];
    std::memcpy(iv, kIV, Block);
    cfb_encrypt(&ctx, fn_, Block, iv, n, p, p);
  }
  void Decrypt(uint8_t* p, size_t n) override {
    uint8_t iv[Block];
    std::memcpy(iv, kIV, Block);
    // cfb_decrypt buffers its work, so in place it copies through a scratch.
    scratch_.assign(p, p + n);
    cfb_decrypt(&ctx, fn_, Block, iv, n, p, scratch_.data());
  }

 private:
  Fn fn_;
  std::vector<uint8_t> scratch_;
};

// TEA with 16 rounds (8 cycles), big-endian words.
struct TeaKey {
  uint32_t k[4];
};
void TeaEncrypt(const void* ctx, size_t n, uint8_t* dst, const uint8_t* src) {
  const auto* key = static_cast<const TeaKey*>(ctx);
  for (size_t off = 0; off + 8 <= n; off += 8) {
    uint32_t v0 = Be32(src + off), v1 = Be32(src + off + 4), sum = 0;
    for (int i = 0; i < 8; i++) {
      sum += 0x9e3779b9u;
      v0 += ((v1 << 4) + key->k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + key->k[1]);
      v1 += ((v0 << 4) + key->k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + key->k[3]);
    }
    PutBe32(dst + off, v0);
    PutBe32(dst + off + 4, v1);
  }
}

// XTEA with 64 rounds, big-endian words.
void XteaEncrypt(const void* ctx, size_t n, uint8_t* dst, const uint8_t* src) {
  const auto* key = static_cast<const TeaKey*>(ctx);
  for (size_t off = 0; off + 8 <= n; off += 8) {
    uint32_t v0 = Be32(src + off), v1 = Be32(src + off + 4), sum = 0;
    for (int i = 0; i < 32; i++) {
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key->k[sum & 3]);
      sum += 0x9e3779b9u;
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key->k[(sum >> 11) & 3]);
    }
    PutBe32(dst + off, v0);
    PutBe32(dst + off + 4, v1);
  }
}

template <typename Ctx>
void NettleFn(const void* ctx, size_t n, uint8_t* dst, const uint8_t* src);
template <>
void NettleFn<des3_ctx>(const void* ctx, size_t n, uint8_t* dst, const uint8_t* src) {
  des3_encrypt(static_cast<const des3_ctx*>(ctx), n, dst, src);
}
template <>
void NettleFn<cast128_ctx>(const void* ctx, size_t n, uint8_t* dst, const uint8_t* src) {
  cast128_encrypt(static_cast<const cast128_ctx*>(ctx), n, dst, src);
}
template <>
void NettleFn<blowfish_ctx>(const void* ctx, size_t n, uint8_t* dst, const uint8_t* src) {
  blowfish_encrypt(static_cast<const blowfish_ctx*>(ctx), n, dst, src);
}
template <>
void NettleFn<twofish_ctx>(const void* ctx, size_t n, uint8_t* dst, const uint8_t* src) {
  twofish_encrypt(static_cast<const twofish_ctx*>(ctx), n, dst, src);
}

// Nonces need not be secret, only fresh: a generator seeded once per
// thread from the system's source.
uint64_t NextNonceWord() {
  thread_local uint64_t s[2] = {0, 0};
  if (s[0] == 0 && s[1] == 0) {
    crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s), sizeof s));
    s[0] |= 1;
  }
  uint64_t x = s[0];
  const uint64_t y = s[1];
  s[0] = y;
  x ^= x << 23;
  s[1] = x ^ y ^ (x >> 17) ^ (y >> 26);
  return s[1] + y;
}

}  // namespace

Result<std::unique_ptr<BlockCrypt>> NewBlockCrypt(const std::string& name, std::span<const uint8_t, 32> key) {
  std::unique_ptr<BlockCrypt> out;
  if (name == "none") {
    out = std::make_unique<NoneCrypt>();
  } else if (name == "xor") {
    out = std::make_unique<XorCrypt>(key);
  } else if (name == "salsa20") {
    out = std::make_unique<Salsa20Crypt>(key);
  } else if (name == "aes") {
    out = std::make_unique<AesCrypt>(key);
  } else if (name == "aes-128") {
    out = std::make_unique<AesCrypt>(key.first(16));
  } else if (name == "aes-192") {
    out = std::make_unique<AesCrypt>(key.first(24));
  } else if (name == "tea" || name == "xtea") {
    auto c = std::make_unique<CfbCrypt<TeaKey, 8>>(name == "tea" ? &TeaEncrypt : &XteaEncrypt);
    for (int i = 0; i < 4; i++) c->ctx.k[i] = Be32(key.data() + 4 * i);
    out = std::move(c);
  } else if (name == "3des") {
    auto c = std::make_unique<CfbCrypt<des3_ctx, DES3_BLOCK_SIZE>>(&NettleFn<des3_ctx>);
    des3_set_key(&c->ctx, key.data());
    out = std::move(c);
  } else if (name == "cast5") {
    auto c = std::make_unique<CfbCrypt<cast128_ctx, CAST128_BLOCK_SIZE>>(&NettleFn<cast128_ctx>);
    cast5_set_key(&c->ctx, 16, key.data());
    out = std::move(c);
  } else if (name == "blowfish") {
    auto c = std::make_unique<CfbCrypt<blowfish_ctx, BLOWFISH_BLOCK_SIZE>>(&NettleFn<blowfish_ctx>);
    blowfish_set_key(&c->ctx, 32, key.data());
    out = std::move(c);
  } else if (name == "twofish") {
    auto c = std::make_unique<CfbCrypt<twofish_ctx, TWOFISH_BLOCK_SIZE>>(&NettleFn<twofish_ctx>);
    twofish_set_key(&c->ctx, 32, key.data());
    out = std::move(c);
  } else {
    return Error::Format("kcp: unknown cipher {}", name);
  }
  return out;
}

void SealPacket(BlockCrypt& c, std::span<uint8_t> packet) {
  uint64_t a = NextNonceWord(), b = NextNonceWord();
  std::memcpy(packet.data(), &a, 8);
  std::memcpy(packet.data() + 8, &b, 8);
  uint32_t crc = uint32_t(crc32(0, packet.data() + kCryptHeaderSize, uInt(packet.size() - kCryptHeaderSize)));
  for (int i = 0; i < 4; i++) packet[kNonceSize + i] = uint8_t(crc >> (8 * i));
  c.Encrypt(packet.data(), packet.size());
}

bool OpenPacket(BlockCrypt& c, std::span<uint8_t> packet) {
  if (packet.size() < kCryptHeaderSize) return false;
  c.Decrypt(packet.data(), packet.size());
  uint32_t want = uint32_t(packet[16]) | uint32_t(packet[17]) << 8 | uint32_t(packet[18]) << 16 | uint32_t(packet[19]) << 24;
  uint32_t crc = uint32_t(crc32(0, packet.data() + kCryptHeaderSize, uInt(packet.size() - kCryptHeaderSize)));
  return crc == want;
}

}  // namespace veltrane::transport::kcp
