#include "core/component/resolver/hosts/fastrand.h"

#include <cstdint>
#include <random>

namespace veltrane::resolver::hosts {

size_t FastRandN(size_t n) {
  thread_local uint64_t state = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  // splitmix64, then a multiply-shift onto [0, n).
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return static_cast<size_t>((static_cast<unsigned __int128>(z) * n) >> 64);
}

}  // namespace veltrane::resolver::hosts
