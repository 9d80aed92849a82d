// Helpers of the Snell tests: the fixture's fixed source of chance, and a
// connection that writes through a chunk writer keyed by a given salt.
#pragma once

#include "core/common/crypto/vectors_test.h"
#include "core/transport/snell/snell.h"

#include <string>

namespace veltrane::transport::snell::testutil {

namespace testvec = veltrane::crypto::testvec;

// splitmix64, as tests/snell/snell_vectors.py draws.
class FixedRandom final : public Random {
 public:
  explicit FixedRandom(uint64_t seed) : state_(seed) {}
  uint64_t Next() const {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  void Bytes(std::span<uint8_t> b) const override {
    for (auto& x : b) x = uint8_t(Next() & 0xff);
  }
  uint64_t Int(uint64_t n) const override { return Next() % n; }
  double Unit() const override { return double(Next() >> 11) / double(uint64_t(1) << 53); }

 private:
  mutable uint64_t state_;
};

inline std::string Str(const testvec::Bytes& b) { return {b.begin(), b.end()}; }
inline uint32_t Num(const testvec::Bytes& b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }
inline std::span<const uint8_t> Span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::vector<testvec::Record> Vectors() { return testvec::LoadFile("tests/snell/snell_vectors.txt"); }

}  // namespace veltrane::transport::snell::testutil
