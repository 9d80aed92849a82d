#include "core/common/crypto/cipher.h"

#include "core/common/crypto/aegis.h"
#include "core/common/crypto/aez.h"
#include "core/common/crypto/ascon.h"
#include "core/common/crypto/deoxys.h"
#include "core/common/crypto/lea.h"
#include "core/common/crypto/rabbit.h"

#include <gcrypt.h>
#include <nettle/aes.h>
#include <nettle/arcfour.h>
#include <nettle/hmac.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <pthread.h>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace veltrane::crypto {
namespace {

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string("crypto: ") + what); }

const EVP_CIPHER* Fetch(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!c) Fail("cipher unavailable");
  return c;
}

const EVP_CIPHER* AESCipher(std::string_view mode, size_t keySize) {
  static const EVP_CIPHER* gcm[3] = {Fetch("AES-128-GCM"), Fetch("AES-192-GCM"), Fetch("AES-256-GCM")};
  static const EVP_CIPHER* ccm[3] = {Fetch("AES-128-CCM"), Fetch("AES-192-CCM"), Fetch("AES-256-CCM")};
  static const EVP_CIPHER* ctr[3] = {Fetch("AES-128-CTR"), Fetch("AES-192-CTR"), Fetch("AES-256-CTR")};
  static const EVP_CIPHER* cfb[3] = {Fetch("AES-128-CFB"), Fetch("AES-192-CFB"), Fetch("AES-256-CFB")};
  size_t i = keySize == 16 ? 0 : keySize == 24 ? 1 : 2;
  if (mode == "gcm") return gcm[i];
  if (mode == "ccm") return ccm[i];
  if (mode == "ctr") return ctr[i];
  return cfb[i];
}

const EVP_CIPHER* ChaCha20Poly1305Cipher() {
  static const EVP_CIPHER* c = Fetch("ChaCha20-Poly1305");
  return c;
}

const EVP_CIPHER* ChaCha20Cipher() {
  static const EVP_CIPHER* c = Fetch("ChaCha20");
  return c;
}

const EVP_MD* Md(bool sha1) {
  static const EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static const EVP_MD* s1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  const EVP_MD* m = sha1 ? s1 : md5;
  if (!m) Fail("digest unavailable");
  return m;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

void DigestParts(bool sha1, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), Md(sha1), nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out, nullptr) == 1;
  if (!ok) Fail("digest failed");
}

// nettle's HMAC: a datagram derives a subkey each, and OpenSSL's digest
// set-up costs more than the hashing of these few bytes.
void HMACSHA1(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts, uint8_t out[20]) {
  hmac_sha1_ctx ctx;
  hmac_sha1_set_key(&ctx, key.size(), key.data());
  for (auto p : parts) hmac_sha1_update(&ctx, p.size(), p.data());
  hmac_sha1_digest(&ctx, 20, out);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Set-up contexts of this thread kept for the next AEAD of the same cipher
// and direction (fetching the implementation and its parameters costs more
// than sealing a datagram). Each keeps the last key until rekeyed; the
// key material is the caller's subkey, not the long-term key.
struct SpareCtx {
  const EVP_CIPHER* cipher;
  bool enc;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;
};
constexpr size_t kMaxSpareCtx = 8;
// A plain pointer, so an AEAD freed while its thread ends (or after) finds
// the list gone rather than destroyed under it.
thread_local std::vector<SpareCtx>* spareCtx = nullptr;
struct SpareCtxOwner {
  SpareCtxOwner() { spareCtx = new std::vector<SpareCtx>(); }
  ~SpareCtxOwner() {
    delete spareCtx;
    spareCtx = nullptr;
  }
};

std::vector<SpareCtx>* Spares() {
  thread_local SpareCtxOwner owner;
  return spareCtx;
}

std::unique_ptr<EVP_CIPHER_CTX, CtxFree> Reuse(const EVP_CIPHER* c, bool enc) {
  auto* spares = Spares();
  if (!spares) return nullptr;
  for (auto it = spares->rbegin(); it != spares->rend(); ++it) {
    if (it->cipher == c && it->enc == enc) {
      auto ctx = std::move(it->ctx);
      spares->erase(std::next(it).base());
      return ctx;
    }
  }
  return nullptr;
}

void Recycle(const EVP_CIPHER* c, bool enc, std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx) {
  if (!ctx || !spareCtx || spareCtx->size() >= kMaxSpareCtx) return;
  spareCtx->push_back({c, enc, std::move(ctx)});
}

// GCM, CCM and ChaCha20-Poly1305 on one OpenSSL context per direction,
// each set up on its first use: a datagram's AEAD only ever seals or opens.
class EvpAead final : public SessionAead {
 public:
  EvpAead(const EVP_CIPHER* c, bool ccm, std::span<const uint8_t> key)
      : cipher_(c), ccm_(ccm) {
    std::memcpy(key_, key.data(), key.size());
  }
  ~EvpAead() override {
    OPENSSL_cleanse(key_, sizeof key_);
    if (!ccm_) {
      Recycle(cipher_, true, std::move(enc_));
      Recycle(cipher_, false, std::move(dec_));
    }
  }

  EVP_CIPHER_CTX* Ctx(bool enc) {
    Ctx_& slot = enc ? enc_ : dec_;
    if (slot) return slot.get();
    int e = enc ? 1 : 0;
    // A datagram makes an AEAD of its own: a context this thread already
    // set up for the cipher only takes the new key.
    if (!ccm_) {
      slot = Reuse(cipher_, enc);
      if (slot) {
        if (EVP_CipherInit_ex(slot.get(), nullptr, nullptr, key_, nullptr, e) != 1) Fail("cipher set-up failed");
        return slot.get();
      }
    }
    slot.reset(EVP_CIPHER_CTX_new());
    if (!slot) Fail("out of memory");
    EVP_CIPHER_CTX* ctx = slot.get();
    bool ok = EVP_CipherInit_ex(ctx, cipher_, nullptr, nullptr, nullptr, e) == 1;
    if (ccm_) {
      ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), nullptr) == 1;
    }
    ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, key_, nullptr, e) == 1;
    if (!ok) Fail("cipher set-up failed");
    return ctx;
  }
  size_t NonceSize() const override { return 12; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> pt, uint8_t* out,
            std::span<const uint8_t> aad) override {
    EVP_CIPHER_CTX* c = Ctx(true);
    int n = 0, m = 0;
    bool ok = EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 1) == 1;
    if (ccm_) ok = ok && EVP_CipherUpdate(c, nullptr, &n, nullptr, int(pt.size())) == 1;
    ok = ok && (aad.empty() || EVP_CipherUpdate(c, nullptr, &n, aad.data(), int(aad.size())) == 1);
    n = 0;
    // CCM computes its tag in the one data update, so it takes one for an
    // empty text too.
    uint8_t none = 0;
    ok = ok && ((pt.empty() && !ccm_) ||
                EVP_CipherUpdate(c, pt.empty() ? &none : out, &n, pt.empty() ? &none : pt.data(), int(pt.size())) == 1) &&
         EVP_CipherFinal_ex(c, out + n, &m) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out + pt.size()) == 1;
    if (!ok) Fail("AEAD seal failed");
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> ct, uint8_t* out, std::span<const uint8_t> aad) override {
    if (ct.size() < kTagSize) return false;
    size_t body = ct.size() - kTagSize;
    auto* tag = const_cast<uint8_t*>(ct.data() + body);
    EVP_CIPHER_CTX* c = Ctx(false);
    int n = 0;
    if (ccm_) {
      // CCM checks the tag within the one data update.
      uint8_t t[kTagSize];
      std::memcpy(t, tag, kTagSize);  // out may overlap the tag's bytes
      if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), t) != 1 ||
          EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 0) != 1 ||
          EVP_CipherUpdate(c, nullptr, &n, nullptr, int(body)) != 1)
        return false;
      if (!aad.empty() && EVP_CipherUpdate(c, nullptr, &n, aad.data(), int(aad.size())) != 1) return false;
      uint8_t dummy;
      return EVP_CipherUpdate(c, body ? out : &dummy, &n, body ? ct.data() : &dummy, int(body)) == 1;
    }
    uint8_t t[kTagSize];
    std::memcpy(t, tag, kTagSize);
    return EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
           (aad.empty() || EVP_CipherUpdate(c, nullptr, &n, aad.data(), int(aad.size())) == 1) &&
           (body == 0 || EVP_CipherUpdate(c, out, &n, ct.data(), int(body)) == 1) &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), t) == 1 &&
           EVP_CipherFinal_ex(c, out + n, &n) == 1;
  }

 private:
  using Ctx_ = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
  const EVP_CIPHER* cipher_;
  bool ccm_;
  uint8_t key_[32];
  Ctx_ enc_, dec_;
};

class XChaCha20Poly1305 final : public SessionAead {
 public:
  explicit XChaCha20Poly1305(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 32); }
  ~XChaCha20Poly1305() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return 24; }
  void Seal(const uint8_t* nonce, std::span<const uint8_t> pt, uint8_t* out,
            std::span<const uint8_t> aad) override {
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + pt.size(), nullptr, pt.data(), pt.size(),
                                                        aad.data(), aad.size(), nullptr, nonce, key_);
  }
  bool Open(const uint8_t* nonce, std::span<const uint8_t> ct, uint8_t* out, std::span<const uint8_t> aad) override {
    if (ct.size() < kTagSize) return false;
    size_t body = ct.size() - kTagSize;
    uint8_t t[kTagSize];
    std::memcpy(t, ct.data() + body, kTagSize);
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, ct.data(), body, t, aad.data(),
                                                               aad.size(), nonce, key_) == 0;
  }

 private:
  uint8_t key_[32];
};

inline uint32_t Load32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void Store64(uint8_t* p, uint64_t v) {
  Store32(p, uint32_t(v));
  Store32(p + 4, uint32_t(v >> 32));
}

// The RFC 8439 AEAD on 8-round ChaCha; libsodium's Poly1305.
class ChaCha8Poly1305 final : public SessionAead {
 public:
  ChaCha8Poly1305(std::span<const uint8_t> key, bool x) : x_(x) { std::memcpy(key_, key.data(), 32); }
  ~ChaCha8Poly1305() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return x_ ? 24 : 12; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> pt, uint8_t* out,
            std::span<const uint8_t> aad) override {
    uint8_t k[32], n[12];
    Setup(nonce, k, n);
    XorStream(k, n, out, pt.data(), pt.size());
    Tag(k, n, aad, {out, pt.size()}, out + pt.size());
    sodium_memzero(k, sizeof k);
  }
  bool Open(const uint8_t* nonce, std::span<const uint8_t> ct, uint8_t* out, std::span<const uint8_t> aad) override {
    if (ct.size() < kTagSize) return false;
    size_t body = ct.size() - kTagSize;
    uint8_t k[32], n[12], tag[kTagSize];
    Setup(nonce, k, n);
    Tag(k, n, aad, ct.first(body), tag);
    bool ok = sodium_memcmp(tag, ct.data() + body, kTagSize) == 0;
    if (ok) XorStream(k, n, out, ct.data(), body);
    sodium_memzero(k, sizeof k);
    return ok;
  }

 private:
  void Setup(const uint8_t* nonce, uint8_t k[32], uint8_t n[12]) const {
    if (x_) {
      HChaCha20(key_, nonce, k);
      std::memset(n, 0, 4);
      std::memcpy(n + 4, nonce + 16, 8);
    } else {
      std::memcpy(k, key_, 32);
      std::memcpy(n, nonce, 12);
    }
  }
  static void XorStream(const uint8_t k[32], const uint8_t n[12], uint8_t* dst, const uint8_t* src, size_t len) {
    uint8_t block[64];
    for (uint32_t ctr = 1; len > 0; ctr++) {
      ChaCha8Block(k, ctr, n, block);
      size_t m = len < 64 ? len : 64;
      for (size_t i = 0; i < m; i++) dst[i] = src[i] ^ block[i];
      dst += m;
      src += m;
      len -= m;
    }
    sodium_memzero(block, sizeof block);
  }
  static void Tag(const uint8_t k[32], const uint8_t n[12], std::span<const uint8_t> aad,
                  std::span<const uint8_t> ct, uint8_t out[16]) {
    uint8_t block[64];
    ChaCha8Block(k, 0, n, block);
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, block);
    static const uint8_t zeros[16] = {};
    crypto_onetimeauth_poly1305_update(&st, aad.data(), aad.size());
    if (aad.size() % 16) crypto_onetimeauth_poly1305_update(&st, zeros, 16 - aad.size() % 16);
    crypto_onetimeauth_poly1305_update(&st, ct.data(), ct.size());
    if (ct.size() % 16) crypto_onetimeauth_poly1305_update(&st, zeros, 16 - ct.size() % 16);
    uint8_t lens[16];
    Store64(lens, aad.size());
    Store64(lens + 8, ct.size());
    crypto_onetimeauth_poly1305_update(&st, lens, 16);
    crypto_onetimeauth_poly1305_final(&st, out);
    sodium_memzero(block, sizeof block);
  }

  bool x_;
  uint8_t key_[32];
};

class EvpStream final : public Keystream {
 public:
  EvpStream(const EVP_CIPHER* c, std::span<const uint8_t> key, const uint8_t* iv, bool enc) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), c, nullptr, key.data(), iv, enc ? 1 : 0) != 1)
      Fail("cipher set-up failed");
  }
  void Xor(uint8_t* dst, const uint8_t* src, size_t n) override {
    while (n > 0) {
      int m = n > (1u << 30) ? (1 << 30) : int(n);
      int out = 0;
      if (EVP_CipherUpdate(ctx_.get(), dst, &out, src, m) != 1) Fail("stream cipher failed");
      dst += m;
      src += m;
      n -= size_t(m);
    }
  }

 private:
  Ctx ctx_;
};

// OpenSSL keeps RC4 in its legacy provider, whose assembly runs about 1.5
// times as fast as nettle's C loop. The provider is loaded into a library
// context of its own, so nothing else in the process can fetch a legacy
// algorithm by name; without the module, nettle serves.
const EVP_CIPHER* LegacyRC4() {
  static const EVP_CIPHER* rc4 = []() -> const EVP_CIPHER* {
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    EVP_CIPHER* c = nullptr;
    if (lib && OSSL_PROVIDER_load(lib, "legacy")) c = EVP_CIPHER_fetch(lib, "RC4", nullptr);
    if (!c) ERR_clear_error();
    return c;  // the context lives as long as the process
  }();
  return rc4;
}

class EvpRC4 final : public Keystream {
 public:
  EvpRC4(const EVP_CIPHER* c, std::span<const uint8_t> key) : ctx_(EVP_CIPHER_CTX_new()) {
    // RC4's key length is the key's, not the cipher's default of 16.
    if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), c, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx_.get(), int(key.size())) != 1 ||
        EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nullptr) != 1)
      Fail("cipher set-up failed");
  }
  void Xor(uint8_t* dst, const uint8_t* src, size_t n) override {
    while (n > 0) {
      int m = n > (1u << 30) ? (1 << 30) : int(n);
      int out = 0;
      if (EVP_EncryptUpdate(ctx_.get(), dst, &out, src, m) != 1) Fail("stream cipher failed");
      dst += m;
      src += m;
      n -= size_t(m);
    }
  }

 private:
  Ctx ctx_;
};

class NettleRC4 final : public Keystream {
 public:
  explicit NettleRC4(std::span<const uint8_t> key) { arcfour_set_key(&ctx_, key.size(), key.data()); }
  ~NettleRC4() override { sodium_memzero(&ctx_, sizeof ctx_); }
  void Xor(uint8_t* dst, const uint8_t* src, size_t n) override { arcfour_crypt(&ctx_, n, dst, src); }

 private:
  arcfour_ctx ctx_;
};

std::unique_ptr<Keystream> NewRC4(std::span<const uint8_t> key) {
  if (const EVP_CIPHER* c = LegacyRC4(); c && !key.empty()) return std::make_unique<EvpRC4>(c, key);
  return std::make_unique<NettleRC4>(key);
}

// libgcrypt wants its version check before any use; no secure memory (the
// keys are session subkeys held like every other AEAD's).
void GcryptReady() {
  static const bool ready = [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  (void)ready;
}

// AES-GCM-SIV on one libgcrypt handle per direction, keyed once; a message
// is sealed or opened whole (the mode's tag covers it all before any byte).
class GcmSiv final : public SessionAead {
 public:
  explicit GcmSiv(std::span<const uint8_t> key) : key_(key.begin(), key.end()) {}
  ~GcmSiv() override {
    OPENSSL_cleanse(key_.data(), key_.size());
    if (enc_) gcry_cipher_close(enc_);
    if (dec_) gcry_cipher_close(dec_);
  }
  size_t NonceSize() const override { return 12; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> pt, uint8_t* out, std::span<const uint8_t> aad) override {
    gcry_cipher_hd_t h = Handle(enc_);
    if (!pt.empty() && out != pt.data()) std::memmove(out, pt.data(), pt.size());
    bool ok = gcry_cipher_setiv(h, nonce, 12) == 0 &&
              (aad.empty() || gcry_cipher_authenticate(h, aad.data(), aad.size()) == 0) &&
              gcry_cipher_final(h) == 0 && gcry_cipher_encrypt(h, out, pt.size(), nullptr, 0) == 0 &&
              gcry_cipher_gettag(h, out + pt.size(), kTagSize) == 0;
    if (!ok) Fail("AEAD seal failed");
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> ct, uint8_t* out, std::span<const uint8_t> aad) override {
    if (ct.size() < kTagSize) return false;
    size_t body = ct.size() - kTagSize;
    uint8_t tag[kTagSize];
    std::memcpy(tag, ct.data() + body, kTagSize);  // out may overlap the tag's bytes
    gcry_cipher_hd_t h = Handle(dec_);
    if (body && out != ct.data()) std::memmove(out, ct.data(), body);
    return gcry_cipher_setiv(h, nonce, 12) == 0 &&
           (aad.empty() || gcry_cipher_authenticate(h, aad.data(), aad.size()) == 0) &&
           gcry_cipher_set_decryption_tag(h, tag, kTagSize) == 0 && gcry_cipher_final(h) == 0 &&
           gcry_cipher_decrypt(h, out, body, nullptr, 0) == 0;
  }

 private:
  gcry_cipher_hd_t Handle(gcry_cipher_hd_t& slot) {
    if (slot) {
      gcry_cipher_reset(slot);
      return slot;
    }
    int algo = key_.size() == 16 ? GCRY_CIPHER_AES128 : GCRY_CIPHER_AES256;
    if (gcry_cipher_open(&slot, algo, GCRY_CIPHER_MODE_GCM_SIV, 0) != 0 ||
        gcry_cipher_setkey(slot, key_.data(), key_.size()) != 0)
      Fail("cipher set-up failed");
    return slot;
  }
  std::vector<uint8_t> key_;
  gcry_cipher_hd_t enc_ = nullptr, dec_ = nullptr;
};

int SodiumReady() {
  static int r = sodium_init();
  return r;
}

}  // namespace

bool AeadKeySizeValid(AeadAlg alg, size_t keySize) {
  switch (alg) {
    case AeadAlg::kAESGCM:
    case AeadAlg::kAESCCM:
    case AeadAlg::kLEAGCM:
      return keySize == 16 || keySize == 24 || keySize == 32;
    case AeadAlg::kAESGCMSIV:
      return keySize == 16 || keySize == 32;
    case AeadAlg::kAEGIS128L:
    case AeadAlg::kAscon128:
    case AeadAlg::kAscon128a:
    case AeadAlg::kRabbitPoly1305:
      return keySize == 16;
    case AeadAlg::kAEZ384:
      return keySize == aez::kKeySize;
    default:
      return keySize == 32;
  }
}

std::unique_ptr<SessionAead> NewSessionAead(AeadAlg alg, std::span<const uint8_t> key) {
  if (!AeadKeySizeValid(alg, key.size())) throw std::invalid_argument("crypto: AEAD key of the wrong size");
  SodiumReady();
  switch (alg) {
    case AeadAlg::kAESGCM:
      return std::make_unique<EvpAead>(AESCipher("gcm", key.size()), false, key);
    case AeadAlg::kAESCCM:
      return std::make_unique<EvpAead>(AESCipher("ccm", key.size()), true, key);
    case AeadAlg::kChaCha20Poly1305:
      return std::make_unique<EvpAead>(ChaCha20Poly1305Cipher(), false, key);
    case AeadAlg::kXChaCha20Poly1305:
      return std::make_unique<XChaCha20Poly1305>(key);
    case AeadAlg::kChaCha8Poly1305:
      return std::make_unique<ChaCha8Poly1305>(key, false);
    case AeadAlg::kXChaCha8Poly1305:
      return std::make_unique<ChaCha8Poly1305>(key, true);
    case AeadAlg::kAESGCMSIV:
      GcryptReady();
      return std::make_unique<GcmSiv>(key);
    case AeadAlg::kDeoxysII256:
      return deoxys::NewAead(key);
    case AeadAlg::kAEGIS128L:
      return aegis::New128L(key);
    case AeadAlg::kAEGIS256:
      return aegis::New256(key);
    case AeadAlg::kAscon128:
      return ascon::New(key, false);
    case AeadAlg::kAscon128a:
      return ascon::New(key, true);
    case AeadAlg::kLEAGCM:
      return lea::NewGcm(lea::NewLea(key));
    case AeadAlg::kRabbitPoly1305:
      return rabbit::NewAead(key);
    case AeadAlg::kAEZ384:
      return aez::NewAead(key);
  }
  Fail("unknown AEAD");
}

std::unique_ptr<Keystream> NewKeystream(StreamAlg alg, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                        bool decrypt) {
  SodiumReady();
  // OpenSSL's ChaCha20 takes a 16-byte IV: a 32-bit little-endian counter,
  // then 12 nonce bytes. A zero counter word in front of the 8-byte nonce
  // gives the original 64-bit-counter layout.
  uint8_t civ[16] = {};
  switch (alg) {
    case StreamAlg::kAESCTR:
      return std::make_unique<EvpStream>(AESCipher("ctr", key.size()), key, iv.data(), true);
    case StreamAlg::kAESCFB:
      return std::make_unique<EvpStream>(AESCipher("cfb", key.size()), key, iv.data(), !decrypt);
    case StreamAlg::kChaCha20:
      std::memcpy(civ + 8, iv.data(), 8);
      return std::make_unique<EvpStream>(ChaCha20Cipher(), key, civ, true);
    case StreamAlg::kChaCha20IETF:
      std::memcpy(civ + 4, iv.data(), 12);
      return std::make_unique<EvpStream>(ChaCha20Cipher(), key, civ, true);
    case StreamAlg::kXChaCha20: {
      uint8_t sub[32];
      HChaCha20(key.data(), iv.data(), sub);
      std::memcpy(civ + 8, iv.data() + 16, 8);
      auto s = std::make_unique<EvpStream>(ChaCha20Cipher(), std::span<const uint8_t>(sub, 32), civ, true);
      sodium_memzero(sub, sizeof sub);
      return s;
    }
    case StreamAlg::kRC4:
      return NewRC4(key);
  }
  Fail("unknown stream cipher");
}

void ChaCha8Block(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12], uint8_t out[64]) {
  uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) in[4 + i] = Load32(key + 4 * i);
  in[12] = counter;
  for (int i = 0; i < 3; i++) in[13 + i] = Load32(nonce + 4 * i);
  uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  auto rotl = [](uint32_t v, int c) { return (v << c) | (v >> (32 - c)); };
  auto qr = [&](int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
  };
  for (int r = 0; r < 8; r += 2) {
    qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
    qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
  }
  for (int i = 0; i < 16; i++) Store32(out + 4 * i, x[i] + in[i]);
}

void HChaCha20(const uint8_t key[32], const uint8_t nonce[16], uint8_t out[32]) {
  SodiumReady();
  crypto_core_hchacha20(out, nonce, key, nullptr);
}

void MD5(std::span<const uint8_t> in, uint8_t out[16]) { DigestParts(false, {in}, out); }
void SHA1(std::span<const uint8_t> in, uint8_t out[20]) { DigestParts(true, {in}, out); }

void HKDFSHA1(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
              std::span<uint8_t> out) {
  if (out.size() > 255 * 20) throw std::invalid_argument("HKDF: output too long");
  uint8_t zeros[20] = {};
  uint8_t prk[20];
  HMACSHA1(salt.empty() ? std::span<const uint8_t>(zeros, 20) : salt, {ikm}, prk);
  uint8_t t[20];
  size_t tlen = 0, done = 0;
  for (uint8_t i = 1; done < out.size(); i++) {
    HMACSHA1(prk, {std::span<const uint8_t>(t, tlen), info, std::span<const uint8_t>(&i, 1)}, t);
    tlen = 20;
    size_t n = std::min<size_t>(20, out.size() - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
}

std::vector<uint8_t> BytesToKeyMD5(std::string_view password, size_t keyLen) {
  std::vector<uint8_t> out;
  out.reserve(keyLen + 16);
  std::span<const uint8_t> pw(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  uint8_t prev[16];
  bool first = true;
  while (out.size() < keyLen) {
    DigestParts(false, {std::span<const uint8_t>(prev, first ? 0 : 16), pw}, prev);
    first = false;
    out.insert(out.end(), prev, prev + 16);
  }
  out.resize(keyLen);
  OPENSSL_cleanse(prev, sizeof prev);
  return out;
}

// nettle's AES: its contexts are plain key schedules, read-only once set.
struct AesBlock::Keys {
  size_t size = 0;
  union {
    aes128_ctx k128;
    aes192_ctx k192;
    aes256_ctx k256;
  } enc, dec;
};

AesBlock::AesBlock(std::span<const uint8_t> key) : keys_(std::make_unique<Keys>()) {
  keys_->size = key.size();
  switch (key.size()) {
    case 16:
      aes128_set_encrypt_key(&keys_->enc.k128, key.data());
      aes128_invert_key(&keys_->dec.k128, &keys_->enc.k128);
      break;
    case 24:
      aes192_set_encrypt_key(&keys_->enc.k192, key.data());
      aes192_invert_key(&keys_->dec.k192, &keys_->enc.k192);
      break;
    case 32:
      aes256_set_encrypt_key(&keys_->enc.k256, key.data());
      aes256_invert_key(&keys_->dec.k256, &keys_->enc.k256);
      break;
    default: Fail("bad AES key size");
  }
}

AesBlock::~AesBlock() { OPENSSL_cleanse(keys_.get(), sizeof(Keys)); }

void AesBlock::Encrypt(const uint8_t in[16], uint8_t out[16]) const {
  switch (keys_->size) {
    case 16: aes128_encrypt(&keys_->enc.k128, 16, out, in); break;
    case 24: aes192_encrypt(&keys_->enc.k192, 16, out, in); break;
    default: aes256_encrypt(&keys_->enc.k256, 16, out, in); break;
  }
}

void AesBlock::Decrypt(const uint8_t in[16], uint8_t out[16]) const {
  switch (keys_->size) {
    case 16: aes128_decrypt(&keys_->dec.k128, 16, out, in); break;
    case 24: aes192_decrypt(&keys_->dec.k192, 16, out, in); break;
    default: aes256_decrypt(&keys_->dec.k256, 16, out, in); break;
  }
}

namespace {

// Small requests (a salt or nonce per datagram) come from a block of the
// cryptographic source kept per thread: one call into it per 4 KiB, where a
// call per packet cost more than the packet's encryption. Bytes are wiped as
// they are handed out; a forked child discards every block it inherited.
std::atomic<uint64_t> forkGeneration{0};

struct RandomBlock {
  uint8_t bytes[4096];
  size_t used = sizeof bytes;
  uint64_t generation = 0;
  ~RandomBlock() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

constexpr size_t kBlockedRequest = 256;

}  // namespace

void RandomBytes(std::span<uint8_t> b) {
  if (b.empty()) return;
  if (b.size() > kBlockedRequest) {
    if (RAND_bytes(b.data(), int(b.size())) != 1) Fail("random source failed");
    return;
  }
  static const bool forkHook = [] {
    pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)forkHook;
  thread_local RandomBlock block;
  const uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
  if (block.generation != generation || sizeof block.bytes - block.used < b.size()) {
    if (RAND_bytes(block.bytes, int(sizeof block.bytes)) != 1) Fail("random source failed");
    block.used = 0;
    block.generation = generation;
  }
  std::memcpy(b.data(), block.bytes + block.used, b.size());
  OPENSSL_cleanse(block.bytes + block.used, b.size());
  block.used += b.size();
}

}  // namespace veltrane::crypto
