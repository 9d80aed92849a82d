// Length-prefixed big-endian fields of network handshakes (TLS, ECH
// configurations): each read takes from the front of the span and answers
// false, consuming nothing, when too few bytes are left.
#pragma once

#include <cstdint>
#include <span>

namespace veltrane::binio {

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> d) : d_(d) {}
  bool Empty() const { return d_.empty(); }
  bool U8(uint8_t& v) {
    if (d_.empty()) return false;
    v = d_[0];
    d_ = d_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (d_.size() < 2) return false;
    v = uint16_t(d_[0] << 8 | d_[1]);
    d_ = d_.subspan(2);
    return true;
  }
  bool U24(uint32_t& v) {
    if (d_.size() < 3) return false;
    v = uint32_t(d_[0]) << 16 | uint32_t(d_[1]) << 8 | d_[2];
    d_ = d_.subspan(3);
    return true;
  }
  bool Take(size_t n, std::span<const uint8_t>& out) {
    if (d_.size() < n) return false;
    out = d_.first(n);
    d_ = d_.subspan(n);
    return true;
  }
  // A field behind a one-, two- or three-byte length.
  bool V8(std::span<const uint8_t>& out) {
    uint8_t n;
    return U8(n) && Take(n, out);
  }
  bool V16(std::span<const uint8_t>& out) {
    uint16_t n;
    return U16(n) && Take(n, out);
  }
  bool V24(std::span<const uint8_t>& out) {
    uint32_t n;
    return U24(n) && Take(n, out);
  }

 private:
  std::span<const uint8_t> d_;
};

}  // namespace veltrane::binio
