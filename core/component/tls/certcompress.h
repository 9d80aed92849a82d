// Certificate compression of TLS 1.3 (RFC 8879) with zlib, brotli and zstd.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veltrane::tls::own {

inline constexpr uint16_t kCertCompressionZlib = 1;
inline constexpr uint16_t kCertCompressionBrotli = 2;
inline constexpr uint16_t kCertCompressionZstd = 3;
// The algorithms we compress and decompress with, in our preference order.
inline constexpr uint16_t kCertCompressionAlgorithms[] = {kCertCompressionBrotli, kCertCompressionZstd,
                                                        kCertCompressionZlib};
bool CertCompressionSupported(uint16_t alg);

// A chain is far smaller; the cap keeps a peer from making us allocate
// the 16 MiB the length field allows.
inline constexpr size_t kMaxDecompressedCertificate = 1 << 20;

// The body of a CompressedCertificate message for the body of a
// Certificate message; none when the algorithm is not one of ours.
std::optional<std::vector<uint8_t>> CompressCertificate(uint16_t alg, std::span<const uint8_t> certificate);
// The Certificate body a CompressedCertificate body holds, checked against
// its stated length and the algorithms offered; a bad_certificate error
// otherwise.
Result<std::vector<uint8_t>> DecompressCertificate(std::span<const uint8_t> compressed,
                                                   std::span<const uint16_t> offered, uint16_t& alg);

}  // namespace veltrane::tls::own
