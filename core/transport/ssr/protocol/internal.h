// What the authenticating protocols share.
#pragma once

#include "core/transport/ssr/protocol/protocol.h"

#include <cstring>

namespace veltrane::transport::ssr::protocol {

using BasePtr = std::shared_ptr<const Base>;

inline uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutLE16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void PutBE16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Append(Bytes& b, std::span<const uint8_t> v) { b.insert(b.end(), v.begin(), v.end()); }

// a || b in one buffer, for MAC keys.
inline Bytes Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Raw mode: from the first framing error of certain kinds on, every byte
// passes unchanged.
inline bool PassRaw(bool raw, Buffer& dst, Buffer& src) {
  if (!raw) return false;
  dst.Append(src.View());
  src.Reset();
  return true;
}

}  // namespace veltrane::transport::ssr::protocol
