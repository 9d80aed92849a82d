#include "core/transport/mieru/pattern.h"

#include "core/common/base64/base64.h"
#include "core/common/textfmt/textfmt.h"

#include <cstring>

namespace veltrane::transport::mieru {

namespace {

inline constexpr int32_t kMaxSleepMs = 100;
inline constexpr int32_t kMaxNonceLen = 12;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool Done() const { return at_ >= b_.size(); }
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= b_.size()) return false;
      const uint8_t c = b_[at_++];
      v |= uint64_t(c & 0x7f) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  }
  bool Bytes(std::span<const uint8_t>& out) {
    uint64_t n = 0;
    if (!Varint(n) || n > b_.size() - at_) return false;
    out = b_.subspan(at_, size_t(n));
    at_ += size_t(n);
    return true;
  }
  bool Skip(uint32_t wire) {
    uint64_t v = 0;
    std::span<const uint8_t> s;
    switch (wire) {
      case 0: return Varint(v);
      case 1: return Advance(8);
      case 2: return Bytes(s);
      case 5: return Advance(4);
      default: return false;
    }
  }

 private:
  bool Advance(size_t n) {
    if (n > b_.size() - at_) return false;
    at_ += n;
    return true;
  }
  std::span<const uint8_t> b_;
  size_t at_ = 0;
};

// Reads fields of a message, calling field(number, wire, reader) for each;
// the callback returns false for a malformed field.
template <typename F>
bool Fields(std::span<const uint8_t> b, F&& field) {
  Reader r(b);
  while (!r.Done()) {
    uint64_t tag = 0;
    if (!r.Varint(tag) || tag >> 3 == 0 || tag >> 3 > UINT32_MAX) return false;
    if (!field(uint32_t(tag >> 3), uint32_t(tag & 7), r)) return false;
  }
  return true;
}

bool Int32Field(uint32_t wire, Reader& r, int32_t& out) {
  uint64_t v = 0;
  if (wire != 0 || !r.Varint(v)) return false;
  out = int32_t(uint32_t(v));
  return true;
}

bool BoolField(uint32_t wire, Reader& r, bool& out) {
  uint64_t v = 0;
  if (wire != 0 || !r.Varint(v)) return false;
  out = v != 0;
  return true;
}

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}
void PutTag(std::string& out, uint32_t field, uint32_t wire) { PutVarint(out, uint64_t(field) << 3 | wire); }
void PutInt32(std::string& out, uint32_t field, int32_t v) {
  if (v == 0) return;
  PutTag(out, field, 0);
  PutVarint(out, uint64_t(int64_t(v)));
}
void PutBool(std::string& out, uint32_t field, bool v) {
  if (!v) return;
  PutTag(out, field, 0);
  PutVarint(out, 1);
}
void PutBytes(std::string& out, uint32_t field, std::string_view v) {
  PutTag(out, field, 2);
  PutVarint(out, v.size());
  out.append(v);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  if (s.empty() || s.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

uint8_t RandomByte(const RandomSource& rnd) {
  uint8_t b = 0;
  rnd(std::span<uint8_t>(&b, 1));
  return b;
}

}  // namespace

Result<TrafficPattern> DecodeTrafficPatternBytes(std::span<const uint8_t> b) {
  TrafficPattern p;
  const bool ok = Fields(b, [&p](uint32_t field, uint32_t wire, Reader& r) {
    switch (field) {
      case 1: {
        int32_t v = 0;
        if (!Int32Field(wire, r, v)) return false;
        p.seed = v;
        return true;
      }
      case 2: return BoolField(wire, r, p.unlockAll);
      case 3: {
        std::span<const uint8_t> sub;
        if (wire != 2 || !r.Bytes(sub)) return false;
        return Fields(sub, [&p](uint32_t f, uint32_t w, Reader& rr) {
          if (f == 1) return BoolField(w, rr, p.tcpFragment);
          if (f == 2) return Int32Field(w, rr, p.maxSleepMs);
          return rr.Skip(w);
        });
      }
      case 4: {
        std::span<const uint8_t> sub;
        if (wire != 2 || !r.Bytes(sub)) return false;
        return Fields(sub, [&p](uint32_t f, uint32_t w, Reader& rr) {
          switch (f) {
            case 1: return Int32Field(w, rr, p.nonceType);
            case 2: return BoolField(w, rr, p.applyToAllUDPPacket);
            case 3: return Int32Field(w, rr, p.nonceMinLen);
            case 4: return Int32Field(w, rr, p.nonceMaxLen);
            case 5: {
              std::span<const uint8_t> s;
              if (w != 2 || !rr.Bytes(s)) return false;
              p.customHexStrings.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
              return true;
            }
            default: return rr.Skip(w);
          }
        });
      }
      default: return r.Skip(wire);
    }
  });
  if (!ok) return Error::New("malformed traffic pattern message");
  return p;
}

Result<TrafficPattern> DecodeTrafficPattern(std::string_view text) {
  auto raw = base64::Decode(text);
  if (!raw) return Error::Wrap("traffic pattern is not base64", raw.error());
  const std::string& s = *raw;
  return DecodeTrafficPatternBytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

std::string EncodeTrafficPattern(const TrafficPattern& p) {
  std::string msg;
  if (p.seed) {
    PutTag(msg, 1, 0);
    PutVarint(msg, uint64_t(int64_t(*p.seed)));
  }
  PutBool(msg, 2, p.unlockAll);
  if (p.tcpFragment || p.maxSleepMs) {
    std::string sub;
    PutBool(sub, 1, p.tcpFragment);
    PutInt32(sub, 2, p.maxSleepMs);
    PutBytes(msg, 3, sub);
  }
  if (p.nonceType || p.applyToAllUDPPacket || p.nonceMinLen || p.nonceMaxLen || !p.customHexStrings.empty()) {
    std::string sub;
    PutInt32(sub, 1, p.nonceType);
    PutBool(sub, 2, p.applyToAllUDPPacket);
    PutInt32(sub, 3, p.nonceMinLen);
    PutInt32(sub, 4, p.nonceMaxLen);
    for (const auto& h : p.customHexStrings) PutBytes(sub, 5, h);
    PutBytes(msg, 4, sub);
  }
  return base64::Encode(msg);
}

Error ValidateTrafficPattern(const TrafficPattern& p) {
  if (p.maxSleepMs < 0 || p.maxSleepMs > kMaxSleepMs)
    return Error::Format("tcpFragment maxSleepMs {} is out of range [0, {}]", p.maxSleepMs, kMaxSleepMs);
  if (p.nonceType < 0 || p.nonceType > int32_t(NonceType::kFixed))
    return Error::Format("nonce type {} is unknown", p.nonceType);
  if (p.nonceMinLen < 0 || p.nonceMinLen > kMaxNonceLen)
    return Error::Format("nonce minLen {} is out of range [0, {}]", p.nonceMinLen, kMaxNonceLen);
  if (p.nonceMaxLen < 0 || p.nonceMaxLen > kMaxNonceLen)
    return Error::Format("nonce maxLen {} is out of range [0, {}]", p.nonceMaxLen, kMaxNonceLen);
  if (p.nonceMinLen > p.nonceMaxLen)
    return Error::Format("nonce minLen {} is greater than maxLen {}", p.nonceMinLen, p.nonceMaxLen);
  for (const auto& h : p.customHexStrings) {
    auto b = DecodeHex(h);
    if (!b) return Error::Format("custom hex string {} is not valid hex", textfmt::Quote(h));
    if (b->size() > size_t(kMaxNonceLen))
      return Error::Format("custom hex string {} is longer than {} bytes", textfmt::Quote(h), kMaxNonceLen);
  }
  if (p.nonceType == int32_t(NonceType::kFixed) && p.customHexStrings.empty())
    return Error::New("nonce type FIXED needs at least one custom hex string");
  return {};
}

Result<TrafficPattern> ParseTrafficPattern(std::string_view text) {
  auto p = DecodeTrafficPattern(text);
  if (!p) return Error::Wrap(fmt::format("failed to decode traffic pattern {}", textfmt::Quote(text)), p.error());
  if (Error err = ValidateTrafficPattern(*p))
    return Error::Wrap(fmt::format("invalid traffic pattern {}", textfmt::Quote(text)), err);
  return p;
}

uint8_t MaxPadding(const TrafficPattern& p) {
  if (!p.seed) return 255;
  const int64_t s = *p.seed < 0 ? -int64_t(*p.seed) : int64_t(*p.seed);
  return uint8_t(16 + s % 240);
}

void ApplyNoncePattern(const TrafficPattern& p, Nonce& nonce, const RandomSource& rnd) {
  static constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const auto type = NonceType(p.nonceType);
  if (type == NonceType::kDefault) return;
  if (type == NonceType::kFixed) {
    if (p.customHexStrings.empty()) return;
    const size_t i = RandomByte(rnd) % p.customHexStrings.size();
    auto b = DecodeHex(p.customHexStrings[i]);
    if (b) std::memcpy(nonce.data(), b->data(), std::min(b->size(), size_t(kMaxNonceLen)));
    return;
  }
  size_t len = kMaxNonceLen;
  if (p.nonceMaxLen > 0) {
    const int span = p.nonceMaxLen - p.nonceMinLen + 1;
    len = size_t(p.nonceMinLen + RandomByte(rnd) % span);
  }
  for (size_t i = 0; i < len; i++) {
    if (type == NonceType::kPrintable) {
      nonce[i] = uint8_t(0x20 + nonce[i] % 95);
    } else {
      nonce[i] = uint8_t(kAlnum[nonce[i] % 62]);
    }
  }
}

}  // namespace veltrane::transport::mieru
