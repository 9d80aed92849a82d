// The application's one YAML reader and writer, over an ordered value tree.
// Subscription texts, the engine configuration and any other YAML the
// application reads go through ParseYamlValue; EmitYamlText writes a tree
// back as block-style YAML in its key order.
//
// Plain scalars are typed exactly as the engine types them (the YAML 1.2
// core schema: null, booleans, integers in decimal, 0o and 0x, floats,
// .inf and .nan; everything else is text), pinned by
// tests/vectors/yaml_plain_scalars.txt, which the engine's tests read too.
// Quoted scalars are text. "<<" merge keys are expanded as the engine does.
// Tags other than the core schema's own are kept as tagged values.
#pragma once

#include "app/result/expected.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tamrix::yaml {

// In the order of Value's alternatives. Uint holds every integer >= 0,
// Int every negative one.
enum class Kind : uint8_t { Null, Bool, Uint, Int, Float, Text, List, Mapping, Tagged };

// "null", "bool", "uint", "int", "float", "text", "list", "mapping", "tagged".
std::string_view KindName(Kind k);

class Value;
using List = std::vector<Value>;
struct Tagged;

// Entries in order. Keys are scalars (possibly tagged); the text lookups
// match text keys only. Replacing a key's value keeps its place, a new key
// goes at the end, and removing a key moves the last entry into its place.
class Mapping {
 public:
  using Entry = std::pair<Value, Value>;

  Mapping() = default;
  size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  std::vector<Entry>::iterator begin();
  std::vector<Entry>::iterator end();

  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  const Value* FindKey(const Value& key) const;
  Value* FindKey(const Value& key);
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  // Stores v under key: in place when present, appended otherwise; returns
  // the stored value.
  Value& Insert(std::string_view key, Value v);
  Value& InsertKey(Value key, Value v);
  // Removes key (moving the last entry into its place); whether it was there.
  bool Remove(std::string_view key);
  // Appends without looking for the key; the reader has checked it.
  void AppendUnchecked(Value key, Value v);

  friend bool operator==(const Mapping& a, const Mapping& b);

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}  // NOLINT
  Value(int v) : Value(static_cast<int64_t>(v)) {}  // NOLINT
  Value(int64_t v);  // NOLINT
  Value(uint64_t v) : v_(v) {}  // NOLINT
  Value(double d) : v_(d) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(List l) : v_(std::move(l)) {}  // NOLINT
  Value(Mapping m) : v_(std::move(m)) {}  // NOLINT
  static Value MakeTagged(std::string tag, Value inner);

  Value(const Value& o);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsText() const { return kind() == Kind::Text; }
  bool IsList() const { return kind() == Kind::List; }
  bool IsMapping() const { return kind() == Kind::Mapping; }
  bool IsTagged() const { return kind() == Kind::Tagged; }
  bool IsNumber() const { return kind() == Kind::Uint || kind() == Kind::Int || kind() == Kind::Float; }

  // Accessors of the held kind; another kind throws std::bad_variant_access.
  bool AsBool() const { return std::get<bool>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Mapping& AsMapping() const { return std::get<Mapping>(v_); }
  Mapping& AsMapping() { return std::get<Mapping>(v_); }
  const Tagged& AsTagged() const;
  Tagged& AsTagged();

  // The integer held, when it fits (Uint or Int kinds only).
  std::optional<int64_t> ToI64() const;
  // The value with its tags looked through (repeatedly).
  const Value& Untagged() const;
  Value& Untagged();
  // A text scalar (untagged): its text; otherwise nullptr.
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  // Member of a mapping (tags looked through); nullptr when absent or not a mapping.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

  // Structural equality: kinds must match; NaN equals NaN here, so a tree
  // read back from its own text compares equal.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct TagBox {
    std::unique_ptr<Tagged> p;
  };
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, List, Mapping, TagBox> v_;
};

struct Tagged {
  std::string tag;  // as written: "!name", or a full "tag:..." URI
  Value value;
};

inline size_t Mapping::size() const { return entries_.size(); }
inline bool Mapping::empty() const { return entries_.empty(); }
inline std::vector<Mapping::Entry>::const_iterator Mapping::begin() const { return entries_.cbegin(); }
inline std::vector<Mapping::Entry>::const_iterator Mapping::end() const { return entries_.cend(); }
inline std::vector<Mapping::Entry>::iterator Mapping::begin() { return entries_.begin(); }
inline std::vector<Mapping::Entry>::iterator Mapping::end() { return entries_.end(); }

// Limits on one document. An alias copies the node it names, so a small
// text can stand for an enormous tree; every copy is charged to these.
struct ParseOptions {
  size_t max_alias_nodes = 1'000'000;  // nodes copied by aliases and merge keys
  size_t max_alias_bytes = 64u << 20;  // scalar text copied by them
  size_t max_depth = 256;              // nesting of lists and mappings
};

// Reads exactly one document (an empty text, or one of only comments, is
// null). Text that is not UTF-8 or holds NUL, a second document, a repeated key, a collection used as a key, an
// unknown alias or a budget overrun is an error; errors read
// "yaml: line L, column C: ..." with 1-based positions.
Expected<Value, std::string> ParseYamlValue(std::string_view text, const ParseOptions& options = {});

// Block-style YAML in the tree's key order, ending in a line feed. Texts
// that would read back as another kind are quoted.
Expected<std::string, std::string> EmitYamlText(const Value& v);

// The core-schema value of a plain scalar: null, bool, number, else text.
Value ResolvePlain(std::string_view s);

// The mapping under key; a missing key, or a value that is not a mapping
// (a tagged mapping included), is first replaced by an empty mapping.
Mapping& GetOrInitMapping(Mapping& m, std::string_view key);

}  // namespace tamrix::yaml
