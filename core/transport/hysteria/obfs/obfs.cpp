#include "core/transport/hysteria/obfs/obfs.h"

#include "core/common/crypto/hash.h"
#include "core/common/utils/random.h"

#include <algorithm>
#include <cstring>

namespace veltrane::transport::hysteria {

std::array<uint8_t, 32> XPlusObfuscator::digest(std::span<const uint8_t> salt) const {
  std::array<uint8_t, 32> d;
  crypto::DigestTo(crypto::Hash::kSHA256, {key_, salt}, d);
  return d;
}

size_t XPlusObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() <= kSaltLen) return 0;
  const size_t m = in.size() - kSaltLen;
  if (out.size() < m) return 0;
  const auto d = digest(in.first(kSaltLen));
  // Forward order keeps out == in (in place) correct: byte i is written
  // after byte 16 + i was read.
  for (size_t i = 0; i < m; i++) out[i] = in[kSaltLen + i] ^ d[i % d.size()];
  return m;
}

size_t XPlusObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  std::array<uint8_t, kSaltLen> salt;
  utils::RandomBytes(salt);
  return ObfuscateWithSalt(in, out, salt);
}

size_t XPlusObfuscator::ObfuscateWithSalt(std::span<const uint8_t> in, std::span<uint8_t> out,
                                          std::span<const uint8_t, kSaltLen> salt) const {
  if (out.size() < in.size() + kSaltLen) return 0;
  const auto d = digest(salt);
  std::memcpy(out.data(), salt.data(), kSaltLen);
  for (size_t i = 0; i < in.size(); i++) out[kSaltLen + i] = in[i] ^ d[i % d.size()];
  return in.size() + kSaltLen;
}

size_t DummyObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (out.size() < in.size()) return 0;
  std::copy(in.begin(), in.end(), out.begin());
  return in.size();
}

size_t DummyObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  const size_t n = std::min(in.size(), out.size());
  std::copy_n(in.begin(), n, out.begin());
  return n;
}

}  // namespace veltrane::transport::hysteria
