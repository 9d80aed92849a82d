// The AEGIS instantiations on the AES instructions; this file alone is
// compiled for them, and is reached only when the CPU has them.
#include "core/common/crypto/aegis_impl.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace veltrane::crypto::aegis {
namespace {

struct NiOps {
  using B = __m128i;
  static B Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(uint8_t* p, B b) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b); }
  static B Xor(B a, B b) { return _mm_xor_si128(a, b); }
  static B And(B a, B b) { return _mm_and_si128(a, b); }
  static B Round(B in, B key) { return _mm_aesenc_si128(in, key); }
};

}  // namespace

std::unique_ptr<SessionAead> New128LNi(std::span<const uint8_t> key) { return std::make_unique<Aegis128L<NiOps>>(key); }
std::unique_ptr<SessionAead> New256Ni(std::span<const uint8_t> key) { return std::make_unique<Aegis256<NiOps>>(key); }

}  // namespace veltrane::crypto::aegis
#endif
