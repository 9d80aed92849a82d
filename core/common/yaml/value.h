// The engine's configuration tree: what a YAML document reads as, typed by
// the YAML 1.2 core schema. Plain scalars become null, booleans, integers or
// floats by their form; quoted scalars always stay text. Mappings keep the
// order their keys were written in.
#pragma once

#include "core/common/errors/error.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace veltrane::yaml {

// In the order of Value's alternatives.
enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kSequence, kMapping };

// "null", "bool", "int", "uint", "float", "string", "sequence", "mapping".
std::string_view KindName(Kind k);

class Value;
using Sequence = std::vector<Value>;

// Text keys in insertion order, with a hash index for lookups.
class Mapping {
 public:
  using Entry = std::pair<std::string, Value>;
  static constexpr size_t npos = static_cast<size_t>(-1);

  Mapping() = default;
  // Later duplicates replace the value of the first occurrence.
  Mapping(std::initializer_list<Entry> entries);

  size_t size() const;
  bool empty() const;
  // Entries in key order of insertion; keys cannot be changed in place.
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  const Entry& at(size_t i) const;

  size_t IndexOf(std::string_view key) const;
  bool Contains(std::string_view key) const { return IndexOf(key) != npos; }
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

  // Appends key unless it is present; reports whether it did.
  bool Insert(std::string key, Value v);
  // Appends key, or replaces the value of the present key in its place.
  void Set(std::string key, Value v);

  friend bool operator==(const Mapping& a, const Mapping& b);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}  // NOLINT
  // Unsigned values that fit int64 are kept as int: uint holds only the
  // values beyond it.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(i);
    } else if (static_cast<uint64_t>(i) <= static_cast<uint64_t>(INT64_MAX)) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  Value(double d) : v_(d) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(Sequence s) : v_(std::move(s)) {}  // NOLINT
  Value(Mapping m) : v_(std::move(m)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsMapping() const { return kind() == Kind::kMapping; }
  bool IsSequence() const { return kind() == Kind::kSequence; }

  // Accessors of the held kind; another kind throws std::bad_variant_access.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Sequence& AsSequence() const { return std::get<Sequence>(v_); }
  Sequence& AsSequence() { return std::get<Sequence>(v_); }
  const Mapping& AsMapping() const { return std::get<Mapping>(v_); }
  Mapping& AsMapping() { return std::get<Mapping>(v_); }

  // The value under key of a mapping; nullptr when absent or not a mapping.
  const Value* Find(std::string_view key) const;

  // Structural equality; floats compare as numbers (NaN is unequal to itself).
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Sequence, Mapping> v_;
};

// Defined here, where Value is complete.
inline size_t Mapping::size() const { return entries_.size(); }
inline bool Mapping::empty() const { return entries_.empty(); }
inline std::vector<Mapping::Entry>::const_iterator Mapping::begin() const { return entries_.cbegin(); }
inline std::vector<Mapping::Entry>::const_iterator Mapping::end() const { return entries_.cend(); }
inline const Mapping::Entry& Mapping::at(size_t i) const { return entries_.at(i); }

// Limits on one document. Aliases copy the node they name, so a small text
// can stand for an enormous tree; every copy is charged to these budgets.
struct ParseOptions {
  size_t max_alias_nodes = 1'000'000;     // nodes copied by anchors and aliases
  size_t max_alias_bytes = 64u << 20;     // scalar text copied by anchors and aliases
  size_t max_depth = 256;                 // nesting of sequences and mappings
};

// Reads the first document of text (an empty text is null). Anchors,
// aliases and "<<" merge keys are expanded. Errors read
// "yaml: line L, column C: ..." with 1-based positions.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// The YAML text of v in block style; Parse of the result gives v back.
// Texts are UTF-8: other bytes in a quoted text, and Unicode noncharacters
// (U+FFFE, U+FFFF and the like), are written as U+FFFD.
std::string Write(const Value& v);

}  // namespace veltrane::yaml
