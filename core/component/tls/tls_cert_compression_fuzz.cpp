// The CompressedCertificate reader (RFC 8879): any input either fails with
// an error or yields a body of its stated length, which compresses and
// reads back unchanged.
#include "core/component/tls/certcompress.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::tls::own;
  uint16_t alg = 0;
  auto body = DecompressCertificate(std::span<const uint8_t>(data, size), kCertCompressionAlgorithms, alg);
  if (!body.ok()) return 0;
  if (body->empty() || body->size() > kMaxDecompressedCertificate) std::abort();
  auto again = CompressCertificate(alg, *body);
  if (!again) std::abort();
  uint16_t alg2 = 0;
  auto back = DecompressCertificate(*again, kCertCompressionAlgorithms, alg2);
  if (!back.ok() || *back != *body || alg2 != alg) std::abort();
  return 0;
}
