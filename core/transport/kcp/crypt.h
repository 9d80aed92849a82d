// The per-packet ciphers of KCP sessions. A packet under a cipher starts
// with a 16-byte nonce and the CRC-32 of what follows it; the cipher then
// covers the whole packet, nonce included. Block ciphers run in CFB mode
// from a fixed vector (the random nonce makes every packet's stream its
// own); Salsa20 takes its nonce from the packet's first 8 bytes.
#pragma once

#include "core/common/errors/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace veltrane::transport::kcp {

inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kCrcSize = 4;
inline constexpr size_t kCryptHeaderSize = kNonceSize + kCrcSize;

class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  // In place, over the whole packet.
  virtual void Encrypt(uint8_t* p, size_t n) = 0;
  virtual void Decrypt(uint8_t* p, size_t n) = 0;
};

// The names: "none" (the header without a cipher), "xor", "tea", "xtea",
// "3des", "cast5", "blowfish", "twofish", "salsa20", "aes-128",
// "aes-192", "aes" (AES-256). key: the 32 derived bytes; each cipher
// takes the part it uses. Another name is an error.
Result<std::unique_ptr<BlockCrypt>> NewBlockCrypt(const std::string& name, std::span<const uint8_t, 32> key);

// Seals a packet whose first kCryptHeaderSize bytes are free: nonce, CRC
// of the rest, then the cipher.
void SealPacket(BlockCrypt& c, std::span<uint8_t> packet);
// Opens a packet in place; false when it is too short or its CRC does not
// match (a wrong key, or not ours).
bool OpenPacket(BlockCrypt& c, std::span<uint8_t> packet);

}  // namespace veltrane::transport::kcp
