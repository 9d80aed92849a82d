// SHA-3 and SHAKE (FIPS 202). OpenSSL 3.0 has them too, but its XOFs cannot
// squeeze incrementally and every EVP init fetches the algorithm under a
// lock; ML-KEM calls these many times per key exchange.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace veltrane::crypto {

class Keccak {
 public:
  // rate in bytes; suffix is the domain byte (0x06 SHA-3, 0x1f SHAKE).
  Keccak(size_t rate, uint8_t suffix) : rate_(rate), suffix_(suffix) {}

  void Absorb(std::span<const uint8_t> in);
  // Pads on the first call; later calls continue the output stream.
  void Squeeze(std::span<uint8_t> out);

  static Keccak Shake128() { return Keccak(168, 0x1f); }
  static Keccak Shake256() { return Keccak(136, 0x1f); }

 private:
  void Permute();
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(state_.data()); }

  std::array<uint64_t, 25> state_{};
  size_t rate_;
  size_t pos_ = 0;
  uint8_t suffix_;
  bool squeezing_ = false;
};

std::array<uint8_t, 32> Sha3_256(std::span<const uint8_t> in);
// The hash of a and b joined, without copying them together.
std::array<uint8_t, 64> Sha3_512(std::span<const uint8_t> a, std::span<const uint8_t> b = {});

}  // namespace veltrane::crypto
