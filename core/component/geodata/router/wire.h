// The protocol-buffer wire format, read from memory: tags, varints,
// length-delimited fields and skipping of fields a message does not know.
// Every length is checked against the bytes left before it is used.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace veltrane::geodata::router {

// "proto: cannot parse invalid wire-format data"
extern const Error ErrInvalidWireFormat;

enum class WireType : uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// A varint at the front of in (at most ten bytes, no more than 64 bits);
// the number of bytes it took goes to *len.
std::optional<uint64_t> DecodeVarint(std::span<const uint8_t> in, size_t* len);

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> in) : in_(in) {}
  bool Done() const { return pos_ == in_.size(); }
  // The next field's number and wire type.
  Error Tag(uint32_t* field, WireType* type);
  Error Varint(uint64_t* v);
  Error Bytes(std::span<const uint8_t>* out);
  Error String(std::string_view* out) {
    std::span<const uint8_t> b;
    if (Error e = Bytes(&b)) return e;
    *out = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }
  // Skips the value of a field already tagged.
  Error Skip(uint32_t field, WireType type, int depth = 0);

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace veltrane::geodata::router
