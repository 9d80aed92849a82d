// A small MessagePack codec: a writer for the kinds the cache file stores
// (maps, strings, binary, nil, integers, the timestamp extension) and a
// bounded reader of any MessagePack value into a tree.
#pragma once

#include "core/common/errors/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::msgpack {

// "msgpack: unexpected end of data", "msgpack: nesting too deep",
// "msgpack: extra bytes after value", "msgpack: invalid code".
extern const Error ErrTruncated;
extern const Error ErrTooDeep;
extern const Error ErrTrailing;
extern const Error ErrInvalidCode;

inline constexpr int8_t TimestampExtType = -1;

// A point in time as the timestamp extension carries it.
struct Timestamp {
  int64_t Seconds = 0;   // since the Unix epoch
  uint32_t Nanos = 0;    // below 1e9
  static Timestamp FromTimePoint(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point ToTimePoint() const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

class Writer {
 public:
  void Nil();
  void Bool(bool v);
  void Int(int64_t v);    // the shortest form
  void Uint(uint64_t v);  // the shortest form
  void Float(double v);   // 64-bit
  void Str(std::string_view s);
  void Bin(std::span<const uint8_t> b);
  void ArrayHeader(uint32_t n);
  void MapHeader(uint32_t n);
  void Ext(int8_t type, std::span<const uint8_t> data);
  // Type -1 in the first of the 32, 64 and 96-bit forms that holds t.
  void Time(Timestamp t);

  const std::vector<uint8_t>& Bytes() const { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  void Put8(uint8_t v) { out_.push_back(v); }
  void PutBE(uint64_t v, int bytes);
  std::vector<uint8_t> out_;
};

struct Value {
  enum class Kind : uint8_t { Nil, Bool, Int, Uint, Float, Str, Bin, Array, Map, Ext };
  Kind kind = Kind::Nil;
  bool b = false;
  int64_t i = 0;      // Int: negative values only (others read as Uint)
  uint64_t u = 0;     // Uint
  double f = 0;       // Float (32 and 64-bit)
  int8_t extType = 0; // Ext
  std::string bytes;  // Str, Bin and the data of Ext
  std::vector<Value> array;
  std::vector<Value> map;  // Map: keys and values alternating

  bool IsNil() const { return kind == Kind::Nil; }
  // The value of the first entry whose key is the string key, or null.
  const Value* Find(std::string_view key) const;
  // A timestamp extension of one of the three sizes.
  std::optional<Timestamp> AsTimestamp() const;
  friend bool operator==(const Value&, const Value&) = default;
};

// Reads exactly one value filling data. Nesting is limited to 64 levels and
// counts are checked against the bytes left before anything is reserved.
Result<Value> Decode(std::span<const uint8_t> data);

// Writes a decoded tree back: integers in their shortest form, floats as
// 64-bit.
void Encode(Writer& w, const Value& v);

}  // namespace veltrane::msgpack
