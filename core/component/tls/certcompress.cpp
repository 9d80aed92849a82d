#include "core/component/tls/certcompress.h"

#include "core/common/binio/wire.h"
#include "core/component/tls/alert.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

namespace veltrane::tls::own {

bool CertCompressionSupported(uint16_t alg) {
  return alg == kCertCompressionZlib || alg == kCertCompressionBrotli || alg == kCertCompressionZstd;
}

std::optional<std::vector<uint8_t>> CompressCertificate(uint16_t alg, std::span<const uint8_t> certificate) {
  std::vector<uint8_t> packed;
  if (alg == kCertCompressionBrotli) {
    size_t n = BrotliEncoderMaxCompressedSize(certificate.size());
    packed.resize(n);
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, certificate.size(),
                               certificate.data(), &n, packed.data()))
      return std::nullopt;
    packed.resize(n);
  } else if (alg == kCertCompressionZlib) {
    uLongf n = compressBound(uLong(certificate.size()));
    packed.resize(n);
    if (compress2(packed.data(), &n, certificate.data(), uLong(certificate.size()), Z_BEST_COMPRESSION) != Z_OK)
      return std::nullopt;
    packed.resize(n);
  } else if (alg == kCertCompressionZstd) {
    packed.resize(ZSTD_compressBound(certificate.size()));
    size_t n = ZSTD_compress(packed.data(), packed.size(), certificate.data(), certificate.size(), 19);
    if (ZSTD_isError(n)) return std::nullopt;
    packed.resize(n);
  } else {
    return std::nullopt;
  }
  std::vector<uint8_t> body;
  body.push_back(uint8_t(alg >> 8));
  body.push_back(uint8_t(alg));
  const size_t len = certificate.size();
  body.push_back(uint8_t(len >> 16));
  body.push_back(uint8_t(len >> 8));
  body.push_back(uint8_t(len));
  body.push_back(uint8_t(packed.size() >> 16));
  body.push_back(uint8_t(packed.size() >> 8));
  body.push_back(uint8_t(packed.size()));
  body.insert(body.end(), packed.begin(), packed.end());
  return body;
}

Result<std::vector<uint8_t>> DecompressCertificate(std::span<const uint8_t> compressed,
                                                   std::span<const uint16_t> offered, uint16_t& alg) {
  binio::WireReader r(compressed);
  uint32_t len;
  std::span<const uint8_t> packed;
  if (!r.U16(alg) || !r.U24(len) || !r.V24(packed) || !r.Empty())
    return AlertError(kAlertDecodeError, "tls: malformed CompressedCertificate");
  if (std::find(offered.begin(), offered.end(), alg) == offered.end() || !CertCompressionSupported(alg))
    return AlertError(kAlertIllegalParameter, "tls: peer compressed its certificate with an algorithm not offered");
  if (len == 0 || len > kMaxDecompressedCertificate)
    return AlertError(kAlertBadCertificate, "tls: compressed certificate of an unacceptable size");
  std::vector<uint8_t> out(len);
  bool ok = false;
  if (alg == kCertCompressionBrotli) {
    size_t n = len;
    ok = BrotliDecoderDecompress(packed.size(), packed.data(), &n, out.data()) == BROTLI_DECODER_RESULT_SUCCESS &&
         n == len;
  } else if (alg == kCertCompressionZstd) {
    // The output buffer is the stated length: a frame that would grow past
    // it fails instead of allocating.
    size_t n = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
    ok = !ZSTD_isError(n) && n == len;
  } else {
    uLongf n = len;
    ok = uncompress(out.data(), &n, packed.data(), uLong(packed.size())) == Z_OK && n == len;
  }
  if (!ok) return AlertError(kAlertBadCertificate, "tls: compressed certificate does not decompress to its length");
  return out;
}

}  // namespace veltrane::tls::own
