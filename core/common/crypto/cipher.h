// Per-session ciphers of the proxy protocols: AEADs sealed and opened in
// place with a caller-held nonce, and keystreams that keep their position.
// Every object holds its key schedule (an OpenSSL context set up once, or
// the key for libsodium), so a chunk or datagram costs no key set-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace veltrane::crypto {

enum class AeadAlg {
  kAESGCM,             // 16, 24 or 32-byte key, 12-byte nonce
  kAESCCM,             // 16, 24 or 32-byte key, 12-byte nonce, 16-byte tag
  kChaCha20Poly1305,   // RFC 8439
  kXChaCha20Poly1305,  // 24-byte nonce
  kChaCha8Poly1305,    // the RFC 8439 construction on 8-round ChaCha
  kXChaCha8Poly1305,   // HChaCha20 subkey, then 8-round ChaCha
  kAESGCMSIV,          // RFC 8452: 16 or 32-byte key, 12-byte nonce
  kDeoxysII256,        // Deoxys-II-256-128: 32-byte key, 15-byte nonce
  kAEGIS128L,          // 16-byte key and nonce
  kAEGIS256,           // 32-byte key and nonce
  kAscon128,           // 16-byte key and nonce (version 1.2)
  kAscon128a,          // 16-byte key and nonce (version 1.2)
  kLEAGCM,             // LEA in GCM: 16, 24 or 32-byte key, 12-byte nonce
  kRabbitPoly1305,     // 16-byte key, 8-byte nonce (our construction)
  kAEZ384,             // AEZ v5: 48-byte key, 12-byte nonce, 16-byte authenticator
};

constexpr size_t kTagSize = 16;

class SessionAead {
 public:
  virtual ~SessionAead() = default;
  virtual size_t NonceSize() const = 0;
  size_t Overhead() const { return kTagSize; }
  // out receives pt.size() + 16 bytes; out may start at pt.
  virtual void Seal(const uint8_t* nonce, std::span<const uint8_t> pt, uint8_t* out,
                    std::span<const uint8_t> aad = {}) = 0;
  // out receives ct.size() - 16 bytes (out may start at ct); false when the
  // tag does not verify or ct is shorter than a tag.
  virtual bool Open(const uint8_t* nonce, std::span<const uint8_t> ct, uint8_t* out,
                    std::span<const uint8_t> aad = {}) = 0;
};

// Whether key is a size alg takes.
bool AeadKeySizeValid(AeadAlg alg, size_t keySize);
// key must be a valid size for alg (checked by the caller).
std::unique_ptr<SessionAead> NewSessionAead(AeadAlg alg, std::span<const uint8_t> key);

enum class StreamAlg {
  kAESCTR,        // 16-byte IV, the whole block counting up big-endian
  kAESCFB,        // 128-bit CFB
  kChaCha20,      // 8-byte nonce, 64-bit block counter
  kChaCha20IETF,  // 12-byte nonce, 32-bit block counter
  kXChaCha20,     // 24-byte nonce
  kRC4,           // any key length from 1 to 256 bytes, no IV
};

class Keystream {
 public:
  virtual ~Keystream() = default;
  // dst = src XOR the next n keystream bytes; dst may be src.
  virtual void Xor(uint8_t* dst, const uint8_t* src, size_t n) = 0;
};

// decrypt only matters for CFB.
std::unique_ptr<Keystream> NewKeystream(StreamAlg alg, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                        bool decrypt);

// The 8-round ChaCha block function with a 32-bit counter and 12-byte nonce
// (RFC 8439 layout); 64 bytes out. Exposed for vectors.
void ChaCha8Block(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12], uint8_t out[64]);
// HChaCha20 of key and 16 nonce bytes.
void HChaCha20(const uint8_t key[32], const uint8_t nonce[16], uint8_t out[32]);

void MD5(std::span<const uint8_t> in, uint8_t out[16]);
void SHA1(std::span<const uint8_t> in, uint8_t out[20]);
// HKDF (RFC 5869) with SHA-1, filling out (at most 255 * 20 bytes).
void HKDFSHA1(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
              std::span<uint8_t> out);
// The classic password-to-key derivation: MD5 blocks, each over the previous
// block and the password, cut to keyLen.
std::vector<uint8_t> BytesToKeyMD5(std::string_view password, size_t keyLen);

// Single AES blocks under one key (16, 24 or 32 bytes), the ECB form; the
// key schedule is made once, and a const object may be shared by threads.
class AesBlock {
 public:
  static bool KeySizeValid(size_t keySize) { return keySize == 16 || keySize == 24 || keySize == 32; }
  explicit AesBlock(std::span<const uint8_t> key);  // key size checked by the caller
  ~AesBlock();
  AesBlock(const AesBlock&) = delete;
  AesBlock& operator=(const AesBlock&) = delete;
  // out may be in.
  void Encrypt(const uint8_t in[16], uint8_t out[16]) const;
  void Decrypt(const uint8_t in[16], uint8_t out[16]) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// Fills b from the system's cryptographic source.
void RandomBytes(std::span<uint8_t> b);

}  // namespace veltrane::crypto
