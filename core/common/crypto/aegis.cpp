#include "core/common/crypto/aegis.h"

#include "core/common/crypto/aegis_impl.h"
#include "core/common/crypto/aesround.h"

#include <atomic>

namespace veltrane::crypto::aegis {
namespace {

struct PortableOps {
  struct B {
    uint8_t b[16];
  };
  static B Load(const uint8_t* p) {
    B r;
    std::memcpy(r.b, p, 16);
    return r;
  }
  static void Store(uint8_t* p, const B& b) { std::memcpy(p, b.b, 16); }
  static B Xor(const B& a, const B& b) {
    B r;
    for (int i = 0; i < 16; i++) r.b[i] = a.b[i] ^ b.b[i];
    return r;
  }
  static B And(const B& a, const B& b) {
    B r;
    for (int i = 0; i < 16; i++) r.b[i] = a.b[i] & b.b[i];
    return r;
  }
  static B Round(B in, const B& key) {
    aesround::Portable(in.b, key.b);
    return in;
  }
};

std::atomic<bool> portable{!aesround::CpuHasAesNi()};

}  // namespace

bool UsingAesNi() { return !portable.load(std::memory_order_relaxed); }
void SetPortable(bool p) { portable.store(p || !aesround::CpuHasAesNi(), std::memory_order_relaxed); }

std::unique_ptr<SessionAead> New128L(std::span<const uint8_t> key) {
#if defined(__x86_64__)
  if (UsingAesNi()) return New128LNi(key);
#endif
  return std::make_unique<Aegis128L<PortableOps>>(key);
}

std::unique_ptr<SessionAead> New256(std::span<const uint8_t> key) {
#if defined(__x86_64__)
  if (UsingAesNi()) return New256Ni(key);
#endif
  return std::make_unique<Aegis256<PortableOps>>(key);
}

}  // namespace veltrane::crypto::aegis
