// Seeded 64-bit hashing for the engine's hash tables. Integer keys take a
// cheap multiply-fold mix; text and addresses go through XXH3 with the seed.
#pragma once

#include "core/common/netip/netip.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace veltrane::maphash {

// An opaque hash seed; a table draws its own with MakeSeed.
class Seed {
 public:
  constexpr Seed() = default;
  constexpr uint64_t Bits() const { return s_; }
  friend constexpr bool operator==(Seed a, Seed b) { return a.s_ == b.s_; }

 private:
  friend Seed MakeSeed();
  friend constexpr Seed SeedForTest(uint64_t);
  constexpr explicit Seed(uint64_t s) : s_(s) {}
  uint64_t s_ = 0;
};

// A fresh random seed, never zero.
Seed MakeSeed();
// A fixed seed, for known-answer tests only.
constexpr Seed SeedForTest(uint64_t s) { return Seed(s); }

namespace detail {
constexpr uint64_t Fold(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}
}  // namespace detail

// The integer hash: two multiply-folds of the value mixed with the seed.
constexpr uint64_t HashUint64(Seed seed, uint64_t x) {
  x ^= seed.Bits();
  x = detail::Fold(x, 0x2d358dccaa6c78a5ULL);
  return detail::Fold(x, 0x8bb84b93962eacc9ULL);
}

// XXH3 of raw bytes with the seed.
uint64_t HashBytes(Seed seed, const void* data, size_t len);

uint64_t HashAddr(Seed seed, const netip::IPAddr& a);
uint64_t HashAddrPort(Seed seed, const netip::AddrPort& a);

// How a key type is hashed. Specialise for other key types; the hash must
// agree with the type's operator==.
template <typename K, typename = void>
struct Hash {
  static_assert(std::has_unique_object_representations_v<K>,
                "maphash: no hash for this key type; specialise maphash::Hash");
  uint64_t operator()(Seed seed, const K& k) const { return HashBytes(seed, &k, sizeof(K)); }
};

template <typename K>
struct Hash<K, std::enable_if_t<std::is_integral_v<K> || std::is_enum_v<K>>> {
  uint64_t operator()(Seed seed, K k) const {
    if constexpr (std::is_enum_v<K>) {
      return HashUint64(seed, static_cast<uint64_t>(static_cast<std::underlying_type_t<K>>(k)));
    } else {
      return HashUint64(seed, static_cast<uint64_t>(k));
    }
  }
};

template <>
struct Hash<std::string> {
  uint64_t operator()(Seed seed, const std::string& s) const { return HashBytes(seed, s.data(), s.size()); }
};

template <>
struct Hash<std::string_view> {
  uint64_t operator()(Seed seed, std::string_view s) const { return HashBytes(seed, s.data(), s.size()); }
};

template <>
struct Hash<netip::IPAddr> {
  uint64_t operator()(Seed seed, const netip::IPAddr& a) const { return HashAddr(seed, a); }
};

template <>
struct Hash<netip::AddrPort> {
  uint64_t operator()(Seed seed, const netip::AddrPort& a) const { return HashAddrPort(seed, a); }
};

// The seeded 64-bit hash of any key value.
template <typename K>
uint64_t Comparable(Seed seed, const K& key) {
  return Hash<K>{}(seed, key);
}

// A hasher for standard unordered containers, with its own random seed.
template <typename K>
struct Hasher {
  Seed seed = MakeSeed();
  size_t operator()(const K& k) const { return static_cast<size_t>(Hash<K>{}(seed, k)); }
};

}  // namespace veltrane::maphash
