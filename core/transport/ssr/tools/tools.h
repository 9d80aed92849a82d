// What the ShadowsocksR obfuscation and protocol layers share: the hash
// helpers, random padding bytes, the xorshift128+ generator that auth_chain
// seeds from its running MACs, and the sources of randomness and time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace veltrane::transport::ssr::tools {

// The failures of the ShadowsocksR layers, with their texts.
enum class Errc {
  tls_too_short = 1,    // "tls1.2_ticket_auth too short data"
  tls_hmac,             // "tls1.2_ticket_auth hmac verifying failed"
  tls_magic,            // "tls1.2_ticket_auth incorrect magic number"
  sha1_crc,             // "auth_sha1_v4 decode data wrong crc32"
  sha1_length,          // "auth_sha1_v4 decode data wrong length"
  sha1_adler,           // "auth_sha1_v4 decode data wrong adler32"
  aes_mac,              // "auth_aes128 decode data wrong mac"
  aes_length,           // "auth_aes128 decode data wrong length"
  aes_checksum,         // "auth_aes128 decode data wrong checksum"
  chain_length,         // "auth_chain decode data wrong length"
  chain_checksum,       // "auth_chain decode data wrong checksum"
};
const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(Errc e) noexcept;

}  // namespace veltrane::transport::ssr::tools

namespace std {
template <>
struct is_error_code_enum<veltrane::transport::ssr::tools::Errc> : true_type {};
}  // namespace std

namespace veltrane::transport::ssr::tools {

std::vector<uint8_t> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data);
// Into out, with no allocation: auth_chain's MAC of every packet.
void HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t, 16> out);
std::vector<uint8_t> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::vector<uint8_t> MD5Sum(std::span<const uint8_t> data);
std::vector<uint8_t> SHA1Sum(std::span<const uint8_t> data);

// n bytes from the cryptographic source; nothing for n <= 0.
void AppendRandBytes(std::vector<uint8_t>& b, int64_t n);

struct XorShift128Plus {
  uint64_t s[2] = {0, 0};
  uint64_t Next();
  // The first 16 bytes of seed, zero-padded, as two little-endian words.
  void InitFromBin(std::span<const uint8_t> seed);
  // As InitFromBin with bytes 0-1 replaced by length's low 16 bits, then
  // four steps discarded.
  void InitFromBinAndLength(std::span<const uint8_t> seed, int64_t length);
};

// The randomness and the clock of one connection layer: cryptographic
// bytes (salts, IVs, padding), the fast generator (choices, padding sizes)
// and the NTP-corrected clock. Tests replace them with fixed streams.
struct Sources {
  std::function<void(std::span<uint8_t>)> crypto;
  std::function<uint64_t()> fast;
  std::function<std::chrono::system_clock::time_point()> now;

  void Bytes(std::span<uint8_t> b) const { crypto(b); }
  void AppendBytes(std::vector<uint8_t>& b, int64_t n) const;
  // random(n): uniform in 0..n-1 (0 when n is 0).
  uint64_t Intn(uint64_t n) const { return n == 0 ? 0 : fast() % n; }
  // u: uniform in [0, 1) with 53 bits.
  double Float64() const { return double(fast() >> 11) * 0x1p-53; }
  uint32_t Unix() const;
};
using SourcesPtr = std::shared_ptr<const Sources>;

// The system's cryptographic source, a per-thread fast generator and ntp::Now.
SourcesPtr DefaultSources();

}  // namespace veltrane::transport::ssr::tools
