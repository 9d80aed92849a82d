// Arithmetic of the controllers: the "wrapping" signed 64-bit operations are
// done in unsigned 64-bit (defined behaviour, same bits), and conversions
// from floating point saturate instead of overflowing.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace veltrane::transport::tuic::congestion {

inline int64_t WAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
inline int64_t WSub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
inline int64_t WMul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }
// Signed division that cannot trap (INT64_MIN / -1 and / 0 are never asked
// by the controllers with constant divisors, but fuzzed inputs reach here).
inline int64_t WDiv(int64_t a, int64_t b) {
  if (b == 0) return 0;
  if (b == -1) return WSub(0, a);
  return a / b;
}

inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Truncation toward zero, saturated; NaN gives 0.
inline int64_t TruncI64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}
inline uint64_t TruncU64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace veltrane::transport::tuic::congestion
