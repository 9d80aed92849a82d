// Big-endian fields over an in-memory byte span, for the binary file forms
// (rule sets, geodata). The reader knows how much input is left, so a count
// or length read from a file can be checked against it before anything is
// allocated.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace veltrane::binio {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  size_t Remaining() const { return in_.size() - pos_; }
  size_t Position() const { return pos_; }
  std::span<const uint8_t> Rest() const { return in_.subspan(pos_); }

  // "EOF" when nothing is left, "unexpected EOF" when only part of n is.
  Error Need(size_t n) const {
    if (Remaining() >= n) return {};
    return Remaining() == 0 ? Error(NetErrc::eof) : Error(NetErrc::unexpected_eof);
  }

  Result<uint8_t> U8() {
    if (Error e = Need(1)) return e;
    return in_[pos_++];
  }
  Result<uint64_t> U64() {
    if (Error e = Need(8)) return e;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += 8;
    return v;
  }
  Result<int64_t> I64() {
    auto v = U64();
    if (!v) return v.error();
    return static_cast<int64_t>(*v);
  }
  // The next n bytes, without copying.
  Result<std::span<const uint8_t>> Bytes(size_t n) {
    if (Error e = Need(n)) return e;
    auto out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Error Skip(size_t n) {
    if (Error e = Need(n)) return e;
    pos_ += n;
    return {};
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

inline void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutI64(std::vector<uint8_t>& out, int64_t v) { PutU64(out, static_cast<uint64_t>(v)); }

}  // namespace veltrane::binio
