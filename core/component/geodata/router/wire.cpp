#include "core/component/geodata/router/wire.h"

#include "core/component/geodata/router/loader.h"

namespace veltrane::geodata::router {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

const Error ErrInvalidWireFormat = Error::New("proto: cannot parse invalid wire-format data");

std::optional<uint64_t> DecodeVarint(std::span<const uint8_t> in, size_t* len) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < 10; ++i) {
    const uint8_t b = in[i];
    if (i == 9 && b > 1) return std::nullopt;  // more than 64 bits
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) {
      *len = i + 1;
      return v;
    }
  }
  return std::nullopt;
}

Error WireReader::Varint(uint64_t* v) {
  size_t n = 0;
  auto r = DecodeVarint(in_.subspan(pos_), &n);
  if (!r) return ErrInvalidWireFormat;
  pos_ += n;
  *v = *r;
  return {};
}

Error WireReader::Tag(uint32_t* field, WireType* type) {
  uint64_t t = 0;
  if (Error e = Varint(&t)) return e;
  const uint64_t num = t >> 3;
  if (num == 0 || num > 0x1FFFFFFF || (t & 7) > 5) return ErrInvalidWireFormat;
  *field = static_cast<uint32_t>(num);
  *type = static_cast<WireType>(t & 7);
  return {};
}

Error WireReader::Bytes(std::span<const uint8_t>* out) {
  uint64_t n = 0;
  if (Error e = Varint(&n)) return e;
  if (n > in_.size() - pos_) return ErrInvalidWireFormat;
  *out = in_.subspan(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return {};
}

Error WireReader::Skip(uint32_t field, WireType type, int depth) {
  switch (type) {
    case WireType::kVarint: {
      uint64_t v;
      return Varint(&v);
    }
    case WireType::kFixed64:
    case WireType::kFixed32: {
      const size_t n = type == WireType::kFixed64 ? 8 : 4;
      if (in_.size() - pos_ < n) return ErrInvalidWireFormat;
      pos_ += n;
      return {};
    }
    case WireType::kBytes: {
      std::span<const uint8_t> b;
      return Bytes(&b);
    }
    case WireType::kStartGroup: {
      if (depth > 64) return ErrInvalidWireFormat;
      for (;;) {
        if (Done()) return ErrInvalidWireFormat;
        uint32_t f = 0;
        WireType t{};
        if (Error e = Tag(&f, &t)) return e;
        if (t == WireType::kEndGroup) return f == field ? Error() : ErrInvalidWireFormat;
        if (Error e = Skip(f, t, depth + 1)) return e;
      }
    }
    case WireType::kEndGroup:
      break;
  }
  return ErrInvalidWireFormat;
}

}  // namespace veltrane::geodata::router
