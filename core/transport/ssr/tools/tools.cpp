#include "core/transport/ssr/tools/tools.h"

#include "core/common/crypto/cipher.h"
#include "core/common/crypto/hash.h"

#include <cstring>

namespace veltrane::transport::ssr::tools {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ssr"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::tls_too_short: return "tls1.2_ticket_auth too short data";
      case Errc::tls_hmac: return "tls1.2_ticket_auth hmac verifying failed";
      case Errc::tls_magic: return "tls1.2_ticket_auth incorrect magic number";
      case Errc::sha1_crc: return "auth_sha1_v4 decode data wrong crc32";
      case Errc::sha1_length: return "auth_sha1_v4 decode data wrong length";
      case Errc::sha1_adler: return "auth_sha1_v4 decode data wrong adler32";
      case Errc::aes_mac: return "auth_aes128 decode data wrong mac";
      case Errc::aes_length: return "auth_aes128 decode data wrong length";
      case Errc::aes_checksum: return "auth_aes128 decode data wrong checksum";
      case Errc::chain_length: return "auth_chain decode data wrong length";
      case Errc::chain_checksum: return "auth_chain decode data wrong checksum";
    }
    return "ssr error";
  }
};

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const Category c;
  return c;
}
std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), ErrorCategory()}; }

std::vector<uint8_t> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return crypto::HMAC(crypto::Hash::kMD5, key, data);
}
void HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t, 16> out) {
  crypto::HMACTo(crypto::Hash::kMD5, key, data, out);
}
std::vector<uint8_t> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return crypto::HMAC(crypto::Hash::kSHA1, key, data);
}
std::vector<uint8_t> MD5Sum(std::span<const uint8_t> data) { return crypto::Digest(crypto::Hash::kMD5, data); }
std::vector<uint8_t> SHA1Sum(std::span<const uint8_t> data) { return crypto::Digest(crypto::Hash::kSHA1, data); }

void AppendRandBytes(std::vector<uint8_t>& b, int64_t n) {
  if (n <= 0) return;
  size_t at = b.size();
  b.resize(at + size_t(n));
  crypto::RandomBytes({b.data() + at, size_t(n)});
}

uint64_t XorShift128Plus::Next() {
  uint64_t x = s[0];
  uint64_t y = s[1];
  s[0] = y;
  x ^= x << 23;
  x ^= (x >> 17) ^ y ^ (y >> 26);
  s[1] = x;
  return x + y;
}

namespace {

uint64_t LE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void XorShift128Plus::InitFromBin(std::span<const uint8_t> seed) {
  uint8_t block[16] = {};
  if (!seed.empty()) std::memcpy(block, seed.data(), std::min<size_t>(seed.size(), 16));
  s[0] = LE64(block);
  s[1] = LE64(block + 8);
}

// Seeded once per auth_chain packet: the block lives on the stack.
void XorShift128Plus::InitFromBinAndLength(std::span<const uint8_t> seed, int64_t length) {
  uint8_t block[16] = {};
  if (!seed.empty()) std::memcpy(block, seed.data(), std::min<size_t>(seed.size(), 16));
  block[0] = uint8_t(length);
  block[1] = uint8_t(length >> 8);
  s[0] = LE64(block);
  s[1] = LE64(block + 8);
  for (int i = 0; i < 4; i++) Next();
}

void Sources::AppendBytes(std::vector<uint8_t>& b, int64_t n) const {
  if (n <= 0) return;
  size_t at = b.size();
  b.resize(at + size_t(n));
  crypto({b.data() + at, size_t(n)});
}

uint32_t Sources::Unix() const {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count());
}

namespace {

// splitmix64 over a per-thread state seeded from the cryptographic source:
// padding sizes and choices need speed, not secrecy.
uint64_t FastNext() {
  thread_local uint64_t state = [] {
    uint64_t s = 0;
    crypto::RandomBytes({reinterpret_cast<uint8_t*>(&s), sizeof s});
    return s;
  }();
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

SourcesPtr DefaultSources() {
  static const SourcesPtr s = std::make_shared<Sources>(Sources{
      .crypto = [](std::span<uint8_t> b) { crypto::RandomBytes(b); },
      .fast = FastNext,
      .now = [] { return std::chrono::system_clock::now(); },
  });
  return s;
}

}  // namespace veltrane::transport::ssr::tools
