#include "core/transport/hysteria2/stun.h"

#include <cstring>

namespace veltrane::transport::hysteria2::stun {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// An address attribute's value; xored with the cookie and id when xor.
std::optional<netip::AddrPort> Address(std::span<const uint8_t> v, bool xored, const TransactionID& id) {
  if (v.size() < 4) return std::nullopt;
  const uint8_t family = v[1];
  uint16_t port = U16(v.data() + 2);
  std::array<uint8_t, 16> mask{};
  mask[0] = kMagicCookie >> 24;
  mask[1] = uint8_t(kMagicCookie >> 16);
  mask[2] = uint8_t(kMagicCookie >> 8);
  mask[3] = uint8_t(kMagicCookie);
  std::memcpy(mask.data() + 4, id.data(), id.size());
  if (xored) port ^= uint16_t(kMagicCookie >> 16);
  if (family == 0x01 && v.size() == 8) {
    std::array<uint8_t, 4> a;
    for (size_t i = 0; i < 4; i++) a[i] = v[4 + i] ^ (xored ? mask[i] : 0);
    return netip::AddrPort{netip::IPAddr::V4(a), port};
  }
  if (family == 0x02 && v.size() == 20) {
    std::array<uint8_t, 16> a;
    for (size_t i = 0; i < 16; i++) a[i] = v[4 + i] ^ (xored ? mask[i] : 0);
    return netip::AddrPort{netip::IPAddr::V6(a), port};
  }
  return std::nullopt;
}

}  // namespace

std::vector<uint8_t> BindingRequest(const TransactionID& id) {
  std::vector<uint8_t> b(kHeaderLen);
  b[0] = kBindingRequest >> 8;
  b[1] = kBindingRequest & 0xFF;
  // length 0
  b[4] = kMagicCookie >> 24;
  b[5] = uint8_t(kMagicCookie >> 16);
  b[6] = uint8_t(kMagicCookie >> 8);
  b[7] = uint8_t(kMagicCookie);
  std::memcpy(b.data() + 8, id.data(), id.size());
  return b;
}

bool IsMessage(std::span<const uint8_t> b) {
  if (b.size() < kHeaderLen || (b[0] & 0xC0) != 0) return false;
  const size_t len = U16(b.data() + 2);
  return U32(b.data() + 4) == kMagicCookie && len % 4 == 0 && len == b.size() - kHeaderLen;
}

std::optional<TransactionID> Transaction(std::span<const uint8_t> b) {
  if (!IsMessage(b)) return std::nullopt;
  TransactionID id;
  std::memcpy(id.data(), b.data() + 8, id.size());
  return id;
}

std::optional<netip::AddrPort> ParseBindingResponse(std::span<const uint8_t> b, const TransactionID& id) {
  if (!IsMessage(b) || U16(b.data()) != kBindingSuccess || std::memcmp(b.data() + 8, id.data(), id.size()) != 0)
    return std::nullopt;
  std::optional<netip::AddrPort> mapped;
  for (size_t off = kHeaderLen; off + 4 <= b.size();) {
    const uint16_t type = U16(b.data() + off);
    const size_t len = U16(b.data() + off + 2);
    if (off + 4 + len > b.size()) return std::nullopt;
    auto v = b.subspan(off + 4, len);
    if (type == kXorMappedAddress) {
      if (auto a = Address(v, true, id)) return a;
    } else if (type == kMappedAddress && !mapped) {
      mapped = Address(v, false, id);
    }
    off += 4 + ((len + 3) & ~size_t{3});
  }
  return mapped;
}

}  // namespace veltrane::transport::hysteria2::stun
