// The receive counter's sliding window (RFC 6479's bitmap of words): a
// counter is taken once, and only within the window behind the newest.
#pragma once

#include <array>
#include <cstdint>

namespace veltrane::transport::wireguard {

// Counters at or above this are never taken (2^64 - 2^13 - 1).
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);

class ReplayFilter {
 public:
  static constexpr uint64_t kWordBits = 64;
  static constexpr uint64_t kWords = 128;  // 8192 bits, the last word's worth kept free to slide into
  static constexpr uint64_t kWindow = (kWords - 1) * kWordBits;

  void Reset() {
    last_ = 0;
    bits_.fill(0);
  }

  // True when counter is new (and marks it); false for a repeat, one too
  // old for the window, or one past the limit.
  bool ValidateCounter(uint64_t counter) {
    if (counter >= kRejectAfterMessages) return false;
    const uint64_t word = counter / kWordBits;
    if (counter > last_) {
      const uint64_t current = last_ / kWordBits;
      uint64_t diff = word - current;
      if (diff > kWords) diff = kWords;
      for (uint64_t i = 1; i <= diff; i++) bits_[(current + i) % kWords] = 0;
      last_ = counter;
    } else if (last_ - counter > kWindow) {
      return false;
    }
    const uint64_t bit = uint64_t(1) << (counter % kWordBits);
    uint64_t& w = bits_[word % kWords];
    if (w & bit) return false;
    w |= bit;
    return true;
  }

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kWords> bits_{};
};

}  // namespace veltrane::transport::wireguard
