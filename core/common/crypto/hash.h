// Hashes, HMAC and HKDF (RFC 5869) on OpenSSL digests fetched once, so a
// handshake takes no provider lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace veltrane::crypto {

// MD5 and SHA-1 only for the legacy protocols that are defined on them.
enum class Hash { kSHA256, kSHA384, kSHA1, kMD5 };

size_t HashSize(Hash h);
std::vector<uint8_t> Digest(Hash h, std::span<const uint8_t> in);
// The digest of parts joined, into out (at least HashSize(h) bytes); for
// per-packet digests that must not allocate.
void DigestTo(Hash h, std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out);
std::vector<uint8_t> HMAC(Hash h, std::span<const uint8_t> key, std::span<const uint8_t> in);
// The HMAC into out (at least HashSize(h) bytes), with no allocation: for
// a MAC per packet.
void HMACTo(Hash h, std::span<const uint8_t> key, std::span<const uint8_t> in, std::span<uint8_t> out);
std::vector<uint8_t> HKDFExtract(Hash h, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// out.size() at most 255 hash lengths.
void HKDFExpand(Hash h, std::span<const uint8_t> prk, std::span<const uint8_t> info, std::span<uint8_t> out);

}  // namespace veltrane::crypto
